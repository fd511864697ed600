// The installed tool's cksum, run as a user runs it (a subprocess on real files): the system
// cksum's lines, lengths past 32 bits from every kind of input, and --check with the reports,
// options and line format of the system's sha256sum -c and cksum.

#include "tests/support/TestSupport.h"
#include "tests/tool/ToolRunner.h"

#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using vctest::run;
using vctest::shellQuote;
using namespace vctool_test;

namespace {

// "cd DIR && COMMAND", where the command runs the tool as "vc".
Result inDir(const vctest::TempDir& dir, const std::string& command) {
    return shell("vc() { " + kQuotedTool + " \"$@\"; }; cd " + shellQuote(dir.path().string()) +
                 " && " + command);
}

// The lines of a report that --check and sha256sum -c share: stdout as it is, and of stderr
// the summary lines and the "no properly formatted" line, without the program's prefix, plus
// one "unreadable" per file that could not be opened.
std::vector<std::string> sharedLines(const std::string& err) {
    std::vector<std::string> out;
    std::istringstream lines(err);
    for (std::string l; std::getline(lines, l);) {
        std::size_t w = l.find("WARNING: ");
        if (w != std::string::npos)
            out.push_back(l.substr(w));
        else if (l.find("no properly formatted checksum lines found") != std::string::npos)
            out.emplace_back("no properly formatted checksum lines found");
        else if (l.find("No such file or directory") != std::string::npos)
            out.emplace_back("unreadable");
    }
    return out;
}

} // namespace

TEST(CksumTool, PrintsWhatTheSystemCksumPrints) {
    vctest::TempDir dir;
    std::string files;
    for (std::size_t size : {0, 3, 8193, 200000}) {
        std::string f = dir.file("file " + std::to_string(size));
        vctest::writeFile(f, vctest::randomBytes(size, static_cast<unsigned>(size)));
        files += " " + shellQuote(f);
    }
    Result r = tool("cksum" + files);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, run("cksum" + files));
}

TEST(CksumTool, ReadsStandardInputAndChecksLists) {
    vctest::TempDir dir;
    std::string data = vctest::randomBytes(100000, 31);
    vctest::writeFile(dir.file("data"), data);
    const std::string expected = cksumOf(dir.file("data")) + "\n";
    EXPECT_EQ(tool("cksum", data).out, expected);
    EXPECT_EQ(tool("cksum -", data).out, expected);
    EXPECT_EQ(shell("cat " + shellQuote(dir.file("data")) + " | " + kQuotedTool + " cksum").out,
              expected);

    vctest::writeFile(dir.file("good"), "good content\n");
    vctest::writeFile(dir.file("bad"), "original\n");
    std::string list = run("cd " + shellQuote(dir.path().string()) + " && cksum good bad");
    vctest::writeFile(dir.file("bad"), "changed!\n"); // same length, other bytes
    vctest::writeFile(dir.file("list"), list);
    Result check = shell("cd " + shellQuote(dir.path().string()) + " && " + kQuotedTool +
                         " cksum --check list");
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.out, "good: OK\nbad: FAILED\n");
    EXPECT_NE(check.err.find("1 computed checksum did NOT match"), std::string::npos) << check.err;
    vctest::writeFile(dir.file("bad"), "original\n");
    check =
        shell("cd " + shellQuote(dir.path().string()) + " && " + kQuotedTool + " cksum -c list");
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_EQ(check.out, "good: OK\nbad: OK\n");
    vctest::writeFile(dir.file("junk"), "not a line\n");
    EXPECT_EQ(tool("cksum --check " + shellQuote(dir.file("junk"))).status, 1);
}

// A list of good, matching lines with one malformed line among them: every good line is checked
// and shown OK, the malformed one is reported with its line number, and the status is 1.
TEST(CksumTool, CheckOfAMixedListFailsOnItsMalformedLine) {
    vctest::TempDir dir;
    vctest::writeFile(dir.file("one"), "first\n");
    vctest::writeFile(dir.file("two"), vctest::randomBytes(9000, 4));
    const std::string good = run("cd " + shellQuote(dir.path().string()) + " && cksum one two");
    const std::size_t split = good.find('\n') + 1;
    const char* const malformed[] = {
        "not a checksum line", // no numbers
        "1234 56",             // no name
        "1234 56 ",            // a blank for a name
        "4294967296 6 one",    // a CRC past 32 bits
        "12x 6 one",           // a CRC that is not a number
        "",                    // an empty line
    };
    for (const char* bad : malformed) {
        // the malformed line second of three
        vctest::writeFile(dir.file("list"),
                          good.substr(0, split) + bad + "\n" + good.substr(split));
        Result r = shell("cd " + shellQuote(dir.path().string()) + " && " + kQuotedTool +
                         " cksum --check --warn --strict list");
        EXPECT_EQ(r.status, 1) << bad;
        EXPECT_EQ(r.out, "one: OK\ntwo: OK\n") << bad;
        EXPECT_NE(r.err.find("vaultclient: cksum: list: line 2: not a cksum line\n"),
                  std::string::npos)
            << bad << ": " << r.err;
        EXPECT_EQ(r.err.find("did NOT match"), std::string::npos) << bad << ": " << r.err;
    }
}

