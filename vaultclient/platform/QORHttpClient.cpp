#include "vaultclient/platform/QORHttpClient.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <curl/curl.h>
#include <exception>
#include <mutex>
#include <new>
#include <strings.h>

namespace {

std::once_flag curlOnce;

using Failure = QORHttpClient::Failure;

// What one answer's headers say. A new status line (after a 1xx or a retried request) starts
// afresh.
struct Headers {
    long status = 0;
    std::string reason;
    bool hasRange = false; // "bytes FIRST-LAST/..."
    uint64_t first = 0, last = 0;
    bool totalNamed = false; // "/TOTAL" rather than "/*"
    uint64_t total = 0;
    bool hasLength = false;
    bool chunked = false; // Transfer-Encoding: chunked: the body's end is marked
    uint64_t length = 0;  // Content-Length
    std::string etag, lastModified, encoding;
    long retryAfter = -1;  // seconds
    bool complete = false; // the blank line after the headers arrived

    // The answer's validator: its strong ETag, else its Last-Modified date.
    const std::string& validator() const {
        return !etag.empty() && etag.rfind("W/", 0) != 0 ? etag : lastModified;
    }
};

// The value of header line `name: value` when the line has that name (any case); trimmed.
bool headerValue(const char* data, size_t n, const char* name, std::string& value) {
    size_t k = std::strlen(name);
    if (n <= k || strncasecmp(data, name, k) != 0 || data[k] != ':') return false;
    size_t a = k + 1, b = n;
    while (a < b && (data[a] == ' ' || data[a] == '\t')) ++a;
    while (b > a && (data[b - 1] == '\r' || data[b - 1] == '\n' || data[b - 1] == ' ' ||
                     data[b - 1] == '\t'))
        --b;
    value.assign(data + a, b - a);
    return true;
}

bool parseUnsigned(const std::string& text, uint64_t& value) {
    if (text.empty() || text.size() > 20) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        auto d = static_cast<uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    value = v;
    return true;
}

void parseContentRange(const std::string& v, Headers& h) {
    if (v.size() < 6 || strncasecmp(v.c_str(), "bytes ", 6) != 0) return;
    std::string byteRange = v.substr(6);
    std::size_t slash = byteRange.find('/');
    if (slash == std::string::npos) return;
    std::string range = byteRange.substr(0, slash), total = byteRange.substr(slash + 1);
    std::size_t dash = range.find('-');
    if (dash != std::string::npos && parseUnsigned(range.substr(0, dash), h.first) &&
        parseUnsigned(range.substr(dash + 1), h.last) && h.first <= h.last)
        h.hasRange = true;
    if (total != "*") h.totalNamed = parseUnsigned(total, h.total);
}

// One request: the headers, the body's room, and what the validator check decided.
struct Exchange {
    Exchange() = default;
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;
    ~Exchange() { ::operator delete(buffer); }
    // Room for the body of the range of `size` bytes from `at`; false when memory runs out.
    bool reserve(uint64_t at, uint64_t size) {
        try {
            buffer = static_cast<uint8_t*>(::operator new(static_cast<std::size_t>(size)));
        } catch (const std::bad_alloc&) {
            return false;
        }
        first = at;
        capacity = length = size;
        return true;
    }
    Headers headers;
    uint8_t* buffer = nullptr; // owned until handed out
    uint64_t capacity = 0;
    uint64_t received = 0;
    bool overflow = false;
    // Set when the headers are complete: the request is refused whatever its body.
    Failure refused = Failure::None;
    std::string why;
    // Ranged GETs: the validator sent as If-Range and the asked range.
    std::string validator;
    uint64_t first = 0, length = 0;
    bool probe = false; // the first block: a 200 body longer than the room is not wanted
    bool stoppedBody = false;
};

void judgeHeaders(Exchange& x) {
    const Headers& h = x.headers;
    if (!h.encoding.empty() && strcasecmp(h.encoding.c_str(), "identity") != 0) {
        x.refused = Failure::Encoding;
        x.why = "the server encodes the content in transit (Content-Encoding: " + h.encoding +
                "); it is refused";
        return;
    }
    // A 200 to a range that is not the whole content: with If-Range, the content changed;
    // without, the server ignores ranges.
    bool whole = x.first == 0 && (!h.hasLength || h.length == x.length);
    if (!x.probe && h.status == 200 && !whole && x.validator.empty()) {
        x.refused = Failure::Range;
        x.why = "the server ignores range requests (200 with the whole body)";
        return;
    }
    if (x.validator.empty()) return;
    if (h.status == 412) {
        x.refused = Failure::Changed;
        x.why = "the content changed on the server (412 Precondition Failed)";
        return;
    }
    // Tags are compared as weak comparison does (a W/ prefix aside): one that differs even so
    // names another content.
    bool isTag = x.validator.front() == '"';
    std::string now = isTag ? h.etag : h.lastModified;
    if (isTag && now.rfind("W/", 0) == 0) now.erase(0, 2);
    bool comparable = !now.empty();
    if (comparable && now == x.validator && h.status == 200 && !whole) {
        x.refused = Failure::Range; // the same content, whole: the server ignores ranges
        x.why = "the server ignores range requests (200 with the whole body)";
        return;
    }
    if (comparable && now != x.validator) {
        x.refused = Failure::Changed;
        x.why = "the content changed on the server (" +
                std::string(isTag ? "ETag " : "Last-Modified ") + x.validator + ", now " + now +
                ")";
        return;
    }
    if (!x.probe && h.status == 200 && !whole) {
        x.refused = Failure::Changed;
        x.why = "the content changed on the server (200 with the whole body to a range asked "
                "with If-Range)";
    }
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* x = static_cast<Exchange*>(user);
    Headers& h = x->headers;
    size_t n = size * count;
    std::string v;
    if (n >= 5 && strncasecmp(data, "HTTP/", 5) == 0) {
        h = Headers{};
        std::string line(data, n);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        std::size_t sp = line.find(' ');
        if (sp != std::string::npos) {
            h.status = std::strtol(line.c_str() + sp + 1, nullptr, 10);
            std::size_t sp2 = line.find(' ', sp + 1);
            if (sp2 != std::string::npos) h.reason = line.substr(sp2 + 1);
        }
    } else if (headerValue(data, n, "content-range", v)) {
        parseContentRange(v, h);
    } else if (headerValue(data, n, "content-length", v)) {
        h.hasLength = parseUnsigned(v, h.length);
    } else if (headerValue(data, n, "transfer-encoding", v)) {
        h.chunked = strcasecmp(v.c_str(), "chunked") == 0;
    } else if (headerValue(data, n, "etag", v)) {
        h.etag = v;
    } else if (headerValue(data, n, "last-modified", v)) {
        h.lastModified = v;
    } else if (headerValue(data, n, "retry-after", v)) {
        uint64_t seconds = 0;
        if (parseUnsigned(v, seconds)) {
            h.retryAfter = static_cast<long>(std::min<uint64_t>(seconds, 86400));
        } else if (time_t at = curl_getdate(v.c_str(), nullptr); at >= 0) {
            time_t now = std::time(nullptr);
            h.retryAfter = at > now ? static_cast<long>(std::min<time_t>(at - now, 86400)) : 0;
        }
    } else if (headerValue(data, n, "content-encoding", v)) {
        h.encoding = v;
    } else if ((n == 2 && data[0] == '\r') || (n == 1 && data[0] == '\n')) {
        if (h.status >= 200) {
            h.complete = true;
            judgeHeaders(*x);
        }
    }
    return n;
}

// Receives the body into a buffer of exactly the asked length; more bytes than that fail.
size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* x = static_cast<Exchange*>(user);
    size_t n = size * count;
    const Headers& h = x->headers;
    // The body of an error (or of a whole content too big for the room) is not kept: the
    // status tells what happened.
    bool whole = h.status == 200 && ((h.hasLength && h.length <= x->capacity) || h.chunked);
    bool unwanted = h.status >= 300 || (x->probe && h.status != 206 && !whole);
    if (x->refused != Failure::None || unwanted) {
        x->stoppedBody = true;
        return 0; // aborts the transfer
    }
    if (x->received + n > x->capacity) {
        x->overflow = true;
        return 0;
    }
    std::memcpy(x->buffer + x->received, data, n);
    x->received += n;
    return n;
}

