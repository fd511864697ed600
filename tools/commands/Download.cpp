// download: a document over HTTP in segments. A regular TARGET is written as TARGET.part (locked,
// with its state beside it) and renamed over TARGET only when complete, synced and verified; a
// device or FIFO TARGET, or "-" (standard output), is written straight through.

#include "tools/commands/Common.h"
#include "tools/commands/PartFile.h"
#include "vaultclient/services/detail/UrlRedaction.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <sys/stat.h>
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

void onInterrupt(int) {
    interrupted = 1;
}

std::string humanBytes(double n) {
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int u = 0;
    while (n >= 1024 && u < 4) {
        n /= 1024;
        ++u;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", n, units[u]);
    return buf;
}

// A client that follows the download for the bar: the offset of the segment in flight plus
// what libcurl reports of it; it also abandons the request when the user interrupts. Nothing is
// drawn before the download proper starts (start()), when the total is known.
class ProgressClient : public QORHttpClient {
public:
    explicit ProgressClient(bool show) : QORHttpClient(""), show_(show) {
        SetProgress([this](uint64_t received) {
            if (active_) draw(offset_ + received, false);
            return interrupted == 0;
        });
    }
    int32_t GetRange(const char* address, uint64_t offset, uint64_t length, uint8_t*& buffer,
                     int32_t& dataLength) override {
        // What the segments before this one wrote goes to the disk while this one arrives, so
        // that the sync before the rename finds little left to write.
        if (writeback_ >= 0 && offset > flushed_) {
            ::sync_file_range(writeback_, static_cast<off_t>(flushed_),
                              static_cast<off_t>(offset - flushed_), SYNC_FILE_RANGE_WRITE);
            flushed_ = offset;
        }
        offset_ = offset;
        int32_t r = QORHttpClient::GetRange(address, offset, length, buffer, dataLength);
        if (r >= 0) {
            fold(offset, buffer, dataLength);
            ++successes_;
        }
        if (r >= 0 && active_) draw(offset + static_cast<uint64_t>(dataLength), false);
        return r;
    }
    // The checksum of the content as it arrives, in order: the bytes from 0 to folded().
    void startChecksum() {
        checking_ = true;
        state_ = 0;
        folded_ = 0;
    }
    void fold(uint64_t offset, const uint8_t* data, int32_t n) {
        if (!checking_ || n <= 0) return;
        if (offset != folded_) { // out of order: no checksum on the fly
            checking_ = false;
            return;
        }
        state_ = PRAXVaultServices::CksumUpdate(state_, data, static_cast<std::size_t>(n));
        folded_ += static_cast<uint64_t>(n);
    }
    uint64_t folded() const { return checking_ ? folded_ : 0; }
    // The offset of the segment asked last (nothing of it written when it failed).
    uint64_t inFlight() const { return offset_; }
    uint64_t successes() const { return successes_; }
    uint32_t checksumState() const { return state_; }
    // Starts the write-back of each segment of fd as the next one is asked for.
    void writeBack(int fd) { writeback_ = fd; }
    void start(uint64_t total, uint64_t from) {
        flushed_ = from;
        total_ = total;
        from_ = from;
        offset_ = from;
        active_ = show_;
        start_ = std::chrono::steady_clock::now();
    }
    // Ends the bar's line (after a last full drawing when done), so that what follows starts at
    // column 0.
    void finish(bool done) {
        if (active_ && done) draw(total_, true);
        if (active_ && drawn_) {
            std::fputc('\n', stderr);
            std::fflush(stderr);
        }
        active_ = false;
        drawn_ = false;
    }

private:
    void draw(uint64_t done, bool force) {
        if (total_ == 0) return;
        auto now = std::chrono::steady_clock::now();
        if (!force && drawn_ && now - last_ < std::chrono::milliseconds(100)) return;
        last_ = now;
        drawn_ = true;
        double seconds = std::chrono::duration<double>(now - start_).count();
        double pct =
            total_ ? 100.0 * static_cast<double>(done) / static_cast<double>(total_) : 100.0;
        uint64_t thisRun = done > from_ ? done - from_ : 0; // the rate counts this run's bytes
        double rate = seconds > 0 ? static_cast<double>(thisRun) / seconds : 0;
        std::string left = "--:--";
        if (rate > 0 && done <= total_) {
            auto secs = static_cast<unsigned long long>(static_cast<double>(total_ - done) / rate);
            char buf[32];
            std::snprintf(buf, sizeof buf, "%llu:%02llu", secs / 60, secs % 60);
            left = buf;
        }
        int width = 24, filled = static_cast<int>(pct / 100.0 * width);
        std::fprintf(stderr, "\r[%-*s] %3.0f%% %s / %s  %s/s  %s left   ", width,
                     std::string(static_cast<std::size_t>(filled), '#').c_str(), pct,
                     humanBytes(static_cast<double>(done)).c_str(),
                     humanBytes(static_cast<double>(total_)).c_str(), humanBytes(rate).c_str(),
                     left.c_str());
        std::fflush(stderr);
    }
    bool show_, active_ = false, drawn_ = false;
    uint64_t total_ = 0, from_ = 0, offset_ = 0, flushed_ = 0, folded_ = 0, successes_ = 0;
    bool checking_ = false;
    uint32_t state_ = 0;
    int writeback_ = -1;
    std::chrono::steady_clock::time_point start_, last_;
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
    std::string url, target, size, blockSize = "1M", cksum, cacert, maxTime, speedLimit, speedTime,
                                   retry = "0", retryMaxTime;
    bool resume = false, progress = false, noProgress = false, quiet = false, cksumGiven = false;
};

// One run of the download, from the parsed options to the exit status.
class Download {
public:
    explicit Download(const Options& o)
        : o_(o), shown_(vaultclient::detail::redactUrl(o.url)), digest_(addressDigest(o.url)) {}
    int run();

private:
    static constexpr const char* kSub = "download";
    int failed(int status, const std::string& reason) {
        client_->finish(false);
        std::cerr << "vaultclient: download: downloading " << quote(shown_) << ": " << reason;
        if (part_.fd() >= 0 && part_.keepOrDiscard())
            std::cerr << "; " << quote(part_.path()) << " kept for --continue";
        std::cerr << std::endl;
        return status;
    }
    void say(const std::string& what) {
        client_->finish(false);
        std::cerr << "vaultclient: download: " << what << std::endl;
    }
    int clientFailed(bool mayRetry = true);
    int learnSize(bool wantFirst);
    bool retry();
    static constexpr int kRetry = -1; // clientFailed(): try the request again
    int writeFirst(int out);
    int startChecksum();
    bool mayResume() const;
    int prepareResume();
    bool parse(std::string& why);
    // Cuts the part to where this run starts, then records what it will hold: a crash between
    // the two never leaves a state that describes bytes of another content.
    // A content that the first request brought whole needs no state: nothing is left to resume,
    // and a part without one is never trusted. (With --cksum the state is kept, so that a part
    // that fails the check stays for a look and for --continue.)
    bool record(std::string& why) {
        bool cut = part_.length() != from_;
        if ((cut && ::ftruncate(part_.fd(), static_cast<off_t>(from_)) != 0) ||
            ::lseek(part_.fd(), static_cast<off_t>(from_), SEEK_SET) < 0 ||
            (cut && ::fdatasync(part_.fd()) != 0)) {
            why = "cannot truncate " + quote(part_.path()) + ": " + std::strerror(errno);
            return false;
        }
        if (from_ == 0 && firstLength_ > 0 && static_cast<uint64_t>(firstLength_) == size_ &&
            !o_.cksumGiven) {
            part_.removeState();
            return true;
        }
        return part_.writeState({shown_, digest_, size_, validator_}, why);
    }
    int fetch(QORUnicodeString& address);
    bool verify(int& status, std::string& why);

    const Options& o_;
    const std::string shown_, digest_;
    std::unique_ptr<ProgressClient> client_;
    PartFile part_;
    uint64_t block_ = 0, size_ = 0, userSize_ = 0, speedLimit_ = 1, cksumLength_ = 0;
    double maxTime_ = 0, speedTime_ = 30, retryMaxTime_ = 0;
    int retries_ = 0, attempts_ = 0;
    uint64_t successes_ = 0;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    bool userSizeGiven_ = false, cksumHasLength_ = false, wholeOnly_ = false;
    uint32_t cksum_ = 0;
    std::string target_, validator_;
    bool stream_ = false, unconfirmed_ = false, oldBytes_ = false, prefixFolded_ = false;
    int streamFd_ = -1;
    // The content's first bytes, fetched with its length by the first request.
    struct Release {
        void operator()(uint8_t* p) const { ::operator delete(p); }
    };
    std::unique_ptr<uint8_t, Release> first_;
    int32_t firstLength_ = 0;
    uint64_t from_ = 0;
};

bool Download::parse(std::string& why) {
    if (!parseSize("--block-size", o_.blockSize, 1, INT32_MAX, block_, why)) return false;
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
    if (client_->successes() != successes_) { // the retries count for each request anew
        successes_ = client_->successes();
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
    int32_t asked = wantFirst
                        ? client_->GetFirst(o_.url.c_str(), block_, first, firstLength_, total)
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
                   client_->GetLastStatus() == 200 && block_ >= (whole ? whole : userSize_)) {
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

// Whether a part of an earlier run may be continued: then the first request asks for no bytes.
bool Download::mayResume() const {
    PartState state;
    return !stream_ && o_.resume && part_.length() > 0 && part_.readState(state) &&
           state.url == shown_ && state.digest == digest_;
}

// With --cksum, the checksum is computed while the bytes arrive; the bytes of an earlier run
// that this one continues are read once, now. 0, or the exit status of a failure.
int Download::startChecksum() {
    if (!o_.cksumGiven) return 0;
    client_->startChecksum();
    std::vector<uint8_t> buffer(from_ > 0 ? std::size_t{1} << 20 : 0);
    for (uint64_t at = 0; at < from_;) {
        auto want = static_cast<std::size_t>(std::min<uint64_t>(buffer.size(), from_ - at));
        ssize_t n = ::pread(part_.fd(), buffer.data(), want, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            return failed(kFailed, "cannot read " + quote(part_.path()) + ": " +
                                       (n < 0 ? std::strerror(errno) : "it ends early"));
        client_->fold(at, buffer.data(), static_cast<int32_t>(n));
        at += static_cast<uint64_t>(n);
    }
    return 0;
}

// Writes the first block that the length query brought, when the run starts at byte 0.
int Download::writeFirst(int out) {
    if (from_ != 0 || firstLength_ <= 0) return 0;
    const uint8_t* p = first_.get();
    auto left = static_cast<std::size_t>(firstLength_);
    while (left > 0) {
        ssize_t n = ::write(out, p, left);
        if (n < 0 && errno == EINTR && !interrupted) continue;
        if (n <= 0) {
            if (interrupted) return failed(kInterrupted, "interrupted");
            return failed(kWriteError, n < 0 ? std::strerror(errno) : "nothing written");
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    client_->fold(0, first_.get(), firstLength_);
    from_ = static_cast<uint64_t>(firstLength_);
    first_.reset();
    firstLength_ = 0;
    return 0;
}

// Decides where a run into the part file starts: only a part that this tool wrote for the same
// address, length and validator is continued. 0, or the exit status of a failure.
int Download::prepareResume() {
    from_ = 0;
    uint64_t holds = part_.length();
    if (!o_.resume || holds == 0 || wholeOnly_) return 0;
    PartState state;
    bool recorded = part_.readState(state) && state.url == shown_ && state.digest == digest_;
    if (recorded && (state.size != size_ || state.validator != validator_)) {
        say("the content changed on the server since " + quote(part_.path()) +
            " was written; downloading again from byte 0");
    } else if (recorded && holds <= size_) {
        from_ = holds;
    } else if (recorded) {
        say(quote(part_.path()) + " holds " + std::to_string(holds) + " bytes, more than the " +
            "content's " + std::to_string(size_) + "; downloading again from byte 0");
    } else if (!recorded && o_.cksumGiven && holds == size_) {
        from_ = holds; // read once, into the running checksum that the end compares
        if (int r = startChecksum()) return r;
        prefixFolded_ = true;
        if (PRAXVaultServices::CksumFinish(client_->checksumState(), holds) != cksum_) {
            say(quote(part_.path()) + " does not match --cksum; downloading again from byte 0");
            from_ = 0;
            prefixFolded_ = false;
        }
    } else {
        say(quote(part_.path()) + " holds no record of a download of this address by this "
                                  "tool; downloading again from byte 0");
    }
    return 0;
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
    bool bar = !o_.quiet && !o_.noProgress && (o_.progress || isatty(STDERR_FILENO) != 0);
    client_ = std::make_unique<ProgressClient>(bar);
    if (!o_.cacert.empty()) client_->SetCaFile(o_.cacert.c_str());
    client_->SetLowSpeedLimit(static_cast<long>(speedLimit_),
                              std::max(1L, static_cast<long>(speedTime_ + 0.5)));
    if (maxTime_ > 0) client_->SetDeadline(static_cast<long>(maxTime_ * 1000 + 0.5));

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
        out = part_.fd();
        client_->writeBack(out);
    }
    struct CloseOut {
        int fd;
        ~CloseOut() {
            if (fd > STDERR_FILENO) ::close(fd);
        }
    } closeOut{stream_ ? out : -1};

    // With the length given, the bar follows the first request too.
    if (userSizeGiven_) client_->start(userSize_, 0);
    int asked = kRetry;
    while (asked == kRetry) asked = learnSize(!mayResume());
    if (asked != 0) return asked;
    attempts_ = 0; // the next request has its own retries
    if (!stream_) {
        if (int r = prepareResume()) return r;
        if (!record(why)) return failed(kWriteError, why);
    }
    if (validator_.empty() && !o_.quiet && (from_ > 0 || size_ > block_))
        say("the server gives no validator (ETag or Last-Modified): a change of the content "
            "during the download cannot be told");
    oldBytes_ = from_ > 0; // bytes of an earlier run are continued
    if (!prefixFolded_)
        if (int r = startChecksum()) return r;
    if (int r = writeFirst(out)) return r;

    QORUnicodeString address = o_.url.c_str();
    for (bool refetched = false;;) {
        if (int r = fetch(address)) return r;
        client_->finish(true);
        if (stream_) return kOk;
        int status = 0;
        if (verify(status, why)) break;
        if (status != kMismatch || !oldBytes_ || refetched) return failed(status, why);
        // The bytes of an earlier run may be what is wrong: fetched again once.
        refetched = true;
        say(quote(part_.path()) + " does not match --cksum; downloading again from byte 0");
        from_ = 0;
        oldBytes_ = false;
        if (!record(why)) return failed(kWriteError, why);
        client_->startChecksum();
    }
    if (!part_.publish(target_, size_, why)) return failed(kWriteError, why);
    if (!part_.notice.empty()) say(part_.notice);
    return kOk;
}

// The transfer from from_ to the end; a content that changes on the server is fetched again
// once from byte 0. 0, or the exit status of a failure.
int Download::fetch(QORUnicodeString& address) {
    std::string why;
    const int out = stream_ ? (target_ == "-" ? STDOUT_FILENO : streamFd_) : part_.fd();
    for (bool restarted = false;;) {
        client_->SetValidator(validator_);
        client_->SetExpectedTotal(size_);
        client_->start(size_, from_);
        PRAXIVaultError e;
        int32_t r = 0;
        errno = 0;
        r = PRAXVaultServices::DownloadToDescriptor(client_.get(), address, size_, out, e,
                                                    static_cast<int32_t>(block_), from_);
        int err = errno;
        if (r >= 0) break;
        if (interrupted) return failed(kInterrupted, "interrupted");
        if (client_->GetLastFailure() == Failure::None || client_->GetLastError().empty()) {
            // The client's request succeeded: the local side failed.
            return failed(r == VAULT_E_WRITEFAULT ? kWriteError : kFailed, reasonOf(err, e, r));
        }
        if (client_->GetLastFailure() != Failure::Changed || stream_) {
            int status = clientFailed();
            if (status != kRetry) return status;
            // Again from the end of what was written: whole segments before the one that failed.
            from_ = stream_ ? client_->inFlight() : part_.length();
            if (!stream_ && ::lseek(part_.fd(), static_cast<off_t>(from_), SEEK_SET) < 0)
                return failed(kWriteError, std::strerror(errno));
            continue;
        }
        if (restarted) return failed(kFailed, "the content keeps changing on the server");
        restarted = true;
        say("the content changed on the server during the download; downloading again from "
            "byte 0");
        client_->SetValidator("");
        int asked = kRetry;
        while (asked == kRetry) asked = learnSize(true);
        if (asked != 0) return asked;
        from_ = 0;
        oldBytes_ = false;
        if (!record(why)) return failed(kWriteError, why);
        client_->startChecksum();
        if (int w = writeFirst(out)) return w;
    }
    if (unconfirmed_ && size_ > 0) { // no total from the server: one byte past the end is refused
        uint8_t* extra = nullptr;
        int32_t got = 0;
        int32_t r = client_->GetRange(o_.url.c_str(), size_, 1, extra, got);
        ::operator delete(extra);
        if (r == 0)
            return failed(kMismatch,
                          "the content is longer than --size " + std::to_string(userSize_));
        if (client_->GetLastStatus() != 416) return clientFailed(false);
    }
    return 0;
}

// The --cksum check of the complete part: false with the exit status and the reason of a
// failure.
bool Download::verify(int& status, std::string& why) {
    if (!o_.cksumGiven) return true;
    uint32_t crc = 0;
    uint64_t length = 0;
    status = kFailed;
    if (client_->folded() == size_) { // computed while the bytes arrived
        crc = PRAXVaultServices::CksumFinish(client_->checksumState(), size_);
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

} // namespace

void addDownloadCommand(CLI::App& app, Actions& actions) {
    auto o = std::make_shared<Options>();
    auto* d = app.add_subcommand(
        "download", "Download a document in segments over HTTP into TARGET.part, renamed to "
                    "TARGET when complete and verified");
    d->add_option("URL", o->url, "http:// or https:// address of the content")
        ->required()
        ->type_name("");
    d->add_option("TARGET", o->target,
                  "Target file; a directory saves under the address's last path segment; a "
                  "character device or FIFO is written straight through, as is - (standard "
                  "output)")
        ->required()
        ->type_name("");
    d->add_option("--size", o->size,
                  "Content length in bytes (default: as the server's first range answer names "
                  "it; a server that reports another total fails the download)")
        ->type_name("SIZE");
    d->add_option("--block-size", o->blockSize, "Bytes per segment: N, NK, NM, NG (default 1M)")
        ->type_name("SIZE");
    d->add_flag("-C,--continue", o->resume,
                "Resume from the length of TARGET.part when this tool wrote it for the same "
                "content, asking only for the rest");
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
    d->add_flag("--progress", o->progress, "Show the progress bar even when not on a terminal");
    d->add_flag("--no-progress", o->noProgress, "Hide the progress bar");
    d->add_flag("-q,--quiet", o->quiet, "Hide the progress bar and the notices");
    d->footer("Exit status: 0 success; 1 other failure; 2 usage; 6 cannot resolve the host; 7 "
              "cannot connect; 22 HTTP status of 400 or more; 23 write error on the local side; "
              "28 timeout or too slow; 33 range refused or not honoured; 60 the peer's "
              "certificate refused; 65 checksum or length mismatch; 130 interrupted.");
    actions.emplace_back(d, [o, cksum] {
        o->cksumGiven = cksum->count() > 0;
        return Download(*o).run();
    });
}

} // namespace vctool
