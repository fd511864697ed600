#include "vaultclient/core/detail/Failure.h"
#include "vaultclient/core/detail/SystemCalls.h"
#include "vaultclient/platform/QORHttpClient.h"
#include "vaultclient/services/PRAXVaultServices.h"
#include "vaultclient/services/detail/HttpTransport.h"
#include "vaultclient/services/detail/SegmentScheduler.h"
#include "vaultclient/services/detail/UrlRedaction.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using vaultclient::detail::trace;

namespace {

const char kNullClient[] = "ERROR: CopyFile failed: iSrcHttpCnx is NULL <VAULT_E_ERROR>!!!";
const char kWriteFault[] = "ERROR: CopyFile failed: <VAULT_E_WRITEFAULT>!!!";
const char kSegmentFailed[] = "ERROR: CopyFile failed: GetSegment ERROR.";
const char kInconsistent[] = "ERROR: CopyFile failed: ReadDataLength is not consistent.";
const char kNullBuffer[] = "ERROR: CopyFile failed: l_pBuffer is NULL: <VAULT_E_WRITEFAULT>!!!";
const char kNoData[] = "ERROR: CopyFile failed: GetSegment returned no data <VAULT_E_ERROR>!!!";
const char kLengthDiffers[] = "ERROR: target file length differs from the resume offset!!!";

// Writes all n bytes at `at`, or from where the descriptor stands when `at` is -1; false with
// errno telling why (EIO for a write that took nothing).
bool writeAll(int fd, const uint8_t* p, std::size_t n, off_t at) {
    // A write may take fewer bytes than offered, so the loop goes on with the rest: of 100 bytes
    // with 60 taken, p moves on by 60 and n becomes 40.
    while (n > 0) {
        ssize_t w = at < 0 ? vaultclient::detail::sys::write(fd, p, n)
                           : vaultclient::detail::sys::pwrite(fd, p, n, at);
        // A signal interrupted the call before it took anything, so the same bytes are offered
        // again.
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            // A write that returns 0 sets no errno, so without this the caller would report a
            // stale cause.
            if (w == 0) errno = EIO;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
        // pwrite does not move the descriptor's position, so the offset is advanced by hand; -1
        // has to stay -1 to keep selecting plain write.
        if (at >= 0) at += w;
    }
    return true;
}

// Holds the buffer that the client hands back for one round and releases it on every way out of
// that round, early returns included. The release is ::operator delete, so the client has to
// allocate with the matching ::operator new; a null pointer is fine.
struct SegmentBuffer {
    uint8_t* p = nullptr;
    ~SegmentBuffer() { ::operator delete(p); }
};

// The opening lines of both entries' trace and the checks of the arguments that come before
// anything is opened. 0 or the failure's code.
int32_t begin(QORUnicodeString& address, uint64_t sourceSize, const std::string& target,
              PRAXIVaultError& error, int32_t blockSize, uint64_t resumeFrom) {
    trace("PRAXVaultServices::CopyFile HTTP");
    // Redacting the address costs work, so it is done only when the trace is on.
    if (PRAXIVaultTrace.IsEnabled()) {
        trace("  INFO: HTTP URL           : <", vaultclient::detail::redactUrl(address.str()), ">");
    }
    trace("  INFO: Target file        : <", target, ">");
    trace("  INFO: Source File Size   : <", sourceSize, ">");
    trace("  INFO: Block Size         : <", blockSize, ">");
    if (resumeFrom > 0) trace("  INFO: Resumed from       : <", resumeFrom, ">");
    // Later code widens the block size to uint64_t and steps by it: 0 would never advance, and -1
    // would turn into a huge block.
    if (blockSize <= 0) {
        return vaultclient::detail::failLine(error, E_FAIL, "ERROR: invalid block size: <",
                                             blockSize, ">!!!");
    }
    // Keeps sourceSize - resumeFrom in rounds from wrapping. Equal values pass and simply leave
    // nothing to fetch.
    if (resumeFrom > sourceSize) {
        return vaultclient::detail::fail(
            error, E_FAIL, "ERROR: resume offset beyond the source size!!!",
            "ERROR: resume offset beyond the source size: <", resumeFrom, ">!!!");
    }
    return 0;
}

// The rounds of a download from resumeFrom: each segment asked of the client, checked and handed
// to put (false: a failed write, errno telling why). `wide` selects the 64-bit client call and
// trace forms. 0 or the failure's code; errno is kept as a failed write left it.
template <typename Put>
int32_t rounds(QORHttpClient* client, QORUnicodeString& address, uint64_t sourceSize,
               PRAXIVaultError& error, int32_t blockSize, uint64_t resumeFrom, bool wide, Put put) {
    uint64_t remaining = sourceSize - resumeFrom;
    const auto block = static_cast<uint64_t>(blockSize);
    while (remaining > 0) {
        uint64_t asked = remaining <= block ? remaining : block;
        if (!client)
            return vaultclient::detail::fail(error, VAULT_E_ERROR, kNullClient, "  ", kNullClient);
        uint64_t offset = sourceSize - remaining;
        SegmentBuffer segment;
        int32_t dataLength = 0;
        int32_t g = -1;
        try { // a client of the caller's may throw: that fails the segment
            g = wide ? client->GetRange(address.ConvertToChar(), offset, asked, segment.p,
                                        dataLength)
                     : client->GetSegment(address.ConvertToChar(), 1, 0,
                                          static_cast<int32_t>(offset), asked, segment.p,
                                          dataLength, nullptr);
        } catch (...) {
            g = -1;
        }
        trace("  INFO: GetSegment result: <", g, ">");
        trace("  INFO: GetSegment read data length: <", dataLength, ">");
        if (wide)
            trace("  INFO: Amount read: <",
                  offset + static_cast<uint64_t>(static_cast<uint32_t>(dataLength)), ">");
        else
            trace("  INFO: Amount read: <",
                  static_cast<int32_t>(static_cast<uint32_t>(offset) +
                                       static_cast<uint32_t>(dataLength)),
                  ">");

        if (g < 0)
            return vaultclient::detail::fail(error, VAULT_E_WRITEFAULT, kSegmentFailed, "  ",
                                             kSegmentFailed);
        if (static_cast<uint64_t>(static_cast<uint32_t>(dataLength)) > remaining)
            return vaultclient::detail::fail(error, VAULT_E_ERROR, kInconsistent, "  ",
                                             kInconsistent);
        if (!segment.p)
            return vaultclient::detail::fail(error, VAULT_E_WRITEFAULT, kNullBuffer, "  ",
                                             kNullBuffer);
        // An empty answer makes no progress: the loop would ask the same range again.
        if (dataLength == 0)
            return vaultclient::detail::fail(error, VAULT_E_ERROR, kNoData, "  ", kNoData);
        if (!put(segment.p, dataLength)) {
            int saved = errno;
            vaultclient::detail::fail(error, VAULT_E_WRITEFAULT, kWriteFault, "  ", kWriteFault);
            errno = saved;
            return VAULT_E_WRITEFAULT;
        }
        remaining -= static_cast<uint64_t>(dataLength);
    }
    return 0;
}

// The download into a path, for both entries; the 32-bit entry never resumes.
int32_t toPath(QORHttpClient* client, QORUnicodeString& address, uint64_t sourceSize,
               const QORUnicodeString& target, PRAXIVaultError& error, int32_t blockSize,
               uint64_t resumeFrom, bool wide) {
    if (int32_t r = begin(address, sourceSize, target.str(), error, blockSize, resumeFrom))
        return r;
    // The 64-bit entry refuses what must fail before it touches the target.
    if (wide && !client && sourceSize > resumeFrom)
        return vaultclient::detail::fail(error, VAULT_E_ERROR, kNullClient, "  ", kNullClient);
    struct stat st {};
    if (resumeFrom > 0 && (vaultclient::detail::sys::stat(target.ConvertToChar(), &st) != 0 ||
                           static_cast<uint64_t>(st.st_size) != resumeFrom)) {
        return vaultclient::detail::fail(error, E_FAIL, kLengthDiffers,
                                         "ERROR: target file length differs from the resume "
                                         "offset: <",
                                         target, ">");
    }

    std::ofstream out;
    auto mode = resumeFrom > 0 ? std::ios::app : std::ios::trunc;
    if (PRAXVaultServices::CheckFileWrite(target, out, static_cast<int32_t>(mode), error) < 0) {
        return vaultclient::detail::fail(error, E_FAIL, "ERROR: when opening target file!!!",
                                         "ERROR: when opening target file: <", target, ">");
    }
    int32_t r = rounds(client, address, sourceSize, error, blockSize, resumeFrom, wide,
                       [&out](const uint8_t* p, int32_t n) {
                           out.write(reinterpret_cast<const char*>(p), n);
                           return !out.fail() && !out.bad();
                       });
    if (r != 0) return r; // the stream closes as it goes
    out.flush();
    if (out.fail() || out.bad())
        return vaultclient::detail::fail(error, VAULT_E_WRITEFAULT, kWriteFault, "  ", kWriteFault);
    out.close();
    return 0;
}

} // namespace

