// cksum: the POSIX checksum of files, and --check of a list of cksum lines.

#include "tools/commands/Common.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <sstream>
#include <unistd.h>

namespace vctool {
namespace {

// cksum --check LIST: "NAME: OK" or "NAME: FAILED" for each "CRC LENGTH NAME" line.
int checkList(const std::string& list) {
    std::string text;
    int err = 0;
    int fd = list == "-" ? STDIN_FILENO : ::open(list.c_str(), O_RDONLY);
    if (fd < 0) return fail("cksum", quote(list), std::strerror(errno));
    bool ok = readAll(fd, text, err);
    if (fd != STDIN_FILENO) ::close(fd);
    // The reason comes from err rather than errno, which the close above may have overwritten.
    if (!ok) return fail("cksum", quote(list), std::strerror(err));
    std::istringstream lines(text);
    std::string line;
    int failed = 0, unreadable = 0, malformed = 0, checked = 0, number = 0;
    // Each line ends as malformed, unreadable, failed or OK, and none of these stops the loop, so
    // one run reports on the whole list. The counters decide the warnings and the exit status
    // afterwards.
    while (std::getline(lines, line)) {
        ++number;
        uint32_t crc = 0;
        uint64_t len = 0;
        std::string name;
        if (!parseCksumLine(line, crc, len, name)) {
            fail("cksum", list + ": line " + std::to_string(number), "not a cksum line");
            ++malformed;
            continue;
        }
        uint32_t got = 0;
        uint64_t gotLength = 0;
        std::string why;
        // Counted before the file is read: a list whose files are all missing still has
        // well-formed lines and must not end in the message for a list without them.
        ++checked;
        if (!checksum(name, got, gotLength, why)) {
            fail("cksum", quote(name), why);
            std::cout << name << ": FAILED open or read\n";
            ++unreadable;
        } else if (got != crc || gotLength != len) {
            std::cout << name << ": FAILED\n";
            ++failed;
        } else {
            std::cout << name << ": OK\n";
        }
    }
    if (failed)
        std::cerr << "vaultclient: cksum: WARNING: " << failed << " computed checksum"
                  << (failed > 1 ? "s" : "") << " did NOT match" << std::endl;
    if (unreadable)
        std::cerr << "vaultclient: cksum: WARNING: " << unreadable << " listed file"
                  << (unreadable > 1 ? "s" : "") << " could not be read" << std::endl;
    // An empty list also ends here; with the other counters at zero it would otherwise pass as a
    // success.
    if (checked == 0)
        return fail("cksum", quote(list), "no properly formatted checksum lines found");
    // One malformed line is enough for a failure status, even when every listed file matched.
    return failed || unreadable || malformed ? kFailed : kOk;
}

} // namespace

void addChecksumCommand(CLI::App& app, Actions& actions) {
    struct State {
        std::vector<std::string> files;
        std::string checkList;
    };
    // The options write into this state during parsing and the action reads it later, after this
    // function has returned; the lambda's copy of the pointer keeps it alive until then.
    auto s = std::make_shared<State>();

    auto* cksum = app.add_subcommand(
        "cksum", "Print the POSIX cksum line of each file (standard input without FILE, or -)");
    cksum->add_option("FILE", s->files, "Files to check");
    cksum->add_option("-c,--check", s->checkList,
                      "Read CRC LENGTH NAME lines (cksum's output) from this file and print "
                      "NAME: OK or NAME: FAILED for each");
    actions.emplace_back(cksum, [s] {
        if (!s->checkList.empty()) {
            if (!s->files.empty()) return usage("cksum", "--check takes no FILE arguments");
            return checkList(s->checkList);
        }
        if (s->files.empty()) s->files.push_back("-");
        int rc = kOk;
        for (const auto& f : s->files) {
            uint32_t crc = 0;
            uint64_t length = 0;
            std::string why;
            if (!checksum(f, crc, length, why)) {
                // rc is only ever changed to a failure, so a later file that succeeds cannot hide
                // an earlier one that did not.
                rc = fail("cksum", f == "-" ? "standard input" : quote(f), why);
                continue;
            }
            std::cout << crc << ' ' << length;
            // Standard input gets no name, so its line has two fields instead of three.
            if (f != "-") std::cout << ' ' << f;
            std::cout << '\n';
        }
        return rc;
    });
}

} // namespace vctool
