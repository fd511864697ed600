// download: a document over HTTP in segments, through the library's transfer
// (PRAXVaultTransfer): this file parses the options, draws the display from the transfer's
// observer, maps the failure kind to the exit status, and handles the signals that end a run.

#include "tools/commands/Download.h"
#include "tools/Progress.h"
#include "tools/commands/Common.h"
#include "tools/commands/FileIo.h"
#include "vaultclient/services/PRAXVaultTransfer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <set>
#include <sstream>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vctool {
namespace {

using Transfer = PRAXVaultTransfer;
using Failure = Transfer::Failure;

// Exit statuses of the download, those of the common HTTP command-line client where one fits.
constexpr int kResolve = 6, kConnect = 7, kHttpError = 22, kWriteError = 23, kTimeout = 28,
              kRange = 33, kCertificate = 60, kMismatch = 65;

std::array<std::atomic<Transfer*>, 64> running{}; // the transfers under way

void onSignal(int signal) {
    downloadEnded = signal;
    for (auto& slot : running)
        if (Transfer* t = slot.load()) t->Cancel();
}

} // namespace

volatile std::sig_atomic_t downloadEnded = 0;

int interruptedStatus() {
    return downloadEnded == SIGTERM ? 143 : downloadEnded == SIGHUP ? 129 : kInterrupted;
}

RegisteredTransfer::RegisteredTransfer() {
    for (auto& slot : running) {
        Transfer* none = nullptr;
        if (slot.compare_exchange_strong(none, &transfer)) {
            slot_ = &slot;
            break;
        }
    }
    if (downloadEnded) transfer.Cancel();
}

RegisteredTransfer::~RegisteredTransfer() {
    if (slot_) slot_->store(nullptr);
}

void handleSignals() {
    struct sigaction action {};
    action.sa_handler = onSignal;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    sigset_t ending;
    sigemptyset(&ending);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) {
        ::sigaction(s, &action, nullptr);
        sigaddset(&ending, s);
    }
    // A mask inherited from the parent would keep them from ever arriving.
    ::pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

std::mutex& messageLock() {
    static std::mutex messages;
    return messages;
}

ProgressDisplay* listLine = nullptr;

// Messages go out whole, one line at a time, so that the downloads of a list never mix theirs;
// the list's progress line is taken away first (its next update draws it again).
void message(const std::string& line) {
    std::lock_guard<std::mutex> hold(messageLock());
    if (listLine) listLine->clear();
    std::cerr << line << std::endl;
}

