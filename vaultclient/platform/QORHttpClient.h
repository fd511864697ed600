#pragma once

/// \file
/// The HTTP client of the platform: QORHttpClient.

#include "vaultclient/platform/Export.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

/// HTTP client for one server, over libcurl. One connection is kept alive and reused for every
/// request. TLS certificates and host names are always checked; only http and https are spoken
/// and redirects are not followed. Every request says `Accept-Encoding: identity`, and an answer
/// whose body is encoded in transit (`Content-Encoding`) is refused. Only the final answer of an
/// exchange is judged: a proxy's answer to CONNECT is not taken for the server's. Several
/// connections are several TCP connections (ranges never travel as HTTP/2 streams of one).
///
/// Threads: a client serves one call at a time. A call made while another runs (from a second
/// thread, or from a callback of the call under way) is refused: it returns -1 at once, and a
/// nested call (on the running call's thread) says so in GetLastError; a concurrent one leaves
/// the getters to the running call. Setters belong between calls; the progress function may
/// replace or remove itself while it runs (a copy of it is called). Cancel() alone may be
/// called from any thread (or a signal handler) at any time. Clients of their own on several
/// threads are independent.
class VAULTPLATFORM_API QORHttpClient {
public:
    /// What made the last request fail (GetLastFailure).
    enum class Failure {
        None,           ///< the last request succeeded
        Resolve,        ///< the host name cannot be resolved
        Connect,        ///< no connection to the server
        Status,         ///< an HTTP status of 300 or more (GetLastStatus)
        Timeout,        ///< a time limit, the deadline or the low-speed limit
        Range,          ///< the answer does not carry the asked range, or the server ignores ranges
        Length,         ///< the server tells no length, or another one than expected
        Changed,        ///< the content changed on the server (another validator, see SetValidator)
        IfRangeIgnored, ///< a 200 to If-Range under the same validators and length: the server
                        ///< does not honour If-Range (ask again without it, see SetValidators)
        Encoding,       ///< the body is encoded in transit (Content-Encoding)
        Certificate,    ///< the server's certificate or host name is refused
        Aborted,        ///< the progress callback or a receiver abandoned the request, or threw, or
                        ///< Cancel() was called
        Broken,         ///< the connection broke: reset, closed early, nothing received
        Other           ///< any other failure: arguments, memory
    };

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
    /// The offset is read as an unsigned 32-bit value (-1 is 4 GiB - 1) and the length must fit
    /// in 31 bits, as for GetRange: contents up to 4 GiB - 1 can be read; GetRange reads beyond.
    virtual int32_t GetSegment(const char* address, int32_t mode, int32_t flags, int32_t offset,
                               uint64_t length, uint8_t*& buffer, int32_t& dataLength, void* last);

    /// GetSegment with a 64-bit offset, for contents of 2 GiB and more: the same checks and
    /// results; length is at most 2^31 - 1.
    virtual int32_t GetRange(const char* address, uint64_t offset, uint64_t length,
                             uint8_t*& buffer, int32_t& dataLength);

    /// Asks the server for the content's total length with a GET of the first byte: the total
    /// that a 206 answer's Content-Range names, or 0 for an empty content (a 416 naming a total
    /// of 0, or a 200 with `Content-Length: 0`). The answer's validator is kept (GetValidator).
    /// 0 with total set; -1 otherwise, with GetLastFailure telling why: Length when the server
    /// names no total (`bytes 0-0/*`), Range when it ignores the range (a 200 with the whole
    /// body; GetReportedTotal then gives its Content-Length), Status for an HTTP error. No
    /// If-Range is sent with this request.
    int32_t QueryLength(const char* address, uint64_t& total);
    /// QueryLength that also fetches the content's first bytes: a GET of bytes 0 to length - 1
    /// (length at most 2^31 - 1) that succeeds with the first min(length, total) bytes in
    /// buffer (allocated with global operator new, null for an empty content) and their number
    /// in dataLength. A 200 whose Content-Length fits the asked range is the whole content and
    /// succeeds too; the other answers fail as QueryLength's do.
    int32_t GetFirst(const char* address, uint64_t length, uint8_t*& buffer, int32_t& dataLength,
                     uint64_t& total);