// A sparse file past 4 GiB: the tool's cksum line is the system's, with the length in full, and
// --check of the system's line finds it OK.
TEST(CksumTool, OfASparseFileLargerThan4GiB) {
    vctest::TempDir dir;
    const std::string f = dir.file("sparse");
    const uint64_t size = (4ull << 30) + 4099;
    {
        std::ofstream out(f, std::ios::binary);
        out.write("head", 4);
        out.seekp(static_cast<std::streamoff>((4ull << 30) - 2)); // across the 4 GiB mark
        out.write("mark", 4);
    }
    ASSERT_EQ(::truncate(f.c_str(), static_cast<off_t>(size)), 0);
    const std::string expected = run("cd " + shellQuote(dir.path().string()) + " && cksum sparse");
    ASSERT_EQ(expected.substr(expected.find(' ') + 1), std::to_string(size) + " sparse\n");
    Result r =
        shell("cd " + shellQuote(dir.path().string()) + " && " + kQuotedTool + " cksum sparse");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected);
    vctest::writeFile(dir.file("list"), expected);
    Result check = shell("cd " + shellQuote(dir.path().string()) + " && " + kQuotedTool +
                         " cksum --check list");
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_EQ(check.out, "sparse: OK\n");
}

// 4 GiB + 5 bytes through a pipe, a 5 GiB sparse file as FILE and as standard input, and a
// standard input already partly read: the tool prints the line of the system's cksum, and
// --check of the system's line for the sparse file passes.
TEST(CksumTool, LengthsPast32BitsFromEveryKindOfInput) {
    vctest::TempDir dir;
    const uint64_t five = 5ull << 30;
    {
        std::ofstream out(dir.file("sparse"), std::ios::binary);
        out.write("head", 4);
        out.seekp(static_cast<std::streamoff>((4ull << 30) + 1));
        out.write("past", 4);
    }
    ASSERT_EQ(::truncate(dir.file("sparse").c_str(), static_cast<off_t>(five)), 0);
    struct Case {
        const char* what;
        std::string command; // the tool as "vc"; without it, the system's cksum
        const char* length;
    } cases[] = {
        {"a pipe of 4 GiB + 5", "head -c 4294967301 /dev/zero | vc cksum", "4294967301"},
        {"a 5 GiB file", "vc cksum sparse", "5368709120"},
        {"a 5 GiB file as standard input", "vc cksum < sparse", "5368709120"},
        {"standard input read from byte 5",
         "{ dd bs=5 count=1 status=none >/dev/null; vc cksum; } < sparse", "5368709115"},
    };
    for (const Case& c : cases) {
        std::string system = c.command;
        system.replace(system.find("vc "), 3, "");
        const std::string expected = inDir(dir, system).out;
        ASSERT_NE(expected.find(std::string(" ") + c.length), std::string::npos)
            << c.what << ": " << expected;
        Result r = inDir(dir, c.command);
        EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
        EXPECT_EQ(r.out, expected) << c.what;
    }
    vctest::writeFile(dir.file("list"), inDir(dir, "cksum sparse").out);
    Result check = inDir(dir, "vc cksum --check list");
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_EQ(check.out, "sparse: OK\n");
}

