// The download's promise, tried as a hostile tester would: a run that succeeds leaves TARGET
// byte for byte equal to what the server serves; one that fails leaves TARGET as it was. Against
// nginx for what real servers do, against the fault server for what they never do.

#include "tests/support/GatedHttpServer.h"
#include "tests/support/NginxServer.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/TestSupport.h"
#include "tests/tool/ToolRunner.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <map>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace vctool_test;
using vctest::readFile;
using vctest::shellQuote;
using vctest::writeFile;

namespace {

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// The tool started in the background; wait() waits for its end and gives its result. A run
// still going at the end of the scope is killed.
struct Background {
    vctest::TempDir io;
    pid_t pid = -1;
    explicit Background(const std::string& args) {
        const std::string command = "exec " + kQuotedTool + " " + args + " 2>" +
                                    shellQuote(io.file("err")) + " </dev/null >/dev/null";
        const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
        if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv),
                          environ) != 0)
            pid = -1;
    }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    ~Background() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    Result wait() {
        int status = 0;
        if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return {-1, "", ""};
        pid = -1;
        return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), "",
                readFile(io.file("err"))};
    }
};

// Polls until the file exists and holds at least n bytes (a download under way).
bool waitForBytes(const std::string& path, std::size_t n) {
    for (int i = 0; i < 1000; ++i) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && static_cast<std::size_t>(st.st_size) >= n)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The CRC that the system's cksum gives the content (written to a file in dir).
std::string crcOf(const std::string& content, const vctest::TempDir& dir) {
    writeFile(dir.file("crc-of"), content);
    std::string sum = cksumOf(dir.file("crc-of"));
    return sum.substr(0, sum.find(' '));
}

// Whether strace can trace a child here (a sandbox may forbid it).
bool canTrace() {
    int status = 0;
    vctest::run("strace -o /dev/null true 2>/dev/null", &status);
    return status == 0;
}

} // namespace

// Two runs into one TARGET: the second fails at once and touches nothing; the first, held at
// the server until the second has been judged, delivers.
TEST(DownloadSafety, ASecondRunIntoTheSameTargetFailsAtOnce) {
    vctest::NginxServer nginx; // what the second run would fetch, were it let through
    ASSERT_TRUE(nginx.ok());
    std::string content = vctest::randomBytes(600000, 31);
    nginx.put("doc", content);
    vctest::TempDir dir;
    const std::string target = dir.file("doc");
    for (const std::string flags : {"", "--continue"}) {
        ::unlink(target.c_str());
        vctest::GatedHttpServer gated(content, 4);
        Background first(downloadArgs(gated.url(), target, "--block-size 64K " + flags));
        gated.waitUntilHeld();
        for (bool linked : {false, true}) { // a second link to the part does not fool the lock
            if (linked) {
                ASSERT_EQ(::link((target + ".part").c_str(), dir.file("link").c_str()), 0);
            }
            Result second = tool(downloadArgs(nginx.url("doc"), target, flags));
            EXPECT_EQ(second.status, 1) << flags;
            EXPECT_TRUE(contains(second.err, "another download into '" + target + "' is running"))
                << second.err;
            EXPECT_FALSE(contains(second.err, "kept")) << second.err;
        }
        ::unlink(dir.file("link").c_str());
        gated.releaseAll();
        Result done = first.wait();
        EXPECT_EQ(done.status, 0) << flags << ": " << done.err;
        EXPECT_TRUE(readFile(target) == content) << flags;
        EXPECT_FALSE(exists(target + ".part"));
        EXPECT_FALSE(exists(target + ".part.state"));
    }
}

// The fields of a logged request: range, If-Range, Accept-Encoding, status.
std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> f;
    std::size_t at = 0;
    for (std::size_t bar; (bar = line.find('|', at)) != std::string::npos; at = bar + 1)
        f.push_back(line.substr(at, bar - at));
    f.push_back(line.substr(at));
    return f;
}

// Cut, the content replaced on the server, then --continue: the run starts again from byte 0
// and says so; with an ETag and with Last-Modified alone as the validator. Every range request
// after the first carries If-Range with the validator; every request says identity encoding.
TEST(DownloadSafety, AChangedContentIsFetchedAgainNotMixed) {
    vctest::NginxServer nginx;
    ASSERT_TRUE(nginx.ok());
    vctest::TempDir dir;
    for (const std::string way : {"slow", "slow-noetag"}) {
        const std::string target = dir.file(way);
        std::string before = vctest::randomBytes(800000, 32),
                    after = vctest::randomBytes(800000, 33);
        nginx.put("doc", before);
        const std::string url = nginx.url("doc", way);
        nginx.clearRequests();
        Result cut =
            tool(downloadArgs(url, target, "--block-size 64K --connections 1 --max-time 1.2"));
        ASSERT_EQ(cut.status, 28) << cut.err;
        ASSERT_TRUE(contains(cut.err, "'" + target + ".part' kept for --continue")) << cut.err;
        std::string part = readFile(target + ".part");
        ASSERT_GE(part.size(), 2u * 65536u); // two segments at least: the second with If-Range
        EXPECT_TRUE(part == before.substr(0, part.size()));
        std::vector<std::string> requests = nginx.requests();
        for (int i = 0; i < 200 && requests.size() < part.size() / 65536; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10)); // nginx logs as it ends
            requests = nginx.requests();
        }
        ASSERT_GE(requests.size(), part.size() / 65536);
        for (std::size_t i = 0; i < requests.size(); ++i) {
            std::vector<std::string> f = fields(requests[i]);
            ASSERT_EQ(f.size(), 4u) << requests[i];
            EXPECT_EQ(f[0], "bytes=" + std::to_string(i * 65536) + "-" +
                                std::to_string((i + 1) * 65536 - 1))
                << requests[i];
            EXPECT_EQ(f[2], "identity") << requests[i];
            if (i == 0) continue; // the first block brings the length and the validator
            ASSERT_FALSE(f[1].empty() || f[1] == "-") << way << ": " << requests[i];
            EXPECT_EQ(f[1].front() == '"', way == "slow") << requests[i]; // ETag, else a date
        }

        nginx.put("doc", after);
        Result resumed = tool(downloadArgs(url, target, "--continue --block-size 64K"));
        EXPECT_EQ(resumed.status, 0) << resumed.err;
        EXPECT_TRUE(contains(resumed.err, "the content changed on the server since '" + target +
                                              ".part' was written; downloading again from byte 0"))
            << resumed.err;
        EXPECT_TRUE(readFile(target) == after) << way;
    }
}

