// vaultclient download, run as a user runs it, against real servers on 127.0.0.1.

#include "tests/support/GatedHttpServer.h"
#include "tests/support/NginxServer.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/TestSupport.h"
#include "tests/tool/ToolRunner.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <poll.h>
#include <regex>
#include <set>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using vctest::accepts;
using vctest::freePort;
using vctest::run;
using vctest::shellQuote;
using namespace vctool_test;

TEST(Tool, DownloadsAndTracesOnRequest) {
    vctest::TestHttpServer server;
    std::string content = vctest::randomBytes(300000, 8);
    server.addFile("doc", content);
    vctest::TempDir dir;
    Result r = tool("--trace download " + server.url("doc") + " " + shellQuote(dir.file("t")) +
                    " --size 300000 --block-size 65536");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(vctest::readFile(dir.file("t")) == content);
    EXPECT_NE(r.err.find("PRAXVaultServices::CopyFile HTTP"), std::string::npos); // --trace
    EXPECT_EQ(r.err.find("bytes"), std::string::npos); // no progress bar on a pipe
    Result fail = tool("download " + server.baseUrl() + "/files/none " + shellQuote(dir.file("n")) +
                       " --size 10");
    EXPECT_EQ(fail.status, 22);
    EXPECT_NE(fail.err.find("404 Not Found"), std::string::npos) << fail.err;
}

// A download that fails leaves the previous target as it was and keeps TARGET.part; --continue
// asks only for the rest, each range with If-Range, and renames the whole over the target.
TEST(ToolDownload, InterruptedThenContinuedByteForByteWithThePreviousTargetIntact) {
    vctest::NginxServer nginx;
    ASSERT_TRUE(nginx.ok());
    std::string content = vctest::randomBytes(400000, 77);
    nginx.put("doc", content);
    vctest::TempDir dir;
    const std::string target = dir.file("doc"), part = target + ".part";
    vctest::writeFile(target, "the previous version");
    const std::string url = nginx.url("doc", "slow");

    Result cut = tool(downloadArgs(url, target, "--block-size 64K --connections 1 --max-time 0.6"));
    EXPECT_EQ(cut.status, 28);
    EXPECT_EQ(lineCount(cut.err), 1) << cut.err;
    EXPECT_NE(cut.err.find("vaultclient: download: downloading '" + url + "': "), std::string::npos)
        << cut.err;
    EXPECT_NE(cut.err.find("'" + part + "' kept for --continue"), std::string::npos) << cut.err;
    EXPECT_EQ(vctest::readFile(target), "the previous version");
    std::string partial = vctest::readFile(part);
    ASSERT_GT(partial.size(), 0u);
    EXPECT_TRUE(partial == content.substr(0, partial.size()));

    nginx.clearRequests();
    Result resumed = tool(downloadArgs(url, target, "--continue --block-size 64K"));
    EXPECT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_EQ(resumed.err, "");
    EXPECT_TRUE(vctest::readFile(target) == content);
    EXPECT_FALSE(exists(part));
    EXPECT_FALSE(exists(part + ".state"));
    std::vector<std::string> requests = nginx.requests();
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[0].substr(0, requests[0].find('|')), "bytes=0-0"); // the length query
    // the kept bytes' last 64 KiB, fetched again and compared before they are trusted
    const std::size_t tail = std::min<std::size_t>(partial.size(), 65536);
    EXPECT_EQ(requests[1].substr(0, requests[1].find('|')),
              "bytes=" + std::to_string(partial.size() - tail) + "-" +
                  std::to_string(partial.size() - 1));
    EXPECT_EQ(requests[2].substr(0, requests[2].find('-')),
              "bytes=" + std::to_string(partial.size()));
    for (std::size_t i = 1; i < requests.size(); ++i)
        EXPECT_NE(requests[i].find("|\""), std::string::npos) << requests[i]; // If-Range: ETag
    // Without --continue the part file is started afresh.
    vctest::writeFile(part, "garbage that is not the content");
    EXPECT_EQ(tool(downloadArgs(nginx.url("doc"), target)).status, 0);
    EXPECT_TRUE(vctest::readFile(target) == content);
}

