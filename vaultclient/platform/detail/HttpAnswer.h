#pragma once

// Internal: the judge of HTTP answers to ranged GETs, as pure functions of the answer's head and
// of what the request expected. The client feeds it the final answer of an exchange (a proxy's
// "200 Connection established" or a 1xx never reaches it) and acts on its verdict.

#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <strings.h>

namespace vaultclient::detail::http {

// What one answer's head says.
struct Head {
    long status = 0;
    std::string reason;
    bool hasRange = false; // "bytes FIRST-LAST/..."
    uint64_t first = 0, last = 0;
    bool totalNamed = false; // "/TOTAL" rather than "/*"
    uint64_t total = 0;
    bool hasLength = false;
    bool chunked = false; // Transfer-Encoding: chunked: the body's end is marked
    uint64_t length = 0;  // Content-Length
    std::string etag, lastModified, date, encoding;
    long retryAfter = -1;  // seconds
    bool complete = false; // the blank line after the head arrived
};

inline bool isWeakTag(const std::string& tag) {
    return tag.rfind("W/", 0) == 0;
}

// The tag without its weak mark: two tags name one content under the weak comparison when these
// are equal.
inline std::string opaqueTag(const std::string& tag) {
    return isWeakTag(tag) ? tag.substr(2) : tag;
}

// Seconds since the epoch of an HTTP date in the preferred form ("Sun, 06 Nov 1994 08:49:37
// GMT"); -1 for any other text.
inline long long httpDate(const std::string& text) {
    struct tm t {};
    const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &t);
    if (!end || *end != '\0') return -1;
    return static_cast<long long>(::timegm(&t));
}

// The validator a ranged GET may carry as If-Range, from the first answer's head: its strong
// ETag; else its Last-Modified date when that is a strong validator (at least a second before
// the answer's Date); else none (""): a weak tag or a date within the second of the answer may
// name two contents, so each answer's validators are compared instead.
inline std::string ifRangeFor(const std::string& etag, const std::string& lastModified,
                              const std::string& date) {
    if (!etag.empty() && !isWeakTag(etag)) return etag;
    if (lastModified.empty()) return "";
    long long modified = httpDate(lastModified), now = httpDate(date);
    if (modified < 0 || now < 0 || now - modified < 1) return "";
    return lastModified;
}

// What a ranged GET expects of every answer's head.
struct Expectation {
    uint64_t first = 0, length = 0; // the asked range
    std::string ifRange;            // sent as If-Range ("" none)
    // The first answer's validators: every later answer names the same (an answer without one,
    // once one is known, names another content).
    std::string etag, lastModified;
    uint64_t total = 0; // the content's length (0: not known)
};

enum class Verdict {
    Fine,           // the head carries the asked range (or is an error status: its own failure)
    Encoded,        // Content-Encoding other than identity
    Changed,        // another validator, none where one is known, a 412, a 200 to If-Range
    IgnoresRanges,  // a 200 with the whole body to a range that is not all of it
    IfRangeIgnored, // a 200 to If-Range under the same validators and length: If-Range ignored
    WrongRange,     // a 206 of another range, or no byte range
    WrongTotal      // a Content-Range total other than the expected one
};

// Judges a ranged GET's final head (complete). `text` says why when the verdict is not Fine.
inline Verdict judge(const Head& h, const Expectation& e, std::string& text) {
    if (!h.encoding.empty() && strcasecmp(h.encoding.c_str(), "identity") != 0) {
        text = "the server encodes the content in transit (Content-Encoding: " + h.encoding +
               "); it is refused";
        return Verdict::Encoded;
    }
    if (h.status == 412 && !e.ifRange.empty()) {
        text = "the content changed on the server (412 Precondition Failed)";
        return Verdict::Changed;
    }
    if (h.status != 200 && h.status != 206) return Verdict::Fine; // its status tells
    if (!e.etag.empty() && opaqueTag(h.etag) != opaqueTag(e.etag)) {
        text = "the content changed on the server (ETag " + e.etag + ", now " +
               (h.etag.empty() ? std::string("none") : opaqueTag(h.etag)) + ")";
        return Verdict::Changed;
    }
    if (!e.lastModified.empty() && h.lastModified != e.lastModified) {
        text = "the content changed on the server (Last-Modified " + e.lastModified + ", now " +
               (h.lastModified.empty() ? std::string("none") : h.lastModified) + ")";
        return Verdict::Changed;
    }
    const bool whole = e.first == 0 && (!h.hasLength || h.length == e.length);
    if (h.status == 200 && !whole) {
        bool sameLength = e.total == 0 || (h.hasLength && h.length == e.total);
        bool known = !e.etag.empty() || !e.lastModified.empty();
        if (!e.ifRange.empty() && known && sameLength) {
            text = "the server does not honour If-Range (200 with the whole body under the same "
                   "validator)";
            return Verdict::IfRangeIgnored;
        }
        if (!e.ifRange.empty()) {
            text = "the content changed on the server (200 with the whole body to a range asked "
                   "with If-Range)";
            return Verdict::Changed;
        }
        text = "the server ignores range requests (200 with the whole body)";
        return Verdict::IgnoresRanges;
    }
    if (h.status == 206) {
        const uint64_t lastByte = e.first + e.length - 1;
        if (!h.hasRange || h.first != e.first || h.last != lastByte) {
            text = "answer does not carry the asked range (status 206, " +
                   (h.hasRange ? "bytes " + std::to_string(h.first) + "-" + std::to_string(h.last)
                               : std::string("no byte range")) +
                   ", asked " + std::to_string(e.first) + "-" + std::to_string(lastByte) + ")";
            return Verdict::WrongRange;
        }
        if (e.total && h.totalNamed && h.total != e.total) {
            text = "the server reports a total of " + std::to_string(h.total) + " bytes, not " +
                   std::to_string(e.total);
            return Verdict::WrongTotal;
        }
    }
    return Verdict::Fine;
}

} // namespace vaultclient::detail::http