namespace {

int exitFor(const Transfer::Result& r) {
    switch (r.failure) {
    case Failure::None:
        return kOk;
    case Failure::Usage:
        return kUsage;
    case Failure::Resolve:
        return kResolve;
    case Failure::Connect:
        return kConnect;
    case Failure::Status:
        return r.status >= 400 ? kHttpError : kFailed;
    case Failure::Timeout:
        return kTimeout;
    case Failure::Range:
        return kRange;
    case Failure::Length:
    case Failure::Mismatch:
        return kMismatch;
    case Failure::Certificate:
        return kCertificate;
    case Failure::Write:
        return kWriteError;
    case Failure::Cancelled:
        return interruptedStatus();
    default:
        return kFailed;
    }
}

// The display and the notices, drawn from the transfer's observer.
// In a list, the counts go on to the list's observer (its one line), not to a line of their own.
class Display : public Transfer::Observer {
public:
    Display(bool show, bool summary, const std::string& name, bool quiet, bool fresh,
            Transfer::Observer* forward)
        : display(STDERR_FILENO, show, summary, name), quiet_(quiet), fresh_(fresh),
          forward_(forward) {}
    void OnBegin(uint64_t total, uint64_t present) override {
        display.begin(total, present);
        if (forward_) forward_->OnBegin(total, present);
    }
    void OnTotal(uint64_t total) override {
        display.setTotal(total);
        if (forward_) forward_->OnTotal(total);
    }
    void OnProgress(uint64_t done) override {
        display.update(done);
        if (forward_) forward_->OnProgress(done);
    }
    void OnNotice(Notice kind, const std::string& text) override {
        if (quiet_ && (kind == Notice::NoValidator || kind == Notice::Retrying ||
                       kind == Notice::FewerConnections || kind == Notice::WholeBody ||
                       kind == Notice::Complete))
            return;
        if (fresh_ && kind == Notice::Discarded) return; // --no-continue asked for it
        display.clear();
        message("vaultclient: download: " + text);
    }
    ProgressDisplay display;

private:
    bool quiet_, fresh_;
    Transfer::Observer* forward_;
};

// The redirects that -L follows at most.
constexpr int kMaxRedirects = 20;

// A header line of -H: "Name: value", with a name of token characters; the value never shown.
bool checkHeader(const std::string& line, std::string& why) {
    std::size_t colon = line.find(':');
    const std::string name = line.substr(0, colon);
    const bool token =
        !name.empty() &&
        name.find_first_not_of("!#$%&'*+-.^_`|~0123456789"
                               "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") ==
            std::string::npos;
    if (colon == std::string::npos || !token) {
        why = "--header: expected 'Name: value' with a name of letters, digits and -";
        return false;
    }
    if (line.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
        why = "--header " + quote(name) + ": the value holds a line break or a NUL byte";
        return false;
    }
    for (const char* own : {"range", "if-range", "accept-encoding"}) {
        if (strcasecmp(name.c_str(), own) == 0) {
            why = "--header " + quote(name) + ": the download sets this header itself";
            return false;
        }
    }
    return true;
}

// The options as typed values (and the target as given); false with why.
bool parse(const DownloadOptions& o, Transfer::Options& t, std::string& why) {
    uint64_t n = 0;
    if (!o.blockSize.empty() &&
        !parseSize("--block-size", o.blockSize, 1, INT32_MAX, t.blockSize, why))
        return false;
    if (!parseCount("--connections", o.connections, 16, n, why) || n == 0) {
        why = "--connections: expected a number from 1 to 16, got " + quote(o.connections);
        return false;
    }
    t.connections = static_cast<int>(n);
    t.hasLength = !o.size.empty();
    if (t.hasLength && !parseSize("--size", o.size, 0, UINT64_MAX, t.length, why)) return false;
    if (!o.speedLimit.empty() &&
        !parseSize("--speed-limit", o.speedLimit, 1, INT32_MAX, t.lowSpeedBytes, why))
        return false;
    if (!o.speedTime.empty() && !parseSeconds("--speed-time", o.speedTime, t.lowSpeedSeconds, why))
        return false;
    if (!o.maxTime.empty() && !parseSeconds("--max-time", o.maxTime, t.maxTime, why)) return false;
    if (!parseCount("--retry", o.retry, 100, n, why)) return false;
    t.retries = static_cast<int>(n);
    if (!o.retryMaxTime.empty() &&
        !parseSeconds("--retry-max-time", o.retryMaxTime, t.retryMaxTime, why))
        return false;
    bool hasLength = false;
    uint64_t length = 0;
    if (o.cksumGiven && !parseCksum(o.cksum, t.crc, hasLength, length)) {
        why = "--cksum: expected CRC or CRC:LENGTH, got " + quote(o.cksum);
        return false;
    }
    t.hasCrc = o.cksumGiven;
    if (hasLength && t.hasLength && length != t.length) {
        why = "--size " + std::to_string(t.length) + " and the LENGTH " + std::to_string(length) +
              " of --cksum differ";
        return false;
    }
    if (hasLength) {
        t.hasLength = true;
        t.length = length;
    }
    t.resume = o.resume;
    // A resume fetches the kept bytes' last 64 KiB again before trusting them; a part of
    // another address is continued only under --cksum (the library's rule).
    if (!o.limitRate.empty() &&
        !parseSize("--limit-rate", o.limitRate, 1, UINT64_MAX, t.rateLimit, why))
        return false;
    for (const std::string& line : o.headers)
        if (!checkHeader(line, why)) return false;
    t.headers = o.headers;
    t.proxy = o.proxy;
    t.noProxy = o.noProxy;
    t.maxRedirects = o.location ? kMaxRedirects : 0;
    t.caFile = o.cacert;
    return true;
}

// The target's kind: "-" (standard output), a device or FIFO (a stream), else a path (a folder
// takes the address's last path segment). False with why for what cannot be a target.
bool targetOf(const DownloadOptions& o, const Transfer::Options& t, std::string& target,
              bool& stream, std::string& why) {
    target = o.target;
    stream = false;
    if (!o.namedTarget) { // the address's last segment, in the current folder, as wget saves
        target = Transfer::SavedName(o.url);
        if (target.empty()) {
            why = "the address names no file to save under (its path ends in '/', '.' or "
                  "'..'); give TARGET or -o FILE";
            return false;
        }
        struct stat there {};
        if (!t.resume && io::lstat(target, there) == 0) {
            why = quote(target) + " exists; name it as TARGET or with -o to replace it, or "
                                  "resume it with --continue";
            return false;
        }
    }
    if (target.empty()) {
        why = "TARGET is empty";
        return false;
    }
    if (target == "/dev/stdout" || target == "/dev/fd/1" || target == "/proc/self/fd/1")
        target = "-";
    struct stat st {};
    std::string file = target;
    // One stat answers for the path as given; a folder's file takes one more.
    bool found = target != "-" && io::stat(target, st) == 0;
    if (found && S_ISDIR(st.st_mode)) {
        std::string name = Transfer::SavedName(o.url);
        if (name.empty()) {
            why = quote(target) + " is a directory and the address names no file to save in it";
            return false;
        }
        file += (file.back() == '/' ? "" : "/") + name;
        found = io::stat(file, st) == 0;
        if (found && S_ISDIR(st.st_mode)) {
            why = quote(file) + " is a directory";
            return false;
        }
    }
    if (target == "-") {
        stream = true;
    } else if (found && !S_ISREG(st.st_mode)) {
        if (!S_ISCHR(st.st_mode) && !S_ISFIFO(st.st_mode)) {
            why = quote(file) + " is not a regular file, a character device or a FIFO";
            return false;
        }
        stream = true;
        target = file;
    }
    const char* needs = t.resume ? "--continue" : t.hasCrc ? "--cksum" : nullptr;
    if (stream && needs) {
        why = std::string(needs) + " needs a regular file TARGET, not " + quote(target);
        return false;
    }
    return true;
}

// One document: the transfer's result as the exit status, with its one-line message.
int report(const DownloadOptions& o, const Transfer::Result& r, Display& d) {
    d.display.finish(r.ok() && !r.alreadyComplete); // "already complete" was its notice
    if (r.ok() && o.arrived && !r.alreadyComplete) o.arrived(r.target, r.size);
    if (r.ok()) return kOk;
    if (r.failure == Failure::Usage) return usage("download", r.message);
    std::string line =
        "vaultclient: download: downloading " + quote(Transfer::Shown(o.url)) + ": " + r.message;
    if (r.partKept) line += "; " + quote(r.partPath) + " kept for --continue";
    message(line);
    return exitFor(r);
}

} // namespace