TEST(ToolDownload, SizeLearnedFromTheServerAndAnotherTotalRefused) {
    vctest::TestHttpServer server;
    std::string content = vctest::randomBytes(150001, 5);
    server.addFile("doc", content);
    server.addFile("empty", "");
    vctest::TempDir dir;
    Result learned = tool(downloadArgs(server.url("doc"), dir.file("a"), "--block-size 32K"));
    EXPECT_EQ(learned.status, 0) << learned.err;
    EXPECT_TRUE(vctest::readFile(dir.file("a")) == content);
    Result empty = tool(downloadArgs(server.url("empty"), dir.file("e")));
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_TRUE(exists(dir.file("e")));

    vctest::writeFile(dir.file("b"), "kept");
    Result other = tool(downloadArgs(server.url("doc"), dir.file("b"), "--size 150000"));
    EXPECT_EQ(other.status, 65);
    EXPECT_NE(other.err.find("the server reports a total of 150001 bytes, not 150000"),
              std::string::npos)
        << other.err;
    EXPECT_EQ(vctest::readFile(dir.file("b")), "kept");

    Result none = tool(downloadArgs(server.url("none"), dir.file("n")));
    EXPECT_EQ(none.status, 22);
    EXPECT_NE(none.err.find("': 404 Not Found\n"), std::string::npos) << none.err;
    EXPECT_FALSE(exists(dir.file("n")));
}

TEST(ToolDownload, CksumIsCheckedBeforeTheRename) {
    vctest::TestHttpServer server;
    std::string content = vctest::randomBytes(70000, 6);
    server.addFile("doc", content);
    vctest::TempDir dir;
    vctest::writeFile(dir.file("copy"), content);
    std::string sum = cksumOf(dir.file("copy")); // "CRC LENGTH"
    std::string crc = sum.substr(0, sum.find(' ')), length = sum.substr(sum.find(' ') + 1);
    const std::string target = dir.file("doc");

    Result wrong = tool(
        downloadArgs(server.url("doc"), target, "--cksum " + std::to_string(std::stoul(crc) ^ 1u)));
    EXPECT_EQ(wrong.status, 65);
    EXPECT_NE(wrong.err.find("checksum mismatch"), std::string::npos) << wrong.err;
    EXPECT_EQ(wrong.err.find("downloading again"), std::string::npos) << wrong.err; // fetched once
    EXPECT_FALSE(exists(target));
    EXPECT_TRUE(vctest::readFile(target + ".part") == content);
    // A LENGTH that the server contradicts fails before any byte is fetched.
    Result shorter =
        tool(downloadArgs(server.url("doc"), dir.file("short"), "--cksum " + crc + ":69999"));
    EXPECT_EQ(shorter.status, 65);
    EXPECT_NE(shorter.err.find("the server reports a total of 70000 bytes, not 69999"),
              std::string::npos)
        << shorter.err;
    EXPECT_FALSE(exists(dir.file("short.part")));
    EXPECT_EQ(tool(downloadArgs(server.url("doc"), target, "--cksum nonsense")).status, 2);
    std::string crcAndLength = crc + ":";
    crcAndLength += length;
    for (const std::string& right : {crc, crcAndLength}) {
        ::unlink(target.c_str());
        Result r = tool(downloadArgs(server.url("doc"), target, "--cksum " + right));
        EXPECT_EQ(r.status, 0) << right << ": " << r.err;
        EXPECT_TRUE(vctest::readFile(target) == content);
        EXPECT_FALSE(exists(target + ".part"));
    }
}

