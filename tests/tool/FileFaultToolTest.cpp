// The tool's own file work under faults that real files cannot give (a full disk, EIO, calls
// interrupted by signals), put in the place of the installed tool's system calls by a preloaded
// module (tests/tool/faults/SystemCallFaults.cpp) through the library's system-call table.

#include "tests/support/TestSupport.h"
#include "tests/tool/ToolRunner.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using vctest::shellQuote;
using namespace vctool_test;

namespace {

// The tool started with fault in place (see SystemCallFaults.cpp); under the sanitizers the
// preloaded module comes before their runtime, which they are told to accept.
Result withFault(const std::string& fault, const std::string& args, const std::string& input = "") {
    vctest::TempDir io;
    vctest::writeFile(io.file("in"), input);
    const char* asan = std::getenv("ASAN_OPTIONS");
    return shell("env -u LD_LIBRARY_PATH LD_PRELOAD=" + shellQuote(VAULTCLIENT_TOOL_FAULTS) +
                 " VAULTCLIENT_TEST_FAULT=" + shellQuote(fault) + " ASAN_OPTIONS=" +
                 shellQuote(std::string(asan ? asan : "") + ":verify_asan_link_order=0") + " " +
                 shellQuote(kTool) + " " + args + " <" + shellQuote(io.file("in")));
}

// Whether the module can reach the tool's table (a static tool exports none of it).
bool faultsReachTheTool() {
    Result r = withFault("rename-eio", "--version");
    return r.status == 0;
}

std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

} // namespace

// A copy that fails half-way (a full disk, a failing rename) leaves an existing target with its
// old content and mode and no file of its own behind; a new target is not left half-written.
TEST(ToolFaults, AFailedCopyKeepsTheOldTargetAndLeavesNothingBehind) {
    if (!faultsReachTheTool()) GTEST_SKIP() << "the fault module cannot reach this tool";
    struct Case {
        const char* fault;
        bool existing;
        const char* reason;
    } cases[] = {
        {"full-after=100000", true, "No space left on device"},
        {"full-after=0", true, "No space left on device"},
        {"rename-eio", true, "Input/output error"},
        {"full-after=100000", false, "No space left on device"},
        {"eio-after=70000", true, "Input/output error"},
        {"eio-after=70000", false, "Input/output error"},
    };
    for (const Case& c : cases) {
        vctest::TempDir dir;
        const std::string src = dir.file("src"), dst = dir.file("dst");
        vctest::writeFile(src, vctest::randomBytes(300000, 3));
        const std::string old = vctest::randomBytes(200000, 4);
        if (c.existing) {
            vctest::writeFile(dst, old);
            ASSERT_EQ(::chmod(dst.c_str(), 0640), 0);
        }
        Result r = withFault(c.fault, "copy " + shellQuote(src) + " " + shellQuote(dst));
        EXPECT_EQ(r.status, 1) << c.fault << ": " << r.err;
        std::string expected = "vaultclient: copy: cannot copy '" + src;
        expected += "' to '" + dst + "': ";
        expected += c.reason;
        EXPECT_EQ(r.err, expected + "\n") << c.fault;
        if (c.existing) {
            EXPECT_EQ(vctest::readFile(dst), old) << c.fault;
            EXPECT_EQ(modeOf(dst), 0640u) << c.fault;
            EXPECT_EQ(namesIn(dir.path().string()), (std::vector<std::string>{"dst", "src"}))
                << c.fault;
        } else {
            EXPECT_EQ(namesIn(dir.path().string()), std::vector<std::string>{"src"}) << c.fault;
        }
    }
    // Without a fault the same copy replaces the content and keeps the target's mode.
    vctest::TempDir dir;
    vctest::writeFile(dir.file("src"), "new");
    vctest::writeFile(dir.file("dst"), "old content");
    ASSERT_EQ(::chmod(dir.file("dst").c_str(), 0640), 0);
    EXPECT_EQ(
        tool("copy " + shellQuote(dir.file("src")) + " " + shellQuote(dir.file("dst"))).status, 0);
    EXPECT_EQ(vctest::readFile(dir.file("dst")), "new");
    EXPECT_EQ(modeOf(dir.file("dst")), 0640u);
    EXPECT_EQ(namesIn(dir.path().string()), (std::vector<std::string>{"dst", "src"}));
}