// Uses the client's GetSegment and always starts from an empty target. A null client is noticed
// only in rounds, after the target was created or emptied.
int32_t PRAXVaultServices::CopyFile(QORHttpClient* client, QORUnicodeString& address,
                                    uint32_t sourceSize, const QORUnicodeString& target,
                                    PRAXIVaultError& error, int32_t blockSize) {
    return toPath(client, address, sourceSize, target, error, blockSize, 0, false);
}

// Uses the client's GetRange. When resumeFrom equals sourceSize, the target's length is still
// checked, but no request is made and the result is 0.
int32_t PRAXVaultServices::DownloadFile(QORHttpClient* client, QORUnicodeString& address,
                                        uint64_t sourceSize, const QORUnicodeString& target,
                                        PRAXIVaultError& error, int32_t blockSize,
                                        uint64_t resumeFrom) {
    return toPath(client, address, sourceSize, target, error, blockSize, resumeFrom, true);
}

int32_t PRAXVaultServices::DownloadToDescriptor(QORHttpClient* client, QORUnicodeString& address,
                                                uint64_t sourceSize, int fd, PRAXIVaultError& error,
                                                int32_t blockSize, uint64_t resumeFrom) {
    const std::string target = "descriptor " + std::to_string(fd);
    if (int32_t r = begin(address, sourceSize, target, error, blockSize, resumeFrom)) return r;
    struct stat st {};
    if (fd < 0 || vaultclient::detail::sys::fstat(fd, &st) != 0) {
        return vaultclient::detail::fail(error, E_FAIL, "ERROR: when opening target file!!!",
                                         "ERROR: when opening target file: <", target, ">");
    }
    if (!client && sourceSize > resumeFrom)
        return vaultclient::detail::fail(error, VAULT_E_ERROR, kNullClient, "  ", kNullClient);
    return rounds(client, address, sourceSize, error, blockSize, resumeFrom, true,
                  [fd](const uint8_t* p, int32_t n) {
                      return writeAll(fd, p, static_cast<std::size_t>(n), -1);
                  });
}

