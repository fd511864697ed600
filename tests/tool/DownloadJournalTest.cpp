// What a download keeps between runs, tried as a hostile tester would: a record edited by hand
// or of an older form never vouches for bytes the part lacks; a file the user named TARGET.part
// is the user's; a termination keeps what arrived within the last second; a list's finished
// document has its name at once; a total that no disk holds fails in bounded memory.

#include "tests/download/ScriptedHttpServer.h"
#include "tests/support/NginxServer.h"
#include "tests/support/TestSupport.h"
#include "tests/tool/ToolRunner.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace vctool_test;
using vctest::partial;
using vctest::readFile;
using vctest::ScriptedAnswer;
using vctest::ScriptedRequest;
using vctest::shellQuote;
using vctest::writeFile;

namespace {

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Polls until `ready` holds (a download under way reaches a state), for at most 60 s.
bool waitUntil(const std::function<bool()>& ready) {
    for (int i = 0; i < 6000; ++i) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The tool started in the background (its standard error to a file); signal() and wait() end
// it.
struct Running {
    vctest::TempDir io;
    pid_t pid = -1;
    explicit Running(const std::vector<std::string>& args) {
        std::vector<char*> argv{const_cast<char*>(kTool.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        const std::string err = io.file("err");
        posix_spawn_file_actions_addopen(&files, STDERR_FILENO, err.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (posix_spawn(&pid, kTool.c_str(), &files, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&files);
    }
    void signal(int number) const { ::kill(pid, number); }
    Result wait() {
        int status = 0;
        if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return {-1, "", ""};
        pid = -1;
        int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return {code, "", readFile(io.file("err"))};
    }
    ~Running() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// The value of the record's line that starts with `name ` ("" when none).
std::string lineOf(const std::string& text, const std::string& name) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(name + " ", 0) == 0) return line.substr(name.size() + 1);
    return "";
}

// The end of the last range that a record names (0 when none).
uint64_t recordedEnd(const std::string& state) {
    std::string ranges = lineOf(state, "ranges");
    std::size_t dash = ranges.rfind('-');
    return dash == std::string::npos ? 0 : std::stoull(ranges.substr(dash + 1));
}

} // namespace

// The part holds the content's first and last 100000 bytes with a hole between; records that
// claim more (an older form, a raised end) are refused, and the run fetches what is missing.
TEST(DownloadJournal, ARecordNeverVouchesForBytesThePartLacks) {
    vctest::NginxServer nginx;
    ASSERT_TRUE(nginx.ok());
    const std::string content = vctest::randomBytes(300000, 91);
    nginx.put("doc", content);
    vctest::TempDir dir;
    const std::string url = nginx.url("doc");
    // A real record of this address, for its address lines and validator.
    ASSERT_EQ(tool(downloadArgs(url, dir.file("real"), "--cksum 1")).status, 65);
    const std::string real = readFile(dir.file("real.part.state"));
    const std::string head =
        "url " + lineOf(real, "url") + "\ndigest " + lineOf(real, "digest") + "\nsize 300000\n";
    std::string validator = lineOf(real, "etag");
    if (validator.empty()) validator = lineOf(real, "validator");
    ASSERT_FALSE(validator.empty()) << real;
    const std::string raised = [&] {
        std::string t = real;
        std::size_t at = t.find("\nranges ");
        t.replace(at, t.find('\n', at + 1) - at, "\nranges 0-300000");
        return t;
    }();
    struct Case {
        const char* what;
        std::string state;
    } cases[] = {
        {"version 2", "vaultclient-download-state 2\n" + head + "validator " + validator + "\n"},
        {"version 3 naming it all", "vaultclient-download-state 3\n" + head + "validator " +
                                        validator + "\nranges 0-300000\n"},
        {"this version with its end raised", raised},
    };
    for (const Case& c : cases) {
        const std::string target = dir.file("t");
        ::unlink(target.c_str());
        {
            int fd = ::open((target + ".part").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::pwrite(fd, content.data(), 100000, 0), 100000);
            ASSERT_EQ(::pwrite(fd, content.data() + 200000, 100000, 200000), 100000);
            ::close(fd);
        }
        writeFile(target + ".part.state", c.state);
        Result r = tool(downloadArgs(url, target, "--continue --block-size 64K"));
        EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
        EXPECT_TRUE(readFile(target) == content) << c.what;
    }
}

// A TARGET.part without a record is the user's file: kept under a name that says so.
TEST(DownloadJournal, AUsersOwnPartFileIsNeverRenamedToTheTarget) {
    vctest::NginxServer nginx;
    ASSERT_TRUE(nginx.ok());
    const std::string content = vctest::randomBytes(150000, 92);
    nginx.put("doc", content);
    vctest::TempDir dir;
    for (const std::string flags : {"", "--continue"}) {
        const std::string target = dir.file("t" + flags);
        writeFile(target + ".part", "the user's own notes");
        Result r = tool(downloadArgs(nginx.url("doc"), target, flags));
        EXPECT_EQ(r.status, 0) << flags << ": " << r.err;
        EXPECT_TRUE(readFile(target) == content) << flags;
        EXPECT_EQ(readFile(target + ".part.kept"), "the user's own notes") << flags;
        EXPECT_TRUE(contains(r.err, "it is kept as '" + target + ".part.kept'")) << r.err;
    }
}

// SIGTERM and SIGHUP end a run as SIGINT does (the part and its state kept, 143 and 129), and
// the record covers a segment still in flight: within a second of its bytes arriving, not
// only when it ends.
TEST(DownloadJournal, ATerminationKeepsWhatArrivedInTheSegmentInFlight) {
    const std::string content = vctest::randomBytes(3u << 20, 93);
    std::atomic<bool> hold{true};
    vctest::ScriptedHttpServer server([&](const ScriptedRequest& r) {
        ScriptedAnswer a = partial(content, r.first, r.last, content.size(), "ETag: \"v1\"\r\n");
        a.holdTail = hold && r.first > 0;
        return a;
    });
    vctest::TempDir dir;
    const std::string target = dir.file("t");
    struct Case {
        const char* name;
        int signal, status;
    } cases[] = {{"TERM", SIGTERM, 143}, {"HUP", SIGHUP, 129}};
    for (const Case& c : cases) {
        ::unlink((target + ".part").c_str());
        ::unlink((target + ".part.state").c_str());
        Running run({"download", server.url(), target, "--connections", "1", "--block-size", "1M"});
        // The first block is recorded, then half of the second, whose end is held back.
        ASSERT_TRUE(waitUntil([&] {
            return recordedEnd(readFile(target + ".part.state")) > (1u << 20);
        })) << c.name
            << ": " << readFile(target + ".part.state");
        run.signal(c.signal);
        Result r = run.wait();
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        EXPECT_TRUE(contains(r.err, "'" + target + ".part' kept for --continue")) << r.err;
        EXPECT_FALSE(exists(target));
    }
    hold = false;
    server.release();
    std::size_t before = server.requests().size();
    Result resumed = tool(downloadArgs(server.url(), target, "--continue --connections 1"));
    EXPECT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_TRUE(readFile(target) == content);
    std::vector<ScriptedRequest> asked = server.requests();
    ASSERT_GT(asked.size(), before + 1);
    EXPECT_GT(asked[before + 1].first, 1u << 20); // the bytes in flight were not asked again
}

// In a list, a document is renamed as soon as it is complete, while the next one still runs.
TEST(DownloadJournal, AListRenamesEachDocumentAsSoonAsItIsComplete) {
    vctest::NginxServer nginx;
    ASSERT_TRUE(nginx.ok());
    const std::string first = vctest::randomBytes(100000, 94);
    nginx.put("first", first);
    const std::string second = vctest::randomBytes(2u << 20, 95);
    vctest::ScriptedHttpServer held([&](const ScriptedRequest& r) {
        ScriptedAnswer a = partial(second, r.first, r.last, second.size(), "ETag: \"v2\"\r\n");
        a.holdTail = true;
        return a;
    });
    vctest::TempDir dir;
    writeFile(dir.file("list"), nginx.url("first") + " " + dir.file("a") + "\n" + held.url() + " " +
                                    dir.file("b") + "\n");
    Running run({"download", "-i", dir.file("list"), "--parallel", "1"});
    ASSERT_TRUE(held.waitForRequests(1));
    EXPECT_TRUE(waitUntil([&] { return exists(dir.file("a")); })); // while b is held
    EXPECT_TRUE(readFile(dir.file("a")) == first);
    held.release();
    Result r = run.wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(readFile(dir.file("b")) == second);
}

// A first answer that claims a total of 2^63 - 1 bytes: a clear failure before any byte is
// written, in bounded memory.
TEST(DownloadJournal, ATotalThatNoDiskHoldsFailsInBoundedMemory) {
    const std::string content = vctest::randomBytes(1u << 20, 96);
    vctest::ScriptedHttpServer server([&](const ScriptedRequest& r) {
        return partial(content, r.first, std::min<uint64_t>(r.last, content.size() - 1),
                       9223372036854775807ull, "ETag: \"v1\"\r\n");
    });
    vctest::TempDir dir;
    const std::string target = dir.file("t");
#ifndef __SANITIZE_ADDRESS__
    const std::string bound = "ulimit -v 1048576; "; // 1 GiB: a run that plans ahead stops here
#else
    const std::string bound;
#endif
    Result r = shell(bound + kQuotedTool + " " + downloadArgs(server.url(), target));
    ASSERT_EQ(r.status, 23) << r.err; // (no unbounded run below)
    EXPECT_TRUE(contains(r.err, "bytes do not fit the free space")) << r.err;
    EXPECT_FALSE(exists(target));
    EXPECT_FALSE(exists(target + ".part"));
#ifndef __SANITIZE_ADDRESS__ // shadow memory makes the figure meaningless there
    int status = -1;
    long peak = 0;
    ASSERT_TRUE(runMeasured({"download", server.url(), target, "--no-progress"}, status, peak));
    EXPECT_EQ(status, 23);
    EXPECT_LT(peak, 64 * 1024) << "peak memory in KiB";
#endif
}
