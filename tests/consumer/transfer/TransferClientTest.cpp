// The safe transfer end to end, as a client program of the installed package uses it: downloads
// from nginx and from hostile servers; a child process that downloads, is killed after a random
// number of bytes and is continued; a cancel from another thread while the server holds its
// answer; an observer that throws; an existing target that every failure leaves as it was.
// A success is exactly the content; anything else leaves the target as it was: never a wrong
// file. The random choices come from one seed, printed; VAULTCLIENT_TEST_SEED repeats a run.

#include "tests/download/ScriptedHttpServer.h"
#include "tests/support/NginxServer.h"
#include "tests/support/TestSupport.h"
#include "vaultclient/services/PRAXVaultTransfer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#ifndef TRANSFER_CHILD
#error "TRANSFER_CHILD must name the child program (TransferChild.cpp)"
#endif

extern char** environ;

namespace {

using Transfer = PRAXVaultTransfer;
using Failure = Transfer::Failure;
using vctest::partial;
using vctest::readFile;
using vctest::ScriptedAnswer;
using vctest::ScriptedRequest;
using vctest::writeFile;

constexpr uint64_t kKiB = 1024;

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A path as it is now: absent, or its bytes and the file that holds them.
struct Snapshot {
    bool present = false;
    std::string bytes;
    ino_t inode = 0;
    mode_t mode = 0;
    timespec modified{};
};

Snapshot snapshot(const std::string& path) {
    Snapshot s;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return s;
    s.present = true;
    s.bytes = readFile(path);
    s.inode = st.st_ino;
    s.mode = st.st_mode;
    s.modified = st.st_mtim;
    return s;
}

// The same file with the same bytes, untouched.
bool asItWas(const Snapshot& now, const Snapshot& before) {
    return now.present == before.present && now.bytes == before.bytes &&
           now.inode == before.inode && now.mode == before.mode &&
           now.modified.tv_sec == before.modified.tv_sec &&
           now.modified.tv_nsec == before.modified.tv_nsec;
}

std::string describe(const Snapshot& s) {
    return s.present ? std::to_string(s.bytes.size()) + " bytes, inode " + std::to_string(s.inode)
                     : "absent";
}

// Nothing of a transfer is left beside the target.
void expectNoLeftovers(const std::string& target) {
    for (const char* suffix : {".part", ".part.state", ".part.state.new", ".part.kept"})
        EXPECT_FALSE(exists(target + suffix)) << target << suffix << " is left";
}

// The POSIX cksum CRC of a content, as the system's cksum computes it.
uint32_t systemCrc(const vctest::TempDir& dir, const std::string& content) {
    const std::string path = dir.file("crc-input");
    writeFile(path, content);
    const std::string out = vctest::run("cksum < " + vctest::shellQuote(path));
    std::remove(path.c_str());
    return static_cast<uint32_t>(std::strtoul(out.c_str(), nullptr, 10));
}

// The byte ranges [first, end) that a part's record (TARGET.part.state) names as held.
std::vector<std::pair<uint64_t, uint64_t>> recordedRanges(const std::string& record) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    const std::size_t at = record.find("\nranges");
    if (at == std::string::npos) return out;
    std::istringstream line(record.substr(at + 8, record.find('\n', at + 1) - at - 8));
    for (std::string item; line >> item;) {
        const std::size_t dash = item.find('-');
        if (dash == std::string::npos) continue;
        out.emplace_back(std::stoull(item.substr(0, dash)), std::stoull(item.substr(dash + 1)));
    }
    return out;
}

// Every byte that the part's record names is the content's.
void expectTheRecordTrue(const std::string& target, const std::string& content) {
    const std::string part = target + ".part", record = part + ".state";
    if (!exists(record)) return;
    const std::string bytes = exists(part) ? readFile(part) : std::string();
    for (const auto& [first, end] : recordedRanges(readFile(record))) {
        ASSERT_LE(end, bytes.size()) << "the record names bytes past the part's end";
        EXPECT_TRUE(bytes.compare(first, end - first, content, first, end - first) == 0)
            << "the record names bytes " << first << "-" << end << " that are not the content's";
    }
}

// The seed of this run's random choices, printed once.
unsigned runSeed() {
    static const unsigned seed = [] {
        const char* given = std::getenv("VAULTCLIENT_TEST_SEED");
        const unsigned s = given && *given ? static_cast<unsigned>(std::strtoul(given, nullptr, 10))
                                           : std::random_device{}();
        std::printf("[   SEED   ] %u (VAULTCLIENT_TEST_SEED=%u repeats this run)\n", s, s);
        std::fflush(stdout);
        return s;
    }();
    return seed;
}

Transfer::Options options(int connections, uint64_t blockSize = 64 * kKiB) {
    Transfer::Options o;
    o.connections = connections;
    o.blockSize = blockSize;
    return o;
}

// A pipe whose ends stay clear of the descriptors that a child is given (0 to 3).
void highPipe(int ends[2]) {
    int low[2];
    ASSERT_EQ(::pipe2(low, O_CLOEXEC), 0);
    for (int i = 0; i < 2; ++i) {
        ends[i] = ::fcntl(low[i], F_DUPFD_CLOEXEC, 10);
        ::close(low[i]);
    }
    ASSERT_GE(ends[0], 0);
    ASSERT_GE(ends[1], 0);
}

