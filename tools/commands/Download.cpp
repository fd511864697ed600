// download: a document over HTTP in segments. A regular TARGET is written as TARGET.part (locked,
// with its state beside it) and renamed over TARGET only when complete, synced and verified; a
// device or FIFO TARGET, or "-" (standard output), is written straight through.

#include "tools/Progress.h"
#include "tools/commands/Common.h"
#include "tools/commands/PartFile.h"
#include "tools/commands/Pieces.h"
#include "vaultclient/services/detail/UrlRedaction.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vctool {
namespace {

using Failure = QORHttpClient::Failure;

// Exit statuses of the download, those of the common HTTP command-line client where one fits.
constexpr int kResolve = 6, kConnect = 7, kHttpError = 22, kWriteError = 23, kTimeout = 28,
              kRange = 33, kCertificate = 60, kMismatch = 65;

volatile std::sig_atomic_t interrupted = 0;

// Messages go out whole, one line at a time, so that the downloads of a list never mix theirs.
std::mutex messages;
void message(const std::string& line) {
    std::lock_guard<std::mutex> hold(messages);
    std::cerr << line << std::endl;
}

void onInterrupt(int) {
    interrupted = 1;
}

// A client that tells the display how far the download is: the offset of the segment in flight
// plus what libcurl reports of it (with several connections, the bytes held before the call
// plus those it delivered); it also abandons the request when the user interrupts.
class ProgressClient : public QORHttpClient {
public:
    ProgressClient(bool show, bool summary, const std::string& name)
        : QORHttpClient(""), display_(STDERR_FILENO, show, summary, name) {
        SetProgress([this](uint64_t received) {
            display_.update(offset_ + received);
            return interrupted == 0;
        });
    }
    int32_t GetRange(const char* address, uint64_t offset, uint64_t length, uint8_t*& buffer,
                     int32_t& dataLength) override {
        offset_ = offset;
        int32_t r = QORHttpClient::GetRange(address, offset, length, buffer, dataLength);
        if (r >= 0) ++successes_;
        if (r >= 0) display_.update(offset + static_cast<uint64_t>(dataLength));
        return r;
    }
    // The offset of the segment asked last (nothing of it written when it failed).
    uint64_t inFlight() const { return offset_; }
    uint64_t successes() const { return successes_; }
    // What the bytes that the next GetRanges delivers add to: the bytes held before it.
    void setBase(uint64_t held) { offset_ = held; }
    void start(uint64_t total, uint64_t from) {
        offset_ = from;
        display_.setTotal(total);
    }
    ProgressDisplay& display() { return display_; }

private:
    ProgressDisplay display_;
    uint64_t offset_ = 0, successes_ = 0;
};

int exitFor(Failure failure, long status) {
    switch (failure) {
    case Failure::Resolve:
        return kResolve;
    case Failure::Connect:
        return kConnect;
    case Failure::Status:
        return status >= 400 ? kHttpError : kFailed;
    case Failure::Timeout:
        return kTimeout;
    case Failure::Range:
        return kRange;
    case Failure::Length:
        return kMismatch;
    case Failure::Certificate:
        return kCertificate;
    default:
        return kFailed;
    }
}

struct Options {
    std::string url, target, size, blockSize, cksum, cacert, maxTime, speedLimit, speedTime,
        retry = "0", retryMaxTime, connections = "4", list, parallel = "4";
    bool resume = false, progress = false, noProgress = false, quiet = false, cksumGiven = false;
};

// A run's first request asks this much with the length, unless --block-size says otherwise:
// a document of up to 1 MiB arrives whole with it.
constexpr uint64_t kFirstBlock = 1 << 20;
// The state of a parallel download is recorded (after a sync) at most this often.
constexpr auto kCheckpointEvery = std::chrono::seconds(1);

// One run of the download, from the parsed options to the exit status. A regular TARGET is
// fetched over --connections connections into TARGET.part, each byte at its offset; what the
// part holds is recorded in its state at checkpoints, so that --continue fetches only what is
// missing. A stream TARGET is written in order over one connection.
class Download : private QORHttpClient::Receiver {
public:
    // shared: a client kept by the caller for several downloads (its connections reused), or
    // null for one of this run's own.
    // defer: a complete and verified part is left for publish(), so that the caller can sync
    // several parts at once.
    explicit Download(const Options& o, ProgressClient* shared = nullptr, bool defer = false)
        : o_(o), shown_(vaultclient::detail::redactUrl(o.url)), digest_(addressDigest(o.url)),
          pieces_(o.cksumGiven), shared_(shared), defer_(defer) {}
    int run();
    // After run() succeeded with defer: whether a part waits for publish().
    bool waiting() const { return waiting_; }
    int partFd() const { return part_.fd(); }
    const std::string& target() const { return target_; }
    // Renames the waiting part over TARGET; `synced`: its file system was synced since it was
    // written. The folder's sync is the caller's.
    int publish(bool synced) {
        std::string why;
        waiting_ = false;
        if (!part_.publish(target_, size_, why, synced, false)) return failed(kWriteError, why);
        return kOk;
    }

private:
    static constexpr const char* kSub = "download";
    int failed(int status, const std::string& reason) {
        client_->display().finish(false);
        if (recorded_ && part_.fd() >= 0) { // what the part holds now, for --continue
            std::string ignored;
            checkpoint(ignored);
        }
        std::string line = "vaultclient: download: downloading " + quote(shown_) + ": " + reason;
        if (part_.fd() >= 0 && part_.keepOrDiscard())
            line += "; " + quote(part_.path()) + " kept for --continue";
        message(line);
        return status;
    }
    void say(const std::string& what) {
        client_->display().clear();
        message("vaultclient: download: " + what);
    }
    int clientFailed(bool mayRetry = true);
    int learnSize(bool wantFirst);
    bool retry();
    static constexpr int kRetry = -1; // clientFailed(): try the request again
    bool parse(std::string& why);
    uint64_t firstBlock() const { return blockGiven_ ? block_ : kFirstBlock; }
    // The segment size of the ranges after the first request.
    uint64_t segmentSize() const;

