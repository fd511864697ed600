#include "vaultclient/platform/QORHttpClient.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <curl/curl.h>
#include <mutex>
#include <new>

namespace {

std::once_flag curlOnce;

// Receives the body into a buffer of exactly the asked length; more bytes than that fail.
struct Receiver {
    uint8_t* buffer = nullptr;
    uint64_t capacity = 0;
    uint64_t received = 0;
    bool overflow = false;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* r = static_cast<Receiver*>(user);
    size_t n = size * count;
    if (r->received + n > r->capacity) {
        r->overflow = true;
        return 0; // aborts the transfer
    }
    std::memcpy(r->buffer + r->received, data, n);
    r->received += n;
    return n;
}

// Reads "Content-Range: bytes FIRST-LAST/TOTAL" (or "bytes */TOTAL") from the response headers.
struct Headers {
    bool hasRange = false;
    uint64_t first = 0, last = 0;
    uint64_t total = 0; // 0: not named
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* h = static_cast<Headers*>(user);
    size_t n = size * count;
    static const char kName[] = "content-range:";
    if (n > sizeof kName && strncasecmp(data, kName, sizeof kName - 1) == 0) {
        std::string line(data + sizeof kName - 1, n - (sizeof kName - 1));
        unsigned long long a = 0, b = 0;
        char unit[16] = {0};
        if (std::sscanf(line.c_str(), " %15s %llu-%llu", unit, &a, &b) == 3 &&
            strcasecmp(unit, "bytes") == 0) {
            h->hasRange = true;
            h->first = a;
            h->last = b;
        }
        std::size_t slash = line.find('/');
        unsigned long long t = 0;
        if (slash != std::string::npos && std::sscanf(line.c_str() + slash + 1, "%llu", &t) == 1)
            h->total = t;
    }
    if (n >= 5 && strncasecmp(data, "HTTP/", 5) == 0) *h = Headers{}; // a new response
    return n;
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
    std::chrono::steady_clock::time_point deadline;
    uint64_t expectedTotal = 0;
    uint64_t reportedTotal = 0;
    std::function<bool(uint64_t)> progress;
    std::string lastError;
    char errorBuffer[CURL_ERROR_SIZE] = {0};

    std::string urlFor(const char* address) const {
        std::string url = address;
        if (url.find("://") == std::string::npos)
            url = base + (url.empty() || url.front() != '/' ? "/" : "") + url;
        return url;
    }
    // Resets the handle and sets what every request shares. False when the deadline has passed.
    bool prepare(const std::string& url);
    // A failed request: keeps the reason for GetLastError and returns -1.
    int32_t fail(std::string why) {
        lastError = std::move(why);
        return -1;
    }
    static int onProgress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
        auto* d = static_cast<Impl*>(user);
        return d->progress(static_cast<uint64_t>(received)) ? 0 : 1;
    }
};

bool QORHttpClient::Impl::prepare(const std::string& url) {
    CURL* c = curl;
    curl_easy_reset(c);
    errorBuffer[0] = 0;
    long timeoutMs = 0;
    if (hasDeadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) return false;
        timeoutMs = static_cast<long>(left);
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
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, nullptr);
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
    impl_->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
}

void QORHttpClient::SetExpectedTotal(uint64_t total) {
    impl_->expectedTotal = total;
}

void QORHttpClient::SetProgress(std::function<bool(uint64_t)> progress) {
    impl_->progress = std::move(progress);
}

const std::string& QORHttpClient::GetLastError() const {
    return impl_->lastError;
}

uint64_t QORHttpClient::GetReportedTotal() const {
    return impl_->reportedTotal;
}

namespace {
const char kDeadlinePassed[] = "Operation timed out: the deadline has passed";
size_t discardBody(char*, size_t size, size_t count, void*) {
    return size * count;
}
} // namespace