// "404 Not Found"; the reason from the status line, else the standard one.
std::string statusText(const Headers& h) {
    std::string reason = h.reason;
    if (reason.empty()) {
        switch (h.status) {
        case 400:
            reason = "Bad Request";
            break;
        case 401:
            reason = "Unauthorized";
            break;
        case 403:
            reason = "Forbidden";
            break;
        case 404:
            reason = "Not Found";
            break;
        case 410:
            reason = "Gone";
            break;
        case 416:
            reason = "Range Not Satisfiable";
            break;
        case 500:
            reason = "Internal Server Error";
            break;
        case 502:
            reason = "Bad Gateway";
            break;
        case 503:
            reason = "Service Unavailable";
            break;
        default:
            break;
        }
    }
    return std::to_string(h.status) + (reason.empty() ? "" : " " + reason);
}

Failure failureOf(CURLcode rc) {
    switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return Failure::Resolve;
    case CURLE_COULDNT_CONNECT:
        return Failure::Connect;
    case CURLE_OPERATION_TIMEDOUT:
        return Failure::Timeout;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        return Failure::Certificate;
    case CURLE_ABORTED_BY_CALLBACK:
        return Failure::Aborted;
    case CURLE_BAD_CONTENT_ENCODING:
        return Failure::Encoding;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
        return Failure::Broken;
    case CURLE_RANGE_ERROR:
        return Failure::Range;
    default:
        return Failure::Other;
    }
}

} // namespace

