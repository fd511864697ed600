// download -i LIST: the documents of a list, each through the one-document run, on a
// transfer of each worker (its connections kept for the worker's next document).

#include "tools/Progress.h"
#include "tools/commands/Common.h"
#include "tools/commands/Download.h"
#include "tools/commands/FileIo.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vctool {
namespace {

// The lines of a list ("URL TARGET [CRC[:LENGTH]]"; blank lines and # comments skipped) as
// options of one download each. False with the reason of a line that cannot be read.
bool readList(const DownloadOptions& base, std::vector<DownloadOptions>& items, std::string& why) {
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
        // Every line is checked before any download starts.
        uint32_t sum = 0;
        bool hasLength = false;
        uint64_t length = 0;
        if (!crc.empty() && !parseCksum(crc, sum, hasLength, length)) {
            why = quote(base.list) + " line " + std::to_string(number) +
                  ": expected CRC or CRC:LENGTH, got " + quote(crc);
            return false;
        }
        DownloadOptions o = base;
        o.url = url;
        o.target = target;
        o.cksum = crc;
        o.cksumGiven = !crc.empty();
        o.listed = true;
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

// The folder of a path ("." for a bare name).
std::string folderOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

void syncFolders(const std::set<std::string>& folders) {
    for (const std::string& folder : folders) {
        int fd = io::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 || (::fsync(fd) != 0 && errno != EINVAL))
            message("vaultclient: download: cannot sync the folder " + quote(folder) + " (" +
                    std::strerror(errno) + "): the new names may not survive a power cut");
        if (fd >= 0) io::close(fd);
    }
}

std::string listSummary(std::size_t done, std::size_t started, std::size_t count) {
    return "vaultclient: download: " + std::to_string(done) + " of " + std::to_string(count) +
           " documents downloaded" +
           (done + (count - started) < count ? ", " + std::to_string(started - done) + " failed"
                                             : "") +
           (started < count ? ", " + std::to_string(count - started) + " not started" : "");
}

// The list's display on a terminal (or with --progress): one line for every document together,
// the bytes of those under way summed with those done, and a line for each document that
// arrives. Its counts come from each document's observer, on the workers' threads.
class ListDisplay {
public:
    ListDisplay(bool shown, std::size_t count)
        : shown_(shown), line_(STDERR_FILENO, shown, false, std::to_string(count) + " documents"),
          documents_(count) {
        std::lock_guard<std::mutex> hold(messageLock());
        line_.begin(ProgressDisplay::kUnknown, 0);
        if (shown_) listLine = &line_;
    }
    ~ListDisplay() {
        std::lock_guard<std::mutex> hold(messageLock());
        line_.finish(false); // the line taken away: the summary follows
        listLine = nullptr;
    }
    ListDisplay(const ListDisplay&) = delete;
    ListDisplay& operator=(const ListDisplay&) = delete;

    // The observer of document i, which counts into the line.
    class Document : public PRAXVaultTransfer::Observer {
    public:
        Document(ListDisplay& list, std::size_t index) : list_(list), index_(index) {}
        void OnBegin(uint64_t total, uint64_t present) override {
            list_.count(index_, total, present, true);
        }
        void OnTotal(uint64_t total) override { list_.count(index_, total, UINT64_MAX, false); }
        void OnProgress(uint64_t done) override { list_.count(index_, UINT64_MAX, done, false); }

    private:
        ListDisplay& list_;
        std::size_t index_;
    };