namespace {

// The one place where the bytes of ranges are written. libcurl hands a range's bytes over a few
// KiB at a time; they are gathered, run by run (a range's bytes arrive in order), into a buffer of
// up to 1 MiB (or of the segment, when smaller) and each full buffer goes out with one write: at
// its offset (pwrite), or, for a stream, in order from where the descriptor stands. Only bytes
// that are written are shown to the caller's observer, so that what it records is on the file.
// A run that a new range finds no room for is written first: at most one buffer more than there
// are connections, whatever the server sends.
class RangeWriter : public QORHttpClient::Receiver {
public:
    static constexpr std::size_t kGather = std::size_t{1} << 20;
    RangeWriter(int fd, bool inOrder, QORHttpClient::Receiver* observer, uint64_t segment,
                int connections)
        : fd_(fd), inOrder_(inOrder), observer_(observer),
          room_(static_cast<std::size_t>(std::min<uint64_t>(kGather, segment ? segment : 1))),
          slots_(static_cast<std::size_t>(std::max(connections, 1)) + 1) {
        runs_.reserve(slots_);
    }
    bool Receive(uint64_t offset, const uint8_t* data, std::size_t size) override {
        Run* run = find(offset);
        if (!run && !(run = open(offset))) return false;
        while (size > 0) {
            if (run->used == 0 && size >= room_) { // a piece as large as the room: as it is
                if (!put(offset, data, size)) return false;
                run->start = offset + size;
                return true;
            }
            std::size_t take = std::min(size, room_ - run->used);
            std::memcpy(run->bytes.get() + run->used, data, take);
            run->used += take;
            data += take;
            offset += take;
            size -= take;
            if (run->used == room_ && !flush(*run)) return false;
        }
        return true;
    }
    void Finished(uint64_t offset, uint64_t length) override {
        // A failed write stops the next piece, or the call's end finds it (writeError).
        if (Run* run = find(offset + length); run && !flush(*run)) return;
        if (observer_) observer_->Finished(offset, length);
        if (Run* run = find(offset + length)) run->live = false;
    }
    // Writes what is still gathered (the bytes of ranges that ended early stay delivered); false
    // when a write failed.
    bool flushAll() {
        bool ok = true;
        for (Run& run : runs_)
            if (run.live) ok = flush(run) && ok;
        return ok;
    }
    int writeError() const { return errno_; }

private:
    struct Run {
        uint64_t start = 0; // the offset of bytes[0]; bytes up to start + used are gathered
        std::size_t used = 0;
        bool live = false;
        uint64_t touched = 0; // when it last took bytes, for the choice of a run to write out
        std::unique_ptr<uint8_t[]> bytes;
    };
    Run* find(uint64_t next) {
        for (Run& run : runs_)
            if (run.live && run.start + run.used == next) {
                run.touched = ++clock_;
                return &run;
            }
        return nullptr;
    }
    // A run for bytes from offset: a free buffer, a new one, or the one idle longest, written.
    Run* open(uint64_t offset) {
        Run* pick = nullptr;
        for (Run& run : runs_)
            if (!run.live) pick = &run;
        if (!pick && runs_.size() < slots_) {
            runs_.emplace_back();
            pick = &runs_.back();
        }
        if (!pick) {
            pick = &runs_.front();
            for (Run& run : runs_)
                if (run.touched < pick->touched) pick = &run;
            if (!flush(*pick)) return nullptr;
        }
        if (!pick->bytes) pick->bytes.reset(new uint8_t[room_]);
        pick->start = offset;
        pick->used = 0;
        pick->live = true;
        pick->touched = ++clock_;
        return pick;
    }
    // The run's bytes are taken before they are written: the observer that is shown them may
    // ask for everything gathered to be written (a checkpoint), which must not write them again.
    bool flush(Run& run) {
        if (run.used == 0) return !failed_;
        const uint64_t at = run.start;
        const std::size_t size = run.used;
        run.start += size;
        run.used = 0;
        return put(at, run.bytes.get(), size);
    }
    bool put(uint64_t offset, const uint8_t* data, std::size_t size) {
        if (failed_) return false;
        if (!writeAll(fd_, data, size, inOrder_ ? -1 : static_cast<off_t>(offset))) {
            errno_ = errno;
            failed_ = true;
            return false;
        }
        if (observer_ && !observer_->Receive(offset, data, size)) failed_ = true;
        return !failed_;
    }