int32_t QORHttpClient::QueryLength(const char* address, uint64_t& total) {
    total = 0;
    Impl& d = *impl_;
    if (!d.curl) return d.fail("no HTTP engine");
    if (!address) return d.fail("invalid arguments");
    std::string url = d.urlFor(address);
    for (bool head : {true, false}) {
        Headers headers;
        if (!d.prepare(url)) return d.fail(kDeadlinePassed);
        CURL* c = d.curl;
        if (head)
            curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
        else
            curl_easy_setopt(c, CURLOPT_RANGE, "0-0");
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discardBody);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &headers);
        CURLcode rc = curl_easy_perform(c);
        if (rc != CURLE_OK)
            return d.fail(d.errorBuffer[0] ? d.errorBuffer : curl_easy_strerror(rc));
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        curl_off_t length = -1;
        curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        if ((status == 206 || status == 416) && headers.total > 0) {
            total = headers.total;
        } else if (status == 416 && headers.total == 0 && !head) {
            total = 0; // "bytes */0": an empty content
            d.lastError.clear();
            return 0;
        } else if (status == 200 && length >= 0) {
            total = static_cast<uint64_t>(length);
        } else if (head && status != 404 && status != 410) {
            continue; // no HEAD here: the first byte's Content-Range may tell
        } else {
            return d.fail("the server tells no length (status " + std::to_string(status) + ")");
        }
        d.lastError.clear();
        return 0;
    }
    return d.fail("the server tells no length");
}

int32_t QORHttpClient::GetSegment(const char* address, int32_t, int32_t, int32_t offset,
                                  uint64_t length, uint8_t*& buffer, int32_t& dataLength,
                                  void* last) {
    // What only this entry can get wrong, checked in GetRange's order: engine, arguments, range.
    if (impl_->curl && address && (last || offset < 0)) {
        buffer = nullptr;
        dataLength = 0;
        impl_->reportedTotal = 0;
        return impl_->fail(last ? "invalid arguments" : "invalid range");
    }
    return GetRange(address, offset < 0 ? 0 : static_cast<uint64_t>(offset), length, buffer,
                    dataLength);
}

int32_t QORHttpClient::GetRange(const char* address, uint64_t offset, uint64_t length,
                                uint8_t*& buffer, int32_t& dataLength) {
    buffer = nullptr;
    dataLength = 0;
    Impl& d = *impl_;
    d.reportedTotal = 0;
    if (!d.curl) return d.fail("no HTTP engine");
    if (!address) return d.fail("invalid arguments");
    if (length == 0 || length > static_cast<uint64_t>(INT32_MAX) || offset > UINT64_MAX - length)
        return d.fail("invalid range");

    std::string url = d.urlFor(address);
    if (!d.prepare(url)) return d.fail(kDeadlinePassed);

    Receiver body;
    try {
        body.buffer = static_cast<uint8_t*>(::operator new(static_cast<std::size_t>(length)));
    } catch (const std::bad_alloc&) {
        return d.fail("out of memory");
    }
    body.capacity = length;
    Headers headers;
    uint64_t first = offset;
    uint64_t lastByte = first + length - 1;
    std::string range = std::to_string(first) + "-" + std::to_string(lastByte);

    CURL* c = d.curl;
    curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &headers);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 512L * 1024L);

    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    auto release = [&] { ::operator delete(body.buffer); };
    d.reportedTotal = headers.total;

    if (body.overflow) {
        release();
        return d.fail("answer longer than the asked range");
    }
    if (rc != CURLE_OK) {
        release();
        return d.fail(d.errorBuffer[0] ? d.errorBuffer : curl_easy_strerror(rc));
    }
    if (d.expectedTotal && headers.total && headers.total != d.expectedTotal) {
        release();
        return d.fail("the server reports a total of " + std::to_string(headers.total) +
                      " bytes, not " + std::to_string(d.expectedTotal));
    }
    bool exact = false;
    if (status == 206)
        exact = headers.hasRange && headers.first == first && headers.last == lastByte;
    else if (status == 200)
        exact = first == 0; // the whole content; a longer body already failed as overflow
    if (!exact || body.received != length) {
        release();
        return d.fail("answer does not carry the asked range (status " + std::to_string(status) +
                      ")");
    }
    d.lastError.clear();
    buffer = body.buffer;
    dataLength = static_cast<int32_t>(length);
    return 0;
}
