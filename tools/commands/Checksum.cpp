// cksum: the POSIX checksum of files, and --check of a list of cksum lines with the reports and
// options of sha256sum --check.

#include "tools/commands/Common.h"
#include "tools/commands/FileIo.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vctool {
namespace {

// A large regular file is checked by two threads at once, so that one reads while the other
// folds what it has read: the file is cut into chunks, each thread reads the next chunk that
// no thread has taken into a buffer of its own (which stays in its core's cache) and folds it,
// and the chunks' checksums combine in order. The same bytes as one read() loop: the part of
// the file that was there when the check began, then whatever lies beyond it.
constexpr uint64_t kChunkBytes = uint64_t{8} << 20;
constexpr uint64_t kOverlapFrom = uint64_t{2} * kChunkBytes;
constexpr std::size_t kReadBytes = std::size_t{128} << 10;

struct FreeBuffer {
    void operator()(void* p) const { std::free(p); }
};

class Chunks {
public:
    Chunks(int fd, uint64_t from, uint64_t size)
        : fd_(fd), from_(from), size_(size), sums_((size + kChunkBytes - 1) / kChunkBytes) {}

    // Folds chunks until none is left or a read failed (error() tells) or ended early (ended()).
    void work() {
        std::unique_ptr<uint8_t, FreeBuffer> buffer(
            static_cast<uint8_t*>(std::aligned_alloc(4096, kReadBytes)));
        if (!buffer) return stop(ENOMEM);
        for (;;) {
            const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
            if (i >= sums_.size() || stopped_.load(std::memory_order_relaxed)) return;
            const uint64_t end = std::min(from_ + size_, from_ + (i + 1) * kChunkBytes);
            VaultCksum sum;
            for (uint64_t at = from_ + i * kChunkBytes; at < end;) {
                const std::size_t want =
                    static_cast<std::size_t>(std::min<uint64_t>(kReadBytes, end - at));
                const ssize_t n = io::pread(fd_, buffer.get(), want, static_cast<off_t>(at));
                if (n <= 0) return stop(n < 0 ? errno : 0);
                sum.update(buffer.get(), static_cast<std::size_t>(n));
                at += static_cast<uint64_t>(n);
            }
            sums_[i] = sum;
        }
    }
    // The checksum state of the whole part, once work() has ended on every thread.
    VaultCksum whole() const {
        VaultCksum sum;
        for (const VaultCksum& s : sums_) sum.combine(s);
        return sum;
    }
    int error() const { return error_; }
    bool ended() const { return stopped_.load() && error_ == 0; } // the file got shorter

private:
    void stop(int error) {
        if (!stopped_.exchange(true)) error_ = error;
    }
    const int fd_;
    const uint64_t from_, size_;
    std::vector<VaultCksum> sums_; // each thread writes the slots of the chunks it took
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> stopped_{false};
    int error_ = 0; // written once, by the thread that stopped first, read after the joins
};

// Continues sum over the bytes of fd from where it stands to its end: false with errno.
bool foldRest(int fd, VaultCksum& sum) {
    std::unique_ptr<uint8_t, FreeBuffer> buffer(
        static_cast<uint8_t*>(std::aligned_alloc(4096, kReadBytes)));
    if (!buffer) {
        errno = ENOMEM;
        return false;
    }
    for (;;) {
        const ssize_t n = io::read(fd, buffer.get(), kReadBytes);
        if (n <= 0) return n == 0;
        sum.update(buffer.get(), static_cast<std::size_t>(n));
    }
}

// The checksum of the regular file open at fd, which stands at `from` with `size` bytes after
// it, with its reads and its folding overlapped on two threads.
bool overlapped(int fd, uint64_t from, uint64_t size, VaultCksum& sum, std::string& why) {
    Chunks chunks(fd, from, size);
    try {
        std::thread helper([&chunks] { chunks.work(); });
        chunks.work();
        helper.join();
    } catch (const std::system_error&) { // no thread to be had: this one does it all
        chunks.work();
    }
    if (chunks.error() != 0) {
        why = std::strerror(chunks.error());
        return false;
    }
    if (chunks.ended()) { // the file got shorter meanwhile: read it as one loop would
        sum = VaultCksum();
        if (::lseek(fd, static_cast<off_t>(from), SEEK_SET) < 0 || !foldRest(fd, sum)) {
            why = std::strerror(errno);
            return false;
        }
        return true;
    }
    sum = chunks.whole();
    if (::lseek(fd, static_cast<off_t>(from + size), SEEK_SET) < 0 || !foldRest(fd, sum)) {
        why = std::strerror(errno);
        return false;
    }
    return true;
}

// The checksum of a file ("-": standard input, from where it stands), with the length in full.
bool fileChecksum(const std::string& file, uint32_t& crc, uint64_t& length, std::string& why,
                  int* err = nullptr) {
    if (file == "-") return checksum(file, crc, length, why, err);
    io::Descriptor opened(io::open(file, O_RDONLY | O_CLOEXEC));
    if (!opened.valid()) {
        if (err) *err = errno;
        why = std::strerror(errno);
        return false;
    }
    const int fd = opened.get();
    struct stat st {};
    if (io::fstat(fd, st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<uint64_t>(st.st_size) >= kOverlapFrom) {
        VaultCksum sum;
        if (!overlapped(fd, 0, static_cast<uint64_t>(st.st_size), sum, why)) return false;
        crc = sum.finish();
        length = sum.length();
        return true;
    }
    PRAXIVaultError e;
    errno = 0;
    if (PRAXVaultServices::getCKSum(fd, crc, length, e) < 0) {
        why = reasonOf(errno, e, E_FAIL);
        return false;
    }
    return true;
}

// What --check reports, as sha256sum: the last of --quiet, --status and --warn counts.
enum class Report { kAll, kQuiet, kStatus, kWarn };

struct CheckCounts {
    uint64_t formatted = 0, malformed = 0, unreadable = 0, mismatched = 0, verified = 0;
};

// "WARNING: 1 line is improperly formatted", "WARNING: 2 lines are ...".
void warnCount(uint64_t n, const char* one, const char* many) {
    if (n == 0) return;
    std::cerr << "vaultclient: cksum: WARNING: " << n << ' ' << (n == 1 ? one : many) << std::endl;
}

// A name as the --check report shows it: "\" first when it holds escapes.
void printReport(const std::string& name, const char* verdict) {
    bool escaped = false;
    std::string shown = escapedName(name, escaped);
    std::cout << (escaped ? "\\" : "") << shown << ": " << verdict << '\n';
}

// cksum --check LIST: "NAME: OK", "NAME: FAILED" or "NAME: FAILED open or read" for each
// "CRC LENGTH NAME" line, then the WARNING lines of what failed. The status is 0 when at least
// one line was checked and nothing failed (and, with strict, no line was malformed).
int checkList(const std::string& list, Report report, bool strict, bool ignoreMissing) {
    const bool in = list == "-";
    const std::string listName = in ? "standard input" : list;
    io::Descriptor opened(in ? -1 : io::open(list, O_RDONLY | O_CLOEXEC));
    if (!in && !opened.valid()) return fail("cksum", quote(list), std::strerror(errno));
    LineReader lines(in ? STDIN_FILENO : opened.get());
    CheckCounts n;
    std::string line;
    for (;;) {
        LineReader::Status got = lines.next(line);
        if (got == LineReader::kEnd) break;
        if (got == LineReader::kReadError)
            return fail("cksum", in ? listName : quote(list), std::strerror(lines.error()));
        if (got == LineReader::kTooLong)
            return fail("cksum", listName + ": line " + std::to_string(lines.number()),
                        "longer than " + std::to_string(kMaxLineBytes) + " bytes");
        if (!line.empty() && line.back() == '\r') line.pop_back();
        uint32_t crc = 0, got32 = 0;
        uint64_t length = 0, gotLength = 0;
        std::string name, why;
        if (!parseCksumLine(line, crc, length, name)) {
            ++n.malformed;
            if (report == Report::kWarn)
                fail("cksum", listName + ": line " + std::to_string(lines.number()),
                     line.find('\0') != std::string::npos ? "a NUL byte in a cksum line"
                                                          : "not a cksum line");
            continue;
        }
        ++n.formatted;
        int err = 0;
        if (!fileChecksum(name, got32, gotLength, why, &err)) {
            if (ignoreMissing && err == ENOENT) continue;
            fail("cksum", quoteName(name), why);
            if (report != Report::kStatus) printReport(name, "FAILED open or read");
            ++n.unreadable;
        } else if (got32 != crc || gotLength != length) {
            if (report != Report::kStatus) printReport(name, "FAILED");
            ++n.mismatched;
        } else if (report == Report::kAll || report == Report::kWarn) {
            printReport(name, "OK");
        }
        ++n.verified; // checked, or tried
    }
    if (n.formatted == 0)
        return fail("cksum", in ? listName : quote(list),
                    "no properly formatted checksum lines found");
    if (n.verified == 0) // every listed file missing, with --ignore-missing
        return fail("cksum", in ? listName : quote(list), "no file was verified");
    if (report != Report::kStatus) {
        std::cout.flush();
        warnCount(n.malformed, "line is improperly formatted", "lines are improperly formatted");
        warnCount(n.unreadable, "listed file could not be read", "listed files could not be read");
        warnCount(n.mismatched, "computed checksum did NOT match",
                  "computed checksums did NOT match");
    }
    const bool ok = n.mismatched == 0 && n.unreadable == 0 && (!strict || n.malformed == 0);
    return ok ? kOk : kFailed;
}

// cksum [FILE...]: "CRC LENGTH NAME" for each file, "CRC LENGTH" for standard input.
int printChecksums(const std::vector<std::string>& files) {
    int rc = kOk;
    for (const auto& f : files) {
        uint32_t crc = 0;
        uint64_t length = 0;
        std::string why;
        if (!fileChecksum(f, crc, length, why)) {
            rc = fail("cksum", f == "-" ? "standard input" : quote(f), why);
            continue;
        }
        std::cout << crc << ' ' << length;
        if (f != "-") std::cout << ' ' << f;
        std::cout << '\n';
    }
    return rc;
}

} // namespace

void addChecksumCommand(CLI::App& app, Actions& actions) {
    struct State {
        std::vector<std::string> files;
        bool check = false, quiet = false, status = false, warn = false, strict = false,
             ignoreMissing = false;
    };
    auto s = std::make_shared<State>();

    auto* cksum = app.add_subcommand(
        "cksum", "Print the POSIX cksum line of each file (standard input without FILE, or -); "
                 "with --check, check the lines of cksum's output that the files hold");
    cksum->add_option("FILE", s->files, "Files to check, or with --check the lists")->type_name("");
    cksum->add_flag("-c,--check", s->check,
                    "Read CRC LENGTH NAME lines (cksum's output) from each FILE and print NAME: "
                    "OK or NAME: FAILED for each");
    auto* quiet = cksum->add_flag("--quiet", s->quiet, "With --check: print no OK lines");
    auto* status = cksum->add_flag("--status", s->status,
                                   "With --check: print nothing; the exit status tells");
    auto* warn = cksum->add_flag("-w,--warn", s->warn,
                                 "With --check: report each improperly formatted line");
    cksum->add_flag("--strict", s->strict,
                    "With --check: exit 1 when a line is improperly formatted");
    cksum->add_flag("--ignore-missing", s->ignoreMissing,
                    "With --check: no report and no failure for a listed file that is missing");
    actions.emplace_back(cksum, [s, cksum, quiet, status, warn] {
        const std::vector<std::string> files =
            s->files.empty() ? std::vector<std::string>{"-"} : s->files;
        if (!s->check) {
            if (s->quiet || s->status || s->warn || s->strict)
                return usage("cksum", "--quiet, --status, --warn and --strict go with --check");
            if (s->ignoreMissing) return usage("cksum", "--ignore-missing goes with --check");
            return printChecksums(files);
        }
        Report report = Report::kAll;
        for (const CLI::Option* o : cksum->parse_order()) {
            if (o == quiet) report = Report::kQuiet;
            if (o == status) report = Report::kStatus;
            if (o == warn) report = Report::kWarn;
        }
        int rc = kOk;
        for (const auto& list : files)
            if (checkList(list, report, s->strict, s->ignoreMissing) != kOk) rc = kFailed;
        return rc;
    });
}

} // namespace vctool