    int fd_;
    bool inOrder_;
    QORHttpClient::Receiver* observer_;
    std::size_t room_, slots_;
    std::vector<Run> runs_; // reserved: pointers into it stay valid
    uint64_t clock_ = 0;
    int errno_ = 0;
    bool failed_ = false; // a write failed or the observer stopped: nothing more goes out
};

} // namespace

namespace vaultclient::detail {

int32_t fetchRanges(QORHttpClient* client, QORUnicodeString& address, int fd,
                    PRAXIVaultError& error, int32_t blockSize, int32_t& connections,
                    const std::vector<QORHttpClient::Range>& ranges,
                    QORHttpClient::Receiver* observer, bool inOrder, RangeHooks* hooks) {
    if (ranges.empty()) return 0;
    if (!client) return fail(error, VAULT_E_ERROR, kNullClient, "  ", kNullClient);
    const int width = inOrder ? 1 : connections;
    RangeWriter writer(fd, inOrder, observer, static_cast<uint64_t>(blockSize), width);
    SegmentScheduler schedule(ranges, static_cast<uint64_t>(blockSize), width,
                              [&](int allowed, const std::string& why) {
                                  trace("  INFO: Connections now    : <", allowed, ">");
                                  if (!inOrder) connections = allowed;
                                  if (hooks && hooks->fewer) hooks->fewer(allowed, why);
                              });
    struct Hooked { // the flush hook while the writer lives
        RangeHooks* hooks;
        Hooked(RangeHooks* h, RangeWriter& writer) : hooks(h) {
            if (hooks) hooks->flush = [&writer] { return writer.flushAll(); };
        }
        ~Hooked() {
            if (hooks) hooks->flush = nullptr;
        }
        Hooked(const Hooked&) = delete;
        Hooked& operator=(const Hooked&) = delete;
    } hooked(hooks, writer);
    int32_t g = -1;
    try { // a client of the caller's may throw: that fails the download
        g = client->GetRanges(address.ConvertToChar(), schedule, width, writer);
    } catch (...) {
        g = -1;
    }
    trace("  INFO: GetRanges result: <", g, ">");
    if (!writer.flushAll() && g == 0 && writer.writeError() == 0) g = -1; // the observer stopped
    if (g == 0 && writer.writeError() == 0) return 0;
    if (writer.writeError() != 0) {
        fail(error, VAULT_E_WRITEFAULT, kWriteFault, "  ", kWriteFault);
        errno = writer.writeError();
        return VAULT_E_WRITEFAULT;
    }
    return fail(error, VAULT_E_WRITEFAULT, kSegmentFailed, "  ", kSegmentFailed);
}

int32_t streamRanges(QORHttpClient* client, QORUnicodeString& address, uint64_t sourceSize, int fd,
                     PRAXIVaultError& error, int32_t blockSize, uint64_t resumeFrom,
                     QORHttpClient::Receiver* observer) {
    const std::string target = "descriptor " + std::to_string(fd);
    if (int32_t r = begin(address, sourceSize, target, error, blockSize, resumeFrom)) return r;
    if (resumeFrom >= sourceSize) return 0;
    int32_t one = 1;
    return fetchRanges(client, address, fd, error, blockSize, one,
                       {{resumeFrom, sourceSize - resumeFrom}}, observer, true);
}

} // namespace vaultclient::detail

