// The transfer engine: the steps of one download, from the first request to the rename. The
// parts it stands on each have a job of their own: the target's life (TransferTarget), the
// journal's text (TransferJournal), the checkpoint (TransferCheckpoint), the bytes held
// (TransferPieces), the retry policy (RetryPolicy), the segments (SegmentScheduler, under
// fetchRanges) and the answer judge in the HTTP client.

#include "vaultclient/services/PRAXVaultTransfer.h"

#include "vaultclient/platform/QORHttpClient.h"
#include "vaultclient/platform/detail/HttpAnswer.h"
#include "vaultclient/services/PRAXVaultServices.h"
#include "vaultclient/services/detail/HttpTransport.h"
#include "vaultclient/services/detail/RetryPolicy.h"
#include "vaultclient/services/detail/TransferAddress.h"
#include "vaultclient/services/detail/TransferCheckpoint.h"
#include "vaultclient/services/detail/TransferPieces.h"
#include "vaultclient/services/detail/TransferTarget.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vaultclient::detail {
namespace {

using Failure = PRAXVaultTransfer::Failure;
using Notice = PRAXVaultTransfer::Observer::Notice;
using HttpFailure = QORHttpClient::Failure;
using Clock = std::chrono::steady_clock;
namespace http = vaultclient::detail::http;

// A run's first request asks this much with the length, unless a block size is given: a
// document of up to 1 MiB arrives whole with it.
constexpr uint64_t kFirstBlock = 1 << 20;
// The kept prefix's tail fetched again before a resume trusts it.
constexpr uint64_t kOverlap = uint64_t{64} * 1024;

std::string quote(const std::string& s) {
    return "'" + s + "'";
}

Failure failureOf(HttpFailure f) {
    switch (f) {
    case HttpFailure::Resolve:
        return Failure::Resolve;
    case HttpFailure::Connect:
        return Failure::Connect;
    case HttpFailure::Status:
        return Failure::Status;
    case HttpFailure::Timeout:
        return Failure::Timeout;
    case HttpFailure::Range:
        return Failure::Range;
    case HttpFailure::Length:
        return Failure::Length;
    case HttpFailure::Certificate:
        return Failure::Certificate;
    case HttpFailure::Changed:
        return Failure::Changed;
    default:
        return Failure::Other;
    }
}

// Thrown inside the engine to end a run with its result; caught at the call's boundary.
struct Stop {
    Failure failure;
    std::string message;
};

} // namespace

// One call of Download or DownloadTo.
class TransferRun : private QORHttpClient::Receiver {
public:
    TransferRun(QORHttpClient& client, const std::atomic<bool>& cancelled,
                const PRAXVaultTransfer::Options& o, PRAXVaultTransfer::Observer* observer,
                std::string url)
        : client_(client), cancelled_(cancelled), o_(o), observer_(observer), url_(std::move(url)),
          shown_(redactUrl(url_)), digest_(addressDigest(url_)), at_(url_), pieces_(o.hasCrc),
          checkpoint_(part_), connections_(o.connections) {
        hooks_.fewer = [this](int allowed, const std::string& why) { fewer(allowed, why); };
    }
    PRAXVaultTransfer::Result toPath(const std::string& target);
    PRAXVaultTransfer::Result toStream(int fd);

private:
    PRAXVaultTransfer::Result finish(const Stop& stop);
    [[noreturn]] void stop(Failure f, const std::string& why) { throw Stop{f, why}; }
    void notice(Notice kind, const std::string& text) {
        observe([&] { observer_->OnNotice(kind, text); });
    }
    template <typename F> void observe(F&& f);
    void begin(uint64_t total, uint64_t present) {
        observe([&] { observer_->OnBegin(total, present); });
    }
    void setUp();
    void maybeCheckpoint();
    // The total, once the first request is done.
    void shown() {
        observe([&] { observer_->OnTotal(size_); });
    }
    void checkCancel() {
        if (cancelled_) stop(Failure::Cancelled, "interrupted");
    }
    [[noreturn]] void clientFailed();
    bool retry();
    void learnSize(bool wantFirst);
    bool askFirst(bool wantFirst, uint64_t& total);
    bool redirected();
    PRAXVaultTransfer::Result wholeToPath();
    bool targetComplete();
    void fetchWhole(int out);
    uint64_t firstBlock() const { return o_.blockSize ? o_.blockSize : kFirstBlock; }
    void fewer(int allowed, const std::string& why);
    uint64_t segmentSize() const;
    void resolveTarget(const std::string& given);
    void openPart();
    void decideHeld();
    void trustRecord(const Journal& state, uint64_t holds);
    bool sameStrongValidator(const Journal& state) const;
    bool continuesElsewhere() const;
    bool tailAgrees();
    void recheck();
    void adoptOrSetAside(uint64_t holds);
    void setAside(const std::string& why);
    void readHeld();
    bool overlapAgrees();
    void startAfresh();
    void recordNow();
    Journal journal() const;
    void checkRoom();
    void writeFirst(int out);
    void fetchParts();
    void restartChanged(bool& restarted);
    void fetchStream(int out);
    void checkNoMore();
    bool verify(std::string& why);
    void publish();
    void sayNoValidator(uint64_t beyond);
    // Receiver: the bytes of the ranges, written at their offsets by the library.
    bool Receive(uint64_t offset, const uint8_t* data, std::size_t size) override;
    void Finished(uint64_t offset, uint64_t length) override;

