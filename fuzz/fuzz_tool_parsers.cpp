// The tool's own parsers on any text: sizes with suffixes, --cksum values, seconds, cksum --check
// lines, and what the tool derives from an address (the file name, the digest, the shown form).
// Whatever a parser accepts lies in its range and reads back the same from its plain form.

#include "tools/commands/Parsing.h"
#include "vaultclient/services/detail/TransferAddress.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void checkSize(const std::string& text, uint64_t min, uint64_t max) {
    uint64_t value = 0;
    std::string why;
    if (vctool::parseSize("--size", text, min, max, value, why)) {
        if (value < min || value > max || text.empty() || text[0] < '0' || text[0] > '9')
            std::abort();
        uint64_t again = 0;
        if (!vctool::parseSize("--size", std::to_string(value), min, max, again, why) ||
            again != value)
            std::abort();
    } else if (why.rfind("--size: ", 0) != 0) {
        std::abort();
    }
}

void checkCksum(const std::string& text) {
    uint32_t crc = 0;
    uint64_t length = 0;
    bool hasLength = false;
    if (!vctool::parseCksum(text, crc, hasLength, length)) return;
    const std::string plain =
        std::to_string(crc) + (hasLength ? ":" + std::to_string(length) : std::string());
    uint32_t crc2 = 0;
    uint64_t length2 = 0;
    bool hasLength2 = false;
    if (!vctool::parseCksum(plain, crc2, hasLength2, length2) || crc2 != crc ||
        hasLength2 != hasLength || (hasLength && length2 != length))
        std::abort();
}

void checkSeconds(const std::string& text) {
    double v = 0;
    std::string why;
    if (vctool::parseSeconds("--max-time", text, v, why)) {
        if (!(v >= 0.001 && v <= 1e7)) std::abort();
    } else if (why.rfind("--max-time: ", 0) != 0) {
        std::abort();
    }
}

void checkLine(const std::string& line) {
    uint32_t crc = 0;
    uint64_t length = 0;
    std::string name;
    if (!vctool::parseCksumLine(line, crc, length, name)) return;
    if (name.empty() || name.size() >= line.size()) std::abort();
    uint32_t crc2 = 0;
    uint64_t length2 = 0;
    std::string name2;
    const std::string plain = std::to_string(crc) + " " + std::to_string(length) + " " + name;
    if (!vctool::parseCksumLine(plain, crc2, length2, name2) || crc2 != crc || length2 != length ||
        name2 != name)
        std::abort();
    // A name shown escaped reads back the same from its escaped line.
    bool escaped = false;
    const std::string shown = vctool::escapedName(name, escaped);
    if (escaped &&
        (!vctool::parseCksumLine("\\" + plain.substr(0, plain.size() - name.size()) + shown, crc2,
                                 length2, name2) ||
         name2 != name))
        std::abort();
    if (!escaped && (shown != name || name.find_first_of("\n\r") != std::string::npos))
        std::abort();
}

void checkAddress(const std::string& url) {
    const std::string name = vaultclient::detail::savedName(url);
    if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos ||
        name == "." || name == "..")
        std::abort();
    const std::string digest = vaultclient::detail::addressDigest(url);
    if (digest.size() != 16 || digest.find_first_not_of("0123456789abcdef") != std::string::npos)
        std::abort();
    // The user-info does not count: the address without it has the same digest (a plain one:
    // one "@", before the path).
    std::size_t scheme = url.find("://");
    std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    std::size_t at = url.rfind('@');
    // (an address as people type it: http(s)://, printable ASCII, libcurl's own reading)
    const bool typed =
        (url.compare(0, 7, "http://") == 0 || url.compare(0, 8, "https://") == 0) &&
        std::all_of(url.begin(), url.end(), [](char c) { return c > 0x20 && c < 0x7f; });
    if (typed && at != std::string::npos && at >= start && url.find('@') == at &&
        url.find_first_of("/?#\\", start) > at &&
        vaultclient::detail::addressDigest(url.substr(0, start) + url.substr(at + 1)) != digest)
        std::abort();
    // The shown form keeps no user-info and no query.
    const std::string shown = vaultclient::detail::redactUrl(url);
    const std::string afterScheme = shown.substr(std::min(start, shown.size()));
    std::size_t mark = afterScheme.find('@');
    if (mark != std::string::npos && (mark < 3 || afterScheme.compare(mark - 3, 4, "***@") != 0 ||
                                      afterScheme.find('@', mark + 1) != std::string::npos))
        std::abort();
    std::size_t query = afterScheme.find('?');
    if (query != std::string::npos && afterScheme.substr(query) != "?\u2026") std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 4) {
    case 0:
        checkSize(text, 0, UINT64_MAX);
        checkSize(text, 1, INT32_MAX);
        break;
    case 1:
        checkCksum(text);
        checkSeconds(text);
        break;
    case 2:
        for (std::size_t from = 0; from <= text.size();) { // each line, as --check reads them
            std::size_t end = text.find('\n', from);
            if (end == std::string::npos) end = text.size();
            checkLine(text.substr(from, end - from));
            from = end + 1;
        }
        break;
    default:
        checkAddress(text);
        break;
    }
    return 0;
}