// A run of the child program (TransferChild.cpp).
struct ChildRun {
    std::string url, target;
    int connections = 4;
    uint64_t blockSize = 64 * kKiB;
    bool resume = false;
    uint64_t killAt = 0; // the child is killed once it tells this many bytes (0: never)
    bool hold = false;   // the child stops at killAt and waits for the kill
};

struct ChildEnd {
    bool killed = false;  // by the parent's SIGKILL
    int exitStatus = -1;  // when it ended by itself
    int failure = -1;     // what it told at its end
    uint64_t present = 0; // the bytes that its last begin found there
    uint64_t done = 0;    // the last count it told
};

void spawnAndWatch(const ChildRun& run, ChildEnd& end) {
    int report[2], hold[2];
    highPipe(report);
    highPipe(hold);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, report[1], 3);
    posix_spawn_file_actions_adddup2(&actions, hold[0], 0);
    std::vector<std::string> args = {TRANSFER_CHILD,
                                     run.url,
                                     run.target,
                                     std::to_string(run.connections),
                                     std::to_string(run.blockSize),
                                     run.resume ? "1" : "0",
                                     std::to_string(run.hold ? run.killAt : 0)};
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned =
        ::posix_spawn(&pid, TRANSFER_CHILD, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(report[1]);
    ::close(hold[0]);
    if (spawned != 0) {
        ::close(report[0]);
        ::close(hold[1]);
        FAIL() << "cannot start " << TRANSFER_CHILD << ": " << std::strerror(spawned);
    }
    std::string pending;
    bool sent = false;
    for (char buf[4096];;) {
        const ssize_t n = ::read(report[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break; // the child ended (or was killed)
        pending.append(buf, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            const char* rest = line.c_str() + 1;
            char* after = nullptr;
            if (line[0] == 'b') {
                std::strtoull(rest, &after, 10);
                end.present = std::strtoull(after, nullptr, 10);
            } else if (line[0] == 'p') {
                end.done = std::strtoull(rest, nullptr, 10);
            } else if (line[0] == 'r') {
                end.failure = std::atoi(rest);
            }
            if (line[0] == 'p' && run.killAt > 0 && end.done >= run.killAt && !sent) {
                ::kill(pid, SIGKILL);
                sent = true;
            }
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    ::close(hold[1]);
    end.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    end.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether a file of the user's that stood at TARGET.part is still there, in its place or kept
// aside under TARGET.part.kept (or .kept.N).
bool usersPartIsThere(const std::string& target) {
    for (const std::string& path :
         {target + ".part", target + ".part.kept", target + ".part.kept.1"})
        if (exists(path) && readFile(path) == "the user's notes") return true;
    return false;
}

ChildEnd runChild(const ChildRun& run) {
    ChildEnd end;
    spawnAndWatch(run, end);
    return end;
}

} // namespace

// Contents of every kind of length, to a path over 1 and 16 connections and to a pipe: exactly
// the content, the system's cksum agrees, nothing is left beside the target.
TEST(TransferClient, DownloadsFromNginxExactlyTheContent) {
    vctest::NginxServer nginx;
    ASSERT_TRUE(nginx.ok());
    vctest::TempDir dir;
    Transfer transfer; // one client for every row
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65536},
                             std::size_t{(1 << 20) + 1}, std::size_t{(5 << 20) + 7}}) {
        const std::string name = "doc" + std::to_string(size);
        const std::string content = vctest::randomBytes(size, static_cast<unsigned>(size));
        nginx.put(name, content);
        for (int connections : {1, 16}) {
            SCOPED_TRACE(std::to_string(size) + " bytes over " + std::to_string(connections));
            const std::string target = dir.file(name + "-" + std::to_string(connections));
            Transfer::Result r =
                transfer.Download(nginx.url(name), target, options(connections, 16 * kKiB));
            ASSERT_TRUE(r.ok()) << r.message;
            EXPECT_EQ(r.size, size);
            EXPECT_EQ(r.target, target);
            EXPECT_TRUE(readFile(target) == content);
            EXPECT_EQ(vctest::run("cksum < " + vctest::shellQuote(target)),
                      vctest::run("cksum < " + vctest::shellQuote(nginx.path(name))));
            expectNoLeftovers(target);
        }
        int ends[2];
        highPipe(ends);
        std::string streamed;
        std::thread drain([&] {
            char buf[65536];
            for (ssize_t n; (n = ::read(ends[0], buf, sizeof buf)) > 0;)
                streamed.append(buf, static_cast<std::size_t>(n));
        });
        Transfer::Result s = transfer.DownloadTo(nginx.url(name), ends[1], options(4));
        ::close(ends[1]);
        drain.join();
        ::close(ends[0]);
        ASSERT_TRUE(s.ok()) << size << ": " << s.message;
        EXPECT_TRUE(streamed == content) << size << " bytes to a pipe";
    }
}

// The kill-and-continue table. A child process downloads with 1, 4 or 16 connections and is
// killed (SIGKILL) once it has told a randomly chosen number of bytes: held there by its own
// observer, or running on while the kill comes (so that the kill may land in the syncs and the
// rename). Some rounds begin with a run that is cancelled at a random byte (of the first three
// quarters), so that the child continues a recorded part; some have an older target in place.
// After the kill the target is exactly the content or as it was, and every byte that the part's
// record names is the content's; a resume in this process then completes it exactly.
class KillTable : public ::testing::TestWithParam<int> {};

TEST_P(KillTable, AKilledDownloadIsTheContentOrAsItWasAndTheResumeCompletesIt) {
    const int connections = GetParam();
    const unsigned seed = runSeed() + static_cast<unsigned>(connections);
    std::mt19937_64 pick(seed);
    vctest::NginxServer nginx;
    ASSERT_TRUE(nginx.ok());
    const std::string content = vctest::randomBytes((3 << 20) + 54321, seed);
    nginx.put("doc", content);
    const uint64_t size = content.size();
    vctest::TempDir dir;
    Transfer resumer; // one client for every resume of the table
    int killed = 0, killedBeforeRename = 0, childContinued = 0, resumesContinued = 0;
    const int rounds = 20;
    for (int round = 0; round < rounds; ++round) {
        const std::string way = pick() % 2 ? "files" : "noetag"; // ETag, or Last-Modified alone
        const uint64_t blockSizes[] = {16 * kKiB, 64 * kKiB, 0};
        const uint64_t block = blockSizes[pick() % 3];
        const uint64_t firstBlock = block ? block : 1 << 20;
        const bool older = pick() % 2 != 0, cancelFirst = pick() % 2 != 0;
        ChildRun child;
        child.url = nginx.url("doc", way);
        child.target = dir.file("t" + std::to_string(round));
        child.connections = connections;
        child.blockSize = block;
        child.resume = cancelFirst || pick() % 2 != 0;
        child.hold = pick() % 4 != 0;
        child.killAt = pick() % 8 == 0 ? size : 1 + pick() % size;
        const uint64_t cancelAt = firstBlock + 1 + pick() % (size * 3 / 4 - firstBlock);
        SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round) + ": /" +
                     way + ", block size " + std::to_string(block) +
                     (older ? ", an older target" : "") +
                     (cancelFirst ? ", cancelled first at " + std::to_string(cancelAt) : "") +
                     (child.resume ? ", the child resumes" : "") + ", killed at " +
                     std::to_string(child.killAt) + (child.hold ? " (held)" : " (running)"));
        if (older) writeFile(child.target, "an older version\n" + vctest::randomBytes(999, seed));
        const Snapshot before = snapshot(child.target);
        Transfer::Options o = options(connections, block);
        if (cancelFirst) {
            Transfer first;
            Transfer::Callbacks watch;
            watch.progress = [&](uint64_t done) {
                if (done >= cancelAt) first.Cancel();
            };
            Transfer::Result r = first.Download(child.url, child.target, o, &watch);
            ASSERT_EQ(r.failure, Failure::Cancelled) << r.message;
            ASSERT_TRUE(r.partKept);
            EXPECT_TRUE(asItWas(snapshot(child.target), before));
        }
        const ChildEnd end = runChild(child);
        const Snapshot after = snapshot(child.target);
        expectTheRecordTrue(child.target, content);
        if (end.killed) {
            ++killed;
            const bool untouched = asItWas(after, before);
            killedBeforeRename += untouched ? 1 : 0;
            EXPECT_TRUE(untouched || after.bytes == content)
                << "a killed download left a wrong target: " << describe(after) << ", was "
                << describe(before) << " (the child had told " << end.done << " bytes)";
        } else {
            EXPECT_EQ(end.exitStatus, 0);
            EXPECT_EQ(end.failure, 0);
            EXPECT_TRUE(after.bytes == content) << describe(after);
        }
        // The record of the cancelled run is continued by another process (told once the
        // kept bytes' last 64 KiB, fetched again first, agree).
        if (cancelFirst && child.killAt > 64 * kKiB) {
            EXPECT_GT(end.present, 0u) << "the child started the recorded part over";
        }
        childContinued += end.present > 0 ? 1 : 0;
        o.resume = true;
        uint64_t present = 0;
        Transfer::Callbacks watch;
        watch.begin = [&](uint64_t, uint64_t there) { present = there; };
        Transfer::Result r = resumer.Download(child.url, child.target, o, &watch);
        ASSERT_TRUE(r.ok()) << r.message;
        EXPECT_TRUE(readFile(child.target) == content);
        EXPECT_LE(present, size);
        expectNoLeftovers(child.target);
        resumesContinued += present > 0 ? 1 : 0;
    }
    std::printf("[  TABLE   ] %d connection(s), seed %u: %d of %d children killed (%d before the "
                "rename); %d children and %d resumes continued kept bytes\n",
                connections, seed, killed, rounds, killedBeforeRename, childContinued,
                resumesContinued);
}