// A part that this tool did not record for this address is not trusted, even at full length:
// it is fetched again, or, with --cksum, kept only when it matches.
TEST(DownloadSafety, APartWithoutItsRecordIsNotTrustedAsComplete) {
    vctest::NginxServer nginx;
    ASSERT_TRUE(nginx.ok());
    std::string content = vctest::randomBytes(150000, 34);
    nginx.put("doc", content);
    vctest::TempDir dir;
    const std::string crc = crcOf(content, dir);
    const std::string other = vctest::randomBytes(150000, 35);
    struct Case {
        const char* name;
        std::string part, more, says;
        std::size_t requests; // the first block (with the length) alone, or the whole again
    } cases[] = {
        {"other bytes", other, "", "holds no record of a download of this address", 3},
        {"other bytes, --cksum", other, "--cksum " + crc, "does not match --cksum", 3},
        {"right bytes, --cksum", content, "--cksum " + crc, "", 1},
    };
    for (const Case& c : cases) {
        const std::string target = dir.file(c.name);
        writeFile(target + ".part", c.part);
        nginx.clearRequests();
        Result r =
            tool(downloadArgs(nginx.url("doc"), target, "--continue --block-size 64K " + c.more));
        EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
        EXPECT_TRUE(readFile(target) == content) << c.name;
        if (!c.says.empty()) {
            EXPECT_TRUE(contains(r.err, c.says)) << c.name << ": " << r.err;
        }
        EXPECT_EQ(nginx.requests().size(), c.requests) << c.name;
    }
}

// A planted TARGET.part (a symbolic link, a hard link) is never written through; the part is
// readable by its owner only while it arrives, and TARGET gets the mode of a new file.
TEST(DownloadSafety, APlantedPartIsNeitherFollowedNorWrittenThrough) {
    vctest::NginxServer nginx;
    ASSERT_TRUE(nginx.ok());
    std::string content = vctest::randomBytes(300000, 36);
    nginx.put("doc", content);
    vctest::TempDir dir;
    const std::string victim = dir.file("victim");
    for (const std::string how : {"symlink", "hardlink"}) {
        for (const std::string flags : {"", "--continue"}) {
            const std::string target = dir.file(how + flags);
            writeFile(victim, "not yours");
            writeFile(target, "previous");
            int made = how == "symlink" ? ::symlink(victim.c_str(), (target + ".part").c_str())
                                        : ::link(victim.c_str(), (target + ".part").c_str());
            ASSERT_EQ(made, 0);
            Result r = tool(downloadArgs(nginx.url("doc"), target, flags));
            EXPECT_EQ(readFile(victim), "not yours") << how << flags;
            if (flags.empty()) { // the planted name is removed and a part made afresh
                EXPECT_EQ(r.status, 0) << how << ": " << r.err;
                EXPECT_TRUE(readFile(target) == content);
                EXPECT_TRUE(S_ISREG(modeOf(target)));
            } else { // a resume refuses it and leaves everything alone
                EXPECT_EQ(r.status, 1) << how;
                EXPECT_TRUE(contains(r.err, "is not a regular file of one link")) << r.err;
                EXPECT_EQ(readFile(target), "previous");
                EXPECT_TRUE(exists(target + ".part"));
            }
        }
    }
    const std::string target = dir.file("mode");
    Background slow(downloadArgs(nginx.url("doc", "slow"), target, "-q --block-size 64K"));
    ASSERT_TRUE(waitForBytes(target + ".part", 1));
    EXPECT_EQ(modeOf(target + ".part") & 0777, 0600u);
    EXPECT_EQ(slow.wait().status, 0);
    mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(modeOf(target) & 0777, 0666u & ~mask);
    Result masked = shell("umask 027; " + kQuotedTool + " " +
                          downloadArgs(nginx.url("doc"), dir.file("masked")));
    EXPECT_EQ(masked.status, 0) << masked.err;
    EXPECT_EQ(modeOf(dir.file("masked")) & 0777, 0640u);
}

