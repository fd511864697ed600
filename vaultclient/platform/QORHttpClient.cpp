#include "vaultclient/platform/QORHttpClient.h"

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

// Reads "Content-Range: bytes FIRST-LAST/TOTAL" from the response headers.
struct Headers {
    bool hasRange = false;
    uint64_t first = 0, last = 0;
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
    std::string lastError;
    char errorBuffer[CURL_ERROR_SIZE] = {0};
};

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

const std::string& QORHttpClient::GetLastError() const {
    return impl_->lastError;
}

int32_t QORHttpClient::GetSegment(const char* address, int32_t, int32_t, int32_t offset,
                                  uint64_t length, uint8_t*& buffer, int32_t& dataLength,
                                  void* last) {
    buffer = nullptr;
    dataLength = 0;
    Impl& d = *impl_;
    auto fail = [&](std::string why) {
        d.lastError = std::move(why);
        return -1;
    };
    if (!d.curl) return fail("no HTTP engine");
    if (!address || last) return fail("invalid arguments");
    if (offset < 0 || length == 0 || length > static_cast<uint64_t>(INT32_MAX))
        return fail("invalid range");

    std::string url = address;
    if (url.find("://") == std::string::npos)
        url = d.base + (url.empty() || url.front() != '/' ? "/" : "") + url;

    Receiver body;
    try {
        body.buffer = static_cast<uint8_t*>(::operator new(static_cast<std::size_t>(length)));
    } catch (const std::bad_alloc&) {
        return fail("out of memory");
    }
    body.capacity = length;
    Headers headers;
    uint64_t first = static_cast<uint64_t>(offset);
    uint64_t lastByte = first + length - 1;
    std::string range = std::to_string(first) + "-" + std::to_string(lastByte);

    CURL* c = d.curl;
    curl_easy_reset(c);
    d.errorBuffer[0] = 0;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!d.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, d.caFile.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, d.connectTimeoutMs);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, d.lowSpeedBytes);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, d.lowSpeedSeconds);
    curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, nullptr);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &headers);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, d.errorBuffer);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 512L * 1024L);

    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    auto release = [&] { ::operator delete(body.buffer); };

    if (body.overflow) {
        release();
        return fail("answer longer than the asked range");
    }
    if (rc != CURLE_OK) {
        release();
        return fail(d.errorBuffer[0] ? d.errorBuffer : curl_easy_strerror(rc));
    }
    bool exact = false;
    if (status == 206)
        exact = headers.hasRange && headers.first == first && headers.last == lastByte;
    else if (status == 200)
        exact = first == 0; // the whole content; a longer body already failed as overflow
    if (!exact || body.received != length) {
        release();
        return fail("answer does not carry the asked range (status " + std::to_string(status) +
                    ")");
    }
    d.lastError.clear();
    buffer = body.buffer;
    dataLength = static_cast<int32_t>(length);
    return 0;
}