    // Document i arrived whole: its line above the progress line.
    void arrived(std::size_t i, const std::string& target, uint64_t size) {
        if (!shown_) return;
        std::lock_guard<std::mutex> hold(messageLock());
        Counts& d = documents_[i];
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - d.start).count();
        line_.clear();
        std::cerr << "vaultclient: download: "
                  << progress::summary(target, size, size > d.present ? size - d.present : 0,
                                       seconds)
                  << std::endl;
        d.done = d.total = size;
        d.known = true;
        redraw();
    }

private:
    struct Counts {
        uint64_t total = 0, done = 0, present = 0;
        bool known = false;
        std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    };
    void count(std::size_t i, uint64_t total, uint64_t done, bool begin) {
        if (!shown_) return;
        std::lock_guard<std::mutex> hold(messageLock());
        Counts& d = documents_[i];
        if (begin) {
            d.start = std::chrono::steady_clock::now();
            d.present = done;
        }
        if (total != UINT64_MAX) {
            d.total = total;
            d.known = true;
        } else if (begin) {
            d.known = false;
        }
        if (done != UINT64_MAX) d.done = done;
        redraw();
    }
    // The sums; the total once every document's is known.
    void redraw() {
        uint64_t total = 0, done = 0;
        bool known = true;
        for (const Counts& d : documents_) {
            known = known && d.known;
            total += d.total;
            done += d.done;
        }
        if (known) line_.setTotal(total);
        line_.update(done);
    }

    const bool shown_;
    ProgressDisplay line_;
    std::vector<Counts> documents_;
};

} // namespace

// download -i LIST: up to --parallel downloads at once, each worker with a transfer that keeps
// its connections for its next document. Each document is renamed as soon as it is complete and
// synced; the folders are synced once at the end. The exit status is 0 when every document
// arrived, else that of the first one in the list that failed.
int downloadList(const DownloadOptions& base) {
    std::string why;
    uint64_t parallel = 0;
    if (!parseCount("--parallel", base.parallel, 64, parallel, why) || parallel == 0)
        return usage("download", "--parallel: expected 1 to 64, got " + quote(base.parallel));
    std::vector<DownloadOptions> items;
    if (!readList(base, items, why)) return usage("download", why);
    // Standard output takes one document after another: bytes of two would mix.
    for (const DownloadOptions& item : items)
        if (parallel > 1 && (item.target == "-" || item.target == "/dev/stdout"))
            return usage("download", "a list whose TARGET is - (standard output) needs "
                                     "--parallel 1");
    const uint64_t at = std::min<uint64_t>(parallel, std::max<std::size_t>(items.size(), 1));
    if (std::string tooMany = fitOpenFiles(at, connectionsOf(base)); !tooMany.empty())
        return usage("download", tooMany);
    handleSignals();
    std::vector<int> status(items.size(), kOk);
    std::atomic<std::size_t> next{0};
    std::mutex folderLock;
    std::set<std::string> folders;
    ListDisplay display(!base.quiet && (base.progress || isatty(STDERR_FILENO) != 0), items.size());
    std::vector<std::unique_ptr<ListDisplay::Document>> observers;
    for (std::size_t i = 0; i < items.size(); ++i) {
        observers.push_back(std::make_unique<ListDisplay::Document>(display, i));
        items[i].listObserver = observers.back().get();
        items[i].arrived = [&display, i](const std::string& target, uint64_t size) {
            display.arrived(i, target, size);
        };
    }
    auto work = [&] {
        RegisteredTransfer r;
        for (std::size_t i; (i = next++) < items.size() && !downloadEnded;) {
            status[i] = downloadWith(r.transfer, items[i], false);
            std::lock_guard<std::mutex> hold(folderLock);
            if (status[i] == kOk) folders.insert(folderOf(items[i].target));
        }
    };
    std::vector<std::thread> workers;
    for (uint64_t w = 1; w < std::min<uint64_t>(parallel, items.size()); ++w)
        workers.emplace_back(work);
    work();
    for (std::thread& t : workers) t.join();
    syncFolders(folders);
    std::size_t done = 0, started = std::min(next.load(), items.size());
    int first = kOk;
    for (std::size_t i = 0; i < started; ++i) {
        if (status[i] == kOk) ++done;
        if (status[i] != kOk && first == kOk) first = status[i];
    }
    if (!base.quiet) message(listSummary(done, started, items.size()));
    if (downloadEnded) return interruptedStatus();
    return first;
}

} // namespace vctool