// The same checks as cksum lines for the tool and as SHA-256 lines for sha256sum -c, under each
// of sha256sum's options: the same report lines, summary lines and exit status.
TEST(CksumTool, CheckReportsAsSha256sum) {
    vctest::TempDir dir;
    for (const char* f : {"good", "other", "bad", "worse"}) vctest::writeFile(dir.file(f), f);
    auto lineOf = [&](const std::string& program, const std::string& file) {
        std::string line = inDir(dir, program + " " + file).out;
        return line.substr(0, line.size() - 1);
    };
    // Each list entry: a file whose line is taken now, or a malformed line ("!junk").
    struct List {
        const char* what;
        std::vector<std::string> entries;
    } lists[] = {
        {"all good", {"good", "other"}},
        {"one malformed", {"good", "!junk", "other"}},
        {"two malformed", {"!junk", "good", "!1 2"}},
        {"one of each", {"good", "bad", "gone", "!junk"}},
        {"two of each", {"bad", "gone", "worse", "gone2", "!x", "!y"}},
        {"none formatted", {"!junk"}},
    };
    struct Options {
        const char* text;
        bool warns; // --warn is the last of --quiet, --status and --warn
    } options[] = {
        {"", false},
        {"--quiet", false},
        {"--status", false},
        {"--warn", true},
        {"--strict", false},
        {"--warn --status", false},
        {"--status --warn", true},
        {"--quiet --strict", false},
        {"--strict --status", false},
    };
    for (const List& l : lists) {
        std::string mine, theirs;
        for (const std::string& e : l.entries) {
            if (e[0] == '!') {
                mine += e.substr(1) + "\n";
                theirs += e.substr(1) + "\n";
                continue;
            }
            const bool present = e.rfind("gone", 0) != 0;
            const std::string source = present ? e : "good";
            std::string c = lineOf("cksum", source), s = lineOf("sha256sum", source);
            if (present) {
                mine += c + "\n";
                theirs += s + "\n";
            } else { // the line of a file that is not there
                mine += c.substr(0, c.rfind(' ') + 1) + e + "\n";
                theirs += s.substr(0, s.rfind(' ') + 1) + e + "\n";
            }
        }
        vctest::writeFile(dir.file("list.cksum"), mine);
        vctest::writeFile(dir.file("list.sha256"), theirs);
        vctest::writeFile(dir.file("bad"), "BAD"); // same length, other bytes
        vctest::writeFile(dir.file("worse"), "WORSE");
        for (const Options& opt : options) {
            const char* o = opt.text;
            Result r = inDir(dir, std::string("vc cksum --check ") + o + " list.cksum");
            Result s = inDir(dir, std::string("sha256sum --check ") + o + " list.sha256");
            EXPECT_EQ(r.status, s.status) << l.what << " " << o << ": " << r.err;
            EXPECT_EQ(r.out, s.out) << l.what << " " << o;
            EXPECT_EQ(sharedLines(r.err), sharedLines(s.err)) << l.what << " " << o << ":\n"
                                                              << r.err << "--- sha256sum:\n"
                                                              << s.err;
            if (!opt.warns) continue;
            for (std::size_t i = 0; i < l.entries.size(); ++i) { // a report per malformed line
                const bool reported = r.err.find("list.cksum: line " + std::to_string(i + 1) +
                                                 ": not a cksum line\n") != std::string::npos;
                EXPECT_EQ(reported, l.entries[i][0] == '!')
                    << l.what << " " << o << " line " << i + 1 << ": " << r.err;
            }
        }
        vctest::writeFile(dir.file("bad"), "bad");
        vctest::writeFile(dir.file("worse"), "worse");
    }
    for (const char* o : {"--quiet", "--status", "--warn", "--strict"}) {
        Result r = inDir(dir, std::string("vc cksum ") + o + " good");
        EXPECT_EQ(r.status, 2) << o;
        EXPECT_EQ(r.err, "vaultclient: cksum: --quiet, --status, --warn and --strict go with "
                         "--check\n")
            << o;
    }
}