int downloadWith(Transfer& transfer, const DownloadOptions& o, bool syncFolder) {
    Transfer::Options t;
    std::string why, target;
    bool stream = false;
    if (!parse(o, t, why) || !targetOf(o, t, target, stream, why)) return usage("download", why);
    t.syncFolder = syncFolder;
    bool summary = !o.listed && !o.quiet && (o.progress || isatty(STDERR_FILENO) != 0);
    Display d(summary && !o.noProgress, summary, target.substr(target.rfind('/') + 1), o.quiet,
              o.noContinue, o.listObserver);
    if (!stream) return report(o, transfer.Download(o.url, target, t, &d), d);
    int fd =
        // (A raw open: a signal must end the wait for a FIFO's reader, not retry it.)
        target == "-" ? STDOUT_FILENO : ::open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        d.display.finish(false);
        bool stopped = downloadEnded != 0;
        message("vaultclient: download: downloading " + quote(Transfer::Shown(o.url)) + ": " +
                (stopped ? std::string("interrupted")
                         : "cannot open " + quote(target) + ": " + std::strerror(errno)));
        return stopped ? interruptedStatus() : kWriteError;
    }
    int status = report(o, transfer.DownloadTo(o.url, fd, t, &d), d);
    if (fd > STDERR_FILENO) io::close(fd);
    return status;
}

namespace {

// The open files a download needs beside its connections (the part, its state's writes, the
// folder, the HTTP engine's own), and those of the process apart from its downloads.
constexpr uint64_t kFilesPerDownload = 8, kFilesBeside = 16;

} // namespace

std::string fitOpenFiles(uint64_t parallel, uint64_t connections) {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return "";
    if (limit.rlim_cur < limit.rlim_max) {
        struct rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY) return "";
    uint64_t open = 0; // the descriptors open now
    if (DIR* fds = ::opendir("/proc/self/fd")) {
        while (const dirent* e = ::readdir(fds))
            if (e->d_name[0] != '.') ++open;
        ::closedir(fds);
    }
    const uint64_t need = parallel * (connections + kFilesPerDownload) + kFilesBeside;
    const uint64_t room = limit.rlim_cur > open ? limit.rlim_cur - open : 0;
    if (need <= room) return "";
    return (parallel > 1 ? "--parallel " + std::to_string(parallel) + " with " : std::string()) +
           "--connections " + std::to_string(connections) + " needs about " + std::to_string(need) +
           " open files, but this process may open " + std::to_string(room) +
           " more (ulimit -n is " + std::to_string(limit.rlim_cur) + "); ask for fewer";
}

uint64_t connectionsOf(const DownloadOptions& o) {
    uint64_t n = 0;
    std::string ignored;
    return parseCount("--connections", o.connections, 16, n, ignored) && n > 0 ? n : 1;
}