struct QORHttpClient::Impl {
    std::string base;
    CURL* curl = nullptr;
    long connectTimeoutMs = 10000;
    long lowSpeedBytes = 1;
    long lowSpeedSeconds = 30;
    std::string caFile;
    bool hasDeadline = false;
    long deadlineMs = 0;
    std::chrono::steady_clock::time_point deadline;
    uint64_t expectedTotal = 0;
    uint64_t reportedTotal = 0;
    std::string validator, lastValidator;
    std::function<bool(uint64_t)> progress;
    std::string callbackError;
    std::string lastError;
    Failure lastFailure = Failure::None;
    long lastStatus = 0;
    long retryAfter = -1;
    char errorBuffer[CURL_ERROR_SIZE] = {0};
    curl_slist* requestHeaders = nullptr;

    std::string urlFor(const char* address) const {
        std::string url = address;
        if (url.find("://") == std::string::npos)
            url = base + (url.empty() || url.front() != '/' ? "/" : "") + url;
        return url;
    }
    // Resets the handle and sets what every request shares; ifRange, when not empty, is sent
    // as If-Range. False when the deadline has passed.
    bool prepare(const std::string& url, const std::string& ifRange);
    // Asks the range (after prepare) with x receiving the answer.
    CURLcode perform(const std::string& range, Exchange& x) {
        curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &x);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &x);
        curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 512L * 1024L);
        return curl_easy_perform(curl);
    }
    // A failed request: keeps the reason for GetLastError and returns -1.
    int32_t fail(Failure kind, std::string why) {
        lastFailure = kind;
        lastError = std::move(why);
        return -1;
    }
    int32_t succeed() {
        lastFailure = Failure::None;
        lastError.clear();
        return 0;
    }
    // The failure of a transfer that libcurl ended with rc.
    int32_t failTransfer(CURLcode rc) {
        if (rc == CURLE_ABORTED_BY_CALLBACK && !callbackError.empty())
            return fail(Failure::Aborted, "the progress callback failed: " + callbackError);
        // libcurl's own timer of this request ends with the deadline, give or take its
        // rounding; a low-speed abort says so in its text.
        if (rc == CURLE_OPERATION_TIMEDOUT && hasDeadline &&
            std::strncmp(errorBuffer, "Operation too slow", 18) != 0 &&
            std::chrono::steady_clock::now() + std::chrono::milliseconds(50) >= deadline)
            return fail(Failure::Timeout, deadlineText());
        return fail(failureOf(rc), errorBuffer[0] ? errorBuffer : curl_easy_strerror(rc));
    }
    std::string deadlineText() const {
        return "Operation timed out: the deadline of " + std::to_string(deadlineMs) +
               " milliseconds has passed";
    }
    // The answer's status, validator and total, kept for the getters.
    void keep(const Headers& h) {
        lastStatus = h.status;
        retryAfter = h.retryAfter;
        lastValidator = h.validator();
    }
    static int onProgress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
        auto* d = static_cast<Impl*>(user);
        try {
            return d->progress(static_cast<uint64_t>(received)) ? 0 : 1;
        } catch (const std::exception& e) {
            d->callbackError = e.what();
        } catch (...) {
            d->callbackError = "an exception";
        }
        return 1;
    }
};