    /// A byte range of the content.
    struct Range {
        uint64_t offset; ///< its first byte
        uint64_t length; ///< its number of bytes: 1 to 2^31 - 1
    };
    /// Where GetRanges hands the bytes of its answers, as they arrive.
    class VAULTPLATFORM_API Receiver {
    public:
        virtual ~Receiver();
        /// `size` bytes of the content from `offset`. The bytes of one range come in order,
        /// and only once its answer has been found to carry exactly that range under the
        /// validator. False stops every request.
        virtual bool Receive(uint64_t offset, const uint8_t* data, std::size_t size) = 0;
        /// The range of `length` bytes from `offset`, one of those asked (or the part of it
        /// that a schedule kept, see Schedule::End), arrived whole.
        virtual void Finished(uint64_t offset, uint64_t length) = 0;
    };

    /// The whole content, for a server that ignores ranges: a GET without Range whose 200 body
    /// (with a Content-Length, or chunked: its end is the content's end) goes to the receiver
    /// in order from offset 0 as it arrives, under the validators of SetValidators (If-Range
    /// is not sent). 0 with the body's length in received; -1 when the answer is not a 200,
    /// names no length and is not chunked (unless it ends, with the connection, at exactly
    /// `limit` bytes: a caller that knows the length), ends early, or holds more than `limit` bytes
    /// (Failure::Length), as the getters tell. The progress callback receives the bytes
    /// delivered so far.
    int32_t GetWhole(const char* address, uint64_t limit, Receiver& receiver, uint64_t& received);

    /// Fetches the `count` ranges over up to `connections` connections at once (1 to 16),
    /// through libcurl's multi interface on the calling thread: the ranges are asked in order,
    /// each as a ranged GET with every check of GetRange, and each connection asks the next
    /// range as soon as its answer ends. Connections are kept alive and shared with the other
    /// requests of this client. 0 when every range arrived whole. After the first failure no
    /// range is asked any more and the requests in flight end as they would (a range that
    /// arrives whole is reported), unless the failure is a change of the content, an abandoned
    /// request or Failure::Other, which end them at once; then -1 is returned, with the first
    /// failure's kind, text, status and Retry-After in the getters. What a range delivered
    /// before it failed stays delivered.
    /// When the receiver stops the transfer, -1 with GetLastFailure() None and GetLastError()
    /// empty: the failure is the receiver's. The progress callback receives the bytes
    /// delivered by this call so far.
    int32_t GetRanges(const char* address, const Range* ranges, std::size_t count, int connections,
                      Receiver& receiver);

    /// Where the ranges of the GetRanges below come from, one at a time as connections free
    /// up: the order and the stop policy are the caller's.
    class VAULTPLATFORM_API Schedule {
    public:
        virtual ~Schedule();
        /// The next range to ask (length 1 to 2^31 - 1) on a free connection; false when there
        /// is none now (the call ends once no request is in flight and none is given).
        virtual bool Next(Range& range) = 0;
        /// The range failed with `kind` (GetLastError tells why); true lets the requests in
        /// flight go on, false ends them at once.
        virtual bool Failed(const Range& range, Failure kind) = 0;
        /// The server declined the range on this connection (an answer of 429 or 503, or a
        /// refused connection: `status` 0), before any of its bytes: true takes it back (it is
        /// no failure; the schedule gives it again through Next), false lets Failed judge it.
        virtual bool Declined(const Range& range, Failure kind, long status);
        /// The requests at most in flight from now on (the call's `connections` at most): a
        /// connection beyond them stays idle.
        virtual int Width();
        /// Where the request in flight for `asked`, which has delivered `received` bytes,
        /// must end now (one past its last byte): asked's end, unless the schedule has given
        /// its tail to another connection. Asked before each piece is delivered and while the
        /// request waits; a piece is cut at the end, and a request that has reached it ends at
        /// once (its connection closed), as a range that arrived whole with the bytes it
        /// delivered (Ended; the receiver's Finished, when there are any).
        virtual uint64_t End(const Range& asked, uint64_t received);
        /// The request for `asked` ended whole after `received` bytes (all it was to bring).
        virtual void Ended(const Range& asked, uint64_t received);
    };
    /// The transport of GetRanges alone: up to `connections` requests at once (1 to 16), each
    /// range asked when Schedule::Next gives it and checked as GetRange checks it, its bytes
    /// handed to the receiver as they arrive. A connection that is idle asks Next again while
    /// others run (within a poll of 100 ms), so that a schedule may hand out work late. 0 when no
    /// range failed; -1 otherwise, with the first failure in the getters (GetLastFailure None when
    /// the receiver stopped). An exception from the receiver or the schedule ends the call
    /// (Failure::Aborted, its text kept); the client stays usable.
    int32_t GetRanges(const char* address, Schedule& schedule, int connections, Receiver& receiver);

