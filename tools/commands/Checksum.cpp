// cksum: the POSIX checksum of files, and --check of a list of cksum lines with the reports and
// options of sha256sum --check.

#include "tools/commands/Common.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <unistd.h>

namespace vctool {
namespace {

// What --check reports, as sha256sum: the last of --quiet, --status and --warn counts.
enum class Report { kAll, kQuiet, kStatus, kWarn };

struct CheckCounts {
    uint64_t formatted = 0, malformed = 0, unreadable = 0, mismatched = 0;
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
int checkList(const std::string& list, Report report, bool strict) {
    const bool in = list == "-";
    const std::string listName = in ? "standard input" : list;
    int fd = in ? STDIN_FILENO : ::open(list.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("cksum", quote(list), std::strerror(errno));
    struct Closer {
        int fd;
        ~Closer() {
            if (fd != STDIN_FILENO) ::close(fd);
        }
    } closer{fd};
    LineReader lines(fd);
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
        bool escaped = false;
        if (!checksum(name, got32, gotLength, why)) {
            fail("cksum", quote(escapedName(name, escaped)), why);
            if (report != Report::kStatus) printReport(name, "FAILED open or read");
            ++n.unreadable;
        } else if (got32 != crc || gotLength != length) {
            if (report != Report::kStatus) printReport(name, "FAILED");
            ++n.mismatched;
        } else if (report == Report::kAll || report == Report::kWarn) {
            printReport(name, "OK");
        }
    }
    if (n.formatted == 0)
        return fail("cksum", in ? listName : quote(list),
                    "no properly formatted checksum lines found");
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
        if (!checksum(f, crc, length, why)) {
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
        bool check = false, quiet = false, status = false, warn = false, strict = false;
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
    actions.emplace_back(cksum, [s, cksum, quiet, status, warn] {
        const std::vector<std::string> files =
            s->files.empty() ? std::vector<std::string>{"-"} : s->files;
        if (!s->check) {
            if (s->quiet || s->status || s->warn || s->strict)
                return usage("cksum", "--quiet, --status, --warn and --strict go with --check");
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
            if (checkList(list, report, s->strict) != kOk) rc = kFailed;
        return rc;
    });
}

} // namespace vctool