bool QORHttpClient::Impl::prepare(const std::string& url, const std::string& ifRange) {
    CURL* c = curl;
    curl_easy_reset(c);
    errorBuffer[0] = 0;
    callbackError.clear();
    long timeoutMs = 0;
    if (hasDeadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) return false;
        timeoutMs = static_cast<long>(left);
    }
    curl_slist_free_all(requestHeaders);
    requestHeaders = curl_slist_append(nullptr, "Accept-Encoding: identity");
    if (!ifRange.empty() && requestHeaders) {
        std::string line = "If-Range: " + ifRange;
        if (curl_slist* more = curl_slist_append(requestHeaders, line.c_str()))
            requestHeaders = more;
    }
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, connectTimeoutMs);
    if (timeoutMs > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, lowSpeedBytes);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, lowSpeedSeconds);
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, nullptr); // no decoding: the bytes as sent
    curl_easy_setopt(c, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, requestHeaders);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
    if (progress) {
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    }
    return true;
}

QORHttpClient::QORHttpClient(const char* baseUrl) : impl_(std::make_unique<Impl>()) {
    std::call_once(curlOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    impl_->base = baseUrl ? baseUrl : "";
    while (!impl_->base.empty() && impl_->base.back() == '/') impl_->base.pop_back();
    impl_->curl = curl_easy_init();
}

QORHttpClient::~QORHttpClient() {
    if (impl_->curl) curl_easy_cleanup(impl_->curl);
    curl_slist_free_all(impl_->requestHeaders);
}

void QORHttpClient::SetConnectTimeout(long ms) {
    impl_->connectTimeoutMs = ms;
}

void QORHttpClient::SetLowSpeedLimit(long bytesPerSecond, long seconds) {
    impl_->lowSpeedBytes = bytesPerSecond;
    impl_->lowSpeedSeconds = seconds;
}

void QORHttpClient::SetCaFile(const char* path) {
    impl_->caFile = path ? path : "";
}

void QORHttpClient::SetDeadline(long milliseconds) {
    impl_->hasDeadline = milliseconds > 0;
    impl_->deadlineMs = milliseconds;
    impl_->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
}

void QORHttpClient::SetExpectedTotal(uint64_t total) {
    impl_->expectedTotal = total;
}

void QORHttpClient::SetProgress(std::function<bool(uint64_t)> progress) {
    impl_->progress = std::move(progress);
}

void QORHttpClient::SetValidator(const std::string& validator) {
    impl_->validator = validator;
}

const std::string& QORHttpClient::GetValidator() const {
    return impl_->lastValidator;
}

const std::string& QORHttpClient::GetLastError() const {
    return impl_->lastError;
}

QORHttpClient::Failure QORHttpClient::GetLastFailure() const {
    return impl_->lastFailure;
}

long QORHttpClient::GetLastStatus() const {
    return impl_->lastStatus;
}

long QORHttpClient::GetRetryAfter() const {
    return impl_->retryAfter;
}

uint64_t QORHttpClient::GetReportedTotal() const {
    return impl_->reportedTotal;
}

int32_t QORHttpClient::QueryLength(const char* address, uint64_t& total) {
    uint8_t* first = nullptr;
    int32_t length = 0;
    int32_t r = GetFirst(address, 1, first, length, total);
    ::operator delete(first);
    return r;
}

int32_t QORHttpClient::GetFirst(const char* address, uint64_t length, uint8_t*& buffer,
                                int32_t& dataLength, uint64_t& total) {
    buffer = nullptr;
    dataLength = 0;
    total = 0;
    Impl& d = *impl_;
    d.reportedTotal = 0;
    d.lastStatus = 0;
    d.retryAfter = -1;
    d.lastValidator.clear();
    if (!d.curl) return d.fail(Failure::Other, "no HTTP engine");
    if (!address) return d.fail(Failure::Other, "invalid arguments");
    if (length == 0 || length > static_cast<uint64_t>(INT32_MAX))
        return d.fail(Failure::Other, "invalid range");
    if (!d.prepare(d.urlFor(address), "")) return d.fail(Failure::Timeout, d.deadlineText());
    Exchange x;
    if (!x.reserve(0, length)) return d.fail(Failure::Other, "out of memory");
    x.probe = true;
    const std::string range = "0-" + std::to_string(length - 1);
    CURLcode rc = d.perform(range, x);
    const Headers& h = x.headers;
    d.keep(h);
    if (x.refused != Failure::None) return d.fail(x.refused, x.why);
    if (x.overflow && h.status == 200)
        return d.fail(Failure::Range, "the server ignores range requests (200 with the whole "
                                      "body)");
    if (x.overflow) return d.fail(Failure::Range, "answer longer than the asked range");
    if (rc != CURLE_OK && !(x.stoppedBody && h.complete)) return d.failTransfer(rc);
    uint64_t expected = 0; // the bytes the answer must carry
    if (h.status == 206 && h.hasRange && h.totalNamed) {
        d.reportedTotal = total = h.total;
        expected = std::min(length, total);
        if (h.first != 0 || h.last + 1 != expected)
            return d.fail(Failure::Range, "answer does not carry the asked range (bytes " +
                                              std::to_string(h.first) + "-" +
                                              std::to_string(h.last) + ", asked " + range + ")");
    } else if (h.status == 206 && h.hasRange) {
        return d.fail(Failure::Length, "the server does not tell the content's length "
                                       "(Content-Range: bytes " +
                                           std::to_string(h.first) + "-" + std::to_string(h.last) +
                                           "/*)");
    } else if (h.status == 416 && h.totalNamed && h.total == 0) {
        return d.succeed(); // "bytes */0": an empty content
    } else if (h.status == 200 && h.hasLength && h.length <= length) {
        total = expected = h.length; // the whole content, which the asked range covers
    } else if (h.status == 200 && !h.hasLength && h.chunked && rc == CURLE_OK) {
        total = expected = x.received; // a whole chunked body, ended by its last chunk
    } else if (h.status == 200) {
        d.reportedTotal = h.hasLength ? h.length : 0;
        return d.fail(Failure::Range, "the server ignores range requests (200 with the whole "
                                      "body)");
    } else if (h.status >= 300) {
        return d.fail(h.status == 416 ? Failure::Range : Failure::Status, statusText(h));
    } else {
        return d.fail(Failure::Range,
                      "the answer names no byte range (status " + std::to_string(h.status) + ")");
    }
    if (x.received != expected)
        return d.fail(Failure::Range, "answer shorter than its range (" +
                                          std::to_string(x.received) + " of " +
                                          std::to_string(expected) + " bytes)");
    if (expected > 0) {
        buffer = x.buffer;
        x.buffer = nullptr;
    }
    dataLength = static_cast<int32_t>(expected);
    return d.succeed();
}

int32_t QORHttpClient::GetSegment(const char* address, int32_t, int32_t, int32_t offset,
                                  uint64_t length, uint8_t*& buffer, int32_t& dataLength,
                                  void* last) {
    // What only this entry can get wrong, checked in GetRange's order: engine, then arguments.
    if (impl_->curl && address && last) {
        buffer = nullptr;
        dataLength = 0;
        impl_->reportedTotal = 0;
        return impl_->fail(Failure::Other, "invalid arguments");
    }
    // The offset's 32 bits count from 0 to 4 GiB - 1.
    return GetRange(address, static_cast<uint32_t>(offset), length, buffer, dataLength);
}

int32_t QORHttpClient::GetRange(const char* address, uint64_t offset, uint64_t length,
                                uint8_t*& buffer, int32_t& dataLength) {
    buffer = nullptr;
    dataLength = 0;
    Impl& d = *impl_;
    d.reportedTotal = 0;
    d.lastStatus = 0;
    d.retryAfter = -1;
    if (!d.curl) return d.fail(Failure::Other, "no HTTP engine");
    if (!address) return d.fail(Failure::Other, "invalid arguments");
    if (length == 0 || length > static_cast<uint64_t>(INT32_MAX) || offset > UINT64_MAX - length)
        return d.fail(Failure::Other, "invalid range");

    if (!d.prepare(d.urlFor(address), d.validator))
        return d.fail(Failure::Timeout, d.deadlineText());

    Exchange x;
    if (!x.reserve(offset, length)) return d.fail(Failure::Other, "out of memory");
    x.validator = d.validator;
    uint64_t lastByte = offset + length - 1;
    std::string range = std::to_string(offset) + "-" + std::to_string(lastByte);
    CURLcode rc = d.perform(range, x);
    const Headers& h = x.headers;
    d.keep(h);
    d.reportedTotal = h.totalNamed ? h.total : 0;

    if (x.refused != Failure::None) return d.fail(x.refused, x.why);
    if (x.overflow) return d.fail(Failure::Range, "answer longer than the asked range");
    if (rc != CURLE_OK && !(x.stoppedBody && h.complete)) return d.failTransfer(rc);
    if (h.status == 416) return d.fail(Failure::Range, statusText(h));
    if (h.status >= 300) return d.fail(Failure::Status, statusText(h));
    if (d.expectedTotal && h.totalNamed && h.total != d.expectedTotal) {
        return d.fail(Failure::Length, "the server reports a total of " + std::to_string(h.total) +
                                           " bytes, not " + std::to_string(d.expectedTotal));
    }
    bool exact = false;
    if (h.status == 206) {
        exact = h.hasRange && h.first == offset && h.last == lastByte;
    } else if (h.status == 200) {
        if (offset != 0 || x.received != length)
            return d.fail(Failure::Range, "the server ignores range requests (200 with the "
                                          "whole body)");
        exact = true; // the whole content; a longer body already failed as overflow
    }
    if (!exact || x.received != length) {
        std::string what = h.hasRange
                               ? "bytes " + std::to_string(h.first) + "-" + std::to_string(h.last)
                               : "no byte range";
        return d.fail(Failure::Range, "answer does not carry the asked range (status " +
                                          std::to_string(h.status) + ", " + what + ", " +
                                          std::to_string(x.received) + " bytes, asked " + range +
                                          ")");
    }
    buffer = x.buffer;
    x.buffer = nullptr;
    dataLength = static_cast<int32_t>(length);
    return d.succeed();
}