// A server that sends 2 bytes a second: --speed-limit/--speed-time and --max-time end it.
TEST(ToolDownload, TricklingServerEndedByTheTimeLimits) {
    vctest::TestHttpServer server;
    server.addFile("doc", vctest::randomBytes(5000, 1));
    vctest::TempDir dir;
    const std::string url = server.faultUrl("trickle", "doc");
    Result slow = tool(downloadArgs(url, dir.file("a"),
                                    "--size 5000 --speed-limit 100 "
                                    "--speed-time 2"));
    EXPECT_EQ(slow.status, 28);
    EXPECT_NE(slow.err.find("Operation too slow. Less than 100 bytes/sec transferred the last 2 "
                            "seconds"),
              std::string::npos)
        << slow.err;
    Result late = tool(downloadArgs(url, dir.file("b"), "--size 5000 --max-time 1.5"));
    EXPECT_EQ(late.status, 28);
    EXPECT_NE(late.err.find("Operation timed out: the deadline of 1500 milliseconds has passed"),
              std::string::npos)
        << late.err;
    EXPECT_EQ(tool(downloadArgs(url, dir.file("c"), "--size 5000 --max-time 0")).status, 2);
}

namespace {

// Runs the tool with its standard output and error on a new pseudo-terminal and hands all that
// it wrote so far to `seen` each time more arrives; returns it all once the tool has ended. A
// tool that writes nothing for 30 s is ended, so that a hang fails the test instead of timing
// it out.
std::string underTerminal(const std::vector<std::string>& args,
                          const std::function<void(const std::string&)>& seen = {}) {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
        return "";
    }
    int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    const ToolInvocation command(args);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&files, slave, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&files, slave, STDERR_FILENO);
    pid_t pid = 0;
    int rc = slave < 0 ? errno
                       : posix_spawn(&pid, kTool.c_str(), &files, nullptr, command.argv(),
                                     command.envp());
    posix_spawn_file_actions_destroy(&files);
    if (slave >= 0) ::close(slave); // the tool holds the terminal now: its end ends the reads
    std::string screen;
    if (rc != 0) {
        ADD_FAILURE() << "cannot run the tool: " << std::strerror(rc);
        ::close(master);
        return screen;
    }
    for (;;) {
        pollfd p{master, POLLIN, 0};
        int ready = ::poll(&p, 1, 30000);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            ADD_FAILURE() << "the tool wrote nothing for 30 s; its terminal so far: " << screen;
            ::kill(pid, SIGKILL);
            break;
        }
        char buf[4096];
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break; // EIO: the tool has ended and all it wrote has been read
        screen.append(buf, static_cast<std::size_t>(n));
        if (seen) seen(screen);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    return screen;
}

// The percentages of the bar's drawings on a screen, in order.
std::vector<int> drawnPercentages(const std::string& screen) {
    static const std::regex drawing(
        R"(\rt +(\d+)% \[[=> ]*\] +[0-9.]+ (B|KiB) / 195\.3 KiB +[0-9.]+ (B|KiB|MiB)/s +)"
        R"((\d+:\d\d|--:--) left)");
    std::vector<int> pcts;
    for (auto it = std::sregex_iterator(screen.begin(), screen.end(), drawing);
         it != std::sregex_iterator(); ++it)
        pcts.push_back(std::stoi((*it)[1]));
    return pcts;
}

} // namespace

// The bar under a pseudo-terminal: several drawings while one segment arrives, each with bytes,
// total, percent, rate and time left. The server sends the segment in four pieces, the next one
// only once the bar shows all of the pieces before it.
TEST(ToolDownload, ProgressBarUpdatesWithinOneSegmentOnATerminal) {
    const std::string content = vctest::randomBytes(200000, 12);
    vctest::GatedHttpServer gated(content, 4);
    vctest::TempDir dir;
    int released = 1;
    gated.release();
    std::string screen = underTerminal(
        {"download", gated.url(), dir.file("t"), "--size", "200000", "--block-size", "1M"},
        [&](const std::string& s) {
            std::vector<int> pcts = drawnPercentages(s);
            if (released < 4 && !pcts.empty() &&
                *std::max_element(pcts.begin(), pcts.end()) >= 25 * released) {
                ++released;
                gated.release();
            }
        });
    gated.releaseAll();
    int within = 0, full = 0;
    std::set<int> shown;
    for (int pct : drawnPercentages(screen)) {
        within += pct > 0 && pct < 100;
        full += pct == 100;
        shown.insert(pct);
    }
    EXPECT_GE(within, 3) << screen;
    EXPECT_GE(full, 1) << screen;
    for (int pct : {25, 50, 75}) EXPECT_EQ(shown.count(pct), 1u) << pct << "%: " << screen;
    EXPECT_NE(screen.find("100%"), std::string::npos);
    ASSERT_FALSE(screen.empty());
    EXPECT_EQ(screen.back(), '\n'); // the line is ended
    EXPECT_TRUE(vctest::readFile(dir.file("t")) == content);

    vctest::TestHttpServer server;
    server.addFile("doc", content);
    for (const char* hide : {"--no-progress", "-q", "--quiet"}) {
        std::string hidden = underTerminal({"download", server.url("doc"), dir.file("h"), "--size",
                                            "200000", "--block-size", "64K", hide});
        EXPECT_EQ(hidden.find('%'), std::string::npos) << hide << ": " << hidden;
        EXPECT_TRUE(vctest::readFile(dir.file("h")) == content) << hide;
    }
    Result forced = tool(downloadArgs(server.url("doc"), dir.file("u"), "--progress"));
    EXPECT_EQ(forced.status, 0);
    EXPECT_NE(forced.err.find("100%"), std::string::npos) << forced.err;
}