    QORHttpClient& client_;
    const std::atomic<bool>& cancelled_;
    const PRAXVaultTransfer::Options& o_;
    PRAXVaultTransfer::Observer* observer_;
    const std::string url_, shown_, digest_;
    std::string at_; // where the requests go: the address, or where its redirects led
    int redirects_ = 0;
    bool wholeBody_ = false; // the server ignores ranges: one GET of the whole body
    PartFile part_;
    Pieces pieces_;
    TransferCheckpoint checkpoint_;
    std::string target_, etag_, modified_, ifRange_;
    uint64_t size_ = 0, base_ = 0, progressMark_ = 0, from_ = 0;
    int attempts_ = 0;
    int32_t connections_ = 1; // what the server allows (at most Options::connections)
    RangeHooks hooks_;
    bool checkpointing_ = false;
    Clock::time_point started_ = Clock::now();
    bool stream_ = false, unconfirmed_ = false, oldBytes_ = false;
    bool recorded_ = false, unrecorded_ = false, adopted_ = false, elsewhere_ = false;
    bool rechecking_ = false; // the kept tail is being fetched again: no progress told
    bool ours_ = false;       // the part has been emptied for this run's bytes
    std::string observerError_;
    struct Release {
        void operator()(uint8_t* p) const { ::operator delete(p); }
    };
    std::unique_ptr<uint8_t, Release> first_;
    int32_t firstLength_ = 0;
};

// Runs an observer's callback; what it throws ends the run (Failure::Observer).
template <typename F> void TransferRun::observe(F&& f) {
    if (!observer_) return;
    try {
        f();
    } catch (const std::exception& e) {
        observerError_ = e.what();
    } catch (...) {
        observerError_ = "an exception";
    }
    if (!observerError_.empty()) stop(Failure::Observer, "the observer failed: " + observerError_);
}

void TransferRun::setUp() {
    client_.SetCaFile(o_.caFile.c_str());
    client_.SetProxy(o_.proxy.c_str());
    client_.SetNoProxy(o_.noProxy.c_str());
    client_.SetHeaders(o_.headers);
    // The limit is the transfer's: each connection takes its share.
    client_.SetRateLimit(
        o_.rateLimit ? std::max<uint64_t>(
                           o_.rateLimit / static_cast<uint64_t>(std::max(o_.connections, 1)), 1)
                     : 0);
    client_.SetLowSpeedLimit(static_cast<long>(o_.lowSpeedBytes),
                             std::max(1L, std::lround(o_.lowSpeedSeconds)));
    client_.SetDeadline(o_.maxTime > 0 ? std::lround(o_.maxTime * 1000) : 0);
    client_.SetValidators("", "", "");
    client_.SetExpectedTotal(0);
    client_.SetRevalidate(false);
    client_.SetProgress([this](uint64_t received) {
        maybeCheckpoint(); // also while a stalled segment brings nothing more
        // the recheck's bytes are the part's own again: the count stays where it is
        if (!observer_ || !observerError_.empty() || rechecking_) return !cancelled_;
        try {
            observer_->OnProgress(base_ + received);
        } catch (const std::exception& e) {
            observerError_ = e.what();
        } catch (...) {
            observerError_ = "an exception";
        }
        return !cancelled_ && observerError_.empty();
    });
}

PRAXVaultTransfer::Result TransferRun::finish(const Stop& s) {
    PRAXVaultTransfer::Result r;
    r.failure = s.failure;
    r.message = s.message;
    r.size = size_;
    r.target = target_;
    r.status = client_.GetLastStatus();
    if (s.failure == Failure::None) return r;
    if (recorded_ && part_.fd() >= 0) { // what the part holds now, for a resume
        std::string ignored;
        checkpoint_.now(journal(), ignored);
    }
    r.partPath = part_.path();
    // A part without a record that this run has not emptied is a file of the user's: left alone.
    const bool usersFile = !ours_ && !part_.hasState() && part_.length() > 0;
    r.partKept = part_.fd() >= 0 && !usersFile && part_.keepOrDiscard();
    return r;
}

// The failure of the client's last request, after retries.
void TransferRun::clientFailed() {
    checkCancel();
    if (!observerError_.empty()) stop(Failure::Observer, "the observer failed: " + observerError_);
    HttpFailure f = client_.GetLastFailure();
    std::string reason = client_.GetLastError();
    long status = client_.GetLastStatus();
    if (f == HttpFailure::Aborted) stop(Failure::Other, reason);
    if (f == HttpFailure::Range && unconfirmed_)
        stop(Failure::Length,
             "the content is shorter than --size " + std::to_string(size_) + " (" + reason + ")");
    if (f == HttpFailure::Range && status == 200) {
        uint64_t whole = client_.GetReportedTotal();
        reason += whole ? "; a --block-size of at least the content's " + std::to_string(whole) +
                              " bytes fetches it in one request"
                        : "; a --block-size of at least the content's size fetches it in one "
                          "request";
    }
    if (f == HttpFailure::Status && status >= 300 && status < 400 && o_.maxRedirects == 0)
        reason += " (redirects are not followed)";
    stop(failureOf(f), reason);
}