INSTANTIATE_TEST_SUITE_P(Connections, KillTable, ::testing::Values(1, 4, 16),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::to_string(info.param);
                         });

// The content changes on the server while a killed run's part waits (the same length, other
// bytes, a new validator): the resume starts over and yields the new content exactly.
TEST(TransferClient, AContentChangedWhileThePartWaitedIsFetchedAnew) {
    const unsigned seed = runSeed() + 100;
    std::mt19937_64 pick(seed);
    vctest::NginxServer nginx;
    ASSERT_TRUE(nginx.ok());
    vctest::TempDir dir;
    const std::size_t size = (2 << 20) + 333;
    for (int round = 0; round < 6; ++round) {
        const std::string way = round % 2 ? "files" : "noetag";
        const std::string name = "doc" + std::to_string(round);
        const std::string old = vctest::randomBytes(size, seed + 2 * round);
        const std::string fresh = vctest::randomBytes(size, seed + 2 * round + 1);
        nginx.put(name, old);
        const int connections = round < 2 ? 1 : round < 4 ? 4 : 16;
        const std::string target = dir.file(name);
        Transfer::Options o = options(connections);
        // A part with a record of the old content: a run cancelled at a random byte of the
        // first half, then a child that continues it and is killed at a random byte of the
        // next quarter (the cancel's bytes in flight never reach the end, so the child always
        // has bytes to fetch, and tells them).
        const uint64_t cancelAt = 65537 + pick() % (size / 2 - 65537);
        SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round) + ": /" +
                     way + ", cancelled at " + std::to_string(cancelAt));
        {
            Transfer first;
            Transfer::Callbacks watch;
            watch.progress = [&](uint64_t done) {
                if (done >= cancelAt) first.Cancel();
            };
            Transfer::Result r = first.Download(nginx.url(name, way), target, o, &watch);
            ASSERT_EQ(r.failure, Failure::Cancelled) << r.message;
        }
        ChildRun child{nginx.url(name, way),
                       target,
                       connections,
                       o.blockSize,
                       true,
                       cancelAt + 1 + pick() % (size / 4),
                       true};
        const ChildEnd end = runChild(child);
        ASSERT_TRUE(end.killed);
        EXPECT_FALSE(exists(target));
        expectTheRecordTrue(target, old);
        nginx.put(name, fresh);
        o.resume = true;
        std::string said;
        Transfer::Callbacks watch;
        watch.notice = [&](Transfer::Observer::Notice kind, const std::string& text) {
            if (kind == Transfer::Observer::Notice::StartedOver) said += text;
        };
        Transfer transfer;
        Transfer::Result r = transfer.Download(nginx.url(name, way), target, o, &watch);
        ASSERT_TRUE(r.ok()) << r.message;
        EXPECT_TRUE(readFile(target) == fresh) << "the resume mixed the old and the new content";
        EXPECT_NE(said.find("changed"), std::string::npos) << said;
        expectNoLeftovers(target);
    }
}

