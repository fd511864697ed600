/*
 * Takes transfer addresses apart with libcurl's URL parser: a form fit to show, a file name to
 * save under, a digest, the host, and the target of a redirect. Most functions start from parse()
 * and read the handle through part(), so a refused address shows up as a null handle and an absent
 * part as "". redactUrl works on the bare text instead, so it also takes what libcurl refuses.
 * followLocation relies on hostOf to decide whether credentials stay in the new address.
 */
#include "vaultclient/services/detail/TransferAddress.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <curl/curl.h>
#include <memory>

namespace vaultclient::detail {
namespace {

// A CURLU has to go back through curl_url_cleanup, not delete; with this deleter early returns
// release it too.
struct FreeUrl {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, FreeUrl>;

// The address parsed as libcurl parses CURLOPT_URL (http and https only); null when it fails.
Url parse(const std::string& text) {
    if (text.find('\0') != std::string::npos) return nullptr; // libcurl would read a shorter one
    Url u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return nullptr;
    return u;
}

// One part (flags as curl_url_get takes them); "" when absent.
std::string part(CURLU* u, CURLUPart what, unsigned flags = 0) {
    // libcurl allocates the string it hands back, so it is copied and then released with
    // curl_free.
    char* p = nullptr;
    if (curl_url_get(u, what, &p, flags) != CURLUE_OK || !p) return "";
    std::string s = p;
    curl_free(p);
    return s;
}

bool webScheme(CURLU* u) {
    std::string s = part(u, CURLUPART_SCHEME);
    return s == "http" || s == "https";
}

// Xors each byte in, then multiplies, wrapping modulo 2^64. The result is 16 lowercase hex digits
// with leading zeros kept, the form digestLike accepts in the journal.
std::string fnv(const std::string& text) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    return hex;
}

} // namespace

std::string redactUrl(const std::string& url) {
    std::size_t scheme = url.find("://");
    std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    std::string shown = url.substr(0, start), rest = url.substr(start);
    std::size_t at = rest.rfind('@');
    if (at != std::string::npos) {
        shown += "***@";
        rest.erase(0, at + 1);
    }
    std::size_t query = rest.find('?');
    if (query != std::string::npos) rest.replace(query, std::string::npos, "?\u2026");
    return shown + rest;
}

std::string savedName(const std::string& url) {
    Url u = parse(url);
    if (!u || !webScheme(u.get())) return "";
    const std::string path = part(u.get(), CURLUPART_PATH);
    // Without a '/' rfind gives npos, and npos + 1 wraps to 0, so the whole path is the segment.
    const std::string segment = path.substr(path.rfind('/') + 1);
    int length = 0;
    char* decoded =
        curl_easy_unescape(nullptr, segment.c_str(), static_cast<int>(segment.size()), &length);
    if (!decoded) return "";
    std::string name(decoded, static_cast<std::size_t>(length));
    curl_free(decoded);
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string("/\0", 2)) != std::string::npos)
        return "";
    return name;
}

std::string addressDigest(const std::string& url) {
    Url u = parse(url);
    if (!u) { // not an address libcurl takes: without its user-info, by hand, then as that is
        std::size_t scheme = url.find("://");
        std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
        std::size_t at = url.rfind('@');
        // An '@' before start belongs to the scheme text, not to user-info; this test also ends
        // the recursion.
        if (at == std::string::npos || at < start) return fnv(url);
        return addressDigest(url.substr(0, start) + url.substr(at + 1)); // no '@' left after it
    }
    curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(u.get(), CURLUPART_OPTIONS, nullptr, 0);
    curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
    return fnv(part(u.get(), CURLUPART_URL));
}

std::string hostOf(const std::string& url) {
    Url u = parse(url);
    if (!u) return "";
    std::string host = part(u.get(), CURLUPART_HOST), port = part(u.get(), CURLUPART_PORT);
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return port.empty() ? host : host + ":" + port;
}

// On true, to and hostChanged are set; on false only why is.
bool followLocation(const std::string& from, const std::string& location, std::string& to,
                    bool& hostChanged, std::string& why) {
    Url u = parse(from);
    if (!u || location.empty() ||
        curl_url_set(u.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) {
        why = "the redirect's Location cannot be followed";
        return false;
    }
    const std::string scheme = part(u.get(), CURLUPART_SCHEME);
    if (scheme != "http" && scheme != "https") {
        why = "the redirect leads to a " + scheme + " address; only http and https are followed";
        return false;
    }
    // u holds the redirect's target by now, so from is parsed again to learn the scheme it had.
    Url before = parse(from);
    if (before && part(before.get(), CURLUPART_SCHEME) == "https" && scheme == "http") {
        why = "the redirect leads from https to http; it is not followed";
        return false;
    }
    curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
    to = part(u.get(), CURLUPART_URL);
    hostChanged = hostOf(to) != hostOf(from);
    if (hostChanged) { // credentials go to the host they were given for, never on
        curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
        curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
        curl_url_set(u.get(), CURLUPART_OPTIONS, nullptr, 0);
        to = part(u.get(), CURLUPART_URL);
    }
    return true;
}

} // namespace vaultclient::detail