int32_t PRAXVaultServices::DownloadRanges(QORHttpClient* client, QORUnicodeString& address,
                                          uint64_t sourceSize, int fd, PRAXIVaultError& error,
                                          int32_t blockSize, int32_t connections,
                                          const std::vector<QORHttpClient::Range>& ranges,
                                          QORHttpClient::Receiver* observer) {
    return vaultclient::detail::downloadRanges(client, address, sourceSize, fd, error, blockSize,
                                               connections, ranges, observer, nullptr);
}

int32_t vaultclient::detail::downloadRanges(QORHttpClient* client, QORUnicodeString& address,
                                            uint64_t sourceSize, int fd, PRAXIVaultError& error,
                                            int32_t blockSize, int32_t& connections,
                                            const std::vector<QORHttpClient::Range>& ranges,
                                            QORHttpClient::Receiver* observer, RangeHooks* hooks) {
    const std::string target = "descriptor " + std::to_string(fd);
    if (int32_t r = begin(address, sourceSize, target, error, blockSize, 0)) return r;
    trace("  INFO: Connections        : <", connections, ">");
    if (connections < 1 || connections > 16) {
        return vaultclient::detail::failLine(error, E_FAIL, "ERROR: invalid connections: <",
                                             connections, ">!!!");
    }
    for (const QORHttpClient::Range& r : ranges) {
        if (r.offset > sourceSize || r.length > sourceSize - r.offset) {
            return vaultclient::detail::fail(
                error, E_FAIL, "ERROR: range beyond the source size!!!",
                "ERROR: range beyond the source size: <", r.offset, "+", r.length, ">!!!");
        }
    }
    std::vector<QORHttpClient::Range> wanted;
    for (const QORHttpClient::Range& r : ranges)
        if (r.length > 0) wanted.push_back(r);
    struct stat st {};
    // A descriptor opened O_APPEND writes every piece at its end, whatever its offset.
    int flags = fd < 0 ? -1 : ::fcntl(fd, F_GETFL);
    if (fd < 0 || vaultclient::detail::sys::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        flags < 0 || (flags & O_APPEND) != 0) {
        return vaultclient::detail::fail(error, E_FAIL, "ERROR: when opening target file!!!",
                                         "ERROR: when opening target file: <", target, ">");
    }
    return vaultclient::detail::fetchRanges(client, address, fd, error, blockSize, connections,
                                            wanted, observer, false, hooks);
}