    /// Connection timeout in milliseconds (default 10,000).
    void SetConnectTimeout(long milliseconds);
    /// A transfer slower than bytesPerSecond for `seconds` seconds is abandoned (default: below
    /// 1 byte/s for 30 s).
    void SetLowSpeedLimit(long bytesPerSecond, long seconds);
    /// Extra certificate authority bundle (PEM file) for https servers.
    void SetCaFile(const char* path);
    /// The proxy for every request ("" or null: libcurl's default, the environment's
    /// http_proxy, https_proxy and no_proxy).
    void SetProxy(const char* proxy);
    /// Hosts reached without the proxy, as libcurl's NOPROXY list takes them ("*": every host;
    /// "" or null: the environment's no_proxy).
    void SetNoProxy(const char* hosts);
    /// Header lines ("Name: value") that every request carries from now on, after the client's
    /// own; a line the client sends itself (Range, If-Range) is not replaced. Empty: none.
    void SetHeaders(const std::vector<std::string>& lines);
    /// At most this many bytes a second on each connection (0: no limit, the default).
    void SetRateLimit(uint64_t bytesPerSecond);
    /// Every request asks caches on the way to revalidate (`Cache-Control: no-cache`).
    void SetRevalidate(bool revalidate);
    /// Ends the call under way as soon as possible (within a poll of 100 ms, even while no byte
    /// arrives) with Failure::Aborted ("cancelled"), and fails every later call the same way
    /// until ResetCancel(). Safe from any thread and from a signal handler.
    void Cancel();
    /// Lets calls run again after Cancel().
    void ResetCancel();
    /// A deadline for everything this client does from now on: a request still running when
    /// `milliseconds` have passed is abandoned, and later requests fail at once ("Operation
    /// timed out ..."). 0 removes the deadline (the default).
    void SetDeadline(long milliseconds);
    /// Every answer whose Content-Range names a total other than `total` fails ("the server
    /// reports a total of N bytes, not M"). 0 checks nothing (the default).
    void SetExpectedTotal(uint64_t total);
    /// Called while a request receives its body (libcurl's progress callback) with the bytes of
    /// the current request received so far; returning false abandons the request ("Callback
    /// aborted"). An exception it throws is caught here and abandons the request too, its text
    /// in GetLastError. Empty: no calls.
    void SetProgress(std::function<bool(uint64_t received)> progress);

    /// The validator that every ranged GET carries as `If-Range` from now on ("": none, the
    /// default): a strong ETag as the server gave it (with its quotes), else a Last-Modified
    /// date. An answer that names another validator of the same kind, a 412, or a 200 to a
    /// range that is not the whole content fails with Failure::Changed.
    void SetValidator(const std::string& validator);
    /// The validators that every ranged GET expects from now on: each answer must name the
    /// same ETag (compared as weak comparison does) when etag is not empty and the same
    /// Last-Modified date when lastModified is not empty (an answer without it names another
    /// content); ifRange, when not empty, is sent as If-Range. SetValidator(v) is
    /// SetValidators with v as the one of its kind and as If-Range.
    void SetValidators(const std::string& etag, const std::string& lastModified,
                       const std::string& ifRange);
    /// The validator of the last answer: its strong ETag, else its Last-Modified date; "" when
    /// it gave neither (a weak ETag does not count).
    const std::string& GetValidator() const;
    /// The last answer's ETag (weak or strong) as sent; "" when none.
    const std::string& GetETag() const;
    /// The last answer's Last-Modified date as sent; "" when none.
    const std::string& GetLastModified() const;
    /// The last answer's Date as sent; "" when none.
    const std::string& GetDate() const;
    /// The last answer's Location header as sent ("": none), for a caller that follows
    /// redirects itself.
    const std::string& GetLocation() const;
    /// Whether a failure since the last SetDeadline came from the deadline.
    bool DeadlinePassed() const;

    /// The text of the last failure ("" after a success). An HTTP error leads with its status
    /// and reason ("404 Not Found").
    const std::string& GetLastError() const;
    /// The kind of the last failure (Failure::None after a success).
    Failure GetLastFailure() const;
    /// The HTTP status of the last answer; 0 when none arrived.
    long GetLastStatus() const;
    /// The seconds that the last answer's Retry-After asks to wait (a number, or a date from
    /// now); -1 when it named none.
    long GetRetryAfter() const;
    /// The total named by the last answer's Content-Range ("bytes A-B/TOTAL"), or the
    /// Content-Length of a 200 answer to a range; 0 when it named none.
    uint64_t GetReportedTotal() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
