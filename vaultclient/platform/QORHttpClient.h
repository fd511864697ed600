#pragma once

#include "vaultclient/platform/Export.h"

#include <cstdint>
#include <memory>
#include <string>

// HTTP client for one server, over libcurl. One connection is kept alive and reused for every
// request. TLS certificates and host names are always checked; only http and https are spoken
// and redirects are not followed.
class VAULTPLATFORM_API QORHttpClient {
public:
    // baseUrl: scheme, host and optional port, such as "http://127.0.0.1:8080".
    explicit QORHttpClient(const char* baseUrl);
    QORHttpClient(const QORHttpClient&) = delete;
    QORHttpClient& operator=(const QORHttpClient&) = delete;
    virtual ~QORHttpClient();

    // Fetches `length` bytes from `offset` of the content at address (a full http(s) URL, or a
    // path on the base URL's server) with a ranged GET. Succeeds (0) only when the answer
    // carries exactly that range: a 206 with the matching Content-Range, or a 200 whose body is
    // the whole content when the range is all of it from offset 0. Then buffer holds the bytes
    // (allocated with ::operator new; the caller releases it with ::operator delete) and
    // dataLength their number. Any other answer, a transport error or a timeout gives -1 with
    // buffer null and dataLength 0. The two integers select nothing here; last must be null.
    virtual int32_t GetSegment(const char* address, int32_t mode, int32_t flags, int32_t offset,
                               uint64_t length, uint8_t*& buffer, int32_t& dataLength, void* last);

    // Connection timeout in milliseconds (default 10,000).
    void SetConnectTimeout(long milliseconds);
    // A transfer slower than bytesPerSecond for `seconds` seconds is abandoned (default: below
    // 1 byte/s for 30 s).
    void SetLowSpeedLimit(long bytesPerSecond, long seconds);
    // Extra certificate authority bundle (PEM file) for https servers.
    void SetCaFile(const char* path);

    // The text of the last failure ("" after a success).
    const std::string& GetLastError() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