// Whether the last failed request is worth another attempt; says so and waits first.
bool TransferRun::retry() {
    uint64_t mark = stream_ ? from_ : pieces_.bytes(); // the retries count anew after bytes
    if (mark != progressMark_) {
        progressMark_ = mark;
        attempts_ = 0;
    }
    RetryCase c;
    c.kind = client_.GetLastFailure();
    c.deadline = client_.DeadlinePassed();
    c.status = client_.GetLastStatus();
    c.retryAfter = client_.GetRetryAfter();
    c.attempts = attempts_;
    c.retries = o_.retries;
    c.elapsed = std::chrono::duration<double>(Clock::now() - started_).count();
    c.retryMaxTime = o_.retryMaxTime;
    c.maxTime = o_.maxTime;
    RetryDecision d = decideRetry(c, PRAXVaultTransfer::RetryAfterCap);
    if (!d.retry || cancelled_) return false;
    ++attempts_;
    notice(Notice::Retrying, "downloading " + quote(shown_) + ": " + client_.GetLastError() +
                                 "; retrying in " + std::to_string(d.wait) + " s (retry " +
                                 std::to_string(attempts_) + " of " + std::to_string(o_.retries) +
                                 ")");
    auto until = Clock::now() + std::chrono::seconds(d.wait);
    while (!cancelled_ && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    checkCancel();
    return true;
}

uint64_t TransferRun::segmentSize() const {
    if (o_.blockSize) return o_.blockSize;
    // A few segments for each connection, so that the last ones end together, each large
    // enough that a request's round trip is small beside its transfer.
    uint64_t share = size_ / (static_cast<uint64_t>(std::max(o_.connections, 1)) * 4);
    return std::min<uint64_t>(std::max<uint64_t>(share, 1 << 20), 16 << 20);
}

// The first request: the length (with the first block when wantFirst); false when it failed.
bool TransferRun::askFirst(bool wantFirst, uint64_t& total) {
    uint8_t* first = nullptr;
    firstLength_ = 0;
    base_ = 0;
    int32_t asked = wantFirst
                        ? client_.GetFirst(at_.c_str(), firstBlock(), first, firstLength_, total)
                        : client_.QueryLength(at_.c_str(), total);
    first_.reset(first);
    return asked >= 0;
}

// Learns the content's length and validators with the first request; the length is trusted
// when the server's Content-Range names it or the caller gave it.
void TransferRun::learnSize(bool wantFirst) {
    uint64_t total = 0;
    while (!askFirst(wantFirst, total)) {
        HttpFailure f = client_.GetLastFailure();
        uint64_t whole = client_.GetReportedTotal();
        if (f == HttpFailure::Length && o_.hasLength && o_.length == 0)
            stop(Failure::Length, "the content is longer than --size 0 (it has a first byte)");
        if (f == HttpFailure::Length && o_.hasLength) {
            total = o_.length; // "bytes 0-0/*": the caller's length stands, checked at the end
            unconfirmed_ = true;
            break;
        }
        if (f == HttpFailure::Range && client_.GetLastStatus() == 200 && !cancelled_) {
            // Ranges ignored: the whole body of one GET is the content, its length the
            // answer's (or, chunked, its end's), checked against --size when given.
            wholeBody_ = true;
            total = whole ? whole : o_.hasLength ? o_.length : 0;
            if (whole && o_.hasLength && whole != o_.length) break; // refused below
            size_ = total;
            etag_ = client_.GetETag();
            modified_ = client_.GetLastModified();
            ifRange_.clear();
            first_.reset();
            firstLength_ = 0;
            return;
        }
        if (redirected()) continue;
        if (f == HttpFailure::Length)
            stop(Failure::NoLength,
                 client_.GetLastError() + "; give the length with --size or --cksum CRC:LENGTH");
        if (!retry()) clientFailed();
    }
    attempts_ = 0; // the next request has its own retries
    if (o_.hasLength && total != o_.length)
        stop(Failure::Length, "the server reports a total of " + std::to_string(total) +
                                  " bytes, not " + std::to_string(o_.length));
    size_ = total;
    etag_ = client_.GetETag();
    modified_ = client_.GetLastModified();
    // A date within the second of the answer's own (a file changing now, or one whose time
    // the server clamps to the present) names no content: it is neither sent nor compared.
    if (http::ifRangeFor("", modified_, client_.GetDate()).empty()) modified_.clear();
    ifRange_ = http::ifRangeFor(etag_, modified_, client_.GetDate());
    client_.SetRevalidate(false);
}

// After a redirect's answer, whether it is followed: the next request goes where it leads.
bool TransferRun::redirected() {
    const long status = client_.GetLastStatus();
    if (o_.maxRedirects <= 0 || client_.GetLastFailure() != HttpFailure::Status ||
        (status != 301 && status != 302 && status != 303 && status != 307 && status != 308))
        return false;
    if (redirects_ >= o_.maxRedirects)
        stop(Failure::Status, "more than " + std::to_string(o_.maxRedirects) + " redirects");
    std::string to, why;
    bool otherHost = false;
    if (!followLocation(at_, client_.GetLocation(), to, otherHost, why))
        stop(Failure::Status, client_.GetLastError() + ": " + why);
    if (otherHost) client_.SetHeaders({}); // the headers were given for the address's host
    at_ = to;
    ++redirects_;
    return true;
}

namespace {

// The whole body's bytes, written in order: at their offsets in the part (their checksums kept),
// or to a stream.
class WholeWriter : public QORHttpClient::Receiver {
public:
    WholeWriter(int fd, bool stream, Pieces* pieces) : fd_(fd), stream_(stream), pieces_(pieces) {}
    bool Receive(uint64_t offset, const uint8_t* data, std::size_t size) override {
        for (std::size_t done = 0; done < size;) {
            ssize_t n = stream_ ? ::write(fd_, data + done, size - done)
                                : ::pwrite(fd_, data + done, size - done,
                                           static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                error = n < 0 ? errno : ENOSPC;
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        if (pieces_) pieces_->add(offset, data, size);
        return true;
    }
    void Finished(uint64_t, uint64_t) override {}
    int error = 0;

private:
    int fd_;
    bool stream_;
    Pieces* pieces_;
};

} // namespace

// A server that ignores ranges: one GET of the whole body, over one connection; a transient
// failure starts it again from byte 0 (a part target: nothing went out yet), as retries allow.
void TransferRun::fetchWhole(int out) {
    notice(Notice::WholeBody, "the server ignores range requests: downloading the whole body "
                              "over one connection (no resume)");
    client_.SetValidators(etag_, modified_, "");
    for (;;) {
        if (!stream_) {
            pieces_.clear();
            if (::ftruncate(out, 0) != 0)
                stop(Failure::Write,
                     "cannot truncate " + quote(part_.path()) + ": " + std::strerror(errno));
            ours_ = true; // emptied for this run's bytes: a failure removes it
        }
        WholeWriter writer(out, stream_, stream_ ? nullptr : &pieces_);
        uint64_t received = 0;
        base_ = 0;
        const uint64_t limit = o_.hasLength ? o_.length : UINT64_MAX;
        if (client_.GetWhole(at_.c_str(), limit, writer, received) == 0) {
            if (o_.hasLength && received != o_.length)
                stop(Failure::Length, "the content has " + std::to_string(received) +
                                          " bytes, not --size " + std::to_string(o_.length));
            size_ = received;
            return;
        }
        checkCancel();
        if (!observerError_.empty())
            stop(Failure::Observer, "the observer failed: " + observerError_);
        if (writer.error) stop(Failure::Write, std::strerror(writer.error));
        if (client_.GetLastFailure() == HttpFailure::Length && o_.hasLength)
            stop(Failure::Length, "the content is longer than --size " + std::to_string(o_.length));
        if (stream_ || !retry()) clientFailed();
    }
}

void TransferRun::resolveTarget(const std::string& given) {
    target_ = given;
    struct stat st {};
    // One lstat answers for a target that is not there (the usual case) or not a link.
    bool found = ::lstat(target_.c_str(), &st) == 0;
    if (found && S_ISLNK(st.st_mode)) {
        found = ::stat(target_.c_str(), &st) == 0;
        // A symbolic link to a regular file: the file is the target, as when it is written
        // through.
        if (found && S_ISREG(st.st_mode)) {
            if (char* real = ::realpath(target_.c_str(), nullptr)) {
                target_ = real;
                std::free(real);
            }
        }
    }
    if (found && S_ISDIR(st.st_mode)) {
        std::string name = savedName(url_);
        if (name.empty())
            stop(Failure::Usage,
                 quote(target_) + " is a directory and the address names no file to save in it");
        target_ += (target_.back() == '/' ? "" : "/") + name;
        found = ::stat(target_.c_str(), &st) == 0;
    }
    if (found && !S_ISREG(st.st_mode))
        stop(Failure::Usage, quote(target_) + " is not a regular file");
    // A file that this user may not write is not replaced, though its folder would allow it.
    if (::access(target_.c_str(), F_OK) == 0 && ::access(target_.c_str(), W_OK) != 0)
        stop(Failure::Write, "cannot write " + quote(target_) + ": " + std::strerror(errno));
}

void TransferRun::openPart() {
    std::string why;
    switch (part_.open(target_, o_.resume, why)) {
    case PartFile::Open::Ok:
        return;
    case PartFile::Open::Busy:
        stop(Failure::Busy, "another download into " + quote(target_) + " is running");
    case PartFile::Open::NotRegular:
        stop(Failure::Other, why);
    case PartFile::Open::Error:
        stop(Failure::Write, why);
    }
}

Journal TransferRun::journal() const {
    Journal j;
    j.url = shown_;
    j.digest = digest_;
    j.size = size_;
    j.etag = etag_;
    j.lastModified = modified_;
    j.ranges = pieces_.held();
    return j;
}

// A total that the target's file system cannot hold fails before any byte is written.
void TransferRun::checkRoom() {
    struct statvfs fs {};
    if (::fstatvfs(part_.fd(), &fs) != 0) return;
    const uint64_t unit = fs.f_frsize ? fs.f_frsize : fs.f_bsize;
    const uint64_t room = static_cast<uint64_t>(fs.f_bavail) * unit + part_.length();
    if (size_ > room || size_ > static_cast<uint64_t>(INT64_MAX))
        stop(Failure::Write, "the content's " + std::to_string(size_) +
                                 " bytes do not fit the free space of " + quote(part_.path()) +
                                 " (" + std::to_string(room) + " bytes)");
}

// Decides what of the part a run keeps: only what a transfer recorded for the same address,
// length and validators, and what the part really holds; a part without any record is not
// ours: it is kept under another name (or, with the CRC given and matched, it is the content).
void TransferRun::decideHeld() {
    pieces_.clear();
    const uint64_t holds = part_.length();
    if (holds == 0) return;
    if (!part_.hasState()) return adoptOrSetAside(holds);
    if (!o_.resume) {
        notice(Notice::Discarded, quote(part_.path()) + " holds " + std::to_string(holds) +
                                      " bytes that an earlier download kept for --continue; "
                                      "without --continue they are discarded and the download "
                                      "starts from byte 0");
        return;
    }
    if (wholeBody_) return;
    Journal state;
    const bool read = part_.readState(state);
    if (read && state.url == shown_ && state.digest == digest_) return trustRecord(state, holds);
    if (read && continuesElsewhere() && !state.prefixOnly && sameStrongValidator(state)) {
        trustRecord(state, holds);
        elsewhere_ = pieces_.bytes() > 0; // the recheck must agree too
        if (elsewhere_)
            notice(Notice::Continued, quote(part_.path()) + " was written from " +
                                          quote(state.url) +
                                          "; continued from this address (the same length and "
                                          "validator)");
        return;
    }
    notice(Notice::StartedOver, quote(part_.path()) + " holds no record of a download of this "
                                                      "address by this tool; downloading again "
                                                      "from byte 0");
}

// Another address's part is continued only under the expected CRC, which catches a content
// that shares the recorded validator (nginx's tag is the time and the size).
bool TransferRun::continuesElsewhere() const {
    return o_.continueElsewhere && o_.hasCrc;
}

bool TransferRun::sameStrongValidator(const Journal& state) const {
    if (state.size != size_) return false;
    if (!etag_.empty() && !http::isWeakTag(etag_)) return state.etag == etag_;
    return !ifRange_.empty() && ifRange_ == modified_ && state.lastModified == modified_;
}

// The last 64 KiB of the kept bytes fetched again: whether the part holds the server's bytes
// there. A change of the content (another validator) is a difference too.
bool TransferRun::tailAgrees() {
    struct Rechecking {
        bool& flag;
        explicit Rechecking(bool& f) : flag(f) { flag = true; }
        ~Rechecking() { flag = false; }
        Rechecking(const Rechecking&) = delete;
        Rechecking& operator=(const Rechecking&) = delete;
    } rechecking(rechecking_);
    const std::pair<uint64_t, uint64_t> last = pieces_.held().back();
    const uint64_t from = last.second - std::min(kOverlap, last.second - last.first);
    const auto n = static_cast<std::size_t>(last.second - from);
    client_.SetExpectedTotal(size_);
    uint8_t* got = nullptr;
    int32_t length = 0;
    for (;;) {
        client_.SetValidators(etag_, modified_, ifRange_);
        if (client_.GetRange(at_.c_str(), from, n, got, length) == 0) break;
        HttpFailure f = client_.GetLastFailure();
        if (f == HttpFailure::Changed) return false;
        if (f == HttpFailure::IfRangeIgnored) {
            ifRange_.clear();
            continue;
        }
        if (!retry()) clientFailed();
    }
    std::unique_ptr<uint8_t, Release> theirs(got);
    std::vector<uint8_t> mine(n);
    for (std::size_t at = 0; at < n;) {
        ssize_t r = ::pread(part_.fd(), mine.data() + at, n - at, static_cast<off_t>(from + at));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        at += static_cast<std::size_t>(r);
    }
    return std::memcmp(mine.data(), theirs.get(), n) == 0;
}

void TransferRun::recheck() {
    if (pieces_.bytes() == 0 || adopted_ || (!o_.recheckTail && !elsewhere_) || tailAgrees())
        return;
    notice(Notice::StartedOver, quote(part_.path()) +
                                    " does not hold the server's bytes where it ends; downloading "
                                    "again from byte 0");
    pieces_.clear();
}

void TransferRun::trustRecord(const Journal& state, uint64_t holds) {
    const std::string strong = !etag_.empty() && !http::isWeakTag(etag_) ? etag_ : modified_;
    const bool same =
        state.size == size_ &&
        (state.prefixOnly ? (state.etag.empty() ? state.lastModified : state.etag) == strong
                          : state.etag == etag_ && state.lastModified == modified_);
    if (!same) {
        notice(Notice::StartedOver, "the content changed on the server since " +
                                        quote(part_.path()) +
                                        " was written; downloading again from byte 0");
    } else if (holds > size_) {
        notice(Notice::StartedOver, quote(part_.path()) + " holds " + std::to_string(holds) +
                                        " bytes, more than the content's " + std::to_string(size_) +
                                        "; downloading again from byte 0");
    } else if (state.prefixOnly) { // an earlier record: the prefix of a part without holes
        if (part_.dense()) pieces_.addRun(0, holds, 0);
    } else {
        for (const auto& [first, end] : state.ranges) {
            uint64_t last = std::min(end, holds);
            if (first >= holds) continue;
            if (!part_.written(first, last)) { // a record that the part does not bear out
                pieces_.clear();
                notice(Notice::StartedOver, quote(part_.path()) +
                                                " lacks bytes that its record names; "
                                                "downloading again from byte 0");
                break;
            }
            pieces_.addRun(first, last - first, 0);
        }
    }
    if (o_.hasCrc) readHeld();
}

void TransferRun::adoptOrSetAside(uint64_t holds) {
    if (o_.resume && o_.hasCrc && holds == size_ && !wholeBody_) {
        pieces_.addRun(0, holds, 0);
        readHeld();
        uint32_t state = 0;
        adopted_ =
            pieces_.state(size_, state) && PRAXVaultServices::CksumFinish(state, size_) == o_.crc;
        if (adopted_) return; // the content itself, checked whole
        pieces_.clear();
        notice(Notice::StartedOver,
               quote(part_.path()) + " does not match --cksum; downloading again from byte 0");
    } else if (o_.resume) {
        notice(Notice::StartedOver, quote(part_.path()) + " holds no record of a download of "
                                                          "this address by this tool; "
                                                          "downloading again from byte 0");
    }
    const std::string old = part_.path();
    std::string kept, why;
    if (!part_.setAside(target_, kept, why)) stop(Failure::Write, why);
    notice(Notice::Kept, quote(old) + " has no record of a download; it is kept as " + quote(kept));
}

// With the CRC given, the kept bytes are read once, now, into their runs' checksums.
void TransferRun::readHeld() {
    Pieces read(true);
    std::vector<uint8_t> buffer(std::size_t{1} << 20);
    for (const auto& [first, end] : pieces_.held()) {
        for (uint64_t at = first; at < end;) {
            auto want = static_cast<std::size_t>(std::min<uint64_t>(buffer.size(), end - at));
            ssize_t n = ::pread(part_.fd(), buffer.data(), want, static_cast<off_t>(at));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0)
                stop(Failure::Other, "cannot read " + quote(part_.path()) + ": " +
                                         (n < 0 ? std::strerror(errno) : "it ends early"));
            read.add(at, buffer.data(), static_cast<std::size_t>(n));
            at += static_cast<uint64_t>(n);
        }
    }
    pieces_ = read;
}

// A run that keeps nothing: the part is emptied (and synced) before its new state is recorded,
// so that a crash between the two never leaves a state that describes another content's bytes.
// A content that the first request brings whole needs no state (without a CRC to keep it for).
void TransferRun::startAfresh() {
    ours_ = true;
    checkpoint_.settle();
    pieces_.clear();
    if (part_.length() != 0 && (::ftruncate(part_.fd(), 0) != 0 || ::fdatasync(part_.fd()) != 0))
        stop(Failure::Write,
             "cannot truncate " + quote(part_.path()) + ": " + std::strerror(errno));
    if (firstLength_ > 0 && static_cast<uint64_t>(firstLength_) == size_ && !o_.hasCrc) {
        part_.removeStateIfAny();
        recorded_ = false;
        return;
    }
    std::string why;
    recorded_ = part_.writeState(journal(), why);
    if (!recorded_) stop(Failure::Write, why);
    checkpoint_.restart();
}

void TransferRun::recordNow() {
    std::string why;
    recorded_ = checkpoint_.now(journal(), why);
    if (!recorded_) stop(Failure::Write, why);
}

// Writes the first block that the length query brought: in order to a stream, at byte 0 of the
// part.
void TransferRun::writeFirst(int out) {
    if (firstLength_ <= 0) return;
    const uint8_t* p = first_.get();
    auto left = static_cast<std::size_t>(firstLength_);
    off_t at = 0;
    while (left > 0) {
        ssize_t n = stream_ ? ::write(out, p, left) : ::pwrite(out, p, left, at);
        if (n < 0 && errno == EINTR && !cancelled_) continue;
        checkCancel();
        if (n <= 0) stop(Failure::Write, n < 0 ? std::strerror(errno) : "nothing written");
        p += n;
        at += n;
        left -= static_cast<std::size_t>(n);
    }
    if (stream_)
        from_ = static_cast<uint64_t>(firstLength_);
    else
        pieces_.add(0, first_.get(), static_cast<std::size_t>(firstLength_));
    unrecorded_ = !stream_;
    first_.reset();
    firstLength_ = 0;
}

bool TransferRun::Receive(uint64_t offset, const uint8_t* data, std::size_t size) {
    if (stream_) {
        from_ += size;
        return !cancelled_;
    }
    pieces_.add(offset, data, size);
    unrecorded_ = true;
    maybeCheckpoint();
    return !cancelled_;
}

void TransferRun::Finished(uint64_t offset, uint64_t length) {
    if (stream_) return;
    // The range goes to the disk while the others arrive, so that syncs find little to write.
    ::sync_file_range(part_.fd(), static_cast<off_t>(offset), static_cast<off_t>(length),
                      SYNC_FILE_RANGE_WRITE);
    maybeCheckpoint();
}

// At most once a second, bytes that arrived since the last record are recorded, those of
// segments still in flight included: what is gathered for larger writes is written first.
void TransferRun::maybeCheckpoint() {
    if (stream_ || !recorded_ || checkpointing_ || !checkpoint_.due(Clock::now())) return;
    if (hooks_.flush) {
        checkpointing_ = true;
        hooks_.flush();
        checkpointing_ = false;
    }
    if (!unrecorded_) return;
    unrecorded_ = false;
    checkpoint_.start(journal());
}

// The missing ranges over the connections, again after a transient failure from what the part
// holds; a server that does not honour If-Range is asked without it (each answer's validators
// compared); a content that changes on the server is fetched again once from byte 0.
void TransferRun::fetchParts() {
    QORUnicodeString address = at_.c_str();
    for (bool restarted = false, first = true;; first = false) {
        std::vector<QORHttpClient::Range> missing = pieces_.missing(size_);
        if (missing.empty() && !first) break; // (the first call traces the download even so)
        client_.SetValidators(etag_, modified_, ifRange_);
        client_.SetExpectedTotal(size_);
        base_ = pieces_.bytes();
        PRAXIVaultError e;
        errno = 0;
        int32_t r = downloadRanges(&client_, address, size_, part_.fd(), e,
                                   static_cast<int32_t>(segmentSize()), connections_, missing, this,
                                   &hooks_);
        int err = errno;
        if (!checkpoint_.settle()) stop(Failure::Write, checkpoint_.why());
        if (r >= 0) break;
        checkCancel();
        if (!observerError_.empty())
            stop(Failure::Observer, "the observer failed: " + observerError_);
        HttpFailure f = client_.GetLastFailure();
        if (f == HttpFailure::None || client_.GetLastError().empty())
            stop(r == VAULT_E_WRITEFAULT ? Failure::Write : Failure::Other,
                 err ? std::strerror(err) : e.message.str());
        if (f == HttpFailure::IfRangeIgnored) {
            ifRange_.clear(); // the validators are compared on every answer instead
            continue;
        }
        if (f != HttpFailure::Changed) {
            if (!retry()) clientFailed();
            continue;
        }
        restartChanged(restarted);
    }
    checkNoMore();
}

// The server allows fewer connections: the run goes on with those it allows. A notice is
// an observer's callback, which runs inside the transport: what it throws ends the run there.
void TransferRun::fewer(int allowed, const std::string& why) {
    try {
        notice(Notice::FewerConnections, why + ": going on with " + std::to_string(allowed) +
                                             (allowed == 1 ? " connection" : " connections"));
    } catch (const Stop&) {
        client_.Cancel(); // observerError_ tells the run why once the transport returns
    }
}

void TransferRun::restartChanged(bool& restarted) {
    if (restarted) stop(Failure::Changed, "the content keeps changing on the server");
    restarted = true;
    notice(Notice::StartedOver,
           "the content changed on the server during the download; downloading again from byte 0");
    client_.SetValidators("", "", "");
    begin(UINT64_MAX, 0);
    learnSize(true);
    oldBytes_ = false;
    startAfresh();
    writeFirst(part_.fd());
}

// A stream: the rest in order over one connection, again from the byte that failed after a
// transient failure; a change of the content cannot be mended in a stream.
void TransferRun::fetchStream(int out) {
    QORUnicodeString address = at_.c_str();
    for (;;) {
        client_.SetValidators(etag_, modified_, ifRange_);
        client_.SetExpectedTotal(size_);
        base_ = from_;
        PRAXIVaultError e;
        errno = 0;
        int32_t r = streamRanges(&client_, address, size_, out, e,
                                 static_cast<int32_t>(segmentSize()), from_, this);
        int err = errno;
        if (r >= 0) return checkNoMore();
        checkCancel();
        if (!observerError_.empty())
            stop(Failure::Observer, "the observer failed: " + observerError_);
        HttpFailure f = client_.GetLastFailure();
        if (f == HttpFailure::None || client_.GetLastError().empty())
            stop(r == VAULT_E_WRITEFAULT ? Failure::Write : Failure::Other,
                 err ? std::strerror(err) : e.message.str());
        if (f == HttpFailure::IfRangeIgnored) {
            ifRange_.clear();
            continue;
        }
        if (!retry()) clientFailed();
    }
}

// No total from the server: one byte past the given length is asked, and must be refused.
void TransferRun::checkNoMore() {
    if (!unconfirmed_ || size_ == 0) return;
    uint8_t* extra = nullptr;
    int32_t got = 0;
    int32_t r = client_.GetRange(at_.c_str(), size_, 1, extra, got);
    ::operator delete(extra);
    if (r == 0) stop(Failure::Length, "the content is longer than --size " + std::to_string(size_));
    if (client_.GetLastStatus() != 416) clientFailed();
}

// The CRC check of the complete part, from the checksums of the runs that filled it.
bool TransferRun::verify(std::string& why) {
    if (!o_.hasCrc) return true;
    uint32_t crc = 0, state = 0;
    uint64_t length = 0;
    if (pieces_.state(size_, state)) {
        crc = PRAXVaultServices::CksumFinish(state, size_);
        length = size_;
    } else if (PRAXIVaultError e; ::lseek(part_.fd(), 0, SEEK_SET) != 0 ||
                                  PRAXVaultServices::getCKSum(part_.fd(), crc, length, e) < 0) {
        stop(Failure::Other, "checking " + quote(part_.path()) + ": " + std::strerror(errno));
    }
    why = "checksum mismatch: expected " + std::to_string(o_.crc) +
          (o_.hasLength ? " " + std::to_string(o_.length) : "") + ", got " + std::to_string(crc) +
          " " + std::to_string(length);
    return crc == o_.crc && length == size_;
}

void TransferRun::sayNoValidator(uint64_t beyond) {
    if (etag_.empty() && modified_.empty() && (oldBytes_ || size_ > beyond))
        notice(Notice::NoValidator, "the server gives no validator (ETag or Last-Modified): a "
                                    "change of the content during the download cannot be told");
}

void TransferRun::publish() {
    std::string why;
    if (!pieces_.missing(size_).empty()) // the ranges' accounts and the part must agree
        stop(Failure::Other, "the part lacks bytes that the download counted as written");
    if (!part_.publish(target_, size_, why, false, o_.syncFolder)) stop(Failure::Write, why);
    if (!part_.notice.empty()) notice(Notice::Unsynced, part_.notice);
}

// A resume of a target that is there and has no part beside it: whether it is the content
// already (the server's length, a time not before the server's Last-Modified, the expected CRC
// when one is given), asked with one request of the first byte.
bool TransferRun::targetComplete() {
    struct stat st {
    }, part{};
    if (!o_.resume || ::stat(target_.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        (::stat((target_ + ".part").c_str(), &part) == 0 && part.st_size > 0))
        return false;
    learnSize(false);
    const auto length = static_cast<uint64_t>(st.st_size);
    bool complete = size_ == length;
    // The server's date as sent (one within its answer's second too: a file changing now).
    const std::string modified = client_.GetLastModified();
    if (complete && !modified.empty()) {
        const long long changed = http::httpDate(modified);
        complete = changed >= 0 && static_cast<long long>(st.st_mtime) >= changed;
    }
    if (complete && o_.hasCrc) {
        uint32_t crc = 0;
        uint64_t read = 0;
        PRAXIVaultError e;
        complete =
            PRAXVaultServices::getCKSum(QORUnicodeString(target_.c_str()), crc, read, e) == 0 &&
            crc == o_.crc && read == length;
    }
    // Not complete: the download runs as if asked afresh.
    at_ = url_;
    redirects_ = 0;
    wholeBody_ = unconfirmed_ = false;
    client_.SetHeaders(o_.headers);
    if (complete)
        notice(Notice::Complete,
               quote(target_) + " is already complete (" + std::to_string(length) + " bytes)");
    return complete;
}

// The whole body into the part, which keeps no record (there is no resume of it): a failure
// leaves no part behind.
PRAXVaultTransfer::Result TransferRun::wholeToPath() {
    checkpoint_.settle();
    part_.removeState();
    recorded_ = false;
    if (size_) shown();
    fetchWhole(part_.fd());
    std::string why;
    if (!verify(why)) stop(Failure::Mismatch, why);
    publish();
    return finish({Failure::None, ""});
}

PRAXVaultTransfer::Result TransferRun::toPath(const std::string& given) {
    try {
        checkCancel();
        resolveTarget(given);
        setUp();
        if (targetComplete()) {
            PRAXVaultTransfer::Result r = finish({Failure::None, ""});
            r.alreadyComplete = true;
            return r;
        }
        openPart();
        begin(o_.hasLength ? o_.length : UINT64_MAX, 0);
        Journal state;
        const bool mayResume =
            o_.resume && part_.length() > 0 && part_.readState(state) &&
            ((state.url == shown_ && state.digest == digest_) || continuesElsewhere());
        client_.SetRevalidate(mayResume); // caches revalidate the first request of a resume
        learnSize(!mayResume);
        checkRoom();
        decideHeld();
        if (wholeBody_) return wholeToPath();
        recheck();
        oldBytes_ = pieces_.bytes() > 0; // bytes of an earlier run are continued
        if (oldBytes_) {
            begin(size_, pieces_.bytes()); // left out of the rate
            first_.reset();                // a resume asked for no bytes
            firstLength_ = 0;
            recordNow();
        } else {
            startAfresh();
        }
        sayNoValidator(firstBlock());
        writeFirst(part_.fd());
        shown();
        for (bool refetched = false;;) {
            fetchParts();
            std::string why;
            if (verify(why)) break;
            if (!oldBytes_ || refetched) stop(Failure::Mismatch, why);
            // The bytes of an earlier run may be what is wrong: fetched again once.
            refetched = true;
            notice(Notice::StartedOver, quote(part_.path()) +
                                            " does not match --cksum; downloading again from "
                                            "byte 0");
            oldBytes_ = false;
            begin(size_, 0);
            startAfresh();
        }
        if (!checkpoint_.settle()) stop(Failure::Write, checkpoint_.why()); // none after the rename
        publish();
        return finish({Failure::None, ""});
    } catch (const Stop& s) {
        return finish(s);
    }
}

PRAXVaultTransfer::Result TransferRun::toStream(int fd) {
    stream_ = true;
    try {
        checkCancel();
        if (o_.resume) stop(Failure::Usage, "--continue needs a regular file TARGET");
        if (o_.hasCrc) stop(Failure::Usage, "--cksum needs a regular file TARGET");
        setUp();
        begin(o_.hasLength ? o_.length : UINT64_MAX, 0);
        learnSize(true);
        if (wholeBody_) {
            fetchWhole(fd);
            return finish({Failure::None, ""});
        }
        sayNoValidator(firstBlock());
        writeFirst(fd);
        shown();
        fetchStream(fd);
        return finish({Failure::None, ""});
    } catch (const Stop& s) {
        return finish(s);
    }
}

} // namespace vaultclient::detail

PRAXVaultTransfer::Observer::~Observer() = default;
void PRAXVaultTransfer::Observer::OnBegin(uint64_t, uint64_t) {}
void PRAXVaultTransfer::Observer::OnTotal(uint64_t) {}
void PRAXVaultTransfer::Observer::OnProgress(uint64_t) {}
void PRAXVaultTransfer::Observer::OnNotice(Notice, const std::string&) {}

void PRAXVaultTransfer::Callbacks::OnBegin(uint64_t total, uint64_t present) {
    if (begin) begin(total, present);
}
void PRAXVaultTransfer::Callbacks::OnProgress(uint64_t done) {
    if (progress) progress(done);
}
void PRAXVaultTransfer::Callbacks::OnNotice(Notice kind, const std::string& text) {
    if (notice) notice(kind, text);
}

struct PRAXVaultTransfer::Impl {
    QORHttpClient client{""};
    std::atomic<bool> cancelled{false};
    std::atomic<bool> busy{false};
};

PRAXVaultTransfer::PRAXVaultTransfer() : impl_(std::make_unique<Impl>()) {}
PRAXVaultTransfer::~PRAXVaultTransfer() = default;

namespace {

// The options a transfer can use; "" or why not.
std::string checkOptions(const PRAXVaultTransfer::Options& o) {
    if (o.connections < 1 || o.connections > 16) return "connections: expected 1 to 16";
    if (o.blockSize > static_cast<uint64_t>(INT32_MAX)) return "block size: at most 2^31 - 1";
    if (o.retries < 0) return "retries: not negative";
    return "";
}

template <typename F> PRAXVaultTransfer::Result guardedCall(std::atomic<bool>& busy, F&& f) {
    PRAXVaultTransfer::Result r;
    if (busy.exchange(true)) {
        r.failure = PRAXVaultTransfer::Failure::Busy;
        r.message = "the transfer object is running another call";
        return r;
    }
    try {
        r = f();
    } catch (const std::exception& e) { // memory, threads: the call fails, nothing leaks
        r.failure = PRAXVaultTransfer::Failure::Other;
        r.message = e.what();
    }
    busy = false;
    return r;
}

} // namespace

PRAXVaultTransfer::Result PRAXVaultTransfer::Download(const std::string& address,
                                                      const std::string& target,
                                                      const Options& options, Observer* observer) {
    return guardedCall(impl_->busy, [&] {
        Result r;
        r.message = checkOptions(options);
        if (!r.message.empty() || target.empty()) {
            r.failure = Failure::Usage;
            if (r.message.empty()) r.message = "TARGET is empty";
            return r;
        }
        impl_->client.ResetCancel();
        if (impl_->cancelled) impl_->client.Cancel();
        vaultclient::detail::TransferRun run(impl_->client, impl_->cancelled, options, observer,
                                             address);
        return run.toPath(target);
    });
}

PRAXVaultTransfer::Result PRAXVaultTransfer::DownloadTo(const std::string& address, int fd,
                                                        const Options& options,
                                                        Observer* observer) {
    return guardedCall(impl_->busy, [&] {
        Result r;
        r.message = checkOptions(options);
        if (!r.message.empty()) {
            r.failure = Failure::Usage;
            return r;
        }
        impl_->client.ResetCancel();
        if (impl_->cancelled) impl_->client.Cancel();
        vaultclient::detail::TransferRun run(impl_->client, impl_->cancelled, options, observer,
                                             address);
        return run.toStream(fd);
    });
}

void PRAXVaultTransfer::Cancel() {
    impl_->cancelled = true;
    impl_->client.Cancel();
}

void PRAXVaultTransfer::ResetCancel() {
    impl_->cancelled = false;
    impl_->client.ResetCancel();
}

std::string PRAXVaultTransfer::Shown(const std::string& address) {
    return vaultclient::detail::redactUrl(address);
}

std::string PRAXVaultTransfer::SavedName(const std::string& address) {
    return vaultclient::detail::savedName(address);
}