// The length comes from a range answer's Content-Range total or from the user; a HEAD is never
// asked, a "*" total confirms nothing, and a length that the server contradicts fails the run.
TEST(DownloadSafety, TheLengthIsTrustedOnlyWhenConfirmed) {
    vctest::TestHttpServer server;
    vctest::NginxServer nginx;
    ASSERT_TRUE(nginx.ok());
    std::string content = vctest::randomBytes(100000, 37);
    server.addFile("doc", content);
    nginx.put("doc", content);
    nginx.put("empty", "");
    vctest::TempDir dir;
    const std::string crc = crcOf(content, dir);
    struct Case {
        const char* name;
        std::string url, more;
        int status;
        std::string says; // "" for a success
    } cases[] = {
        {"HEAD says 0", server.faultUrl("liar", "doc"), "", 0, ""},
        {"* totals", server.faultUrl("startotal", "doc"), "", 1,
         "the server does not tell the content's length"},
        {"* totals, --size", server.faultUrl("startotal", "doc"), "--size 100000", 0, ""},
        {"* totals, --cksum", server.faultUrl("startotal", "doc"), "--cksum " + crc + ":100000", 0,
         ""},
        {"* totals, --size short", server.faultUrl("startotal", "doc"), "--size 99999", 65,
         "the content is longer than --size 99999"},
        {"* totals, --size long", server.faultUrl("startotal", "doc"), "--size 100001", 65,
         "the content is shorter than --size 100001"},
        {"* totals, --size 0", server.faultUrl("startotal", "doc"), "--size 0", 65,
         "the content is longer than --size 0"},
        {"--size 0", nginx.url("doc"), "--size 0", 65,
         "the server reports a total of 100000 bytes, not 0"},
        {"--size short", nginx.url("doc"), "--size 99999", 65,
         "the server reports a total of 100000 bytes, not 99999"},
        {"--cksum length", nginx.url("doc"), "--cksum " + crc + ":100001", 65,
         "the server reports a total of 100000 bytes, not 100001"},
    };
    for (const Case& c : cases) {
        const std::string target = dir.file(c.name);
        writeFile(target, "previous");
        Result r = tool(downloadArgs(c.url, target, "--block-size 16K " + c.more));
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        if (c.says.empty()) {
            EXPECT_TRUE(readFile(target) == content) << c.name;
        } else {
            EXPECT_TRUE(contains(r.err, c.says)) << c.name << ": " << r.err;
            EXPECT_EQ(readFile(target), "previous") << c.name;
            // A part is left only with bytes of the content, and then said to be kept.
            EXPECT_EQ(exists(target + ".part"), contains(r.err, "kept for --continue")) << c.name;
        }
    }
    writeFile(dir.file("empty.part"), std::string(500, 'x')); // a stale part of another run
    Result empty = tool(downloadArgs(nginx.url("empty"), dir.file("empty")));
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_TRUE(exists(dir.file("empty")));
    EXPECT_EQ(readFile(dir.file("empty")), "");
    Result notEmpty = tool(downloadArgs(nginx.url("empty"), dir.file("e2"), "--size 5"));
    EXPECT_EQ(notEmpty.status, 65) << notEmpty.err;
}

// A device, a FIFO or "-" is written straight through; a directory takes the address's last
// path segment; what cannot be a target is a usage error before any request.
TEST(DownloadSafety, TargetsThatAreNotRegularFiles) {
    vctest::NginxServer nginx;
    ASSERT_TRUE(nginx.ok());
    std::string content = vctest::randomBytes(120000, 38);
    nginx.put("doc.bin", content);
    vctest::TempDir dir;
    const std::string url = nginx.url("doc.bin");

    Result null = tool(downloadArgs(url, "/dev/null"));
    EXPECT_EQ(null.status, 0) << null.err;
    EXPECT_TRUE(S_ISCHR(modeOf("/dev/null")));
    EXPECT_FALSE(exists("/dev/null.part"));

    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Result piped = shell("cat " + shellQuote(fifo) + " >" + shellQuote(dir.file("read")) + " & " +
                         kQuotedTool + " " + downloadArgs(url, fifo) + "; s=$?; wait; exit $s");
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_TRUE(readFile(dir.file("read")) == content);
    EXPECT_TRUE(S_ISFIFO(modeOf(fifo)));

    Result out = tool(downloadArgs(url, "-"));
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_TRUE(out.out == content);

    std::filesystem::create_directory(dir.file("folder"));
    Result into = tool(downloadArgs(url, dir.file("folder")));
    EXPECT_EQ(into.status, 0) << into.err;
    EXPECT_TRUE(readFile(dir.file("folder") + "/doc.bin") == content);
    Result here = shell("cd " + shellQuote(dir.file("folder")) + " && " + kQuotedTool + " " +
                        downloadArgs(url + "?v=2", "."));
    EXPECT_EQ(here.status, 0) << here.err;
    EXPECT_FALSE(exists(dir.file("folder") + "/..part"));

    nginx.clearRequests();
    struct Usage {
        std::string args, says;
    } usages[] = {
        {downloadArgs(url.substr(0, url.find("/files/") + 1), dir.file("folder")),
         "is a directory and the address names no file"},
        {downloadArgs(url, ""), "TARGET is empty"},
        {downloadArgs(url, "/dev/null", "--continue"), "--continue needs a regular file TARGET"},
        {downloadArgs(url, dir.file("x"), "--cksum ''"), "--cksum: expected CRC or CRC:LENGTH"},
        {downloadArgs(url, dir.file("x"), "--max-time 0.0009"), "--max-time: not a number"},
    };
    for (const Usage& u : usages) {
        Result r = tool(u.args);
        EXPECT_EQ(r.status, 2) << u.args << ": " << r.err;
        EXPECT_TRUE(contains(r.err, u.says)) << r.err;
    }
    EXPECT_TRUE(nginx.requests().empty());
    EXPECT_FALSE(exists(dir.file("x")));
}

