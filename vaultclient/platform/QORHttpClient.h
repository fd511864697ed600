#pragma once

/// \file
/// The HTTP client of the platform: QORHttpClient.

#include "vaultclient/platform/Export.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

/// HTTP client for one server, over libcurl. One connection is kept alive and reused for every
/// request. TLS certificates and host names are always checked; only http and https are spoken
/// and redirects are not followed.
class VAULTPLATFORM_API QORHttpClient {
public:
    /// baseUrl: scheme, host and optional port, such as "http://127.0.0.1:8080".
    explicit QORHttpClient(const char* baseUrl);
    /// Not copyable: the client owns its connection.
    QORHttpClient(const QORHttpClient&) = delete;
    /// Not copyable: the client owns its connection.
    QORHttpClient& operator=(const QORHttpClient&) = delete;
    /// Closes the connection.
    virtual ~QORHttpClient();

    /// Fetches `length` bytes from `offset` of the content at address (a full http(s) URL, or a
    /// path on the base URL's server) with a ranged GET. Succeeds (0) only when the answer
    /// carries exactly that range: a 206 with the matching Content-Range, or a 200 whose body is
    /// the whole content when the range is all of it from offset 0. Then buffer holds the bytes
    /// (allocated with global operator new; the caller releases it with global operator delete) and
    /// dataLength their number. Any other answer, a transport error or a timeout gives -1 with
    /// buffer null and dataLength 0. The two integers select nothing here; last must be null.
    virtual int32_t GetSegment(const char* address, int32_t mode, int32_t flags, int32_t offset,
                               uint64_t length, uint8_t*& buffer, int32_t& dataLength, void* last);

    /// GetSegment with a 64-bit offset, for contents of 2 GiB and more: the same checks and
    /// results; length is at most 2^31 - 1.
    virtual int32_t GetRange(const char* address, uint64_t offset, uint64_t length,
                             uint8_t*& buffer, int32_t& dataLength);

    /// Asks the server for the content's total length: a HEAD request (its Content-Length), else
    /// a GET of the first byte (the total of the answer's Content-Range, or the length of a 200
    /// answer). 0 with total set; -1 when the server tells no length (GetLastError says
    /// why).
    int32_t QueryLength(const char* address, uint64_t& total);

    /// Connection timeout in milliseconds (default 10,000).
    void SetConnectTimeout(long milliseconds);
    /// A transfer slower than bytesPerSecond for `seconds` seconds is abandoned (default: below
    /// 1 byte/s for 30 s).
    void SetLowSpeedLimit(long bytesPerSecond, long seconds);
    /// Extra certificate authority bundle (PEM file) for https servers.
    void SetCaFile(const char* path);
    /// A deadline for everything this client does from now on: a request still running when
    /// `milliseconds` have passed is abandoned, and later requests fail at once ("Operation
    /// timed out ..."). 0 removes the deadline (the default).
    void SetDeadline(long milliseconds);
    /// Every answer whose Content-Range names a total other than `total` fails ("the server
    /// reports a total of N bytes, not M"). 0 checks nothing (the default).
    void SetExpectedTotal(uint64_t total);
    /// Called while a request receives its body (libcurl's progress callback) with the bytes of
    /// the current request received so far; returning false abandons the request ("Callback
    /// aborted"). Empty: no calls.
    void SetProgress(std::function<bool(uint64_t received)> progress);

    /// The text of the last failure ("" after a success).
    const std::string& GetLastError() const;
    /// The total named by the last answer's Content-Range ("bytes A-B/TOTAL"); 0 when it named
    /// none.
    uint64_t GetReportedTotal() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