// Failures against nginx and against servers that misbehave: each leaves an existing target as
// it was (the same file, the same bytes, the same time), and no part that no resume can use.
// Where the misbehaviour can be seen through, the download succeeds with exactly the content.
TEST(TransferClient, AnExistingTargetIsLeftAsItWasAfterEveryFailure) {
    vctest::NginxServer nginx;
    ASSERT_TRUE(nginx.ok());
    vctest::TempDir dir;
    const std::string content = vctest::randomBytes((1 << 20) + 4567, runSeed() + 200);
    const std::string other = vctest::randomBytes(content.size(), runSeed() + 201);
    const uint64_t n = content.size();
    nginx.put("doc", content);
    const uint32_t crc = systemCrc(dir, content);
    const std::string tag = "ETag: \"v1\"\r\n";
    auto right = [&](const ScriptedRequest& r) {
        return partial(content, r.first, r.last, n, tag);
    };
    using Script = std::function<ScriptedAnswer(const ScriptedRequest&)>;
    struct Case {
        const char* what;
        std::string url; // nginx's, or "" for the scripted server
        Script script;   // the scripted server's answers
        Transfer::Options o;
        Failure failure; // None: exactly the content
    };
    auto with = [](const std::function<void(Transfer::Options&)>& f) {
        Transfer::Options o = options(4);
        f(o);
        return o;
    };
    const Transfer::Options plain = options(4);
    std::atomic<int> answers{0};
    const Case cases[] = {
        {"a missing document (404)", nginx.url("none"), nullptr, plain, Failure::Status},
        {"a wrong CRC", nginx.url("doc"), nullptr, with([&](Transfer::Options& o) {
             o.hasCrc = true;
             o.crc = crc ^ 1;
         }),
         Failure::Mismatch},
        {"a wrong length", nginx.url("doc"), nullptr, with([&](Transfer::Options& o) {
             o.hasLength = true;
             o.length = n + 1;
         }),
         Failure::Length},
        {"too many connections", nginx.url("doc"), nullptr,
         with([](Transfer::Options& o) { o.connections = 17; }), Failure::Usage},
        {"a server error on the ranges after the first", "",
         [&](const ScriptedRequest& r) {
             if (r.first == 0) return right(r);
             return ScriptedAnswer{"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n",
                                   ""};
         },
         plain, Failure::Status},
        {"a redirect", "",
         [&](const ScriptedRequest&) {
             return ScriptedAnswer{"HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\n"
                                   "Content-Length: 0\r\n",
                                   ""};
         },
         plain, Failure::Status},
        {"another range than the one asked", "",
         [&](const ScriptedRequest& r) {
             if (r.first == 0) return right(r);
             return partial(content, r.first - 1, r.last - 1, n, tag);
         },
         plain, Failure::Range},
        // Ranges ignored, the whole body every time: that body is the content (one connection).
        {"the whole content for every range (Range ignored)", "",
         [&](const ScriptedRequest&) { return vctest::whole(content, tag); }, plain, Failure::None},
        {"a total that changes between answers", "",
         [&](const ScriptedRequest& r) {
             if (r.first == 0) return right(r);
             return partial(content, r.first, r.last, n + 1, tag);
         },
         plain, Failure::Length},
        {"a validator that changes on every answer", "",
         [&](const ScriptedRequest& r) {
             return partial(content, r.first, r.last, n,
                            "ETag: \"v" + std::to_string(++answers) + "\"\r\n");
         },
         plain, Failure::Changed},
        {"other bytes in the ranges, the CRC given", "",
         [&](const ScriptedRequest& r) {
             if (r.first == 0) return right(r);
             return partial(other, r.first, r.last, n, tag);
         },
         with([&](Transfer::Options& o) {
             o.hasCrc = true;
             o.crc = crc;
         }),
         Failure::Mismatch},
        {"an answer that ends one byte short", "",
         [&](const ScriptedRequest& r) {
             if (r.first == 0) return right(r);
             ScriptedAnswer a = right(r);
             a.body.pop_back();
             return a;
         },
         plain, Failure::Other},
        {"every other answer a 503 with Retry-After: 0, retries given", "",
         [&](const ScriptedRequest& r) {
             if (r.number % 2 == 0)
                 return ScriptedAnswer{"HTTP/1.1 503 Service Unavailable\r\nRetry-After: 0\r\n"
                                       "Content-Length: 0\r\n",
                                       ""};
             return right(r);
         },
         with([](Transfer::Options& o) { o.retries = 1000; }), Failure::None},
    };
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string target = dir.file("t" + std::to_string(row++));
        writeFile(target, "the version the user has\n");
        const Snapshot before = snapshot(target);
        std::unique_ptr<vctest::ScriptedHttpServer> server;
        if (c.script) server = std::make_unique<vctest::ScriptedHttpServer>(c.script);
        Transfer transfer;
        Transfer::Result r = transfer.Download(server ? server->url() : c.url, target, c.o);
        EXPECT_EQ(r.failure, c.failure) << r.message;
        if (c.failure == Failure::None) {
            EXPECT_TRUE(readFile(target) == content);
            expectNoLeftovers(target);
            continue;
        }
        EXPECT_TRUE(asItWas(snapshot(target), before)) << describe(snapshot(target));
        EXPECT_FALSE(r.message.empty());
        if (!r.partKept) expectNoLeftovers(target);
    }

    // A kill, at a random byte: the target as it was (or, killed after the rename, replaced
    // whole).
    const std::string target = dir.file("killed");
    writeFile(target, "the version the user has\n");
    const Snapshot before = snapshot(target);
    ChildRun child{nginx.url("doc"), target, 4, 64 * kKiB, false, 1 + runSeed() % (n / 2), true};
    SCOPED_TRACE("killed at " + std::to_string(child.killAt));
    const ChildEnd end = runChild(child);
    ASSERT_TRUE(end.killed);
    EXPECT_TRUE(asItWas(snapshot(target), before)) << describe(snapshot(target));
}