// User-info and query strings are shown as "***@" and "?…" in every message, trace line and
// the part's state; the request still uses them.
TEST(DownloadSafety, SecretsNeverReachTheMessages) {
    vctest::NginxServer nginx;
    ASSERT_TRUE(nginx.ok());
    std::string content = vctest::randomBytes(300000, 39);
    nginx.put("doc", content);
    vctest::TempDir dir;
    auto with = [&](const std::string& userInfo, const std::string& name, const std::string& query,
                    const std::string& way = "files") {
        std::string u = nginx.url(name, way);
        return u.insert(7, userInfo) + query;
    };
    const std::string cut = "--block-size 64K --connections 1 --max-time 0.6";
    struct Case {
        std::string url, more;
        int status;
        std::string shown;
    } cases[] = {
        {with("alice:Pa55w0rd@", "none", "?token=s3cretQ"), "", 22, "'http://***@127.0.0.1:"},
        {with("T0KENxyz@", "doc", ""), "", 0, "<http://***@127.0.0.1:"},
        {with("", "doc", "?sig=s3cretQ", "slow"), cut, 28, "/slow/doc?\u2026'"},
        {with("T0KENxyz@", "doc", "?sig=s3cretQ", "slow"), cut, 28, "'http://***@127.0.0.1:"},
    };
    for (const Case& c : cases) {
        const std::string target = dir.file("t");
        ::unlink(target.c_str());
        Result r = tool("--trace " + downloadArgs(c.url, target, c.more));
        EXPECT_EQ(r.status, c.status) << c.url << ": " << r.err;
        for (const char* secret : {"Pa55w0rd", "s3cretQ", "T0KENxyz", "alice"})
            EXPECT_FALSE(contains(r.err, secret)) << secret << " in " << r.err;
        if (c.status != 22) { // else the length query failed: the library's trace never began
            EXPECT_TRUE(contains(r.err, "  INFO: HTTP URL           : <http://")) << r.err;
        }
        if (!c.shown.empty()) {
            EXPECT_TRUE(contains(r.err, c.shown)) << r.err;
        }
        std::string state = exists(target + ".part.state") ? readFile(target + ".part.state") : "";
        for (const char* secret : {"Pa55w0rd", "s3cretQ", "T0KENxyz"})
            EXPECT_FALSE(contains(state, secret)) << state;
    }
}

// Every failure exits with the status that scripts know from the common HTTP client, says what
// happened (the HTTP status first), hints only where it helps, leaves TARGET as it was and keeps
// TARGET.part only when it holds bytes that --continue can use.
TEST(DownloadSafety, FailuresExitWithTheirOwnStatusAndTrueMessages) {
    vctest::TestHttpServer server;
    vctest::NginxServer nginx;
    ASSERT_TRUE(nginx.ok());
    std::string content = vctest::randomBytes(200000, 40);
    server.addFile("doc", content);
    nginx.put("doc", content);
    vctest::TempDir dir;
    const std::string refused = "http://127.0.0.1:" + std::to_string(vctest::freePort()) + "/doc";
    struct Case {
        const char* name;
        std::string url, more, prefix; // prefix: run under this shell prefix
        int status;
        std::string says;
    } cases[] = {
        {"not found", nginx.url("none"), "", "", 22, "': 404 Not Found"},
        {"bad request", server.faultUrl("badrequest", "doc"), "", "", 22, "': 400 Bad Request"},
        {"refused", refused, "", "", 7, "Couldn't connect to server"},
        {"unknown host", "http://no-such-host.invalid/doc", "", "", 6, "Could not resolve host"},
        {"redirected", server.faultUrl("redirect", "doc"), "", "", 1,
         "302 Found (redirects are not followed)"},
        {"deadline", server.faultUrl("trickle", "doc"), "--max-time 1", "", 28,
         "Operation timed out: the deadline of 1000 milliseconds has passed"},
        {"encoded", server.faultUrl("gzip", "doc"), "", "", 1,
         "the server encodes the content in transit (Content-Encoding: gzip); it is refused"},
        {"changing", server.faultUrl("etagflip", "doc"), "--block-size 64K", "", 1,
         "the content keeps changing on the server"},
        {"checksum", nginx.url("doc"), "--cksum 12345", "", 65, "checksum mismatch"},
        {"disk full", nginx.url("doc"), "--block-size 64K", "trap '' XFSZ; ulimit -f 100; ", 23,
         "File too large"},
    };
    for (const Case& c : cases) {
        const std::string target = dir.file(c.name);
        writeFile(target, "previous");
        Result r = shell(c.prefix + kQuotedTool + " " + downloadArgs(c.url, target, c.more));
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        EXPECT_TRUE(contains(r.err, c.says)) << c.name << ": " << r.err;
        EXPECT_EQ(readFile(target), "previous") << c.name;
        EXPECT_FALSE(contains(r.err, "--size")) << c.name << ": " << r.err;
        bool kept = exists(target + ".part");
        EXPECT_EQ(contains(r.err, "kept for --continue"), kept) << c.name << ": " << r.err;
        if (kept) {
            EXPECT_GT(readFile(target + ".part").size(), 0u) << c.name;
        }
        EXPECT_EQ(exists(target + ".part.state"), kept) << c.name;
    }
    // Where the whole content fits one segment, a server that ignores ranges is no obstacle,
    // with a length or with chunks that mark the body's end.
    for (const char* mode : {"ignore", "chunked200"}) {
        Result whole = tool(downloadArgs(server.faultUrl(mode, "doc"), dir.file(mode)));
        EXPECT_EQ(whole.status, 0) << mode << ": " << whole.err;
        EXPECT_TRUE(readFile(dir.file(mode)) == content) << mode;
    }
    // Larger than a segment, too: the whole body over one connection.
    for (const char* mode : {"ignore", "chunked200"}) {
        const std::string target = dir.file(std::string(mode) + "-segmented");
        Result whole = tool(downloadArgs(server.faultUrl(mode, "doc"), target, "--block-size 64K"));
        EXPECT_EQ(whole.status, 0) << mode << ": " << whole.err;
        EXPECT_TRUE(readFile(target) == content) << mode;
        EXPECT_TRUE(contains(whole.err, "the server ignores range requests")) << whole.err;
    }
    // A server whose only validator is a weak ETag: a ranged download of it goes through.
    Result weak =
        tool(downloadArgs(server.faultUrl("weak", "doc"), dir.file("weak"), "--block-size 64K"));
    EXPECT_EQ(weak.status, 0) << weak.err;
    EXPECT_TRUE(readFile(dir.file("weak")) == content);
    EXPECT_FALSE(contains(weak.err, "changing")) << weak.err;
    EXPECT_FALSE(contains(weak.err, "changed")) << weak.err;
}

