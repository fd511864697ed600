// vaultclient cksum, run as a user runs it: a subprocess on real files.

#include "tests/support/TestSupport.h"
#include "tests/tool/ToolRunner.h"

#include <fstream>
#include <string>
#include <unistd.h>

using vctest::run;
using vctest::shellQuote;
using namespace vctool_test;

TEST(Tool, CksumPrintsWhatTheSystemCksumPrints) {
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

TEST(ToolInput, CksumReadsStandardInputAndChecksLists) {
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
TEST(ToolInput, CksumCheckOfAMixedListFailsOnItsMalformedLine) {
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
TEST(ToolInput, CksumOfASparseFileLargerThan4GiB) {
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
