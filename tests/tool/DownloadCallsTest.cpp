// The system calls of download -i LIST, seen with strace: what each document costs beyond its
// bytes. No umask (which changes the process's mask for every thread while it is read), no
// removal of a file that is not there, the signals set up once, no sync of a whole file system.

#include "tests/support/NginxServer.h"
#include "tests/support/ServerProcess.h"
#include "tests/tool/ToolRunner.h"

#include <sstream>

namespace {
using namespace vctool_test;
using vctest::readFile;
using vctest::shellQuote;

// The lines of an strace log that name `call` (as "call(").
int calls(const std::string& log, const std::string& call, const std::string& with = "") {
    std::istringstream lines(log);
    int n = 0;
    for (std::string line; std::getline(lines, line);)
        if (line.find(" " + call + "(") != std::string::npos &&
            line.find(with) != std::string::npos)
            ++n;
    return n;
}
} // namespace

TEST(DownloadCalls, AListCostsNoUmaskNoVainUnlinkAndNoFileSystemSync) {
    VCTEST_SKIP_WITHOUT("/usr/bin/strace", "strace");
    if (shell("/usr/bin/strace -o /dev/null true").status != 0)
        GTEST_SKIP() << "strace cannot trace here (ptrace refused)";
    vctest::NginxServer nginx;
    ASSERT_TRUE(nginx.ok());
    vctest::TempDir dir;
    std::string list;
    constexpr int kDocuments = 12;
    for (int i = 0; i < kDocuments; ++i) {
        // Small ones that arrive whole with the first request, and larger ones in segments.
        const std::string content = vctest::randomBytes(i % 2 ? 3000 : 1500000, 500 + i);
        nginx.put("d" + std::to_string(i), content);
        list += nginx.url("d" + std::to_string(i)) + " " + dir.file("d" + std::to_string(i)) + "\n";
    }
    vctest::writeFile(dir.file("list"), list);
    const std::string log = dir.file("strace");
    // LeakSanitizer cannot run under ptrace: a sanitizer build of the tool is traced without it
    Result r = shell("ASAN_OPTIONS=detect_leaks=0 /usr/bin/strace -f -qq -o " + shellQuote(log) +
                     " -e trace=umask,unlink,unlinkat,rt_sigaction,syncfs,sync " + kQuotedTool +
                     " download -q --parallel 3 -i " + shellQuote(dir.file("list")));
    ASSERT_EQ(r.status, 0) << r.err;
    for (int i = 0; i < kDocuments; ++i) EXPECT_TRUE(exists(dir.file("d" + std::to_string(i))));
    const std::string traced = readFile(log);
    EXPECT_EQ(calls(traced, "umask"), 0) << traced;
    EXPECT_EQ(calls(traced, "unlink", "ENOENT") + calls(traced, "unlinkat", "ENOENT"), 0) << traced;
    EXPECT_EQ(calls(traced, "syncfs") + calls(traced, "sync"), 0) << traced;
    // SIGINT, SIGTERM, SIGHUP and SIGPIPE once for the run, whatever the number of documents
    // (the libraries may set up a few of their own).
    EXPECT_LT(calls(traced, "rt_sigaction"), kDocuments) << traced;
}