// A server that gives no validator: a resume works, and the tool says once that it cannot tell
// a changed content. The bar of a resume counts this run's bytes only.
TEST(DownloadSafety, AResumeWithoutValidatorSaysSoOnceAndCountsItsOwnRate) {
    vctest::TestHttpServer server;
    std::string content = vctest::randomBytes(300000, 41);
    server.addFile("doc", content);
    vctest::TempDir dir;
    const std::string target = dir.file("t");
    const std::string url = server.faultUrl("liar", "doc"); // no ETag, no Last-Modified
    Result first = tool(downloadArgs(url, target, "--block-size 64K --cksum 1"));
    ASSERT_EQ(first.status, 65); // a complete part of this content, kept with its state
    std::string part = readFile(target + ".part");
    ASSERT_EQ(::truncate((target + ".part").c_str(), 100000), 0);
    Result resumed = tool(downloadArgs(url, target, "--continue --block-size 64K --progress"));
    EXPECT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_TRUE(readFile(target) == content);
    const std::string notice = "the server gives no validator (ETag or Last-Modified): a change "
                               "of the content during the download cannot be told";
    std::size_t at = resumed.err.find(notice);
    EXPECT_NE(at, std::string::npos) << resumed.err;
    EXPECT_EQ(resumed.err.find(notice, at + 1), std::string::npos) << resumed.err;
    EXPECT_FALSE(contains(resumed.err, "TiB/s")) << resumed.err;
    EXPECT_FALSE(contains(resumed.err, "GiB/s")) << resumed.err;
    Result quiet = tool(downloadArgs(url, dir.file("q"), "--block-size 64K -q"));
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
}

// The part is synced before the rename and the folder after it, seen in the system calls; in a
// download longer than a second over several connections, each record of the part's state (a
// rename of TARGET.part.state) follows a sync of the part in the same thread, but the first,
// which names no bytes.
TEST(DownloadSafety, TheDataReachesTheDiskBeforeTheRename) {
    if (!canTrace()) GTEST_SKIP() << "strace cannot trace here";
    vctest::NginxServer nginx;
    ASSERT_TRUE(nginx.ok());
    struct Case {
        const char* name;
        std::size_t size;
        const char* way; // nginx's: "slow" sends 256 KiB a second on each connection
        const char* more;
        int records; // at least
    } cases[] = {
        {"one block", 100000, "files", "", 0},
        {"seconds over 4 connections", 2000000, "slow", "--block-size 128K --connections 4", 2},
    };
    vctest::TempDir dir;
    for (const Case& c : cases) {
        nginx.put("doc", vctest::randomBytes(c.size, 42));
        const std::string target = dir.file("t"), log = dir.file("calls");
        ::unlink(target.c_str());
        // (LeakSanitizer cannot run under a tracer: a sanitizer build's tool runs without it.)
        Result r = shell("ASAN_OPTIONS=detect_leaks=0 strace -f -qq -y "
                         "-e trace=fdatasync,fsync,rename,renameat,renameat2 -o " +
                         shellQuote(log) + " " + kQuotedTool + " " +
                         downloadArgs(nginx.url("doc", c.way), target, c.more));
        ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
        std::string calls = readFile(log);
        std::size_t rename = calls.find(".part\", ");
        rename = calls.rfind("rename", rename);
        ASSERT_NE(rename, std::string::npos) << c.name << ": " << calls;
        std::size_t lastSync = calls.rfind("fdatasync(", rename);
        EXPECT_NE(lastSync, std::string::npos) << c.name << ": " << calls;
        EXPECT_NE(calls.find("fsync(", rename), std::string::npos) << c.name << ": " << calls;

        // Each line: "PID CALL(ARGUMENTS...", the PID padded with spaces (a call that another
        // thread's interrupts goes on in a "<... resumed>" line of its own, after it began).
        std::map<std::string, bool> synced; // by thread: the part synced since its last record
        int records = 0;
        std::istringstream lines(calls);
        for (std::string line; std::getline(lines, line);) {
            std::size_t space = line.find(' '), at = line.find_first_not_of(' ', space);
            if (at == std::string::npos) continue;
            const std::string pid = line.substr(0, space), call = line.substr(at);
            if (call.rfind("fdatasync(", 0) == 0 && contains(call, "/t.part>")) {
                synced[pid] = true;
            } else if (call.rfind("rename", 0) == 0 && contains(call, "/t.part.state\"")) {
                EXPECT_TRUE(records == 0 || synced[pid]) << c.name << ": " << line << "\n" << calls;
                synced[pid] = false;
                ++records;
            }
        }
        EXPECT_GE(records, c.records) << c.name << ": " << calls;
    }
}

