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
    if (!transferOptionsOf(o, t, why) || !targetOf(o, t, target, stream, why))
        return usage("download", why);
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