// Ctrl-C: the bar's line is ended, the status is 130 and the part file stays for --continue.
TEST(ToolDownload, InterruptEndsTheLineAndKeepsThePartFile) {
    vctest::TestHttpServer server;
    std::string content = vctest::randomBytes(200000, 13);
    server.addFile("doc", content);
    vctest::TempDir dir;
    const std::string target = dir.file("t");
    // Each segment of 64 KiB takes the server about a second: the interrupt comes in the second.
    const std::string url = server.faultUrl("slow", "doc");
    std::string slowCommand =
        kQuotedTool + " " +
        downloadArgs(url, target, "--block-size 64K --connections 1 --progress") + " 2>" +
        shellQuote(dir.file("err")) + " & pid=$!; sleep 1.5; kill -INT $pid; wait $pid; " +
        "echo $?";
    std::string status = run(slowCommand);
    EXPECT_EQ(status, "130\n");
    std::string err = vctest::readFile(dir.file("err"));
    EXPECT_NE(err.find("\nvaultclient: download: downloading '" + url + "': interrupted; '" +
                       target + ".part' kept for --continue\n"),
              std::string::npos)
        << err;
    // The first segment and what arrived of the second.
    std::string partial = vctest::readFile(target + ".part");
    EXPECT_GE(partial.size(), 65536u);
    EXPECT_TRUE(partial == content.substr(0, partial.size()));
    EXPECT_FALSE(exists(target));
    Result resumed = tool(downloadArgs(url, target, "--continue --block-size 1M"));
    EXPECT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_TRUE(vctest::readFile(target) == content);
}

// 64 MiB in 1 MiB segments: the tool's peak memory is that of a download of one segment, give
// or take a few segments, never the content's size.
TEST(ToolDownload, ManySegmentsInBoundedMemory) {
    vctest::TempDir dir;
    const uint64_t size = 64u << 20;
    {
        std::ofstream src(dir.file("big"), std::ios::binary);
        for (uint64_t at = 0; at < size; at += 1u << 20) { // a random piece in every segment
            src.seekp(static_cast<std::streamoff>(at + (at >> 14)));
            std::string piece = vctest::randomBytes(4096, static_cast<unsigned>(at >> 20));
            src.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        }
        ASSERT_TRUE(src.good());
    }
    ASSERT_EQ(::truncate(dir.file("big").c_str(), static_cast<off_t>(size)), 0);
    vctest::writeFile(dir.file("small"), vctest::randomBytes(1u << 20, 5));
    vctest::TestHttpServer server;
    server.addDiskFile("big", dir.file("big"));
    server.addDiskFile("small", dir.file("small"));
    long peak[2] = {0, 0};
    const char* names[] = {"small", "big"};
    for (int i = 0; i < 2; ++i) {
        int status = -1;
        ASSERT_TRUE(runMeasured({"download", server.baseUrl() + "/disk/" + names[i],
                                 dir.file(std::string("got-") + names[i]), "--block-size", "1M",
                                 "--no-progress"},
                                status, peak[i]));
        ASSERT_EQ(status, 0) << names[i];
        EXPECT_EQ(cksumOf(dir.file(std::string("got-") + names[i])), cksumOf(dir.file(names[i])));
    }
#ifndef __SANITIZE_ADDRESS__ // shadow memory makes the figure meaningless there
    EXPECT_LT(peak[1] - peak[0], 12 * 1024)
        << "peak memory in KiB: " << peak[0] << " for one segment, " << peak[1] << " for 64";
#endif
}

