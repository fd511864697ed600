#pragma once

#include "vaultclient/platform/Export.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

/// \file
/// The safe download of a document to a path: PRAXVaultTransfer.

/// Downloads a document over HTTP(S) in parallel ranges into a target path, with the promise
/// that a success leaves the target exactly the content (checked against the expected CRC when
/// one is given) and that any failure leaves the target as it was. The bytes arrive in
/// TARGET.part (mode 0600, never opened through a link, locked, so that two transfers into one
/// target never run at once); what it holds is recorded beside it in TARGET.part.state, so that
/// a later transfer with Options::resume asks only for what is missing; the part is synced and
/// renamed over the target when complete. A stream target (a descriptor: a pipe, a device)
/// takes the content in order over one connection.
///
/// Calls are synchronous, on the caller's thread; one transfer object runs one call at a time
/// and keeps its connections for the next call. Cancel() may come from any thread or a signal
/// handler. The library installs no signal handler. Nothing is traced; messages never show an
/// address's user-info or query. The observer's callbacks may throw: the transfer then fails
/// cleanly (Failure::Observer, the exception's text in the message).
class VAULTCLIENT_API PRAXVaultTransfer {
public:
    /// Why a transfer failed.
    enum class Failure {
        None,        ///< success
        Usage,       ///< the options or the target cannot be used
        Resolve,     ///< the host name cannot be resolved
        Connect,     ///< no connection to the server
        Status,      ///< an HTTP status of 300 or more (Result::status)
        Timeout,     ///< the deadline, or slower than the low-speed limit
        Range,       ///< the server does not serve the asked ranges
        Length,      ///< the content's length is not the expected one
        NoLength,    ///< the server names no length, and none was given (Options::length)
        Mismatch,    ///< the content's CRC is not the expected one
        Changed,     ///< the content kept changing on the server
        Certificate, ///< the server's certificate or host name is refused
        Write,       ///< the local side: a write, a sync, a rename, no room
        Busy,        ///< another transfer into the same target is running
        Cancelled,   ///< Cancel() was called
        Observer,    ///< an observer's callback threw
        Other        ///< anything else (the message says what)
    };

    /// What a transfer does; set what differs from the defaults.
    struct Options {
        int connections = 4;     ///< 1 to 16; a stream target uses one
        uint64_t blockSize = 0;  ///< bytes per range, 0: 1 MiB first, then from 1 to 16 MiB
        bool resume = false;     ///< continue TARGET.part when its record says it is this content
        int retries = 0;         ///< attempts after a transient failure (see RetryAfterCap)
        double retryMaxTime = 0; ///< no retry that would start later than this (s; 0: none)
        double maxTime = 0;      ///< a deadline for the whole transfer (s; 0: none)
        uint64_t lowSpeedBytes = 1;  ///< slower than this many bytes a second ...
        double lowSpeedSeconds = 30; ///< ... for this long ends the transfer
        bool hasCrc = false;         ///< crc holds the expected POSIX cksum CRC
        uint32_t crc = 0;            ///< the expected CRC, as `cksum` prints it (with hasCrc)
        bool hasLength = false;      ///< length holds the expected length
        uint64_t length = 0;         ///< the expected length in bytes (with hasLength)
        std::string caFile;          ///< extra certificate authorities (PEM) for https
        std::string proxy;           ///< a proxy for every request ("": the environment's)
        std::string noProxy; ///< hosts reached without a proxy, as libcurl's NOPROXY ("*": all)
        /// Header lines ("Name: value", a token's) for every request to the address's host;
        /// never shown in messages or kept in the part's record, and dropped when a redirect
        /// leads to another host.
        std::vector<std::string> headers;
        uint64_t rateLimit = 0; ///< at most this many bytes a second in all (0: no limit)
        /// Redirects (301, 302, 303, 307, 308) followed by the first request, at most this
        /// many (0: none, a redirect is a Failure::Status); never from https to http; another
        /// host gets neither the user-info nor the headers.
        int maxRedirects = 0;
        bool syncFolder = true; ///< sync the target's folder after the rename
        /// Before a resume trusts kept bytes, the last 64 KiB of them are fetched again and
        /// compared; a difference starts the download over (validators do not see every
        /// change, and caches may serve an older copy).
        bool recheckTail = true;
        /// A part written from another address (a token that expired, a mirror) is continued
        /// when the expected CRC is given, the length and a strong validator match its record
        /// and the recheck agrees. Without the CRC it is not: two contents of one length can
        /// share a validator made of a time and a size, and only the CRC tells them apart.
        bool continueElsewhere = true;
    };