// Lines in the format that cksum prints and nothing else; names with a line feed or carriage
// return in the escaped form of coreutils, both ways.
TEST(CksumTool, CheckLineFormatAndEscapedNames) {
    vctest::TempDir dir;
    vctest::writeFile(dir.file("name"), "n");
    std::string sum = inDir(dir, "cksum < name").out;
    sum.pop_back();
    const std::string crc = sum.substr(0, sum.find(' ')), len = sum.substr(sum.find(' ') + 1);
    struct Named {
        std::string file, line, shown;
    } named[] = {
        {"a\nb", "\\" + sum + " a\\nb", "\\a\\nb: OK\n"},
        {"c\rd", "\\" + sum + " c\\rd", "\\c\\rd: OK\n"},
        {"e\\f\ng", "\\" + sum + " e\\\\f\\ng", "\\e\\\\f\\ng: OK\n"},
        {"h\\n", sum + " h\\n", "h\\n: OK\n"}, // a backslash alone needs no escape
        {" i  j", sum + "  i  j", " i  j: OK\n"},
    };
    for (const Named& n : named) {
        vctest::writeFile(dir.file(n.file), "n");
        vctest::writeFile(dir.file("list"), n.line + "\n");
        Result r = inDir(dir, "vc cksum --check list");
        EXPECT_EQ(r.status, 0) << n.line << ": " << r.err;
        EXPECT_EQ(r.out, n.shown) << n.line;
        ::unlink(dir.file(n.file).c_str());
    }
    // sha256sum -c shows a name with a line feed the same way.
    vctest::writeFile(dir.file("a\nb"), "n");
    vctest::writeFile(dir.file("list"), inDir(dir, "sha256sum 'a\nb'").out);
    EXPECT_EQ(inDir(dir, "sha256sum --check list").out, named[0].shown);

    struct Malformed {
        std::string line, reason;
    } malformed[] = {
        {crc + " " + len + "name", "not a cksum line"},        // no blank before the name
        {crc + "  " + len + " name", "not a cksum line"},      // two blanks
        {crc + "\t" + len + " name", "not a cksum line"},      // a tab
        {" " + crc + " " + len + " name", "not a cksum line"}, // a leading blank
        {"+" + crc + " " + len + " name", "not a cksum line"}, // a sign
        {crc + " +" + len + " name", "not a cksum line"},
        {crc + " 18446744073709551616 name", "not a cksum line"}, // a length past 64 bits
        {"\\" + crc + " " + len + " na\\me", "not a cksum line"}, // an unknown escape
        {"\\" + crc + " " + len + " name\\", "not a cksum line"}, // a lone backslash at the end
        {crc + " " + len + " name" + std::string(1, '\0') + "x", "a NUL byte in a cksum line"},
        {crc + " " + len + " " + std::string(1, '\0'), "a NUL byte in a cksum line"},
    };
    for (const Malformed& m : malformed) {
        vctest::writeFile(dir.file("list"), sum + " name\n" + m.line + "\n");
        Result r = inDir(dir, "vc cksum --check --warn --strict list");
        EXPECT_EQ(r.status, 1) << m.line;
        EXPECT_EQ(r.out, "name: OK\n") << m.line;
        EXPECT_EQ(r.err, "vaultclient: cksum: list: line 2: " + m.reason +
                             "\nvaultclient: cksum: WARNING: 1 line is improperly formatted\n")
            << m.line;
    }
    // A list written on another system: lines that end in CR LF.
    vctest::writeFile(dir.file("list"), sum + " name\r\n");
    EXPECT_EQ(inDir(dir, "vc cksum --check list").out, "name: OK\n");
}

// Lines of at most 64 KiB: a longer line, or an input without line ends, ends the check with
// the line's number.
TEST(CksumTool, CheckRefusesLinesPast64KiB) {
    vctest::TempDir dir;
    vctest::writeFile(dir.file("name"), "n");
    std::string sum = inDir(dir, "cksum < name").out;
    sum.pop_back();
    const std::string prefix = sum + " ";
    const std::size_t longest = std::size_t{64} * 1024;
    // A name too long for the system: read as a line, reported as a file that cannot be read.
    vctest::writeFile(dir.file("list"), prefix + std::string(longest - prefix.size(), 'n') + "\n");
    Result atLimit = inDir(dir, "vc cksum --check list");
    EXPECT_EQ(atLimit.status, 1);
    EXPECT_NE(atLimit.err.find("File name too long"), std::string::npos) << atLimit.err;
    EXPECT_NE(atLimit.out.find(": FAILED open or read\n"), std::string::npos);

    // Under a memory limit, so that an input that the tool would hold whole cannot fill memory.
#ifdef __SANITIZE_ADDRESS__
    const std::string limit;
#else
    const std::string limit = "ulimit -v 2000000; ";
#endif
    vctest::writeFile(dir.file("long"), sum + " name\n" + prefix +
                                            std::string(longest + 1 - prefix.size(), 'n') + "\n");
    struct Case {
        const char* command;
        const char* err;
    } cases[] = {
        {"vc cksum --check long", "vaultclient: cksum: long: line 2: longer than 65536 bytes\n"},
        {"vc cksum --check /dev/zero",
         "vaultclient: cksum: /dev/zero: line 1: longer than 65536 bytes\n"},
        {"vc cksum --check < /dev/zero",
         "vaultclient: cksum: standard input: line 1: longer than 65536 bytes\n"},
    };
    for (const Case& c : cases) {
        Result r = inDir(dir, limit + c.command);
        EXPECT_EQ(r.status, 1) << c.command;
        EXPECT_EQ(r.err, c.err) << c.command;
    }
}
