// vaultclient cksum of files large enough to be read by two threads at once: the same lines as
// the system's cksum, whatever the file's size next to the pieces it is read in.

#include "tests/support/TestSupport.h"
#include "tests/tool/ToolRunner.h"

#include <string>

using vctest::run;
using vctest::shellQuote;
using namespace vctool_test;

// Sizes around the one where the reading turns to two threads (16 MiB) and around the pieces
// of 8 MiB and 128 KiB that each thread takes, each of its own random bytes, so that a piece
// folded twice, left out or combined out of order changes the line; --check of the system's
// lines passes.
TEST(CksumTool, LargeFilesGiveTheSystemCksumLines) {
    vctest::TempDir dir;
    const std::size_t mib = std::size_t{1} << 20;
    std::string files;
    for (std::size_t size : {16 * mib - 1, 16 * mib, 16 * mib + 1, 24 * mib + 131073}) {
        std::string f = dir.file("f" + std::to_string(size));
        vctest::writeFile(f, vctest::randomBytes(size, static_cast<unsigned>(size)));
        files += " " + shellQuote(f);
    }
    const std::string expected = run("cksum" + files);
    Result r = tool("cksum" + files);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected);
    vctest::writeFile(dir.file("list"), expected);
    Result check = tool("cksum --check " + shellQuote(dir.file("list")));
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_EQ(check.out.find("FAILED"), std::string::npos) << check.out;
}