// Reads and writes interrupted by a signal before they start are made again: every
// subcommand that reads or writes files gives what it gives without the fault.
TEST(ToolFaults, InterruptedReadsAndWritesAreMadeAgain) {
    if (!faultsReachTheTool()) GTEST_SKIP() << "the fault module cannot reach this tool";
    vctest::TempDir dir;
    const std::string data = dir.file("data"), list = dir.file("list"), msg = dir.file("msg");
    const std::string props = dir.file("props");
    vctest::writeFile(data, vctest::randomBytes(200000, 5));
    const std::string large = dir.file("large"); // read on two threads at once
    vctest::writeFile(large, vctest::randomBytes(std::size_t{17} << 20, 9));
    vctest::writeFile(list, cksumOf(data) + " " + data + "\n");
    vctest::writeFile(msg, "<Instance Name=\"parameters\"><Attr Name=\"a\" Val=\"1\"/></Instance>");
    vctest::writeFile(props, "VaultClient_A_ReadVaultServerName=r\n"
                             "VaultClient_A_ReadVaultServerHostName=h\n"
                             "VaultClient_A_ReadVaultServerDaemonPort=1\n"
                             "VaultClient_A_WriteVaultServerName=w\n"
                             "VaultClient_A_WriteVaultServerHostName=h\n"
                             "VaultClient_A_WriteVaultServerDaemonPort=2\n");
    const std::string commands[] = {
        "cksum " + shellQuote(data),
        "cksum " + shellQuote(large),
        "cksum --check " + shellQuote(list),
        "cksum",
        "msg show " + shellQuote(msg),
        "hex encode",
        "locate A --properties " + shellQuote(props),
        "copy " + shellQuote(data) + " " + shellQuote(dir.file("copy")) + " && cmp " +
            shellQuote(data) + " " + shellQuote(dir.file("copy")),
    };
    for (const std::string& args : commands) {
        Result plain = tool(args, "standard input\n");
        ASSERT_EQ(plain.status, 0) << args << ": " << plain.err;
        std::filesystem::remove(dir.file("copy"));
        Result faulty = withFault("interrupted", args, "standard input\n");
        EXPECT_EQ(faulty.status, 0) << args << ": " << faulty.err;
        EXPECT_EQ(faulty.out, plain.out) << args;
        EXPECT_EQ(faulty.err, "") << args;
    }
}

// A read error is a failure with the system's reason, never a checksum or a message of what
// was read before it.
TEST(ToolFaults, AReadErrorFailsWithTheSystemsReason) {
    if (!faultsReachTheTool()) GTEST_SKIP() << "the fault module cannot reach this tool";
    vctest::TempDir dir;
    const std::string data = dir.file("data"), msg = dir.file("msg");
    vctest::writeFile(data, vctest::randomBytes(200000, 6));
    // A file that the checksum reads on two threads at once (its positioned reads).
    const std::string large = dir.file("large");
    vctest::writeFile(large, vctest::randomBytes(std::size_t{17} << 20, 8));
    vctest::writeFile(msg, "<Instance Name=\"parameters\"><Attr Name=\"a\" Val=\"" +
                               std::string(100000, 'x') + "\"/></Instance>");
    struct Case {
        std::string args, err;
    } cases[] = {
        {"cksum " + shellQuote(data), "vaultclient: cksum: '" + data + "': Input/output error\n"},
        {"cksum " + shellQuote(large), "vaultclient: cksum: '" + large + "': Input/output error\n"},
        {"msg show " + shellQuote(msg),
         "vaultclient: msg show: cannot read '" + msg + "': Input/output error\n"},
    };
    for (const Case& c : cases) {
        Result r = withFault("eio-after=65536", c.args);
        EXPECT_EQ(r.status, 1) << c.args;
        EXPECT_EQ(r.out, "") << c.args;
        EXPECT_EQ(r.err, c.err) << c.args;
    }
}