    /// The longest wait that a server's Retry-After is granted, in seconds.
    static constexpr long RetryAfterCap = 60;

    /// What a transfer tells while it runs. Every callback runs on the transfer's thread.
    class VAULTCLIENT_API Observer {
    public:
        /// What a notice is about.
        enum class Notice {
            StartedOver,      ///< kept bytes are not used: the download starts again from byte 0
            NoValidator,      ///< the server names no validator: a change cannot be told
            Retrying,         ///< a transient failure; the transfer waits and tries again
            Kept,             ///< a file in the way was kept under another name
            Continued,        ///< a part of another address continued (same length and validator)
            Unsynced,         ///< the folder could not be synced after the rename
            FewerConnections, ///< the server declines some connections: the run uses fewer
            WholeBody, ///< the server ignores ranges: the whole body over one connection, with
                       ///< no resume
            Complete,  ///< a resume found the target complete: nothing to download
            Discarded  ///< without Options::resume, the bytes that an earlier run kept for a
                       ///< resume are not used: the download starts from byte 0
        };
        virtual ~Observer();
        /// The count starts (again): total bytes (UINT64_MAX when not known yet) and the bytes
        /// that were there before (a resume's).
        virtual void OnBegin(uint64_t total, uint64_t present);
        /// The total once it is known (the count and its time origin kept).
        virtual void OnTotal(uint64_t total);
        /// The bytes of the content that are there now (from its start).
        virtual void OnProgress(uint64_t done);
        /// A notice, in words.
        virtual void OnNotice(Notice kind, const std::string& text);
    };

    /// An observer made of functions (lambdas), each optional.
    class VAULTCLIENT_API Callbacks : public Observer {
    public:
        std::function<void(uint64_t total, uint64_t present)> begin;      ///< as OnBegin
        std::function<void(uint64_t done)> progress;                      ///< as OnProgress
        std::function<void(Notice kind, const std::string& text)> notice; ///< as OnNotice
        void OnBegin(uint64_t total, uint64_t present) override;
        void OnProgress(uint64_t done) override;
        void OnNotice(Notice kind, const std::string& text) override;
    };

    /// How a transfer ended.
    struct Result {
        Failure failure = Failure::None; ///< why it failed (Failure::None on success)
        long status = 0;                 ///< the last HTTP status (Failure::Status)
        std::string message;             ///< why it failed, in words ("" on success)
        bool partKept = false;           ///< TARGET.part and its state are kept for a resume
        std::string partPath;            ///< the part's path
        uint64_t size = 0;               ///< the content's length once known
        std::string target;              ///< the path written (a folder target: the file in it)
        /// With Options::resume: the target was already the whole content (its length the
        /// server's, not older than the server's Last-Modified, its CRC the expected one when
        /// given), and nothing was downloaded.
        bool alreadyComplete = false;
        /// Whether the transfer succeeded.
        bool ok() const { return failure == Failure::None; }
    };

    PRAXVaultTransfer();
    ~PRAXVaultTransfer();
    PRAXVaultTransfer(const PRAXVaultTransfer&) = delete;
    PRAXVaultTransfer& operator=(const PRAXVaultTransfer&) = delete;

    /// Downloads the content at address (an http or https URL) to target, a regular file's
    /// path (an existing folder takes the address's last path segment).
    Result Download(const std::string& address, const std::string& target, const Options& options,
                    Observer* observer = nullptr);
    /// Downloads the content in order to an open descriptor (a pipe, a device, standard
    /// output), which stays open; resume and the expected CRC do not apply.
    Result DownloadTo(const std::string& address, int fd, const Options& options,
                      Observer* observer = nullptr);
    /// Ends the call under way soon (Failure::Cancelled), even while no byte arrives; state
    /// and part are kept as after any failure. Safe from any thread and a signal handler; a
    /// cancel before a call makes it fail at once, until ResetCancel().
    void Cancel();
    /// Lets the next call run after a Cancel().
    void ResetCancel();
    /// The address as messages show it: its user-info as "***@", its query as "?…".
    static std::string Shown(const std::string& address);
    /// The file name a download of the address saves under (as a folder target takes it): the
    /// last segment of its path, percent-decoded; "" when it names none (a path that ends in
    /// "/", ".", "..", a segment that decodes to a "/" or a NUL byte, an address that is not
    /// http or https).
    static std::string SavedName(const std::string& address);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