// An https server on 127.0.0.1 with a certificate made here: refused as self-signed, accepted
// with --cacert.
TEST(ToolDownload, CacertLetsASelfSignedServerThrough) {
    vctest::TempDir dir;
    const std::string d = shellQuote(dir.path().string());
    int made = 0;
    run("cd " + d +
            " && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out "
            "cert.pem -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 "
            ">/dev/null 2>&1",
        &made);
    ASSERT_EQ(made, 0) << "openssl req failed";
    std::string content = vctest::randomBytes(20000, 40);
    vctest::writeFile(dir.file("doc"), content);
    int port = freePort();
    ASSERT_GT(port, 0);
    std::string pid = run(
        "cd " + d + " && { openssl s_server -quiet -WWW -accept 127.0.0.1:" + std::to_string(port) +
        " -cert cert.pem -key key.pem </dev/null >/dev/null 2>&1 & echo $!; }");
    struct Stop {
        std::string pid;
        ~Stop() { run("kill " + pid + " 2>/dev/null; wait " + pid + " 2>/dev/null"); }
    } stop{pid.substr(0, pid.find('\n'))};
    for (int i = 0; i < 200 && !accepts(port); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(accepts(port)) << "openssl s_server did not start";

    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/doc";
    Result refused = tool(downloadArgs(url, dir.file("a"), "--size 20000"));
    EXPECT_EQ(refused.status, 60);
    EXPECT_NE(refused.err.find("server certificate verification failed"), std::string::npos)
        << refused.err;
    EXPECT_FALSE(exists(dir.file("a")));
    Result accepted =
        tool(downloadArgs(url, dir.file("b"), "--size 20000 --cacert " + dir.file("cert.pem")));
    EXPECT_EQ(accepted.status, 0) << accepted.err;
    EXPECT_TRUE(vctest::readFile(dir.file("b")) == content);
}

// --continue with a part file that this tool left complete (a checksum mismatch keeps it) asks
// for nothing but the length and its last 64 KiB again (compared before they are trusted); one
// that holds more than the content is fetched again.
TEST(ToolDownload, ContinueOfACompleteOrOverlongPartFile) {
    vctest::TestHttpServer server;
    std::string content = vctest::randomBytes(50000, 21);
    server.addFile("doc", content);
    vctest::TempDir dir;
    const std::string target = dir.file("t"), part = target + ".part";
    EXPECT_EQ(tool(downloadArgs(server.url("doc"), target, "--cksum 1")).status, 65);
    ASSERT_TRUE(vctest::readFile(part) == content);
    server.clearRanges();
    Result done = tool(downloadArgs(server.url("doc"), target, "--continue"));
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(server.ranges(), (std::vector<std::string>{"bytes=0-0", "bytes=0-49999"}));
    EXPECT_TRUE(vctest::readFile(target) == content);
    EXPECT_FALSE(exists(part));

    EXPECT_EQ(tool(downloadArgs(server.url("doc"), target, "--cksum 1")).status, 65);
    std::ofstream(part, std::ios::app) << "extra";
    Result longer = tool(downloadArgs(server.url("doc"), target, "--continue"));
    EXPECT_EQ(longer.status, 0) << longer.err;
    EXPECT_NE(longer.err.find("'" + part +
                              "' holds 50005 bytes, more than the content's 50000; "
                              "downloading again from byte 0"),
              std::string::npos)
        << longer.err;
    EXPECT_TRUE(vctest::readFile(target) == content);
}