// A server that drops the connection in every range past the middle: the download fails, keeps
// its part and its record, leaves the target as it was; once the server mends, the resume asks
// only for what is missing and yields the content.
TEST(TransferClient, APartKeptAfterAFailureIsContinuedOnceTheServerMends) {
    const std::string content = vctest::randomBytes((2 << 20) + 99, runSeed() + 300);
    const uint64_t n = content.size();
    std::atomic<bool> broken{true};
    vctest::ScriptedHttpServer server([&](const ScriptedRequest& r) {
        ScriptedAnswer a = partial(content, r.first, r.last, n, "ETag: \"v1\"\r\n");
        if (broken && r.first >= n / 2) a.body.resize(a.body.size() / 2); // then closed
        return a;
    });
    vctest::TempDir dir;
    const std::string target = dir.file("t");
    writeFile(target, "the version the user has\n");
    const Snapshot before = snapshot(target);
    Transfer transfer;
    Transfer::Options o = options(4);
    Transfer::Result r = transfer.Download(server.url(), target, o);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.partKept) << r.message;
    EXPECT_TRUE(asItWas(snapshot(target), before));
    broken = false;
    o.resume = true;
    uint64_t present = 0;
    Transfer::Callbacks watch;
    watch.begin = [&](uint64_t, uint64_t there) { present = there; };
    const std::size_t asked = server.requests().size();
    r = transfer.Download(server.url(), target, o, &watch);
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_TRUE(readFile(target) == content);
    EXPECT_GE(present, n / 2);
    expectNoLeftovers(target);
    const std::vector<ScriptedRequest> requests = server.requests();
    for (std::size_t i = asked; i < requests.size(); ++i) {
        const ScriptedRequest& q = requests[i];
        EXPECT_TRUE(!q.ranged || q.last == q.first || q.last >= n / 2 - 64 * kKiB)
            << "bytes " << q.first << "-" << q.last << " were kept, yet asked again";
    }
}

