#include "tests/support/TestSupport.h"

#include <cstdlib>
#include <set>
#include <sstream>
#include <thread>

TEST(QORTrace, AssemblesLinesPerThreadWithoutMixing) {
    vctest::TraceCapture capture;
    constexpr int kThreads = 8, kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            std::string id = std::to_string(t);
            for (int i = 0; i < kLines; ++i) {
                PRAXIVaultTrace.TraPut("thread ");
                PRAXIVaultTrace.TraPut(id.c_str());
                PRAXIVaultTrace.TraPut(" piece ");
                PRAXIVaultTrace.TraPutLN(id.c_str());
            }
        });
    }
    for (auto& th : threads) th.join();
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    for (const auto& l : lines) {
        auto sp = l.find(' ', 7);
        std::string id = l.substr(7, sp - 7);
        EXPECT_EQ(l, "thread " + id + " piece " + id);
    }
}

TEST(QORTrace, OffByDefaultAndSwitchedOnByEnvironment) {
    char comment[] = "c";
    unsetenv("QOR_TRACE");
    QORTrace off("Chan", comment, QORTraModeDefault, "STDERR", 1024);
    EXPECT_FALSE(off.IsEnabled());
    setenv("QOR_TRACE", "Other, Chan", 1);
    QORTrace listed("Chan", comment, QORTraModeDefault, "STDERR", 1024);
    EXPECT_TRUE(listed.IsEnabled());
    setenv("QOR_TRACE", "*", 1);
    QORTrace all("Any", comment, QORTraModeDefault, "STDERR", 1024);
    EXPECT_TRUE(all.IsEnabled());
    unsetenv("QOR_TRACE");
}

// The channel itself, switched on by QOR_TRACE, writes whole lines to standard error.
TEST(QORTrace, WritesWholeLinesToStandardError) {
    int status = -1;
    std::string out = vctest::run("QOR_TRACE=VaultClient " TRACE_PROBE " 2>&1 >/dev/null", &status);
    EXPECT_EQ(status, 0);
    std::string expected;
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 200; ++i) expected += "probe line " + std::to_string(t) + "\n";
    std::multiset<std::string> got, want;
    std::istringstream a(out), b(expected);
    for (std::string l; std::getline(a, l);) got.insert(l);
    for (std::string l; std::getline(b, l);) want.insert(l);
    EXPECT_EQ(got, want);
}
