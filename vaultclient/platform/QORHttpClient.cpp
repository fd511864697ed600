#include "vaultclient/platform/QORHttpClient.h"

#include "vaultclient/platform/detail/HttpAnswer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <curl/curl.h>
#include <exception>
#include <mutex>
#include <new>
#include <strings.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::once_flag curlOnce;

using Failure = QORHttpClient::Failure;

// What one answer's head says (a new status line, after a 1xx or a retried request, starts
// afresh), with the answer's validator: its strong ETag, else its Last-Modified date.
struct Headers : vaultclient::detail::http::Head {
    std::string location;
    const std::string& validator() const {
        return !etag.empty() && !vaultclient::detail::http::isWeakTag(etag) ? etag : lastModified;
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
    // Ranged GETs: the asked range, If-Range and the validators every answer must name.
    vaultclient::detail::http::Expectation expect;
    uint64_t first = 0, length = 0;
    bool probe = false; // the first block: a 200 body longer than the room is not wanted
    bool whole = false; // GetWhole: a 200 of the whole content, whatever its length
    bool stoppedBody = false;
    // Streaming (GetRanges): the body goes to the receiver as it arrives, once the headers show
    // exactly the asked range; `delivered` counts the bytes of every stream of the call.
    QORHttpClient::Receiver* sink = nullptr;
    QORHttpClient::Schedule* schedule = nullptr; // where the request must end now (End)
    QORHttpClient::Range asked{};
    bool trimmed = false; // ended where the schedule said: whole with `received` bytes
    uint64_t* delivered = nullptr;
    uint64_t expectedTotal = 0;
    bool sinkStopped = false;
    bool ifRangeIgnored = false; // the judge's verdict, kept for the kind of the failure
    std::string sinkError;       // what the receiver threw
};

// Judges the final head of a ranged GET (the probe of GetFirst only for its encoding); a
// stream is delivered only when its head carries exactly the asked range, so that what the body
// holds is known before its first byte is written anywhere.
void judgeHeaders(Exchange& x) {
    namespace http = vaultclient::detail::http;
    http::Expectation e = x.expect;
    e.first = x.first;
    e.length = x.length;
    if (x.probe) e = http::Expectation{x.first, x.length, "", "", "", 0};
    if (x.whole) { // no range asked: the answer's own length is the one expected
        e.first = 0;
        e.length = x.headers.hasLength ? x.headers.length : 0;
        e.ifRange.clear();
        e.total = 0;
    }
    std::string why;
    http::Verdict v = http::judge(x.headers, e, why);
    if (x.probe && v != http::Verdict::Encoded) return;
    switch (v) {
    case http::Verdict::Fine:
        return;
    case http::Verdict::Encoded:
        x.refused = Failure::Encoding;
        break;
    case http::Verdict::Changed:
        x.refused = Failure::Changed;
        break;
    case http::Verdict::IfRangeIgnored:
        x.ifRangeIgnored = true;
        x.refused = Failure::IfRangeIgnored;
        break;
    case http::Verdict::IgnoresRanges:
        x.refused = Failure::Range;
        break;
    case http::Verdict::WrongRange:
        if (!x.sink) return; // a buffered answer is judged whole when it ends
        x.refused = Failure::Range;
        break;
    case http::Verdict::WrongTotal:
        if (!x.sink) return;
        x.refused = Failure::Length;
        break;
    }
    x.why = why;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* x = static_cast<Exchange*>(user);
    Headers& h = x->headers;
    size_t n = size * count;
    std::string v;
    if (n >= 5 && strncasecmp(data, "HTTP/", 5) == 0) {
        h = Headers{}; // only the final answer is judged
        x->refused = Failure::None;
        x->why.clear();
        x->ifRangeIgnored = false;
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
    } else if (headerValue(data, n, "location", v)) {
        h.location = v;
    } else if (headerValue(data, n, "date", v)) {
        h.date = v;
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
    if (x->sink) {
        if (x->schedule) { // the tail may have gone to another connection
            uint64_t end = x->first + x->length;
            try {
                end = x->schedule->End(x->asked, x->received);
            } catch (const std::exception& e) {
                x->sinkError = e.what();
            } catch (...) {
                x->sinkError = "an exception";
            }
            if (!x->sinkError.empty()) {
                x->sinkStopped = true;
                return 0;
            }
            const uint64_t at = x->first + x->received;
            if (end <= at) {
                x->trimmed = true;
                return 0;
            }
            if (n > end - at) {
                x->trimmed = true;
                n = static_cast<size_t>(end - at);
            }
        }
        bool more = false;
        try { // a receiver's exception ends this transfer, never unwinds through libcurl
            more =
                x->sink->Receive(x->first + x->received, reinterpret_cast<const uint8_t*>(data), n);
        } catch (const std::exception& e) {
            x->sinkError = e.what();
        } catch (...) {
            x->sinkError = "an exception";
        }
        if (!more) {
            x->sinkStopped = true;
            return 0;
        }
        x->received += n;
        *x->delivered += n;
        return x->trimmed ? 0 : n;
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

// A connection of GetRanges: its handle and the request it carries.
struct Lane {
    Lane() = default;
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;
    ~Lane() {
        if (easy) curl_easy_cleanup(easy);
        curl_slist_free_all(headers);
    }
    CURL* easy = nullptr;
    char errorBuffer[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = nullptr;
    std::unique_ptr<Exchange> x; // the request in flight, if any
    std::string range;
    QORHttpClient::Range asked{};
};

struct QORHttpClient::Impl {
    std::string base;
    CURL* curl = nullptr;
    CURLSH* share = nullptr; // the connections (and names, TLS sessions) of every handle
    CURLM* multi = nullptr;  // GetRanges
    std::vector<std::unique_ptr<Lane>> lanes;
    bool streaming = false; // in GetRanges: the progress callback counts `delivered`
    uint64_t delivered = 0;
    long connectTimeoutMs = 10000;
    long lowSpeedBytes = 1;
    long lowSpeedSeconds = 30;
    std::string caFile;
    bool hasDeadline = false;
    long deadlineMs = 0;
    std::chrono::steady_clock::time_point deadline;
    uint64_t expectedTotal = 0;
    uint64_t reportedTotal = 0;
    vaultclient::detail::http::Expectation expect; // If-Range and the validators, not the range
    std::string lastValidator, lastTag, lastModified, lastDate;
    std::string proxy, noProxy, location;
    std::vector<std::string> extraHeaders;
    uint64_t rateLimit = 0;
    bool revalidate = false; // Cache-Control: no-cache on every request
    bool deadlinePassed = false;
    std::atomic<bool> busy{false};
    std::atomic<std::thread::id> owner{}; // a call is under way (nested or concurrent calls fail)
    std::atomic<bool> cancelled{false};   // Cancel(): every call fails until ResetCancel()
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
    // Resets handle c and sets what every request shares; ifRange, when not empty, is sent
    // as If-Range (headers holds the request's header lines). False when the deadline has
    // passed.
    bool prepare(CURL* c, char* errors, curl_slist*& headers, const std::string& url,
                 const std::string& ifRange);
    bool prepare(const std::string& url, const std::string& ifRange) {
        return prepare(curl, errorBuffer, requestHeaders, url, ifRange);
    }
    // The range and the answer's receiver of a prepared handle.
    static void aim(CURL* c, const std::string& range, Exchange& x) {
        curl_easy_setopt(c, CURLOPT_RANGE, range.empty() ? nullptr : range.c_str());
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
        curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 512L * 1024L);
    }
    // Asks the range (after prepare) with x receiving the answer.
    CURLcode perform(const std::string& range, Exchange& x) {
        aim(curl, range, x);
        return performOne(curl);
    }
    // Whether the ended request x (libcurl's result rc, its handle's error text) carried
    // exactly its range: 0, or -1 with the failure kept.
    int32_t judgeRange(CURLcode rc, const Exchange& x, const char* errors);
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
    int32_t failTransfer(CURLcode rc) { return failTransfer(rc, errorBuffer); }
    int32_t failTransfer(CURLcode rc, const char* errors) {
        if (rc == CURLE_ABORTED_BY_CALLBACK && !callbackError.empty())
            return fail(Failure::Aborted, "the progress callback failed: " + callbackError);
        // libcurl's own timer of this request ends with the deadline, give or take its
        // rounding; a low-speed abort says so in its text.
        if (rc == CURLE_OPERATION_TIMEDOUT && hasDeadline &&
            std::strncmp(errors, "Operation too slow", 18) != 0 &&
            std::chrono::steady_clock::now() + std::chrono::milliseconds(50) >= deadline)
            return failDeadline();
        if (rc == CURLE_ABORTED_BY_CALLBACK && cancelled)
            return fail(Failure::Aborted, "cancelled");
        // A socket that could not be made is the local limit of open files, not the server.
        if (failureOf(rc) == Failure::Connect && outOfDescriptors())
            return fail(Failure::Other, "too many open files (the limit of open descriptors of "
                                        "this process, ulimit -n, is reached)");
        return fail(failureOf(rc), errors[0] ? errors : curl_easy_strerror(rc));
    }
    static bool outOfDescriptors() {
        int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (probe >= 0) {
            ::close(probe);
            return false;
        }
        return errno == EMFILE || errno == ENFILE;
    }
    // Runs the prepared single handle through the multi handle, so that Cancel can wake it.
    CURLcode performOne(CURL* c);
    bool ensureMulti() const { return multi != nullptr; }

    static constexpr const char* kBusy = "the client is busy with another call (a nested or "
                                         "concurrent call is refused)";
    // One call of the client at a time: the guard of an entry. A refused concurrent call
    // changes nothing of the client (its state is the running call's); a nested one (from a
    // callback of the call under way, on its thread) is told in the getters.
    class Call {
    public:
        explicit Call(Impl& d) : d_(d), owned_(!d.busy.exchange(true)) {
            if (owned_) d_.owner = std::this_thread::get_id();
        }
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;
        ~Call() {
            if (!owned_) return;
            d_.owner = std::thread::id();
            d_.busy = false;
        }
        explicit operator bool() const { return owned_; }
        // -1 for a refused call (see above).
        int32_t refuse() const {
            if (d_.owner.load() == std::this_thread::get_id())
                return d_.fail(Failure::Other, kBusy);
            return -1;
        }

    private:
        Impl& d_;
        bool owned_;
    };
    // The first failure of a GetRanges call, which is the call's.
    struct FirstFailure {
        bool set = false;
        Failure kind = Failure::None; // None: the receiver stopped
        std::string why;
        Headers headers;
        void capture(Failure k, const std::string& w, const Headers& h) {
            if (set) return;
            set = true;
            kind = k;
            why = w;
            headers = h;
        }
    };
    // Runs a callback of the caller's (receiver, schedule); an exception it throws is kept as
    // the call's failure (false).
    template <typename F> static bool guarded(F&& f, FirstFailure& first) {
        try {
            f();
            return true;
        } catch (const std::exception& e) {
            first.capture(Failure::Aborted, std::string("the receiver failed: ") + e.what(),
                          Headers{});
        } catch (...) {
            first.capture(Failure::Aborted, "the receiver failed: an exception", Headers{});
        }
        return false;
    }
    bool startLane(Lane& lane, const std::string& url, const Range& r, Receiver& receiver,
                   Schedule& schedule);
    // Lanes for up to `connections` requests at once: how many there are (0: none).
    std::size_t openLanes(int connections);
    // Abandons the requests still in flight and gives the call's result.
    int32_t endRanges(std::size_t width, const FirstFailure& first);
    bool settleLane(Lane& lane, CURLcode rc, Schedule& schedule, Receiver& receiver,
                    FirstFailure& first);
    int32_t failDeadline() {
        deadlinePassed = true;
        return fail(Failure::Timeout, deadlineText());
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
        lastTag = h.etag;
        lastModified = h.lastModified;
        lastDate = h.date;
        location = h.location;
    }
    static int onProgress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
        auto* d = static_cast<Impl*>(user);
        if (d->cancelled) return 1;
        if (!d->progress) return 0;
        try { // a copy: the function may replace or remove itself while it runs
            std::function<bool(uint64_t)> progress = d->progress;
            return progress(d->streaming ? d->delivered : static_cast<uint64_t>(received)) ? 0 : 1;
        } catch (const std::exception& e) {
            d->callbackError = e.what();
        } catch (...) {
            d->callbackError = "an exception";
        }
        return 1;
    }
};

bool QORHttpClient::Impl::prepare(CURL* c, char* errors, curl_slist*& headers,
                                  const std::string& url, const std::string& ifRange) {
    curl_easy_reset(c);
    errors[0] = 0;
    callbackError.clear();
    long timeoutMs = 0;
    if (hasDeadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) return false;
        timeoutMs = static_cast<long>(left);
    }
    curl_slist_free_all(headers);
    headers = curl_slist_append(nullptr, "Accept-Encoding: identity");
    if (revalidate && headers) {
        if (curl_slist* more = curl_slist_append(headers, "Cache-Control: no-cache"))
            headers = more;
    }
    if (!ifRange.empty() && headers) {
        std::string line = "If-Range: " + ifRange;
        if (curl_slist* more = curl_slist_append(headers, line.c_str())) headers = more;
    }
    for (const std::string& line : extraHeaders) {
        if (!headers) break;
        if (curl_slist* more = curl_slist_append(headers, line.c_str())) headers = more;
    }
    if (share) curl_easy_setopt(c, CURLOPT_SHARE, share);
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
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errors);
    if (!proxy.empty()) curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
    if (!noProxy.empty()) curl_easy_setopt(c, CURLOPT_NOPROXY, noProxy.c_str());
    if (rateLimit > 0)
        curl_easy_setopt(c, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(rateLimit));
    // A tunnel's "200 Connection established" is the proxy's, never the answer.
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Always on: a cancel ends a request even while no byte arrives.
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    return true;
}

CURLcode QORHttpClient::Impl::performOne(CURL* c) {
    if (curl_multi_add_handle(multi, c) != CURLM_OK) return CURLE_FAILED_INIT;
    CURLcode rc = CURLE_OK;
    for (bool done = false; !done;) {
        if (cancelled) {
            rc = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        int still = 0;
        if (curl_multi_perform(multi, &still) != CURLM_OK) {
            rc = CURLE_FAILED_INIT;
            break;
        }
        int queued = 0;
        while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
            if (m->msg != CURLMSG_DONE || m->easy_handle != c) continue;
            rc = m->data.result;
            done = true;
        }
        if (!done) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    curl_multi_remove_handle(multi, c);
    return rc;
}

QORHttpClient::QORHttpClient(const char* baseUrl) : impl_(std::make_unique<Impl>()) {
    std::call_once(curlOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    impl_->base = baseUrl ? baseUrl : "";
    while (!impl_->base.empty() && impl_->base.back() == '/') impl_->base.pop_back();
    impl_->curl = curl_easy_init();
    // One multi handle for every request, made once, so that Cancel may wake it from any
    // thread; each range its own connection (no HTTP/2 streams over one).
    impl_->multi = curl_multi_init();
    if (impl_->multi) curl_multi_setopt(impl_->multi, CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
    if (!impl_->multi && impl_->curl) {
        curl_easy_cleanup(impl_->curl);
        impl_->curl = nullptr; // "no HTTP engine"
    }
    // One cache of connections for the handle of single requests and those of GetRanges, so
    // that every request of the client reuses what is open.
    impl_->share = curl_share_init();
    if (impl_->share) {
        curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
}

QORHttpClient::~QORHttpClient() {
    impl_->lanes.clear(); // none is in the multi handle between calls
    if (impl_->multi) curl_multi_cleanup(impl_->multi);
    if (impl_->curl) curl_easy_cleanup(impl_->curl);
    if (impl_->share) curl_share_cleanup(impl_->share);
    curl_slist_free_all(impl_->requestHeaders);
}

QORHttpClient::Receiver::~Receiver() = default;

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
    impl_->deadlinePassed = false;
}

void QORHttpClient::SetExpectedTotal(uint64_t total) {
    impl_->expectedTotal = total;
}

void QORHttpClient::SetProgress(std::function<bool(uint64_t)> progress) {
    impl_->progress = std::move(progress);
}

void QORHttpClient::SetValidator(const std::string& validator) {
    bool tag = !validator.empty() && (validator.front() == '"' || validator.rfind("W/", 0) == 0);
    SetValidators(tag ? validator : "", tag ? "" : validator, validator);
}

void QORHttpClient::SetValidators(const std::string& etag, const std::string& lastModified,
                                  const std::string& ifRange) {
    impl_->expect.etag = etag;
    impl_->expect.lastModified = lastModified;
    impl_->expect.ifRange = ifRange;
}

void QORHttpClient::SetProxy(const char* proxy) {
    impl_->proxy = proxy ? proxy : "";
}

void QORHttpClient::SetNoProxy(const char* hosts) {
    impl_->noProxy = hosts ? hosts : "";
}

void QORHttpClient::SetHeaders(const std::vector<std::string>& lines) {
    impl_->extraHeaders = lines;
}

void QORHttpClient::SetRateLimit(uint64_t bytesPerSecond) {
    impl_->rateLimit = bytesPerSecond;
}

const std::string& QORHttpClient::GetLocation() const {
    return impl_->location;
}

void QORHttpClient::SetRevalidate(bool revalidate) {
    impl_->revalidate = revalidate;
}

void QORHttpClient::Cancel() {
    impl_->cancelled = true;
    if (impl_->multi) curl_multi_wakeup(impl_->multi);
}

void QORHttpClient::ResetCancel() {
    impl_->cancelled = false;
}

bool QORHttpClient::DeadlinePassed() const {
    return impl_->deadlinePassed;
}

const std::string& QORHttpClient::GetETag() const {
    return impl_->lastTag;
}

const std::string& QORHttpClient::GetLastModified() const {
    return impl_->lastModified;
}

const std::string& QORHttpClient::GetDate() const {
    return impl_->lastDate;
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
    Impl::Call call(d);
    if (!call) return call.refuse();
    d.reportedTotal = 0;
    d.lastStatus = 0;
    d.retryAfter = -1;
    d.lastValidator.clear();
    if (!d.curl) return d.fail(Failure::Other, "no HTTP engine");
    if (!address) return d.fail(Failure::Other, "invalid arguments");
    if (length == 0 || length > static_cast<uint64_t>(INT32_MAX))
        return d.fail(Failure::Other, "invalid range");
    if (!d.prepare(d.urlFor(address), "")) return d.failDeadline();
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

int32_t QORHttpClient::GetWhole(const char* address, uint64_t limit, Receiver& receiver,
                                uint64_t& received) {
    received = 0;
    Impl& d = *impl_;
    Impl::Call call(d);
    if (!call) return call.refuse();
    d.reportedTotal = 0;
    d.lastStatus = 0;
    d.retryAfter = -1;
    if (!d.curl) return d.fail(Failure::Other, "no HTTP engine");
    if (!address || limit == 0) return d.fail(Failure::Other, "invalid arguments");
    if (!d.prepare(d.urlFor(address), "")) return d.failDeadline();
    Exchange x;
    x.whole = true;
    x.capacity = x.length = limit;
    x.expect = d.expect;
    x.sink = &receiver;
    x.delivered = &d.delivered;
    d.streaming = true;
    d.delivered = 0;
    CURLcode rc = d.perform("", x);
    d.streaming = false;
    const Headers& h = x.headers;
    d.keep(h);
    d.reportedTotal = h.hasLength ? h.length : 0;
    if (x.sinkStopped) {
        if (!x.sinkError.empty())
            return d.fail(Failure::Aborted, "the receiver failed: " + x.sinkError);
        d.succeed();
        return -1;
    }
    if (x.refused != Failure::None) return d.fail(x.refused, x.why);
    if (x.overflow)
        return d.fail(Failure::Length,
                      "the content is longer than " + std::to_string(limit) + " bytes");
    if (rc != CURLE_OK && !(x.stoppedBody && h.complete)) return d.failTransfer(rc);
    if (h.status >= 300) return d.fail(Failure::Status, statusText(h));
    if (h.status != 200)
        return d.fail(Failure::Range, "unexpected status " + std::to_string(h.status));
    // A body that the connection's close ends is whole only when it is as long as expected.
    if (!h.hasLength && !h.chunked && (limit == UINT64_MAX || x.received != limit))
        return d.fail(Failure::Length, "the answer names no length and is not chunked: its end "
                                       "cannot be told from a broken connection");
    if (h.hasLength && x.received != h.length)
        return d.fail(Failure::Broken, "answer shorter than its Content-Length (" +
                                           std::to_string(x.received) + " of " +
                                           std::to_string(h.length) + " bytes)");
    received = x.received;
    return d.succeed();
}

int32_t QORHttpClient::GetSegment(const char* address, int32_t, int32_t, int32_t offset,
                                  uint64_t length, uint8_t*& buffer, int32_t& dataLength,
                                  void* last) {
    // What only this entry can get wrong, checked in GetRange's order: engine, then arguments.
    if (impl_->curl && address && last) {
        Impl::Call call(*impl_);
        if (!call) return call.refuse();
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
    Impl::Call call(d);
    if (!call) return call.refuse();
    d.reportedTotal = 0;
    d.lastStatus = 0;
    d.retryAfter = -1;
    if (!d.curl) return d.fail(Failure::Other, "no HTTP engine");
    if (!address) return d.fail(Failure::Other, "invalid arguments");
    if (length == 0 || length > static_cast<uint64_t>(INT32_MAX) || offset > UINT64_MAX - length)
        return d.fail(Failure::Other, "invalid range");

    if (!d.prepare(d.urlFor(address), d.expect.ifRange)) return d.failDeadline();

    Exchange x;
    if (!x.reserve(offset, length)) return d.fail(Failure::Other, "out of memory");
    x.expect = d.expect;
    x.expect.total = d.expectedTotal;
    uint64_t lastByte = offset + length - 1;
    std::string range = std::to_string(offset) + "-" + std::to_string(lastByte);
    CURLcode rc = d.perform(range, x);
    if (d.judgeRange(rc, x, d.errorBuffer) < 0) return -1;
    buffer = x.buffer;
    x.buffer = nullptr;
    dataLength = static_cast<int32_t>(length);
    return d.succeed();
}

int32_t QORHttpClient::Impl::judgeRange(CURLcode rc, const Exchange& x, const char* errors) {
    const Headers& h = x.headers;
    keep(h);
    reportedTotal = h.totalNamed ? h.total : 0;
    const uint64_t offset = x.first, length = x.length, lastByte = offset + length - 1;
    if (x.refused != Failure::None) return fail(x.refused, x.why);
    if (x.overflow) return fail(Failure::Range, "answer longer than the asked range");
    if (rc != CURLE_OK && !(x.stoppedBody && h.complete)) return failTransfer(rc, errors);
    if (h.status == 416) return fail(Failure::Range, statusText(h));
    if (h.status >= 300) return fail(Failure::Status, statusText(h));
    if (expectedTotal && h.totalNamed && h.total != expectedTotal) {
        return fail(Failure::Length, "the server reports a total of " + std::to_string(h.total) +
                                         " bytes, not " + std::to_string(expectedTotal));
    }
    bool exact = false;
    if (h.status == 206) {
        exact = h.hasRange && h.first == offset && h.last == lastByte;
    } else if (h.status == 200) {
        if (offset != 0 || x.received != length)
            return fail(Failure::Range, "the server ignores range requests (200 with the "
                                        "whole body)");
        exact = true; // the whole content; a longer body already failed as overflow
    }
    if (!exact || x.received != length) {
        std::string what = h.hasRange
                               ? "bytes " + std::to_string(h.first) + "-" + std::to_string(h.last)
                               : "no byte range";
        return fail(Failure::Range,
                    "answer does not carry the asked range (status " + std::to_string(h.status) +
                        ", " + what + ", " + std::to_string(x.received) + " bytes, asked " +
                        std::to_string(offset) + "-" + std::to_string(lastByte) + ")");
    }
    return succeed();
}

namespace {

// The ranges of an array, asked in order; after the first failure none is asked any more, and
// a change of the content, an abandoned request or Failure::Other end the others at once.
class ArraySchedule : public QORHttpClient::Schedule {
public:
    ArraySchedule(const QORHttpClient::Range* ranges, std::size_t count)
        : ranges_(ranges), count_(count) {}
    bool Next(QORHttpClient::Range& range) override {
        if (failed_ || next_ >= count_) return false;
        range = ranges_[next_++];
        return true;
    }
    bool Failed(const QORHttpClient::Range&, Failure kind) override {
        failed_ = true;
        return kind != Failure::Changed && kind != Failure::Aborted && kind != Failure::Other &&
               kind != Failure::IfRangeIgnored;
    }

private:
    const QORHttpClient::Range* ranges_;
    std::size_t count_, next_ = 0;
    bool failed_ = false;
};

} // namespace

QORHttpClient::Schedule::~Schedule() = default;
bool QORHttpClient::Schedule::Declined(const Range&, Failure, long) {
    return false;
}
int QORHttpClient::Schedule::Width() {
    return 16;
}
uint64_t QORHttpClient::Schedule::End(const Range& asked, uint64_t) {
    return asked.offset + asked.length;
}
void QORHttpClient::Schedule::Ended(const Range&, uint64_t) {}

int32_t QORHttpClient::GetRanges(const char* address, const Range* ranges, std::size_t count,
                                 int connections, Receiver& receiver) {
    {
        Impl::Call call(*impl_); // the checks under the guard; the call below takes it again
        if (!call) return call.refuse();
        impl_->reportedTotal = 0;
        impl_->lastStatus = 0;
        impl_->retryAfter = -1;
    }
    if (!impl_->curl) return impl_->fail(Failure::Other, "no HTTP engine");
    if (!address || (count > 0 && !ranges) || connections < 1 || connections > 16)
        return impl_->fail(Failure::Other, "invalid arguments");
    for (std::size_t i = 0; i < count; ++i) {
        const Range& r = ranges[i];
        if (r.length == 0 || r.length > static_cast<uint64_t>(INT32_MAX) ||
            r.offset > UINT64_MAX - r.length)
            return impl_->fail(Failure::Other, "invalid range");
    }
    ArraySchedule schedule(ranges, count);
    return GetRanges(address, schedule, connections, receiver);
}

bool QORHttpClient::Impl::startLane(Lane& lane, const std::string& url, const Range& r,
                                    Receiver& receiver, Schedule& schedule) {
    if (!prepare(lane.easy, lane.errorBuffer, lane.headers, url, expect.ifRange)) {
        failDeadline();
        return false;
    }
    lane.x = std::make_unique<Exchange>();
    Exchange& x = *lane.x;
    x.first = r.offset;
    x.capacity = x.length = r.length;
    x.expect = expect;
    x.expect.total = expectedTotal;
    x.sink = &receiver;
    x.schedule = &schedule;
    x.asked = r;
    x.delivered = &delivered;
    lane.range = std::to_string(r.offset) + "-" + std::to_string(r.offset + r.length - 1);
    lane.asked = r;
    Impl::aim(lane.easy, lane.range, x);
    curl_easy_setopt(lane.easy, CURLOPT_PRIVATE, &lane);
    if (curl_multi_add_handle(multi, lane.easy) != CURLM_OK) {
        lane.x.reset();
        fail(Failure::Other, "no HTTP engine");
        return false;
    }
    return true;
}

int32_t QORHttpClient::GetRanges(const char* address, Schedule& schedule, int connections,
                                 Receiver& receiver) {
    Impl& d = *impl_;
    Impl::Call call(d);
    if (!call) return call.refuse();
    d.reportedTotal = 0;
    d.lastStatus = 0;
    d.retryAfter = -1;
    if (!d.curl) return d.fail(Failure::Other, "no HTTP engine");
    if (!address || connections < 1 || connections > 16)
        return d.fail(Failure::Other, "invalid arguments");
    const std::size_t width = d.openLanes(connections);
    if (width == 0) return d.fail(Failure::Other, "no HTTP engine");
    const std::string url = d.urlFor(address);
    struct Streaming { // the progress callback's count, for this call only
        Impl& d;
        explicit Streaming(Impl& impl) : d(impl) {
            d.streaming = true;
            d.delivered = 0;
        }
        ~Streaming() { d.streaming = false; }
    } streaming(d);
    Impl::FirstFailure first;
    std::size_t running = 0;
    bool stop = false;
    // Asks the schedule for the lane's next range and sends it; false when the call must end.
    auto feed = [&](Lane& lane) {
        Range r{};
        bool more = false;
        int allowed = 0;
        if (!Impl::guarded([&] { allowed = schedule.Width(); }, first)) return false;
        if (running >= static_cast<std::size_t>(std::max(allowed, 1))) return true;
        if (!Impl::guarded([&] { more = schedule.Next(r); }, first)) return false;
        if (!more) return true;
        if (r.length == 0 || r.length > static_cast<uint64_t>(INT32_MAX) ||
            r.offset > UINT64_MAX - r.length) {
            first.capture(Failure::Other, "invalid range", Headers{});
            return false;
        }
        if (!d.startLane(lane, url, r, receiver, schedule)) {
            first.capture(d.lastFailure, d.lastError, Headers{});
            return false;
        }
        ++running;
        return true;
    };
    for (std::size_t i = 0; i < width && !stop; ++i) stop = !feed(*d.lanes[i]);
    while (!stop && running > 0) {
        if (d.cancelled) {
            first.capture(Failure::Aborted, "cancelled", Headers{});
            break;
        }
        int still = 0;
        if (curl_multi_perform(d.multi, &still) != CURLM_OK) {
            first.capture(Failure::Other, "the HTTP engine failed", Headers{});
            break;
        }
        int queued = 0;
        CURLMsg* m = nullptr;
        while (!stop && (m = curl_multi_info_read(d.multi, &queued))) {
            if (m->msg != CURLMSG_DONE) continue;
            Lane* lane = nullptr;
            curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &lane);
            CURLcode rc = m->data.result;
            curl_multi_remove_handle(d.multi, m->easy_handle);
            --running;
            stop = !d.settleLane(*lane, rc, schedule, receiver, first) || !feed(*lane);
        }
        // A request whose tail went elsewhere ends where the schedule says, even while no byte
        // arrives; an idle connection asks for work again.
        for (std::size_t i = 0; i < width && !stop; ++i) {
            Lane& lane = *d.lanes[i];
            if (lane.x) {
                uint64_t end = 0;
                const Exchange& x = *lane.x;
                if (!Impl::guarded([&] { end = schedule.End(lane.asked, x.received); }, first)) {
                    stop = true;
                    break;
                }
                if (end > x.first + x.received) continue;
                curl_multi_remove_handle(d.multi, lane.easy);
                --running;
                lane.x->trimmed = true;
                stop = !d.settleLane(lane, CURLE_OK, schedule, receiver, first);
            }
            if (!stop && !lane.x) stop = !feed(lane);
        }
        if (!stop && running > 0) curl_multi_poll(d.multi, nullptr, 0, 100, nullptr);
    }
    return d.endRanges(width, first);
}

std::size_t QORHttpClient::Impl::openLanes(int connections) {
    while (lanes.size() < static_cast<std::size_t>(connections)) {
        auto lane = std::make_unique<Lane>();
        if (!(lane->easy = curl_easy_init())) break;
        lanes.push_back(std::move(lane));
    }
    return std::min(static_cast<std::size_t>(connections), lanes.size());
}

int32_t QORHttpClient::Impl::endRanges(std::size_t width, const FirstFailure& first) {
    for (std::size_t i = 0; i < width; ++i) { // abandons what is still in flight
        if (!lanes[i]->x) continue;
        curl_multi_remove_handle(multi, lanes[i]->easy);
        lanes[i]->x.reset();
    }
    if (!first.set) return succeed();
    keep(first.headers);
    reportedTotal = first.headers.totalNamed ? first.headers.total : 0;
    if (first.kind == Failure::None) {
        succeed();
        return -1;
    }
    return fail(first.kind, first.why);
}

bool QORHttpClient::Impl::settleLane(Lane& lane, CURLcode rc, Schedule& schedule,
                                     Receiver& receiver, FirstFailure& first) {
    std::unique_ptr<Exchange> x = std::move(lane.x);
    if (x->trimmed && !x->sinkStopped) { // the schedule gave the rest to another connection
        const uint64_t got = x->received;
        return guarded(
            [&] {
                if (got > 0) receiver.Finished(x->first, got);
                schedule.Ended(lane.asked, got);
            },
            first);
    }
    if (x->sinkStopped) { // the receiver stopped, or threw
        if (x->sinkError.empty())
            first.capture(Failure::None, "", x->headers);
        else
            first.capture(Failure::Aborted, "the receiver failed: " + x->sinkError, x->headers);
        return false;
    }
    if (judgeRange(rc, *x, lane.errorBuffer) < 0) {
        Failure kind = lastFailure;
        const long status = x->headers.status;
        bool declined = false;
        if (x->received == 0 &&
            ((kind == Failure::Status && (status == 429 || status == 503)) ||
             kind == Failure::Connect) &&
            !guarded([&] { declined = schedule.Declined(lane.asked, kind, status); }, first))
            return false;
        if (declined) return true;
        first.capture(lastFailure, lastError, x->headers);
        bool more = false;
        if (!guarded([&] { more = schedule.Failed(lane.asked, kind); }, first)) return false;
        return more;
    }
    return guarded(
        [&] {
            receiver.Finished(x->first, x->length);
            schedule.Ended(lane.asked, x->length);
        },
        first);
}