// Where a file beside the target could not stand in for it (a folder that takes no new file
// from this user, a target of another owner), the target is written in place, as cp does, and
// keeps its owner. Run as another user, which needs root.
TEST(ToolFaults, ACopyThatCannotReplaceTheTargetWritesItInPlace) {
    if (::geteuid() != 0) GTEST_SKIP() << "running the tool as another user needs root";
    int status = 0;
    vctest::run("setpriv --reuid=nobody --regid=nogroup --clear-groups true", &status);
    if (status != 0) GTEST_SKIP() << "setpriv cannot switch to nobody here";
    struct passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    struct Case {
        mode_t folder;
        bool targetIsNobodys;
        int status; // times of another user's file cannot be set: reported, content written
    } cases[] = {{0755, true, 0}, {0777, false, 1}};
    for (const Case& c : cases) {
        vctest::TempDir dir;
        ASSERT_EQ(::chmod(dir.path().c_str(), c.folder), 0);
        const std::string src = dir.file("src"), dst = dir.file("shared");
        vctest::writeFile(src, "new content");
        ASSERT_EQ(::chmod(src.c_str(), 0644), 0);
        vctest::writeFile(dst, "old");
        ASSERT_EQ(::chmod(dst.c_str(), 0666), 0);
        const uid_t owner = c.targetIsNobodys ? nobody->pw_uid : 0;
        ASSERT_EQ(::chown(dst.c_str(), owner, static_cast<gid_t>(-1)), 0);
        Result r = shell("setpriv --reuid=nobody --regid=nogroup --clear-groups " + kQuotedTool +
                         " copy " + shellQuote(src) + " " + shellQuote(dst));
        EXPECT_EQ(r.status, c.status) << std::oct << c.folder << ": " << r.err;
        EXPECT_EQ(vctest::readFile(dst), "new content");
        struct stat st {};
        ASSERT_EQ(::stat(dst.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, owner) << std::oct << c.folder;
        EXPECT_EQ(st.st_mode & 07777, 0666u);
        EXPECT_EQ(namesIn(dir.path().string()), (std::vector<std::string>{"shared", "src"}));
    }
}

// A copy stopped by SIGINT, SIGTERM or SIGHUP (a test-made pause in its writes, after which
// the signal is sent) stops at its next block: an existing target keeps its old content, a new
// one is removed, nothing of the copy's own stays, and the status is 128 + the signal.
TEST(ToolFaults, ACopyStoppedByASignalLeavesTheTargetAsItWas) {
    if (!faultsReachTheTool()) GTEST_SKIP() << "the fault module cannot reach this tool";
    struct Case {
        int signal;
        bool existing;
    } cases[] = {{SIGINT, true}, {SIGTERM, true}, {SIGHUP, true}, {SIGINT, false}};
    for (const Case& c : cases) {
        vctest::TempDir dir;
        const std::string src = dir.file("src"), dst = dir.file("dst"), ready = dir.file("ready");
        vctest::writeFile(src, vctest::randomBytes(300000, 10));
        const std::string old = "the old content";
        if (c.existing) vctest::writeFile(dst, old);
        ASSERT_EQ(::mkfifo(ready.c_str(), 0600), 0);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("LD_LIBRARY_PATH=", 0) != 0 &&
                std::string(*e).rfind("ASAN_OPTIONS=", 0) != 0)
                env.emplace_back(*e);
        const char* asan = std::getenv("ASAN_OPTIONS");
        env.push_back("ASAN_OPTIONS=" + std::string(asan ? asan : "") +
                      ":verify_asan_link_order=0");
        env.push_back(std::string("LD_PRELOAD=") + VAULTCLIENT_TOOL_FAULTS);
        env.emplace_back("VAULTCLIENT_TEST_FAULT=pause-after=100000");
        env.push_back("VAULTCLIENT_TEST_FAULT_READY=" + ready);
        std::vector<char*> envp;
        envp.reserve(env.size() + 1);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> args{kTool, "copy", "--block-size", "64K", src, dst};
        std::vector<char*> argv;
        argv.reserve(args.size() + 1);
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, STDERR_FILENO, dir.file("err").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, kTool.c_str(), &files, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&files);
        // The copy is paused in a write once it has told so through the FIFO; a tool that ends
        // before that fails the test rather than leaving it waiting.
        const int told = ::open(ready.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        const int ended = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        ASSERT_GE(told, 0);
        ASSERT_GE(ended, 0);
        struct pollfd events[2] = {{told, POLLIN, 0}, {ended, POLLIN, 0}};
        ASSERT_GT(::poll(events, 2, -1), 0);
        EXPECT_TRUE(events[0].revents & POLLIN) << "the copy ended before its pause";
        ::close(told);
        ::close(ended);
        ASSERT_EQ(::kill(pid, c.signal), 0);
        int wstatus = 0;
        ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
        ASSERT_TRUE(WIFEXITED(wstatus)) << "ended by signal " << WTERMSIG(wstatus);
        EXPECT_EQ(WEXITSTATUS(wstatus), 128 + c.signal);
        std::string expected = "vaultclient: copy: cannot copy '" + src;
        expected += "' to '" + dst + "': interrupted\n";
        EXPECT_EQ(vctest::readFile(dir.file("err")), expected);
        std::filesystem::remove(ready);
        std::filesystem::remove(dir.file("err"));
        if (c.existing) {
            EXPECT_EQ(vctest::readFile(dst), old) << c.signal;
            EXPECT_EQ(namesIn(dir.path().string()), (std::vector<std::string>{"dst", "src"}));
        } else {
            EXPECT_EQ(namesIn(dir.path().string()), std::vector<std::string>{"src"});
        }
    }
}