// The content replaced on the server while the run is under way: the run starts again from
// byte 0, says so, and delivers the new content whole.
TEST(DownloadSafety, AChangeDuringTheRunStartsItAgain) {
    vctest::NginxServer nginx;
    ASSERT_TRUE(nginx.ok());
    std::string before = vctest::randomBytes(500000, 43), after = vctest::randomBytes(450000, 44);
    nginx.put("doc", before);
    vctest::TempDir dir;
    const std::string target = dir.file("t");
    Background run(downloadArgs(nginx.url("doc", "slow"), target, "--block-size 64K"));
    ASSERT_TRUE(waitForBytes(target + ".part", 65536));
    nginx.put("doc", after);
    Result r = run.wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "the content changed on the server during the download; "
                                "downloading again from byte 0"))
        << r.err;
    EXPECT_TRUE(readFile(target) == after);
}

// What a hostile review found: standard output that is a file is appended to, not truncated;
// a closed standard error never receives a descriptor that messages then reach; names near the
// file system's limit still have their part; a symbolic link TARGET keeps its link; a part of
// another query string is not resumed; a part that fails --cksum is fetched again once.
TEST(DownloadSafety, StandardStreamsLinksLongNamesAndQueries) {
    vctest::NginxServer nginx;
    ASSERT_TRUE(nginx.ok());
    std::string content = vctest::randomBytes(400000, 45);
    nginx.put("doc", content);
    const std::string longName(250, 'n');
    nginx.put(longName, content);
    vctest::TempDir dir;
    const std::string url = nginx.url("doc");

    Result appended = shell("{ echo header; " + kQuotedTool + " " + downloadArgs(url, "-") +
                            "; } >" + shellQuote(dir.file("out")));
    EXPECT_EQ(appended.status, 0) << appended.err;
    EXPECT_TRUE(readFile(dir.file("out")) == "header\n" + content);
    Result named = shell(kQuotedTool + " " + downloadArgs(url, "/dev/stdout") + " >" +
                         shellQuote(dir.file("named")));
    EXPECT_EQ(named.status, 0) << named.err;
    EXPECT_TRUE(readFile(dir.file("named")) == content);

    const std::string target = dir.file("t");
    Result cut = shell(kQuotedTool + " " +
                       downloadArgs(nginx.url("doc", "slow"), target,
                                    "--block-size 64K --connections 1 --max-time 0.6 --progress") +
                       " 2>&-");
    EXPECT_EQ(cut.status, 28);
    std::string part = readFile(target + ".part");
    ASSERT_GT(part.size(), 0u);
    EXPECT_TRUE(part == content.substr(0, part.size())); // no message, no bar in the part
    Result resumed = tool(downloadArgs(nginx.url("doc", "slow"), target, "--continue -q"));
    EXPECT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_TRUE(readFile(target) == content);

    // In one block, and in segments after the first block, so that the state is written too.
    for (const std::string more : {"", "--block-size 64K"}) {
        Result longer = tool(downloadArgs(nginx.url(longName), dir.path().string(), more));
        EXPECT_EQ(longer.status, 0) << more << ": " << longer.err;
        EXPECT_TRUE(readFile(dir.file(longName)) == content) << more;
        std::string left = vctest::run("ls -A " + shellQuote(dir.path().string()) + " | grep -c " +
                                       shellQuote(longName.substr(0, 200)));
        EXPECT_EQ(left, "1\n") << more << ": a side file is left";
    }

    writeFile(dir.file("real"), "previous");
    ASSERT_EQ(::symlink(dir.file("real").c_str(), dir.file("link").c_str()), 0);
    Result linked = tool(downloadArgs(url, dir.file("link")));
    EXPECT_EQ(linked.status, 0) << linked.err;
    EXPECT_TRUE(S_ISLNK(modeOf(dir.file("link"))));
    EXPECT_TRUE(readFile(dir.file("real")) == content);

    const std::string q = dir.file("q");
    Result first = tool(downloadArgs(nginx.url("doc", "slow") + "?id=1", q,
                                     "--block-size 64K --connections 1 --max-time 0.6"));
    ASSERT_EQ(first.status, 28) << first.err;
    Result other = tool(downloadArgs(nginx.url("doc", "slow") + "?id=2", q, "--continue -q"));
    EXPECT_EQ(other.status, 0) << other.err;
    EXPECT_TRUE(contains(other.err, "holds no record of a download of this address")) << other.err;

    // A complete part, recorded, then spoilt on the disk: --cksum finds it and fetches it again.
    const std::string crc = crcOf(content, dir);
    const std::string spoilt = dir.file("spoilt");
    EXPECT_EQ(tool(downloadArgs(url, spoilt, "--cksum 1")).status, 65);
    std::string bytes = readFile(spoilt + ".part");
    bytes[1000] ^= 1;
    writeFile(spoilt + ".part", bytes);
    Result again = tool(downloadArgs(url, spoilt, "--continue --cksum " + crc));
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(contains(again.err, "does not match --cksum; downloading again from byte 0"))
        << again.err;
    EXPECT_TRUE(readFile(spoilt) == content);
}

