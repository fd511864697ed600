// The safe transfer as a client program calls it: a success leaves the target exactly the
// content, a failure leaves it as it was; against nginx for what real servers do, and against
// scripted servers for what misbehaving servers and proxies do.

#include "tests/download/ScriptedHttpServer.h"
#include "tests/support/NginxServer.h"
#include "tests/support/TestSupport.h"
#include "vaultclient/core/VaultCksum.h"
#include "vaultclient/services/PRAXVaultTransfer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using Transfer = PRAXVaultTransfer;
using Failure = Transfer::Failure;
using vctest::partial;
using vctest::readFile;
using vctest::ScriptedAnswer;
using vctest::ScriptedRequest;
using vctest::writeFile;

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// An IMF date `seconds` before now.
std::string dateAgo(long seconds) {
    time_t t = ::time(nullptr) - seconds;
    struct tm g {};
    ::gmtime_r(&t, &g);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &g);
    return text;
}

Transfer::Options small(int connections = 2) {
    Transfer::Options o;
    o.blockSize = uint64_t{64} * 1024;
    o.connections = connections;
    return o;
}

} // namespace

// A path target and a descriptor target through one call each; a failure keeps the old target.
TEST(Transfer, DownloadsExactlyTheContentOrLeavesTheTargetAsItWas) {
    vctest::NginxServer nginx;
    ASSERT_TRUE(nginx.ok());
    const std::string content = vctest::randomBytes(700000, 101);
    nginx.put("doc", content);
    vctest::TempDir dir;
    const std::string target = dir.file("t");
    writeFile(target, "previous");
    Transfer transfer;
    uint64_t seen = 0;
    Transfer::Callbacks watch;
    watch.progress = [&](uint64_t done) { seen = std::max(seen, done); };
    Transfer::Result r = transfer.Download(nginx.url("doc"), target, small(4), &watch);
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_TRUE(readFile(target) == content);
    EXPECT_FALSE(exists(target + ".part"));
    EXPECT_FALSE(exists(target + ".part.state"));
    EXPECT_GT(seen, 0u);

    Transfer::Result missing = transfer.Download(nginx.url("none"), target, small());
    EXPECT_EQ(missing.failure, Failure::Status);
    EXPECT_EQ(missing.status, 404);
    EXPECT_TRUE(readFile(target) == content);
    EXPECT_FALSE(exists(target + ".part"));

    const std::string streamed = dir.file("s");
    int fd = ::open(streamed.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    Transfer::Result s = transfer.DownloadTo(nginx.url("doc"), fd, small());
    ::close(fd);
    ASSERT_TRUE(s.ok()) << s.message;
    EXPECT_TRUE(readFile(streamed) == content);
}

// Servers that lie: each row fails cleanly (the target as it was, no part of wrong bytes left),
// or, where the lie can be seen through, succeeds with exactly the content.
TEST(Transfer, MisbehavingServersNeverYieldAWrongFile) {
    const std::string content = vctest::randomBytes(300000, 102);
    const std::string other = vctest::randomBytes(300000, 103);
    const uint64_t n = content.size();
    const std::string old = dateAgo(100000);
    struct Case {
        const char* what;
        std::function<ScriptedAnswer(const ScriptedRequest&)> script;
        Failure failure; // None: success with the content
    } cases[] = {
        {"a total that no disk holds",
         [&](const ScriptedRequest& r) {
             return partial(content, r.first, r.last, 9223372036854775807ull);
         },
         Failure::Write},
        {"ranges without the validator the first answer named",
         [&](const ScriptedRequest& r) {
             if (r.first == 0) return partial(content, 0, r.last, n, "ETag: \"v1\"\r\n");
             return partial(other, r.first, r.last, n); // another content, no validator
         },
         Failure::Changed},
        {"a weak tag and a date within the answer's second (If-Range answered whole)",
         [&](const ScriptedRequest& r) {
             std::string now = dateAgo(0);
             std::string v =
                 "ETag: W/\"w1\"\r\nLast-Modified: " + now + "\r\nDate: " + now + "\r\n";
             if (!r.ifRange.empty()) return vctest::whole(content, v);
             return partial(content, r.first, r.last, n, v);
         },
         Failure::None},
        {"a date alone that the server compares to the second's fraction",
         [&](const ScriptedRequest& r) {
             std::string v = "Last-Modified: " + old + "\r\nDate: " + dateAgo(0) + "\r\n";
             if (!r.ifRange.empty()) return vctest::whole(content, v); // If-Range not honoured
             return partial(content, r.first, r.last, n, v);
         },
         Failure::None},
        {"If-Range not honoured, then the content changes",
         [&](const ScriptedRequest& r) {
             if (r.first == 0) return partial(content, 0, r.last, n, "ETag: \"v1\"\r\n");
             if (!r.ifRange.empty()) return vctest::whole(content, "ETag: \"v1\"\r\n");
             return partial(other, r.first, r.last, n, "ETag: \"v2\"\r\n");
         },
         Failure::Changed},
    };
    for (const Case& c : cases) {
        vctest::ScriptedHttpServer server(c.script);
        vctest::TempDir dir;
        const std::string target = dir.file("t");
        writeFile(target, "previous");
        Transfer transfer;
        Transfer::Result r = transfer.Download(server.url(), target, small());
        EXPECT_EQ(r.failure, c.failure) << c.what << ": " << r.message;
        if (c.failure == Failure::None) {
            EXPECT_TRUE(readFile(target) == content) << c.what;
        } else {
            EXPECT_TRUE(readFile(target) == "previous") << c.what;
            EXPECT_FALSE(!r.partKept && exists(target + ".part")) << c.what;
        }
    }
}

// A cancel from another thread ends a transfer whose server sends nothing more; the part and
// its state stay for a resume, which then completes it.
TEST(Transfer, ACancelEndsAStalledTransferAndTheResumeCompletesIt) {
    const std::string content = vctest::randomBytes(2500000, 104);
    std::atomic<bool> hold{true};
    vctest::ScriptedHttpServer server([&](const ScriptedRequest& r) {
        ScriptedAnswer a = partial(content, r.first, r.last, content.size(), "ETag: \"v1\"\r\n");
        a.holdTail = hold && r.first > 0;
        return a;
    });
    vctest::TempDir dir;
    const std::string target = dir.file("t");
    Transfer transfer;
    Transfer::Options o;
    o.connections = 1;
    std::thread canceller([&] {
        if (server.waitForRequests(2)) transfer.Cancel(); // the second one stalls
    });
    Transfer::Result r = transfer.Download(server.url(), target, o);
    canceller.join();
    EXPECT_EQ(r.failure, Failure::Cancelled) << r.message;
    EXPECT_TRUE(r.partKept);
    EXPECT_FALSE(exists(target));
    hold = false;
    server.release();
    Transfer::Result again = transfer.Download(server.url(), target, o);
    EXPECT_EQ(again.failure, Failure::Cancelled); // until the cancel is taken back
    transfer.ResetCancel();
    o.resume = true;
    again = transfer.Download(server.url(), target, o);
    ASSERT_TRUE(again.ok()) << again.message;
    EXPECT_TRUE(readFile(target) == content);
}

// Two transfers into one target never run at once: the second fails at once, touching nothing.
TEST(Transfer, ASecondTransferIntoTheSameTargetIsRefused) {
    const std::string content = vctest::randomBytes(2500000, 105);
    vctest::ScriptedHttpServer server([&](const ScriptedRequest& r) {
        ScriptedAnswer a = partial(content, r.first, r.last, content.size(), "ETag: \"v1\"\r\n");
        a.holdTail = r.first > 0;
        return a;
    });
    vctest::TempDir dir;
    const std::string target = dir.file("t");
    Transfer first;
    Transfer::Result done;
    std::thread running([&] { done = first.Download(server.url(), target, small(1)); });
    ASSERT_TRUE(server.waitForRequests(2));
    Transfer second;
    Transfer::Result r = second.Download(server.url(), target, small(1));
    EXPECT_EQ(r.failure, Failure::Busy) << r.message;
    EXPECT_FALSE(r.partKept);
    server.release();
    running.join();
    ASSERT_TRUE(done.ok()) << done.message;
    EXPECT_TRUE(readFile(target) == content);
}

// An observer's exception fails the transfer with its text; the part of this run is handled as
// after any failure, and the object serves the next call.
TEST(Transfer, AThrowingObserverFailsTheTransferCleanly) {
    vctest::NginxServer nginx;
    ASSERT_TRUE(nginx.ok());
    const std::string content = vctest::randomBytes(1500000, 106);
    nginx.put("doc", content);
    vctest::TempDir dir;
    Transfer transfer;
    Transfer::Callbacks throwing;
    throwing.progress = [](uint64_t done) {
        if (done > 100000) throw std::runtime_error("the screen is gone");
    };
    Transfer::Result r = transfer.Download(nginx.url("doc"), dir.file("t"), small(), &throwing);
    EXPECT_EQ(r.failure, Failure::Observer);
    EXPECT_NE(r.message.find("the screen is gone"), std::string::npos) << r.message;
    EXPECT_FALSE(exists(dir.file("t")));
    Transfer::Result next = transfer.Download(nginx.url("doc"), dir.file("t"), small());
    ASSERT_TRUE(next.ok()) << next.message;
    EXPECT_TRUE(readFile(dir.file("t")) == content);
}

// A file named TARGET.part that no transfer recorded is the user's: it is kept aside, never
// renamed to TARGET or overwritten.
TEST(Transfer, AUsersOwnPartFileIsKeptAside) {
    vctest::NginxServer nginx;
    ASSERT_TRUE(nginx.ok());
    const std::string content = vctest::randomBytes(200000, 107);
    nginx.put("doc", content);
    vctest::TempDir dir;
    for (bool resume : {false, true}) {
        const std::string target = dir.file(resume ? "r" : "f");
        writeFile(target + ".part", "my own notes");
        Transfer transfer;
        Transfer::Options o = small();
        o.resume = resume;
        std::string said;
        Transfer::Callbacks watch;
        watch.notice = [&](Transfer::Observer::Notice, const std::string& text) { said += text; };
        Transfer::Result r = transfer.Download(nginx.url("doc"), target, o, &watch);
        ASSERT_TRUE(r.ok()) << r.message;
        EXPECT_TRUE(readFile(target) == content);
        EXPECT_EQ(readFile(target + ".part.kept"), "my own notes") << resume;
        EXPECT_NE(said.find("it is kept as '" + target + ".part.kept'"), std::string::npos) << said;
    }
}

namespace {

// A part of `content` cut by a cancel while its second segment is under way, with its record.
void cutPart(const std::string& content, const std::string& target) {
    std::atomic<bool> hold{true};
    vctest::ScriptedHttpServer server([&](const ScriptedRequest& r) {
        ScriptedAnswer a = partial(content, r.first, r.last, content.size(), "ETag: \"v1\"\r\n");
        a.holdTail = hold && r.first > 0;
        return a;
    });
    Transfer transfer;
    Transfer::Options o;
    o.connections = 1;
    std::thread canceller([&] {
        if (server.waitForRequests(2)) transfer.Cancel();
    });
    Transfer::Result r = transfer.Download(server.url(), target, o);
    canceller.join();
    hold = false;
    server.release();
    ASSERT_EQ(r.failure, Failure::Cancelled) << r.message;
    ASSERT_TRUE(r.partKept);
}

} // namespace

// Validators do not see every change: a resume fetches the kept bytes' last 64 KiB again, and a
// difference starts over; the first request of a resume asks caches to revalidate. A part of
// another address with the same length and strong validator is continued under the expected
// CRC, with a notice.
TEST(Transfer, AResumeRechecksTheKeptTailAndMayContinueFromAnotherAddress) {
    const std::string content = vctest::randomBytes(2500000, 108);
    std::string changed = content;
    for (std::size_t i = 0; i < changed.size(); i += 4096) changed[i] ^= 1; // same size, same tag
    struct Case {
        const char* what;
        const std::string* served;
        const char* says;
    } cases[] = {
        {"the same content from another address", &content, "continued from this address"},
        {"another content under the same tag", &changed, "does not hold the server's bytes"},
    };
    for (const Case& c : cases) {
        vctest::TempDir dir;
        const std::string target = dir.file("t");
        cutPart(content, target);
        vctest::ScriptedHttpServer mirror([&](const ScriptedRequest& r) {
            return partial(*c.served, r.first, r.last, c.served->size(), "ETag: \"v1\"\r\n");
        });
        Transfer transfer;
        Transfer::Options o;
        o.connections = 1;
        o.resume = true;
        o.hasCrc = true;
        o.crc = VaultCksum().update(c.served->data(), c.served->size()).finish();
        std::string said;
        Transfer::Callbacks watch;
        watch.notice = [&](Transfer::Observer::Notice, const std::string& text) { said += text; };
        Transfer::Result r = transfer.Download(mirror.url("/elsewhere"), target, o, &watch);
        ASSERT_TRUE(r.ok()) << c.what << ": " << r.message;
        EXPECT_TRUE(readFile(target) == *c.served) << c.what;
        EXPECT_NE(said.find(c.says), std::string::npos) << c.what << ": " << said;
        std::vector<ScriptedRequest> asked = mirror.requests();
        ASSERT_FALSE(asked.empty());
        EXPECT_EQ(asked[0].cacheControl, "no-cache") << c.what;
    }
}

namespace {

mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

} // namespace

// What a download finds in place keeps its permissions: a replaced target its own (a private
// file stays private), a user's own TARGET.part its mode after a failure; and the count that
// the observer sees never goes back, also when a resume fetches the kept tail again.
TEST(Transfer, ReplacedFilesKeepTheirPermissionsAndTheCountNeverGoesBack) {
    const std::string content = vctest::randomBytes(300000, 111);
    vctest::ScriptedHttpServer server([&](const ScriptedRequest& r) {
        return partial(content, r.first, r.last, content.size(), "ETag: \"v1\"\r\n");
    });
    vctest::TempDir dir;
    Transfer transfer;
    for (mode_t mode : {0600, 0640, 0664}) {
        const std::string target = dir.file("t" + std::to_string(mode));
        writeFile(target, "previous");
        ASSERT_EQ(::chmod(target.c_str(), mode), 0);
        Transfer::Result r = transfer.Download(server.url(), target, Transfer::Options{});
        ASSERT_TRUE(r.ok()) << r.message;
        EXPECT_TRUE(readFile(target) == content);
        EXPECT_EQ(modeOf(target), mode) << std::oct << mode;
    }

    const std::string mine = dir.file("u");
    writeFile(mine + ".part", "the user's own");
    ASSERT_EQ(::chmod((mine + ".part").c_str(), 0664), 0);
    vctest::ScriptedHttpServer absent([](const ScriptedRequest&) {
        ScriptedAnswer a;
        a.head = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n";
        return a;
    });
    Transfer::Result missing = transfer.Download(absent.url(), mine, Transfer::Options{});
    EXPECT_FALSE(missing.ok());
    EXPECT_EQ(readFile(mine + ".part"), "the user's own");
    EXPECT_EQ(modeOf(mine + ".part"), 0664u);

    // A part left whole by a CRC that did not match, resumed under the right one.
    const std::string whole = dir.file("w");
    Transfer::Options wrong;
    wrong.hasCrc = true;
    wrong.crc = 1;
    ASSERT_EQ(transfer.Download(server.url(), whole, wrong).failure, Failure::Mismatch);
    Transfer::Options right;
    right.resume = true;
    right.hasCrc = true;
    right.crc = VaultCksum().update(content.data(), content.size()).finish();
    uint64_t highest = 0, last = 0;
    bool back = false;
    Transfer::Callbacks watch;
    watch.progress = [&](uint64_t done) {
        back = back || done < highest;
        highest = std::max(highest, done);
        last = done;
    };
    watch.begin = [&](uint64_t, uint64_t present) { highest = std::max(highest, present); };
    Transfer::Result r = transfer.Download(server.url(), whole, right, &watch);
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_TRUE(readFile(whole) == content);
    EXPECT_FALSE(back) << "the count went back to " << last;
}

// A target that this user may not write is not replaced, though its folder would allow it.
TEST(Transfer, ATargetThatTheUserMayNotWriteIsLeftAlone) {
    const std::string content = vctest::randomBytes(5000, 112);
    vctest::ScriptedHttpServer server([&](const ScriptedRequest& r) {
        return partial(content, r.first, r.last, content.size(), "ETag: \"v1\"\r\n");
    });
    vctest::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    const std::string target = dir.file("read-only");
    writeFile(target, "not yours");
    ASSERT_EQ(::chmod(target.c_str(), 0444), 0);
    // As root every file is writable: the transfer runs as nobody in a child.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        Transfer transfer;
        Transfer::Result r = transfer.Download(server.url(), target, Transfer::Options{});
        ::_exit(r.failure == Failure::Write ? 0 : r.ok() ? 1 : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot switch to nobody here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: replaced; 2: another failure than a write's";
    EXPECT_EQ(readFile(target), "not yours");
    EXPECT_EQ(modeOf(target), 0444u);
}