namespace {

int downloadOne(const DownloadOptions& o) {
    if (std::string why = fitOpenFiles(1, connectionsOf(o)); !why.empty())
        return usage("download", why);
    handleSignals();
    RegisteredTransfer r;
    return downloadWith(r.transfer, o, true);
}

// The options of how a document is transferred and shown.
void addTransferOptions(CLI::App& sub, DownloadOptions& options) {
    CLI::App* d = &sub;
    DownloadOptions* o = &options;
    d->add_option("--connections", o->connections,
                  "Connections at once, 1 to 16, each a TCP connection of its own asking the "
                  "next segment as its last one ends (default 4; a stream TARGET uses one); over "
                  "HTTP/2 too, ranges never share one connection as streams. A server that "
                  "declines some (429, 503, refused) while others are served is downloaded from "
                  "with those it allows, and a connection far slower than the others hands what "
                  "it has left to them")
        ->type_name("COUNT");
    d->add_option("-o,--output", o->output, "Target file, as TARGET (the spelled-out form)")
        ->type_name("FILE");
    d->add_flag(
        "-c,-C,--continue", o->resume,
        "Resume TARGET.part when this tool wrote it for the same content, asking only "
        "for the ranges that its state does not name once the last 64 KiB it holds "
        "match the server's (else it starts again from byte 0); a complete TARGET is checked "
        "against the server's length and Last-Modified (and --cksum) and left as it is "
        "(\"already complete\")");
    d->add_flag("--no-continue", o->noContinue,
                "Start afresh: a TARGET.part that an earlier run kept for --continue is "
                "discarded without the notice that a run without --continue gives");
    d->add_flag("-L,--location", o->location,
                "Follow redirects (at most 20) of the first request; never from https to http; "
                "another host gets neither the address's user-info nor the -H headers");
    d->add_option("-x,--proxy", o->proxy,
                  "Proxy for every request, as [SCHEME://]HOST[:PORT] (default: the "
                  "environment's http_proxy, https_proxy, no_proxy)")
        ->type_name("URL");
    d->add_option("--noproxy", o->noProxy,
                  "Hosts (comma-separated, * for all) reached without the proxy")
        ->type_name("LIST");
    d->add_option("--limit-rate", o->limitRate,
                  "At most this many bytes a second in all: N, NK, NM, NG")
        ->type_name("RATE");
    d->add_option("-H,--header", o->headers,
                  "Extra request header ('Authorization: Bearer TOKEN'), repeatable; sent to "
                  "the address's host only, never shown in messages or kept in the state file")
        ->type_name("LINE")
        ->allow_extra_args(false);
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
                  "asks (at most 60 s), and resuming from the last byte written (default 0)")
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
              "certificate refused; 65 checksum or length mismatch; 129, 130, 143 ended by SIGHUP, "
              "SIGINT, SIGTERM (the part and its state kept for --continue).");
}

} // namespace

void addDownloadCommand(CLI::App& app, Actions& actions) {
    auto o = std::make_shared<DownloadOptions>();
    auto* d = app.add_subcommand(
        "download", "Download a document in segments over HTTP into TARGET.part, renamed to "
                    "TARGET when complete and verified");
    auto* url =
        d->add_option("URL", o->url, "http:// or https:// address of the content")->type_name("");
    auto* target =
        d->add_option("TARGET", o->target,
                      "Target file (without it: the address's last path segment in the current "
                      "folder, never replacing a file that is there); a directory saves under "
                      "that segment; a "
                      "character device or FIFO is written straight through, as is - (standard "
                      "output)")
            ->type_name("");
    d->add_option("-i,--input-file", o->list,
                  "Download every document of LIST (- for standard input), one per line: URL "
                  "TARGET [CRC[:LENGTH]]; blank lines and # comments are skipped; every line is "
                  "checked before the first download")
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
    auto* cksum = d->add_option("--cksum", o->cksum,
                                "Expected cksum CRC[:LENGTH]; checked before the rename (a "
                                "mismatch keeps TARGET.part)")
                      ->type_name("CRC[:LENGTH]");
    addTransferOptions(*d, *o);
    actions.emplace_back(d, [o, cksum, url, target, parallel] {
        o->cksumGiven = cksum->count() > 0;
        if (o->resume && o->noContinue)
            return usage("download", "--continue and --no-continue exclude each other");
        if (!o->list.empty()) {
            if (url->count() > 0 || o->cksumGiven)
                return usage("download", "-i LIST takes no URL, TARGET or --cksum: the list "
                                         "names them");
            return downloadList(*o);
        }
        if (parallel->count() > 0) return usage("download", "--parallel needs -i LIST");
        if (url->count() == 0) return usage("download", "URL is required (or -i LIST)");
        if (target->count() > 0 && !o->output.empty())
            return usage("download", "TARGET and -o FILE name the same: give one");
        if (!o->output.empty()) o->target = o->output;
        o->namedTarget = target->count() > 0 || !o->output.empty();
        return downloadOne(*o);
    });
}

} // namespace vctool