// Ctrl-C ends a run that waits for a FIFO's reader.
TEST(DownloadSafety, InterruptEndsAWaitForAFifosReader) {
    vctest::NginxServer nginx;
    ASSERT_TRUE(nginx.ok());
    nginx.put("doc", vctest::randomBytes(1000, 46));
    vctest::TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string status = vctest::run(kQuotedTool + " " + downloadArgs(nginx.url("doc"), fifo) +
                                     " 2>/dev/null & pid=$!; sleep 0.5; kill -INT $pid; "
                                     "wait $pid; echo $?");
    EXPECT_EQ(status, "130\n");
}

// --cksum is computed while the bytes arrive: the part is never read back, and the part that a
// resume continues is read once, seen in the system calls.
TEST(DownloadVerification, TheChecksumNeedsNoSecondRead) {
    if (!canTrace()) GTEST_SKIP() << "strace cannot trace here";
    vctest::NginxServer nginx;
    ASSERT_TRUE(nginx.ok());
    std::string content = vctest::randomBytes(400000, 47);
    nginx.put("doc", content);
    vctest::TempDir dir;
    const std::string crc = crcOf(content, dir);
    // The bytes that reads of the part returned, from a trace of read and pread64 (-y names
    // each descriptor's file).
    auto partBytesRead = [&](const std::string& log) {
        std::istringstream in(readFile(log));
        uint64_t total = 0;
        for (std::string line; std::getline(in, line);) {
            if (line.find(".part>") == std::string::npos) continue;
            std::size_t eq = line.rfind("= ");
            if (eq != std::string::npos) total += std::stoull(line.substr(eq + 2));
        }
        return total;
    };
    auto traced_run = [&](const std::string& args, const std::string& log) {
        return shell("ASAN_OPTIONS=detect_leaks=0 strace -f -qq -y -e trace=read,pread64 -o " +
                     shellQuote(log) + " " + kQuotedTool + " " + args);
    };
    const std::string target = dir.file("t");
    Result fresh =
        traced_run(downloadArgs(nginx.url("doc"), target, "--block-size 64K --cksum " + crc),
                   dir.file("fresh"));
    EXPECT_EQ(fresh.status, 0) << fresh.err;
    EXPECT_TRUE(readFile(target) == content);
    EXPECT_EQ(partBytesRead(dir.file("fresh")), 0u);

    Result cut = tool(downloadArgs(nginx.url("doc", "slow"), dir.file("r"),
                                   "--block-size 64K --connections 1 --max-time 0.6"));
    ASSERT_EQ(cut.status, 28) << cut.err;
    const uint64_t prefix = readFile(dir.file("r.part")).size();
    Result resumed = traced_run(downloadArgs(nginx.url("doc", "slow"), dir.file("r"),
                                             "--continue -q --block-size 64K --cksum " + crc),
                                dir.file("resumed"));
    EXPECT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_TRUE(readFile(dir.file("r")) == content);
    // the kept bytes are read once for the checksum, and their last 64 KiB once more to compare
    // them with the server's before they are trusted
    EXPECT_EQ(partBytesRead(dir.file("resumed")), prefix + std::min<uint64_t>(prefix, 65536));

    // A complete part of another run, no record: --cksum reads it once and keeps it.
    writeFile(dir.file("s.part"), content);
    Result stateless = traced_run(downloadArgs(nginx.url("doc"), dir.file("s"),
                                               "--continue -q --block-size 64K --cksum " + crc),
                                  dir.file("stateless"));
    EXPECT_EQ(stateless.status, 0) << stateless.err;
    EXPECT_TRUE(readFile(dir.file("s")) == content);
    EXPECT_EQ(partBytesRead(dir.file("stateless")), content.size());
}