// A server that serves other bytes under the same validator after a part was kept: the CRC
// given tells the mix; the kept bytes are fetched again once, and then the download is the
// content that the CRC names, or fails with the target as it was.
TEST(TransferClient, ALyingServerMakesNoMixedFileWhenTheCrcIsGiven) {
    const std::string first = vctest::randomBytes((2 << 20) + 5, runSeed() + 400);
    const std::string second = vctest::randomBytes(first.size(), runSeed() + 401);
    vctest::TempDir dir;
    const uint32_t firstCrc = systemCrc(dir, first), secondCrc = systemCrc(dir, second);
    for (bool crcOfTheNew : {true, false}) {
        SCOPED_TRACE(crcOfTheNew ? "the CRC of what the server serves now"
                                 : "the CRC of what it served first");
        std::atomic<const std::string*> serving{&first};
        vctest::ScriptedHttpServer server([&](const ScriptedRequest& r) {
            return partial(*serving.load(), r.first, r.last, first.size(), "ETag: \"same\"\r\n");
        });
        const std::string target = dir.file(crcOfTheNew ? "new" : "old");
        writeFile(target, "the version the user has\n");
        const Snapshot before = snapshot(target);
        Transfer transfer;
        Transfer::Options o = options(4);
        o.hasCrc = true;
        o.crc = crcOfTheNew ? secondCrc : firstCrc;
        Transfer::Callbacks cancelling;
        cancelling.progress = [&](uint64_t done) {
            if (done > first.size() / 2) transfer.Cancel();
        };
        Transfer::Result r = transfer.Download(server.url(), target, o, &cancelling);
        ASSERT_EQ(r.failure, Failure::Cancelled) << r.message;
        ASSERT_TRUE(r.partKept);
        transfer.ResetCancel();
        serving = &second;
        o.resume = true;
        r = transfer.Download(server.url(), target, o);
        if (crcOfTheNew) {
            ASSERT_TRUE(r.ok()) << r.message;
            EXPECT_TRUE(readFile(target) == second);
            expectNoLeftovers(target);
        } else {
            EXPECT_EQ(r.failure, Failure::Mismatch) << r.message;
            EXPECT_TRUE(asItWas(snapshot(target), before));
        }
    }
}

// A cancel from another thread ends a transfer while the server holds its answers (every
// connection has its range half sent): Download returns Cancelled, the target is as it was,
// the part is kept; after ResetCancel the same client continues it to the content. Rows: each
// connection count, a path and a descriptor target, and a transfer that waits out a server's
// Retry-After.
TEST(TransferClient, ACancelFromAnotherThreadEndsAStalledTransfer) {
    const std::string content = vctest::randomBytes((2 << 20) + 77, runSeed() + 500);
    const uint64_t n = content.size();
    vctest::TempDir dir;
    struct Row {
        int connections;
        bool descriptor;
        bool retryWait; // the server asks to come back in 30 s
    } rows[] = {{1, false, false},
                {4, false, false},
                {16, false, false},
                {4, true, false},
                {4, false, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.connections) + " connection(s)" +
                     (row.descriptor ? ", a descriptor" : "") +
                     (row.retryWait ? ", waiting out a Retry-After" : ""));
        std::atomic<bool> hold{true};
        vctest::ScriptedHttpServer server([&](const ScriptedRequest& r) {
            if (row.retryWait && r.first > 0)
                return ScriptedAnswer{"HTTP/1.1 503 Service Unavailable\r\nRetry-After: 30\r\n"
                                      "Content-Length: 0\r\n",
                                      ""};
            ScriptedAnswer a = partial(content, r.first, r.last, n, "ETag: \"v1\"\r\n");
            a.holdTail = hold && r.first > 0;
            return a;
        });
        const std::string target =
            dir.file("t" + std::to_string(row.connections) + (row.descriptor ? "d" : "") +
                     (row.retryWait ? "r" : ""));
        writeFile(target, "the version the user has\n");
        const Snapshot before = snapshot(target);
        Transfer transfer;
        Transfer::Options o = options(row.connections);
        o.retries = row.retryWait ? 3 : 0;
        std::mutex m;
        std::condition_variable waiting;
        bool retrying = false;
        Transfer::Callbacks watch;
        watch.notice = [&](Transfer::Observer::Notice kind, const std::string&) {
            if (kind != Transfer::Observer::Notice::Retrying) return;
            std::lock_guard<std::mutex> lock(m);
            retrying = true;
            waiting.notify_all();
        };
        // Cancelled once every connection has a held answer (a stream has one), or once the
        // transfer waits to retry.
        const std::size_t stalled =
            1 + static_cast<std::size_t>(row.descriptor ? 1 : row.connections);
        std::thread canceller([&] {
            if (row.retryWait) {
                std::unique_lock<std::mutex> lock(m);
                waiting.wait_for(lock, std::chrono::seconds(120), [&] { return retrying; });
            } else {
                server.waitForRequests(stalled);
            }
            transfer.Cancel();
        });
        Transfer::Result r;
        int fd = -1;
        if (row.descriptor) {
            fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            r = transfer.DownloadTo(server.url(), fd, o, &watch);
            ::close(fd);
        } else {
            r = transfer.Download(server.url(), target, o, &watch);
        }
        canceller.join();
        EXPECT_EQ(r.failure, Failure::Cancelled) << r.message;
        hold = false;
        server.release();
        if (row.descriptor) continue; // a descriptor is the caller's: written as it came
        EXPECT_TRUE(asItWas(snapshot(target), before));
        EXPECT_TRUE(r.partKept);
        if (row.retryWait) continue;
        transfer.ResetCancel();
        o.resume = true;
        r = transfer.Download(server.url(), target, o);
        ASSERT_TRUE(r.ok()) << r.message;
        EXPECT_TRUE(readFile(target) == content);
        expectNoLeftovers(target);
    }
}