    // Writes the first block that the length query brought (a stream in order, a part at 0).
    int writeFirst(int out);
    // A stream TARGET: in order, from byte 0.
    int fetchStream(int out);

    // A regular TARGET.
    bool mayResume() const;
    int decideHeld();
    int readHeld();
    bool startAfresh(std::string& why);
    bool checkpoint(std::string& why);
    int fetchRanges();
    bool verify(int& status, std::string& why);
    int checkNoMore();
    // Receiver: the bytes of the ranges, written at their offsets by the library.
    bool Receive(uint64_t offset, const uint8_t* data, std::size_t size) override;
    void Finished(uint64_t offset, uint64_t length) override;

    const Options& o_;
    const std::string shown_, digest_;
    std::unique_ptr<ProgressClient> own_;
    ProgressClient* client_ = nullptr;
    PartFile part_;
    Pieces pieces_;
    ProgressClient* shared_;
    bool defer_, waiting_ = false;
    uint64_t block_ = 0, size_ = 0, userSize_ = 0, speedLimit_ = 1, cksumLength_ = 0;
    double maxTime_ = 0, speedTime_ = 30, retryMaxTime_ = 0;
    int retries_ = 0, attempts_ = 0, connections_ = 4;
    uint64_t progressMark_ = 0;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now(),
                                          lastCheckpoint_ = started_;
    bool userSizeGiven_ = false, cksumHasLength_ = false, wholeOnly_ = false, blockGiven_ = false;
    uint32_t cksum_ = 0;
    std::string target_, validator_;
    bool stream_ = false, unconfirmed_ = false, oldBytes_ = false, recorded_ = false;
    bool checkpointFailed_ = false;
    std::string checkpointWhy_;
    // The checkpoint under way beside the transfer (its sync would stall every connection).
    std::future<bool> background_;
    std::string backgroundWhy_;
    void settle(); // waits for it and takes its result
    int streamFd_ = -1;
    // The content's first bytes, fetched with its length by the first request.
    struct Release {
        void operator()(uint8_t* p) const { ::operator delete(p); }
    };
    std::unique_ptr<uint8_t, Release> first_;
    int32_t firstLength_ = 0;
    uint64_t from_ = 0; // a stream: the bytes written so far
};

bool Download::parse(std::string& why) {
    blockGiven_ = !o_.blockSize.empty();
    if (blockGiven_ && !parseSize("--block-size", o_.blockSize, 1, INT32_MAX, block_, why))
        return false;
    uint64_t connections = 0;
    if (!parseCount("--connections", o_.connections, 16, connections, why)) return false;
    if (connections == 0) {
        why = "--connections: expected a number from 1 to 16, got 0";
        return false;
    }
    connections_ = static_cast<int>(connections);
    userSizeGiven_ = !o_.size.empty();
    if (userSizeGiven_ && !parseSize("--size", o_.size, 0, UINT64_MAX, userSize_, why))
        return false;
    if (!o_.speedLimit.empty() &&
        !parseSize("--speed-limit", o_.speedLimit, 1, INT32_MAX, speedLimit_, why))
        return false;
    if (!o_.speedTime.empty() && !parseSeconds("--speed-time", o_.speedTime, speedTime_, why))
        return false;
    if (!o_.maxTime.empty() && !parseSeconds("--max-time", o_.maxTime, maxTime_, why)) return false;
    uint64_t retries = 0;
    if (!parseCount("--retry", o_.retry, 100, retries, why)) return false;
    retries_ = static_cast<int>(retries);
    if (!o_.retryMaxTime.empty() &&
        !parseSeconds("--retry-max-time", o_.retryMaxTime, retryMaxTime_, why))
        return false;
    if (o_.cksumGiven && !parseCksum(o_.cksum, cksum_, cksumHasLength_, cksumLength_)) {
        why = "--cksum: expected CRC or CRC:LENGTH, got " + quote(o_.cksum);
        return false;
    }
    if (cksumHasLength_ && userSizeGiven_ && cksumLength_ != userSize_) {
        why = "--size " + std::to_string(userSize_) + " and the LENGTH " +
              std::to_string(cksumLength_) + " of --cksum differ";
        return false;
    }
    if (cksumHasLength_ && !userSizeGiven_) {
        userSizeGiven_ = true;
        userSize_ = cksumLength_;
    }
    if (o_.target.empty()) {
        why = "TARGET is empty";
        return false;
    }
    // The target's kind, before any request.
    target_ = o_.target;
    if (target_ == "/dev/stdout" || target_ == "/dev/fd/1" || target_ == "/proc/self/fd/1")
        target_ = "-";
    struct stat st {
    }, link{};
    // A symbolic link to a regular file: the file is the target, as when it is written through.
    if (target_ != "-" && ::lstat(target_.c_str(), &link) == 0 && S_ISLNK(link.st_mode) &&
        ::stat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        if (char* real = ::realpath(target_.c_str(), nullptr)) {
            target_ = real;
            std::free(real);
        }
    }
    if (target_ == "-") {
        stream_ = true;
    } else if (::stat(target_.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            std::string name = lastSegment(o_.url);
            if (name.empty()) {
                why = quote(target_) + " is a directory and the address names no file to save "
                                       "in it";
                return false;
            }
            target_ += (target_.back() == '/' ? "" : "/") + name;
            if (::stat(target_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                why = quote(target_) + " is a directory";
                return false;
            }
        }
        if (::stat(target_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            if (!S_ISCHR(st.st_mode) && !S_ISFIFO(st.st_mode)) {
                why = quote(target_) + " is not a regular file, a character device or a FIFO";
                return false;
            }
            stream_ = true;
        }
    }
    if (stream_ && o_.resume) {
        why = "--continue needs a regular file TARGET, not " + quote(target_);
        return false;
    }
    if (stream_ && o_.cksumGiven) {
        why = "--cksum needs a regular file TARGET, not " + quote(target_);
        return false;
    }
    return true;
}

// The exit status and message of a failed request of the client.
// Whether the last failed request is worth another attempt (--retry): a transient failure, with
// attempts and --retry-max-time left. Says so and waits (exponential backoff from 1 s, or what
// Retry-After asks, at most 60 s) before it answers true.
bool Download::retry() {
    Failure f = client_->GetLastFailure();
    long status = client_->GetLastStatus();
    const std::string& reason = client_->GetLastError();
    bool deadline = reason.rfind("Operation timed out: the deadline", 0) == 0;
    bool transient = f == Failure::Connect || f == Failure::Broken ||
                     (f == Failure::Timeout && !deadline) ||
                     (f == Failure::Status && (status == 408 || status == 429 || status >= 500));
    // The retries count anew after each request that brought bytes.
    uint64_t mark = stream_ ? client_->successes() : pieces_.bytes();
    if (mark != progressMark_) {
        progressMark_ = mark;
        attempts_ = 0;
    }
    if (!transient || interrupted || attempts_ >= retries_) return false;
    long after = client_->GetRetryAfter();
    long wait = after >= 0 ? std::min(after, 60L) : std::min(1L << std::min(attempts_, 6), 60L);
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    if (retryMaxTime_ > 0 && elapsed + static_cast<double>(wait) > retryMaxTime_) return false;
    if (maxTime_ > 0 && elapsed + static_cast<double>(wait) >= maxTime_) return false; // no time
    ++attempts_;
    if (!o_.quiet)
        say("downloading " + quote(shown_) + ": " + reason + "; retrying in " +
            std::to_string(wait) + " s (retry " + std::to_string(attempts_) + " of " +
            std::to_string(retries_) + ")");
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(wait);
    while (!interrupted && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return !interrupted;
}

int Download::clientFailed(bool mayRetry) {
    if (interrupted) return failed(kInterrupted, "interrupted");
    if (mayRetry && retry()) return kRetry;
    if (interrupted) return failed(kInterrupted, "interrupted"); // during the wait
    Failure f = client_->GetLastFailure();
    std::string reason = client_->GetLastError();
    uint64_t whole = client_->GetReportedTotal();
    if (f == Failure::Range && reason.find("ignores range") != std::string::npos)
        reason += whole ? "; a --block-size of at least the content's " + std::to_string(whole) +
                              " bytes fetches it in one request"
                        : "; with --size, a --block-size of at least the content's size "
                          "fetches it in one request";
    if (f == Failure::Range && unconfirmed_) { // no total: a range that --size does not fit
        const char* how =
            reason.find("longer") != std::string::npos ? "longer than" : "shorter than";
        return failed(kMismatch, std::string("the content is ") + how + " --size " +
                                     std::to_string(userSize_) + " (" + reason + ")");
    }
    long status = client_->GetLastStatus();
    if (f == Failure::Status && status >= 300 && status < 400)
        reason += " (redirects are not followed)";
    return failed(exitFor(f, client_->GetLastStatus()), reason);
}

// Learns the content's length and validator with the first request, which also brings the first
// block when wantFirst; the length is trusted when the server's Content-Range names it or the
// user gave it. 0, or the exit status of a failure.
int Download::learnSize(bool wantFirst) {
    uint64_t total = 0;
    uint8_t* first = nullptr;
    firstLength_ = 0;
    int32_t asked =
        wantFirst ? client_->GetFirst(o_.url.c_str(), firstBlock(), first, firstLength_, total)
                  : client_->QueryLength(o_.url.c_str(), total);
    first_.reset(first);
    if (asked < 0) {
        Failure f = client_->GetLastFailure();
        uint64_t whole = client_->GetReportedTotal();
        if (f == Failure::Length && userSizeGiven_ && userSize_ == 0)
            return failed(kMismatch, "the content is longer than --size 0 (it has a first byte)");
        if (f == Failure::Length && userSizeGiven_) {
            total = userSize_; // "bytes 0-0/*": the user's length stands, checked at the end
            unconfirmed_ = true;
        } else if (f == Failure::Range && (whole > 0 || userSizeGiven_) && !interrupted &&
                   client_->GetLastStatus() == 200 && firstBlock() >= (whole ? whole : userSize_)) {
            // No ranges, but one request takes the whole content, its length checked.
            total = whole ? whole : userSize_;
            wholeOnly_ = true;
        } else if (f == Failure::Length) {
            return failed(kFailed, client_->GetLastError() +
                                       "; give the length with --size or --cksum CRC:LENGTH");
        } else {
            return clientFailed();
        }
    }
    if (userSizeGiven_ && total != userSize_)
        return failed(kMismatch, "the server reports a total of " + std::to_string(total) +
                                     " bytes, not " + std::to_string(userSize_));
    size_ = total;
    validator_ = client_->GetValidator();
    return 0;
}

uint64_t Download::segmentSize() const {
    if (blockGiven_) return block_;
    // A few segments for each connection, so that the last ones end together, each large
    // enough that a request's round trip is small beside its transfer.
    uint64_t share = size_ / (static_cast<uint64_t>(connections_) * 4);
    return std::min<uint64_t>(std::max<uint64_t>(share, 1 << 20), 16 << 20);
}

// A stream: the rest in order over one connection, again from the byte that failed after a
// transient failure; a change of the content cannot be mended in a stream.
int Download::fetchStream(int out) {
    QORUnicodeString address = o_.url.c_str();
    for (;;) {
        client_->SetValidator(validator_);
        client_->SetExpectedTotal(size_);
        client_->start(size_, from_);
        PRAXIVaultError e;
        errno = 0;
        int32_t r = PRAXVaultServices::DownloadToDescriptor(
            client_, address, size_, out, e, static_cast<int32_t>(segmentSize()), from_);
        int err = errno;
        if (r >= 0) return checkNoMore();
        if (interrupted) return failed(kInterrupted, "interrupted");
        if (client_->GetLastFailure() == Failure::None || client_->GetLastError().empty())
            return failed(r == VAULT_E_WRITEFAULT ? kWriteError : kFailed, reasonOf(err, e, r));
        int status = clientFailed();
        if (status != kRetry) return status;
        from_ = client_->inFlight();
    }
}

// No total from the server: one byte past --size is asked, and must be refused.
int Download::checkNoMore() {
    if (!unconfirmed_ || size_ == 0) return 0;
    uint8_t* extra = nullptr;
    int32_t got = 0;
    int32_t r = client_->GetRange(o_.url.c_str(), size_, 1, extra, got);
    ::operator delete(extra);
    if (r == 0)
        return failed(kMismatch, "the content is longer than --size " + std::to_string(userSize_));
    if (client_->GetLastStatus() != 416) return clientFailed(false);
    return 0;
}

// Whether a part of an earlier run may be continued: then the first request asks for no bytes.
bool Download::mayResume() const {
    PartState state;
    return !stream_ && o_.resume && part_.length() > 0 && part_.readState(state) &&
           state.url == shown_ && state.digest == digest_;
}

// Decides what of the part a run keeps: only what this tool recorded for the same address,
// length and validator; with --cksum, a part without a record whose checksum is right. Fills
// pieces_ (reading the kept bytes once when --cksum wants their checksum). 0, or the exit
// status of a failure.
int Download::decideHeld() {
    pieces_.clear();
    uint64_t holds = part_.length();
    if (!o_.resume || holds == 0 || wholeOnly_) return 0;
    PartState state;
    bool recorded = part_.readState(state) && state.url == shown_ && state.digest == digest_;
    if (recorded && (state.size != size_ || state.validator != validator_)) {
        say("the content changed on the server since " + quote(part_.path()) +
            " was written; downloading again from byte 0");
    } else if (recorded && holds <= size_ && state.held) {
        for (const auto& [first, end] : state.ranges)
            if (first < holds) pieces_.addRun(first, std::min(end, holds) - first, 0);
    } else if (recorded && holds <= size_) {
        pieces_.addRun(0, holds, 0); // the earlier form: the part's whole length, in order
    } else if (recorded) {
        say(quote(part_.path()) + " holds " + std::to_string(holds) + " bytes, more than the " +
            "content's " + std::to_string(size_) + "; downloading again from byte 0");
    } else if (o_.cksumGiven && holds == size_) {
        pieces_.addRun(0, holds, 0);
        if (int r = readHeld()) return r;
        uint32_t state = 0;
        if (!pieces_.state(size_, state) ||
            PRAXVaultServices::CksumFinish(state, size_) != cksum_) {
            say(quote(part_.path()) + " does not match --cksum; downloading again from byte 0");
            pieces_.clear();
        }
        return 0;
    } else {
        say(quote(part_.path()) + " holds no record of a download of this address by this "
                                  "tool; downloading again from byte 0");
    }
    return o_.cksumGiven ? readHeld() : 0;
}

// With --cksum, the kept bytes are read once, now, into their runs' checksums.
int Download::readHeld() {
    Pieces read(true);
    std::vector<uint8_t> buffer(std::size_t{1} << 20);
    for (const auto& [first, end] : pieces_.held()) {
        for (uint64_t at = first; at < end;) {
            auto want = static_cast<std::size_t>(std::min<uint64_t>(buffer.size(), end - at));
            ssize_t n = ::pread(part_.fd(), buffer.data(), want, static_cast<off_t>(at));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0)
                return failed(kFailed, "cannot read " + quote(part_.path()) + ": " +
                                           (n < 0 ? std::strerror(errno) : "it ends early"));
            read.add(at, buffer.data(), static_cast<std::size_t>(n));
            at += static_cast<uint64_t>(n);
        }
    }
    pieces_ = read;
    return 0;
}

// A run that keeps nothing: the part is emptied (and synced) before its new state is recorded,
// so that a crash between the two never leaves a state that describes another content's bytes.
// A content that the first request brings whole needs no state: nothing is left to resume, and
// a part without one is never trusted. (With --cksum the state is kept, so that a part that
// fails the check stays for a look and for --continue.)
bool Download::startAfresh(std::string& why) {
    settle();
    pieces_.clear();
    if (part_.length() != 0 && (::ftruncate(part_.fd(), 0) != 0 || ::fdatasync(part_.fd()) != 0)) {
        why = "cannot truncate " + quote(part_.path()) + ": " + std::strerror(errno);
        return false;
    }
    if (firstLength_ > 0 && static_cast<uint64_t>(firstLength_) == size_ && !o_.cksumGiven) {
        part_.removeState();
        recorded_ = false;
        return true;
    }
    recorded_ = part_.writeState({shown_, digest_, size_, validator_, {}, true}, why);
    lastCheckpoint_ = std::chrono::steady_clock::now();
    return recorded_;
}

// Syncs the part, then records the ranges that it held before the sync: a state never names a
// byte that is not on the disk.
bool Download::checkpoint(std::string& why) {
    settle();
    std::vector<std::pair<uint64_t, uint64_t>> held = pieces_.held();
    lastCheckpoint_ = std::chrono::steady_clock::now();
    if (::fdatasync(part_.fd()) != 0) {
        why = "cannot sync " + quote(part_.path()) + ": " + std::strerror(errno);
        return false;
    }
    return part_.writeState({shown_, digest_, size_, validator_, std::move(held), true}, why);
}

// Writes the first block that the length query brought, when the run has nothing of it: in
// order to a stream, at byte 0 of the part.
int Download::writeFirst(int out) {
    if (firstLength_ <= 0) return 0;
    const uint8_t* p = first_.get();
    auto left = static_cast<std::size_t>(firstLength_);
    off_t at = 0;
    while (left > 0) {
        ssize_t n = stream_ ? ::write(out, p, left) : ::pwrite(out, p, left, at);
        if (n < 0 && errno == EINTR && !interrupted) continue;
        if (n <= 0) {
            if (interrupted) return failed(kInterrupted, "interrupted");
            return failed(kWriteError, n < 0 ? std::strerror(errno) : "nothing written");
        }
        p += n;
        at += n;
        left -= static_cast<std::size_t>(n);
    }
    if (stream_)
        from_ = static_cast<uint64_t>(firstLength_);
    else
        pieces_.add(0, first_.get(), static_cast<std::size_t>(firstLength_));
    first_.reset();
    firstLength_ = 0;
    return 0;
}

bool Download::Receive(uint64_t offset, const uint8_t* data, std::size_t size) {
    pieces_.add(offset, data, size);
    return interrupted == 0;
}

void Download::Finished(uint64_t offset, uint64_t length) {
    // The range goes to the disk while the others arrive, so that syncs find little to write.
    ::sync_file_range(part_.fd(), static_cast<off_t>(offset), static_cast<off_t>(length),
                      SYNC_FILE_RANGE_WRITE);
    if (!recorded_ || checkpointFailed_ ||
        std::chrono::steady_clock::now() - lastCheckpoint_ < kCheckpointEvery)
        return;
    if (background_.valid()) {
        if (background_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
        settle();
        if (checkpointFailed_) return;
    }
    // The ranges held now, recorded once a sync that starts after their writes has ended.
    PartState state{shown_, digest_, size_, validator_, pieces_.held(), true};
    lastCheckpoint_ = std::chrono::steady_clock::now();
    auto record = [this, state] {
        if (::fdatasync(part_.fd()) != 0) {
            backgroundWhy_ = "cannot sync " + quote(part_.path()) + ": " + std::strerror(errno);
            return false;
        }
        return part_.writeState(state, backgroundWhy_);
    };
    try {
        background_ = std::async(std::launch::async, record);
    } catch (const std::system_error&) { // no thread: here, then
        checkpointFailed_ = !record();
        checkpointWhy_ = backgroundWhy_;
    }
}

void Download::settle() {
    if (!background_.valid()) return;
    if (!background_.get() && !checkpointFailed_) {
        checkpointFailed_ = true;
        checkpointWhy_ = backgroundWhy_;
    }
}

// The missing ranges over the connections, again after a transient failure from what the part
// holds; a content that changes on the server is fetched again once from byte 0. 0, or the exit
// status of a failure.
int Download::fetchRanges() {
    QORUnicodeString address = o_.url.c_str();
    std::string why;
    for (bool restarted = false, first = true;; first = false) {
        std::vector<QORHttpClient::Range> missing = pieces_.missing(size_);
        if (missing.empty() && !first) break; // (the first call traces the download even so)
        client_->SetValidator(validator_);
        client_->SetExpectedTotal(size_);
        client_->setBase(pieces_.bytes());
        PRAXIVaultError e;
        errno = 0;
        int32_t r = PRAXVaultServices::DownloadRanges(client_, address, size_, part_.fd(), e,
                                                      static_cast<int32_t>(segmentSize()),
                                                      connections_, missing, this);
        int err = errno;
        settle();
        if (checkpointFailed_) return failed(kWriteError, checkpointWhy_);
        if (r >= 0) break;
        if (interrupted) return failed(kInterrupted, "interrupted");
        if (client_->GetLastFailure() == Failure::None || client_->GetLastError().empty())
            return failed(r == VAULT_E_WRITEFAULT ? kWriteError : kFailed, reasonOf(err, e, r));
        if (client_->GetLastFailure() != Failure::Changed) {
            int status = clientFailed();
            if (status != kRetry) return status;
            continue;
        }
        if (restarted) return failed(kFailed, "the content keeps changing on the server");
        restarted = true;
        say("the content changed on the server during the download; downloading again from "
            "byte 0");
        client_->SetValidator("");
        client_->display().begin(ProgressDisplay::kUnknown, 0);
        int asked = kRetry;
        while (asked == kRetry) asked = learnSize(true);
        if (asked != 0) return asked;
        oldBytes_ = false;
        if (!startAfresh(why)) return failed(kWriteError, why);
        if (int w = writeFirst(part_.fd())) return w;
    }
    return checkNoMore();
}

// The --cksum check of the complete part, from the checksums of the runs that filled it: false
// with the exit status and the reason of a failure.
bool Download::verify(int& status, std::string& why) {
    if (!o_.cksumGiven) return true;
    uint32_t crc = 0, state = 0;
    uint64_t length = 0;
    status = kFailed;
    if (pieces_.state(size_, state)) {
        crc = PRAXVaultServices::CksumFinish(state, size_);
        length = size_;
    } else if (!checksum("/proc/self/fd/" + std::to_string(part_.fd()), crc, length, why)) {
        why = "checking " + quote(part_.path()) + ": " + why;
        return false;
    }
    status = kMismatch;
    why = "checksum mismatch: expected " + std::to_string(cksum_) +
          (cksumHasLength_ ? " " + std::to_string(cksumLength_) : "") + ", got " +
          std::to_string(crc) + " " + std::to_string(length);
    return crc == cksum_ && length == size_;
}

int Download::run() {
    std::string why;
    if (!parse(why)) return usage(kSub, why);
    // Ctrl-C interrupts a blocking call (no restart), so that a FIFO without a reader cannot
    // hold the run; a second Ctrl-C ends it at once.
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    // The summary line where the bar could be, unless -q; the bar unless --no-progress too.
    bool summary = !o_.quiet && (o_.progress || isatty(STDERR_FILENO) != 0);
    if (shared_) {
        client_ = shared_;
    } else {
        own_ = std::make_unique<ProgressClient>(summary && !o_.noProgress, summary,
                                                target_.substr(target_.rfind('/') + 1));
        client_ = own_.get();
    }
    if (!o_.cacert.empty()) client_->SetCaFile(o_.cacert.c_str());
    client_->SetLowSpeedLimit(static_cast<long>(speedLimit_),
                              std::max(1L, std::lround(speedTime_)));
    if (maxTime_ > 0) client_->SetDeadline(std::lround(maxTime_ * 1000));

    int out = -1;
    if (stream_) {
        out = target_ == "-" ? STDOUT_FILENO
                             : ::open(target_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        streamFd_ = out;
        if (out < 0 && interrupted) return failed(kInterrupted, "interrupted");
        if (out < 0)
            return failed(kWriteError,
                          "cannot open " + quote(target_) + ": " + std::strerror(errno));
    } else {
        switch (part_.open(target_, o_.resume, why)) {
        case PartFile::Open::Ok:
            break;
        case PartFile::Open::Busy:
            return failed(kFailed, "another download into " + quote(target_) + " is running");
        case PartFile::Open::NotRegular:
            return failed(kFailed, why);
        case PartFile::Open::Error:
            return failed(kWriteError, why);
        }
    }
    struct CloseOut {
        int fd;
        ~CloseOut() {
            if (fd > STDERR_FILENO) ::close(fd);
        }
    } closeOut{stream_ ? out : -1};

    // With the length given, the bar follows the first request too.
    // The first request is followed too, against the length when it is given.
    client_->display().begin(userSizeGiven_ ? userSize_ : ProgressDisplay::kUnknown, 0);
    int asked = kRetry;
    while (asked == kRetry) asked = learnSize(!mayResume());
    if (asked != 0) return asked;
    attempts_ = 0; // the next request has its own retries
    if (stream_) {
        if (validator_.empty() && !o_.quiet && size_ > firstBlock())
            say("the server gives no validator (ETag or Last-Modified): a change of the content "
                "during the download cannot be told");
        if (int r = writeFirst(out)) return r;
        if (int r = fetchStream(out)) return r;
        client_->display().finish(true);
        return kOk;
    }

    if (int r = decideHeld()) return r;
    oldBytes_ = pieces_.bytes() > 0; // bytes of an earlier run are continued
    if (oldBytes_) {
        client_->display().begin(size_, pieces_.bytes()); // left out of the rate
        first_.reset();                                   // a resume asked for no bytes
        firstLength_ = 0;
        recorded_ = checkpoint(why);
        if (!recorded_) return failed(kWriteError, why);
    } else if (!startAfresh(why)) {
        return failed(kWriteError, why);
    }
    if (validator_.empty() && !o_.quiet && (oldBytes_ || size_ > firstBlock()))
        say("the server gives no validator (ETag or Last-Modified): a change of the content "
            "during the download cannot be told");
    if (int r = writeFirst(part_.fd())) return r;
    client_->start(size_, pieces_.bytes());
    for (bool refetched = false;;) {
        if (int r = fetchRanges()) return r;
        int status = 0;
        if (verify(status, why)) break;
        if (status != kMismatch || !oldBytes_ || refetched) return failed(status, why);
        // The bytes of an earlier run may be what is wrong: fetched again once.
        refetched = true;
        say(quote(part_.path()) + " does not match --cksum; downloading again from byte 0");
        oldBytes_ = false;
        client_->display().begin(size_, 0);
        if (!startAfresh(why)) return failed(kWriteError, why);
    }
    settle();                            // no state is written after the rename
    if (!pieces_.missing(size_).empty()) // the ranges' accounts and the part must agree
        return failed(kFailed, "the part lacks bytes that the download counted as written");
    if (defer_) {
        waiting_ = true;
        return kOk;
    }
    if (!part_.publish(target_, size_, why)) return failed(kWriteError, why);
    if (!part_.notice.empty()) say(part_.notice);
    client_->display().finish(true);
    return kOk;
}

// The lines of a list ("URL TARGET [CRC[:LENGTH]]"; blank lines and # comments skipped) as
// options of one download each. False with the reason of a line that cannot be read.
bool readList(const Options& base, std::vector<Options>& items, std::string& why) {
    std::ifstream file;
    std::istream* in = &std::cin;
    if (base.list != "-") {
        file.open(base.list);
        if (!file) {
            why = "cannot open " + quote(base.list) + ": " + std::strerror(errno);
            return false;
        }
        in = &file;
    }
    std::string line;
    for (int number = 1; std::getline(*in, line); ++number) {
        if (line.size() > 65536) {
            why =
                quote(base.list) + " line " + std::to_string(number) + ": longer than 65536 bytes";
            return false;
        }
        std::istringstream fields(line);
        std::string url, target, crc, more;
        fields >> url >> target >> crc >> more;
        if (url.empty() || url.front() == '#') continue;
        if (target.empty() || !more.empty()) {
            why = quote(base.list) + " line " + std::to_string(number) +
                  ": expected URL TARGET [CRC[:LENGTH]], got " + quote(line);
            return false;
        }
        Options o = base;
        o.url = url;
        o.target = target;
        o.cksum = crc;
        o.cksumGiven = !crc.empty();
        o.noProgress = true; // one bar cannot show several downloads
        o.progress = false;
        items.push_back(std::move(o));
    }
    if (in->bad()) {
        why = "cannot read " + quote(base.list) + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// download -i LIST: up to --parallel downloads at once, each on a client of its worker that
// keeps its connections for the worker's next document; a summary line at the end. The exit
// status is 0 when every document arrived, else that of the first one in the list that failed.
int downloadList(const Options& base) {
    std::string why;
    uint64_t parallel = 0;
    if (!parseCount("--parallel", base.parallel, 64, parallel, why)) return usage("download", why);
    if (parallel == 0) return usage("download", "--parallel: expected 1 to 64, got 0");
    std::vector<Options> items;
    if (!readList(base, items, why)) return usage("download", why);
    // Standard output takes one document after another: bytes of two would mix.
    for (const Options& item : items)
        if (parallel > 1 && (item.target == "-" || item.target == "/dev/stdout"))
            return usage("download", "a list whose TARGET is - (standard output) needs "
                                     "--parallel 1");
    std::vector<int> status(items.size(), kOk);
    std::atomic<std::size_t> next{0};
    std::mutex folderLock;
    std::set<std::string> folders; // where parts were renamed: each synced once at the end
    // Each worker syncs the file systems of its complete parts together, a batch at a time,
    // then renames them: one sync for many documents instead of one each.
    auto work = [&] {
        ProgressClient client(false, false, "");
        std::vector<std::pair<std::size_t, std::unique_ptr<Download>>> waiting;
        auto publish = [&] {
            std::map<dev_t, int> systems;
            for (auto& entry : waiting) {
                struct stat st {};
                if (::fstat(entry.second->partFd(), &st) == 0)
                    systems.emplace(st.st_dev, entry.second->partFd());
            }
            bool synced = true;
            for (const auto& system : systems) synced = ::syncfs(system.second) == 0 && synced;
            for (auto& [i, d] : waiting) {
                status[i] = d->publish(synced);
                if (status[i] != kOk) continue;
                std::lock_guard<std::mutex> hold(folderLock);
                folders.insert(folderOf(d->target()));
            }
            waiting.clear();
        };
        for (std::size_t i; (i = next++) < items.size() && !interrupted;) {
            auto d = std::make_unique<Download>(items[i], &client, true);
            status[i] = d->run();
            if (status[i] == kOk && d->waiting()) waiting.emplace_back(i, std::move(d));
            if (waiting.size() >= 64) publish(); // a bound on the open parts
        }
        publish();
    };
    std::vector<std::thread> workers;
    for (uint64_t w = 1; w < std::min<uint64_t>(parallel, items.size()); ++w)
        workers.emplace_back(work);
    work();
    for (std::thread& t : workers) t.join();
    for (const std::string& folder : folders) {
        int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 || (::fsync(fd) != 0 && errno != EINVAL))
            message("vaultclient: download: cannot sync the folder " + quote(folder) + " (" +
                    std::strerror(errno) + "): the new names may not survive a power cut");
        if (fd >= 0) ::close(fd);
    }
    std::size_t done = 0, started = std::min(next.load(), items.size());
    int first = kOk;
    for (std::size_t i = 0; i < started; ++i) {
        if (status[i] == kOk) ++done;
        if (status[i] != kOk && first == kOk) first = status[i];
    }
    if (!base.quiet)
        message("vaultclient: download: " + std::to_string(done) + " of " +
                std::to_string(items.size()) + " documents downloaded" +
                (done + (items.size() - started) < items.size()
                     ? ", " + std::to_string(started - done) + " failed"
                     : "") +
                (started < items.size()
                     ? ", " + std::to_string(items.size() - started) + " not started"
                     : ""));
    if (interrupted) return kInterrupted;
    return first;
}

} // namespace

void addDownloadCommand(CLI::App& app, Actions& actions) {
    auto o = std::make_shared<Options>();
    auto* d = app.add_subcommand(
        "download", "Download a document in segments over HTTP into TARGET.part, renamed to "
                    "TARGET when complete and verified");
    auto* url =
        d->add_option("URL", o->url, "http:// or https:// address of the content")->type_name("");
    auto* target =
        d->add_option("TARGET", o->target,
                      "Target file; a directory saves under the address's last path segment; a "
                      "character device or FIFO is written straight through, as is - (standard "
                      "output)")
            ->type_name("");
    d->add_option("-i,--input-file", o->list,
                  "Download every document of LIST (- for standard input), one per line: URL "
                  "TARGET [CRC[:LENGTH]]; blank lines and # comments are skipped")
        ->type_name("LIST");
    auto* parallel = d->add_option("--parallel", o->parallel,
                                   "With -i, documents downloaded at once, 1 to 64 (default 4)")
                         ->type_name("COUNT");
    d->add_option("--size", o->size,
                  "Content length in bytes (default: as the server's first range answer names "
                  "it; a server that reports another total fails the download)")
        ->type_name("SIZE");
    d->add_option("--block-size", o->blockSize,
                  "Bytes per segment: N, NK, NM, NG (default: 1M for the first request, then a "
                  "quarter of each connection's share, from 1M to 16M)")
        ->type_name("SIZE");
    d->add_option("--connections", o->connections,
                  "Connections at once, 1 to 16, each asking the next segment as its last one "
                  "ends (default 4; a stream TARGET uses one)")
        ->type_name("COUNT");
    d->add_flag("-C,--continue", o->resume,
                "Resume TARGET.part when this tool wrote it for the same content, asking only "
                "for the ranges that its state does not name");
    auto* cksum = d->add_option("--cksum", o->cksum,
                                "Expected cksum CRC[:LENGTH]; checked before the rename (a "
                                "mismatch keeps TARGET.part)")
                      ->type_name("CRC[:LENGTH]");
    d->add_option("--cacert", o->cacert, "Certificate authority file (PEM) for https servers")
        ->type_name("FILE");
    d->add_option("--max-time", o->maxTime, "Give up after this many seconds in all")
        ->type_name("SECONDS");
    d->add_option("--speed-limit", o->speedLimit,
                  "Give up when slower than this many bytes a second for --speed-time seconds "
                  "(default 1)")
        ->type_name("BYTES");
    d->add_option("--speed-time", o->speedTime,
                  "Seconds of --speed-limit that end the download (default 30)")
        ->type_name("SECONDS");
    d->add_option("--retry", o->retry,
                  "Retries of a request after a transient failure (connection refused or "
                  "broken, timeout, 408, 429, 5xx), waiting 1, 2, 4 ... s or what Retry-After "
                  "asks, and resuming from the last byte written (default 0)")
        ->type_name("COUNT");
    d->add_option("--retry-max-time", o->retryMaxTime,
                  "No retry that would start later than this many seconds after the start")
        ->type_name("SECONDS");
    d->add_flag("--progress", o->progress,
                "Show the progress line and the summary line even when not on a terminal");
    d->add_flag("--no-progress", o->noProgress, "Hide the progress line (the summary line stays)");
    d->add_flag("-q,--quiet", o->quiet, "Hide the progress line, the summary line and the notices");
    d->footer("Exit status: 0 success; 1 other failure; 2 usage; 6 cannot resolve the host; 7 "
              "cannot connect; 22 HTTP status of 400 or more; 23 write error on the local side; "
              "28 timeout or too slow; 33 range refused or not honoured; 60 the peer's "
              "certificate refused; 65 checksum or length mismatch; 130 interrupted.");
    actions.emplace_back(d, [o, cksum, url, target, parallel] {
        o->cksumGiven = cksum->count() > 0;
        if (!o->list.empty()) {
            if (url->count() > 0 || o->cksumGiven)
                return usage("download", "-i LIST takes no URL, TARGET or --cksum: the list "
                                         "names them");
            return downloadList(*o);
        }
        if (parallel->count() > 0) return usage("download", "--parallel needs -i LIST");
        if (url->count() == 0 || target->count() == 0)
            return usage("download", "URL and TARGET are required (or -i LIST)");
        return Download(*o).run();
    });
}

} // namespace vctool