// --retry: a transient failure is asked again (Retry-After honoured, the count anew for each
// request, resuming from the last byte written); an error that no retry mends, or a change of
// the content, is not.
TEST(DownloadRetry, TransientFailuresAreAskedAgain) {
    vctest::TestHttpServer server;
    std::string content = vctest::randomBytes(200000, 48);
    server.addFile("doc", content);
    vctest::TempDir dir;
    const std::string notice = "retrying in ";
    auto count = [](const std::string& text, const std::string& part) {
        int n = 0;
        for (std::size_t at = text.find(part); at != std::string::npos;
             at = text.find(part, at + 1))
            ++n;
        return n;
    };
    // Retry-After asks no wait: a run that waits anyway ends within --retry-max-time, its
    // notices saying how long it meant to wait, instead of running into the test's time limit.
    const std::string noWait = " --retry-max-time 10";
    Result flaky = tool(downloadArgs(server.faultUrl("flaky", "doc"), dir.file("a"),
                                     "--block-size 64K --retry 1 --connections 1" + noWait));
    EXPECT_EQ(flaky.status, 0) << flaky.err;
    EXPECT_TRUE(readFile(dir.file("a")) == content);
    EXPECT_EQ(count(flaky.err, "': 503 Service Unavailable; retrying in 0 s (retry 1 of 1)\n"), 4)
        << flaky.err; // each of the four requests once, at once as Retry-After asks
    // Over several connections a failure lets the others end their segments, so that each
    // round brings bytes; a segment may meet the failing half of the answers more than once.
    Result parallel = tool(downloadArgs(server.faultUrl("flaky", "doc"), dir.file("p"),
                                        "--block-size 16K --retry 10 --connections 4" + noWait));
    EXPECT_EQ(parallel.status, 0) << parallel.err;
    EXPECT_TRUE(readFile(dir.file("p")) == content);
    EXPECT_GE(count(parallel.err, notice), 1) << parallel.err;
    EXPECT_EQ(count(parallel.err, notice + "0 s "), count(parallel.err, notice)) << parallel.err;
    // A stream cannot take back what it wrote: after an answer that breaks off in the middle,
    // the retry (a second later: a break asks no time) goes on from the byte after the last one
    // written, to standard output and to a FIFO alike; no byte twice, none left out, and no
    // endless round of retries.
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string way : {"stdout", "fifo"}) {
        const std::string out = dir.file("stream-" + way);
        const std::string args =
            downloadArgs(server.faultUrl("flakydrop", "doc"), way == "fifo" ? fifo : "-",
                         "--block-size 64K --retry 3 --retry-max-time 20");
        std::string command;
        if (way == "fifo") { // a reader of the FIFO beside the tool
            command.append("cat ").append(shellQuote(fifo)).append(" >").append(shellQuote(out));
            command.append(" & ").append(kQuotedTool).append(" ").append(args);
            command.append("; s=$?; wait; exit $s");
        } else {
            command.append(kQuotedTool).append(" ").append(args).append(" >");
            command.append(shellQuote(out));
        }
        Result r = shell(command);
        EXPECT_EQ(r.status, 0) << way << ": " << r.err;
        std::string got = readFile(out);
        EXPECT_EQ(got.size(), content.size()) << way;
        EXPECT_TRUE(got == content) << way;
        EXPECT_GE(count(r.err, notice), 1) << way << ": " << r.err;
    }

    struct Case {
        const char* name;
        std::string url, more;
        int status, retries;
    } cases[] = {
        {"no retries", server.faultUrl("flaky", "doc"), "--block-size 64K", 22, 0},
        {"not found", server.url("none"), "--retry 3", 22, 0},
        {"changing", server.faultUrl("etagflip", "doc"), "--retry 3 --block-size 64K", 1, 0},
        {"broken", server.faultUrl("drop", "doc"), "--retry 1 --block-size 64K", 1, 1},
        {"broken, no time", server.faultUrl("drop", "doc"),
         "--retry 1 --retry-max-time 0.5 --block-size 64K", 1, 0},
    };
    for (const Case& c : cases) {
        Result r = tool(downloadArgs(c.url, dir.file(c.name), c.more));
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        EXPECT_EQ(count(r.err, notice), c.retries) << c.name << ": " << r.err;
    }
    // An error page longer than the segment asked is still a 503 to retry.
    Result page = tool(downloadArgs(server.faultUrl("flakybig", "doc"), dir.file("page"),
                                    "--block-size 1000 --retry 1 --connections 1 -q" + noWait));
    EXPECT_EQ(page.status, 0) << page.err;
    EXPECT_TRUE(readFile(dir.file("page")) == content);
    // A wait that would pass --max-time is not begun; Ctrl-C during a wait is an interrupt.
    Result late = tool(downloadArgs(server.faultUrl("retrylater", "doc"), dir.file("late"),
                                    "--block-size 64K --retry 3 --max-time 5"));
    EXPECT_EQ(late.status, 22) << late.err;
    EXPECT_EQ(count(late.err, notice), 0) << late.err;
    std::string status =
        vctest::run(kQuotedTool + " " +
                    downloadArgs(server.faultUrl("retrylater", "doc"), dir.file("wait"),
                                 "--block-size 64K --retry 3") +
                    " 2>" + shellQuote(dir.file("wait.err")) +
                    " & pid=$!; until grep -q 'retrying in' " + shellQuote(dir.file("wait.err")) +
                    " || ! kill -0 $pid; do sleep 0.05; done; kill -INT $pid; wait $pid; echo $?");
    EXPECT_EQ(status, "130\n") << readFile(dir.file("wait.err"));
    EXPECT_TRUE(contains(readFile(dir.file("wait.err")), "retrying in 30 s"));

    Result usage = tool(downloadArgs(server.url("doc"), dir.file("u"), "--retry lots"));
    EXPECT_EQ(usage.status, 2);
    EXPECT_TRUE(contains(usage.err, "--retry: not a count: 'lots'")) << usage.err;
}