// An observer's callback that throws (an exception with a text, or anything else) fails the
// transfer with Failure::Observer and the text; the target is as it was, a user's file in the
// way is kept, and the same client then downloads the content. Nothing leaks (the sanitizer
// build runs this too).
TEST(TransferClient, AThrowingObserverFailsTheTransferAndTheClientServesTheNext) {
    vctest::NginxServer nginx;
    ASSERT_TRUE(nginx.ok());
    const std::string content = vctest::randomBytes((1 << 20) + 321, runSeed() + 600);
    nginx.put("doc", content);
    vctest::TempDir dir;
    struct Throw {
        const char* what;
        std::function<void(Transfer::Callbacks&, const std::function<void()>&)> install;
    } throws[] = {
        {"begin",
         [](Transfer::Callbacks& c, const std::function<void()>& t) {
             c.begin = [t](uint64_t, uint64_t) { t(); };
         }},
        {"progress",
         [](Transfer::Callbacks& c, const std::function<void()>& t) {
             c.progress = [t](uint64_t done) {
                 if (done > 100000) t();
             };
         }},
        {"notice",
         [](Transfer::Callbacks& c, const std::function<void()>& t) {
             c.notice = [t](Transfer::Observer::Notice, const std::string&) { t(); };
         }},
    };
    Transfer transfer; // one client for every row
    int row = 0;
    for (const Throw& where : throws) {
        for (bool standard : {true, false}) {
            for (bool descriptor : {false, true}) {
                if (descriptor && std::string(where.what) == "notice") continue; // none comes
                SCOPED_TRACE(std::string("throws in ") + where.what +
                             (standard ? " a runtime_error" : " an int") +
                             (descriptor ? ", to a descriptor" : ""));
                const std::string target = dir.file("t" + std::to_string(row++));
                writeFile(target, "the version the user has\n");
                // A file of the user's in the part's place: a notice says it is kept aside.
                const bool userPart = std::string(where.what) == "notice";
                if (userPart) writeFile(target + ".part", "the user's notes");
                const Snapshot before = snapshot(target);
                Transfer::Callbacks throwing;
                where.install(throwing, [standard] {
                    if (standard) throw std::runtime_error("the window is gone");
                    throw 42;
                });
                Transfer::Result r;
                if (descriptor) {
                    const std::string streamed = target + ".stream";
                    int fd = ::open(streamed.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
                    ASSERT_GE(fd, 0);
                    r = transfer.DownloadTo(nginx.url("doc"), fd, options(4), &throwing);
                    ::close(fd);
                } else {
                    r = transfer.Download(nginx.url("doc"), target, options(4), &throwing);
                }
                EXPECT_EQ(r.failure, Failure::Observer) << r.message;
                EXPECT_NE(r.message.find(standard ? "the window is gone" : "an exception"),
                          std::string::npos)
                    << r.message;
                EXPECT_TRUE(asItWas(snapshot(target), before));
                if (userPart) {
                    EXPECT_TRUE(usersPartIsThere(target)) << "the user's file is lost";
                }
                Transfer::Result next = transfer.Download(nginx.url("doc"), target, options(4));
                ASSERT_TRUE(next.ok()) << next.message;
                EXPECT_TRUE(readFile(target) == content);
            }
        }
    }
}

// A file named TARGET.part that no transfer recorded is the user's: whatever ends a download
// (an answer, an option, the observer, a cancel), the file is still there, in its place or
// kept aside, and the target is as it was.
TEST(TransferClient, AUsersOwnPartFileSurvivesEveryFailure) {
    vctest::NginxServer nginx;
    ASSERT_TRUE(nginx.ok());
    const std::string content = vctest::randomBytes((1 << 20) + 11, runSeed() + 700);
    nginx.put("doc", content);
    vctest::TempDir dir;
    Transfer transfer;
    struct Row {
        const char* what;
        std::string url;
        std::function<void(Transfer::Options&, Transfer::Callbacks&)> set;
    } rows[] = {
        {"a missing document (404)", nginx.url("none"), nullptr},
        {"a wrong length", nginx.url("doc"),
         [&](Transfer::Options& o, Transfer::Callbacks&) {
             o.hasLength = true;
             o.length = content.size() - 1;
         }},
        {"a wrong CRC", nginx.url("doc"),
         [](Transfer::Options& o, Transfer::Callbacks&) {
             o.hasCrc = true;
             o.crc = 1;
         }},
        {"an observer that throws at the start", nginx.url("doc"),
         [](Transfer::Options&, Transfer::Callbacks& c) {
             c.begin = [](uint64_t, uint64_t) { throw std::runtime_error("no"); };
         }},
        {"a cancel half-way", nginx.url("doc"),
         [&](Transfer::Options&, Transfer::Callbacks& c) {
             c.progress = [&](uint64_t done) {
                 if (done > content.size() / 2) transfer.Cancel();
             };
         }},
    };
    int row = 0;
    for (const Row& r : rows) {
        for (bool resume : {false, true}) {
            SCOPED_TRACE(std::string(r.what) + (resume ? ", resuming" : ""));
            const std::string target = dir.file("t" + std::to_string(row++));
            writeFile(target, "the version the user has\n");
            writeFile(target + ".part", "the user's notes");
            const Snapshot before = snapshot(target);
            Transfer::Options o = options(4);
            o.resume = resume;
            Transfer::Callbacks watch;
            if (r.set) r.set(o, watch);
            transfer.ResetCancel();
            Transfer::Result result = transfer.Download(r.url, target, o, &watch);
            EXPECT_FALSE(result.ok());
            EXPECT_TRUE(asItWas(snapshot(target), before));
            EXPECT_TRUE(usersPartIsThere(target))
                << "the user's file is lost after: " << result.message;
        }
    }
}

// Two documents of one length and one modification time (a mirror's copy of another version,
// files unpacked from archives) have the same strong validator on nginx, whose tag is made of
// those two. A part of the one, resumed from the other's address, must not become a file made
// of both, even where they differ only at their start.
TEST(TransferClient, APartOfAnotherAddressNeverMakesAMixedFile) {
    vctest::NginxServer nginx;
    ASSERT_TRUE(nginx.ok());
    const std::string older = vctest::randomBytes((2 << 20) + 17, runSeed() + 800);
    std::string newer = older;
    for (std::size_t i = 0; i < 4096; ++i) newer[i] = static_cast<char>(~newer[i]);
    nginx.put("v1", older);
    nginx.put("v2", newer);
    const struct timeval when[2] = {{1700000000, 0}, {1700000000, 0}};
    ASSERT_EQ(::utimes(nginx.path("v1").c_str(), when), 0);
    ASSERT_EQ(::utimes(nginx.path("v2").c_str(), when), 0);
    vctest::TempDir dir;
    const std::string target = dir.file("t");
    Transfer transfer;
    Transfer::Callbacks cancelling;
    cancelling.progress = [&](uint64_t done) {
        if (done > older.size() / 2) transfer.Cancel();
    };
    Transfer::Result r = transfer.Download(nginx.url("v1"), target, options(4), &cancelling);
    ASSERT_EQ(r.failure, Failure::Cancelled) << r.message;
    ASSERT_TRUE(r.partKept);
    transfer.ResetCancel();
    Transfer::Options o = options(4);
    o.resume = true;
    r = transfer.Download(nginx.url("v2"), target, o);
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_TRUE(readFile(target) == newer)
        << "the part of one address was continued from another into a file of both";
}

// Kill-and-continue rounds against an in-process server that names no validator (no ETag, no
// Last-Modified), one request per connection: a part recorded by a run cancelled in the first
// half, continued by a child that is killed in the next quarter, then resumed here, is exactly
// the content.
TEST(TransferClient, AKilledDownloadFromAServerWithoutValidatorsIsContinuedExactly) {
    const unsigned seed = runSeed() + 900;
    std::mt19937_64 pick(seed);
    const std::string content = vctest::randomBytes((2 << 20) + 909, seed);
    const uint64_t n = content.size();
    vctest::ScriptedHttpServer server(
        [&](const ScriptedRequest& r) { return partial(content, r.first, r.last, n); });
    vctest::TempDir dir;
    Transfer resumer;
    for (int round = 0; round < 6; ++round) {
        const int connections = round % 3 == 0 ? 1 : round % 3 == 1 ? 4 : 16;
        const uint64_t cancelAt = 64 * kKiB + 1 + pick() % (n / 2 - 64 * kKiB - 1);
        ChildRun child{server.url(), dir.file("t" + std::to_string(round)), connections, 16 * kKiB,
                       true,         cancelAt + 1 + pick() % (n / 4),       true};
        SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round) +
                     ": cancelled at " + std::to_string(cancelAt) + ", killed at " +
                     std::to_string(child.killAt));
        Transfer::Options o = options(connections, child.blockSize);
        {
            Transfer first;
            Transfer::Callbacks watch;
            watch.progress = [&](uint64_t done) {
                if (done >= cancelAt) first.Cancel();
            };
            Transfer::Result r = first.Download(child.url, child.target, o, &watch);
            ASSERT_EQ(r.failure, Failure::Cancelled) << r.message;
        }
        const ChildEnd end = runChild(child);
        ASSERT_TRUE(end.killed);
        EXPECT_GT(end.present, 0u);
        EXPECT_FALSE(exists(child.target));
        expectTheRecordTrue(child.target, content);
        o.resume = true;
        Transfer::Result r = resumer.Download(child.url, child.target, o);
        ASSERT_TRUE(r.ok()) << r.message;
        EXPECT_TRUE(readFile(child.target) == content);
        expectNoLeftovers(child.target);
    }
}
