// Downloads over several connections at once: every byte at its offset, only the asked ranges,
// connections reused, and a failure on any connection leaving only right bytes delivered.

#include "tests/support/NginxServer.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <map>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace {

using Failure = QORHttpClient::Failure;
using Range = QORHttpClient::Range;

// Records what the download reports, piece by piece and range by range.
class Observer : public QORHttpClient::Receiver {
public:
    // The piece is stored and counted before the stop is decided, so the bytes of the refusing
    // call are still checked later. A stopAfter of 0 means no limit. There is no lock here, so the
    // calls have to come one at a time even when several connections are in use.
    bool Receive(uint64_t offset, const uint8_t* data, std::size_t size) override {
        auto run = pieces.begin(); // the run of bytes that this piece continues, if any
        while (run != pieces.end() && run->first + run->second.size() != offset) ++run;
        // If a run already starts at this offset, emplace returns that run, and the repeated bytes
        // land at its end. After 100 bytes at offset 0, a second piece for 0 is stored as if it
        // began at 100, where the comparison with the content exposes it.
        if (run == pieces.end()) run = pieces.emplace(offset, std::string()).first;
        run->second.append(reinterpret_cast<const char*>(data), size);
        delivered += size;
        return stopAfter == 0 || delivered < stopAfter;
    }
    // A second report for the same offset replaces the first, so the map's size counts distinct
    // starting offsets.
    void Finished(uint64_t offset, uint64_t length) override { finished[offset] = length; }
    // Whether the bytes from offset to offset + length were all delivered.
    bool covers(uint64_t offset, uint64_t length) const {
        // One run has to hold the whole span, because runs that come to touch are not merged. If
        // bytes 100-199 arrive before 0-99, two runs remain and covers(0, 200) is false, while
        // each half is covered.
        for (const auto& [first, bytes] : pieces)
            if (first <= offset && offset + length <= first + bytes.size()) return true;
        return false;
    }
    std::map<uint64_t, std::string> pieces; // runs of bytes by their first offset
    std::map<uint64_t, uint64_t> finished;
    uint64_t delivered = 0, stopAfter = 0;
};

// Whether every byte the observer was given is the content's byte at that offset, in the file
// too.
void expectRightBytes(const Observer& o, const std::string& content, const std::string& file,
                      const std::string& what) {
    // The file is read after the download has ended and compared just where the observer was told
    // of bytes. Other parts of it may hold anything, as a failed download leaves gaps.
    std::string written = vctest::readFile(file);
    for (const auto& [offset, bytes] : o.pieces) {
        // A failed ASSERT leaves this function but not the calling test. It has to come before
        // substr, which throws when the offset lies past the content's end.
        ASSERT_LE(offset + bytes.size(), content.size()) << what;
        EXPECT_TRUE(bytes == content.substr(offset, bytes.size())) << what << " at " << offset;
        // After a failure the file may be shorter than the content, and compare would throw for an
        // offset past its end.
        ASSERT_GE(written.size(), offset + bytes.size()) << what;
        EXPECT_TRUE(written.compare(offset, bytes.size(), bytes) == 0) << what << " at " << offset;
    }
}

int32_t fetch(QORHttpClient& client, const std::string& url, uint64_t size, const std::string& file,
              int32_t block, int32_t connections, const std::vector<Range>& ranges,
              Observer* observer, PRAXIVaultError& e) {
    // There is no O_TRUNC: bytes already in the file must survive, since the test of missing
    // ranges fills holes in an existing part.
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // EXPECT is used because ASSERT needs a function that returns void.
    EXPECT_GE(fd, 0);
    QORUnicodeString address = url.c_str();
    int32_t r = PRAXVaultServices::DownloadRanges(&client, address, size, fd, e, block, connections,
                                                  ranges, observer);
    ::close(fd);
    return r;
}

} // namespace

TEST(ParallelDownload, EveryByteArrivesAtItsOffsetOverReusedConnections) {
    vctest::TestHttpServer server;
    // The size is 3145745 bytes: twelve blocks of 262144 and a last one of 17, so the short final
    // segment is tested as well.
    const std::string content = vctest::randomBytes((3 << 20) + 17, 61);
    server.addFile("doc", content);
    vctest::TempDir dir;
    for (int connections : {1, 4, 16}) {
        SCOPED_TRACE(connections);
        // One server serves all three rounds. The second round expects 4 connections rather than
        // 5, so the connection count has to start afresh here along with the list of ranges.
        server.clearRanges();
        const std::string file = dir.file("doc" + std::to_string(connections));
        // A new client in each round brings no open connections from the round before, which would
        // spoil the count.
        QORHttpClient client("");
        Observer o;
        PRAXIVaultError e;
        ASSERT_EQ(fetch(client, server.url("doc"), content.size(), file, 256 << 10, connections,
                        {{0, content.size()}}, &o, e),
                  0)
            << client.GetLastError();
        EXPECT_TRUE(vctest::readFile(file) == content);
        EXPECT_EQ(o.finished.size(), 13u);
        EXPECT_EQ(o.delivered, content.size());
        // Each segment asked once; no more connections than asked.
        std::vector<std::string> asked = server.ranges(), segments;
        for (uint64_t at = 0; at < content.size(); at += 256 << 10)
            segments.push_back(
                "bytes=" + std::to_string(at) + "-" +
                std::to_string(std::min<uint64_t>(at + (256 << 10), content.size()) - 1));
        // Segments are asked for in whatever order the connections become free, so both lists are
        // sorted before they are compared.
        std::sort(asked.begin(), asked.end());
        std::sort(segments.begin(), segments.end());
        EXPECT_EQ(asked, segments);
        // With 16 connections allowed there are still just 13 segments, so 13 are opened: a
        // connection without work is not made.
        EXPECT_EQ(server.connections(), std::min(connections, 13));
        // A second call reuses what the first opened.
        ASSERT_EQ(fetch(client, server.url("doc"), content.size(), file, 1 << 20, connections,
                        {{0, content.size()}}, nullptr, e),
                  0);
        // Blocks of 1 MiB give four segments, three full and one of 17 bytes. The unchanged count
        // shows that they went over connections the client had kept open.
        EXPECT_EQ(server.connections(), std::min(connections, 13));
    }
}

TEST(ParallelDownload, OnlyTheMissingRangesAreAsked) {
    vctest::NginxServer nginx;
    ASSERT_TRUE(nginx.ok());
    const std::string content = vctest::randomBytes(1 << 20, 62);
    nginx.put("doc", content);
    vctest::TempDir dir;
    const std::string file = dir.file("doc");
    // The part holds the bytes outside the holes; the holes hold garbage.
    std::string part = content;
    // Each hole is an offset and a length. The last one exceeds the block of 65536, so it is split
    // at 978576 + 65536 = 1044112, leaving 4464 bytes for a fourth request.
    const std::vector<Range> holes = {{1000, 5000}, {300000, 1}, {(1 << 20) - 70000, 70000}};
    // The replacement has the same length as the hole, so the later offsets stay put. A hole that
    // was not downloaded would leave its 'x' bytes in the file.
    for (const Range& h : holes) part.replace(h.offset, h.length, h.length, 'x');
    vctest::writeFile(file, part);

    QORHttpClient client("");
    uint64_t total = 0;
    ASSERT_EQ(client.QueryLength(nginx.url("doc").c_str(), total), 0);
    // The validator learnt from the length query is handed back so that the range requests carry
    // it; the log lines expected below contain it.
    client.SetValidator(client.GetValidator());
    nginx.clearRequests();
    Observer o;
    PRAXIVaultError e;
    ASSERT_EQ(fetch(client, nginx.url("doc"), total, file, 65536, 3, holes, &o, e), 0)
        << client.GetLastError();
    EXPECT_TRUE(vctest::readFile(file) == content);
    // 1 + 1 + 2 segments, each with the validator, no encoding.
    // The log is written after each answer, so the length query's line may come after the
    // clearing: it is left out.
    auto ranges = [&nginx] {
        std::vector<std::string> out;
        // The length query appears in the log as a request for bytes=0-0, which none of the holes
        // can produce.
        for (const std::string& r : nginx.requests())
            if (r.rfind("bytes=0-0|", 0) != 0) out.push_back(r);
        return out;
    };
    std::vector<std::string> asked = ranges();
    // The wait is bounded at about two seconds (200 times 10 ms). If fewer than four lines turn
    // up, the comparison fails instead of the test hanging.
    for (int i = 0; i < 200 && asked.size() < 4; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        asked = ranges();
    }
    const std::string tag = client.GetValidator();
    std::vector<std::string> expected = {"bytes=1000-5999|" + tag + "|identity|206",
                                         "bytes=300000-300000|" + tag + "|identity|206",
                                         "bytes=978576-1044111|" + tag + "|identity|206",
                                         "bytes=1044112-1048575|" + tag + "|identity|206"};
    std::sort(asked.begin(), asked.end());
    // The expected list needs sorting too, because the order is that of text: "bytes=1044112"
    // comes before "bytes=300000".
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(asked, expected);
}

TEST(ParallelDownload, AFaultOnAnyConnectionFailsAndOnlyRightBytesWereDelivered) {
    vctest::TestHttpServer server;
    const std::string content = vctest::randomBytes(600000, 63);
    server.addFile("doc", content);
    vctest::TempDir dir;
    // The mode serves as the server's fault, the file's name and the label in messages. A
    // validator is set just for "etagflip", where the failure is a mismatch with what the client
    // expects.
    struct Case {
        const char* mode;
        std::string validator;
        Failure kind;
    } cases[] = {
        {"status", "", Failure::Status},   {"longer", "", Failure::Range},
        {"shorter", "", Failure::Range},   {"nobody", "", Failure::Range},
        {"drop", "", Failure::Broken},     {"ignore", "", Failure::Range},
        {"gzip", "", Failure::Encoding},   {"etagflip", "\"v0\"", Failure::Changed},
        {"half", "", Failure::Broken},     {"flaky", "", Failure::Status},
        {"redirect", "", Failure::Status},
    };
    for (const Case& c : cases) {
        const std::string file = dir.file(c.mode);
        // A fresh client keeps one case's failure, validator and connections out of the next.
        QORHttpClient client("");
        client.SetValidator(c.validator);
        client.SetExpectedTotal(content.size());
        Observer o;
        PRAXIVaultError e;
        // The range starts at 1, so the segments are 1-50000, 50001-100000 and so on. A body that
        // began at byte 0 instead would be one byte out and fail the comparison.
        int32_t r = fetch(client, server.faultUrl(c.mode, "doc"), content.size(), file, 50000, 4,
                          {{1, content.size() - 1}}, &o, e);
        // The download's result is the same for all these faults; the client's last failure is
        // what tells them apart.
        EXPECT_EQ(r, VAULT_E_WRITEFAULT) << c.mode;
        EXPECT_EQ(client.GetLastFailure(), c.kind) << c.mode << ": " << client.GetLastError();
        EXPECT_FALSE(client.GetLastError().empty()) << c.mode;
        EXPECT_EQ(e.code, VAULT_E_WRITEFAULT) << c.mode;
        expectRightBytes(o, content, file, c.mode);
        // Segments may finish before another connection fails, and how many do is left open. What
        // is required is that a range reported as finished had all its bytes delivered.
        for (const auto& [offset, length] : o.finished)
            EXPECT_TRUE(o.covers(offset, length)) << c.mode << " at " << offset;
    }
}

TEST(ParallelDownload, ArgumentsAndTheObserversStop) {
    vctest::TestHttpServer server;
    const std::string content = vctest::randomBytes(100000, 64);
    server.addFile("doc", content);
    vctest::TempDir dir;
    const std::string file = dir.file("doc");
    QORHttpClient client("");
    PRAXIVaultError e;
    // The accepted counts run from 1 to 16, both of which are used successfully in the first test;
    // these values lie just outside or are negative.
    for (int connections : {0, 17, -1}) {
        EXPECT_EQ(fetch(client, server.url("doc"), content.size(), file, 4096, connections,
                        {{0, content.size()}}, nullptr, e),
                  E_FAIL);
    }
    // Bytes 99999 and 100000 are asked of a source whose last byte is 99999, so the range is too
    // long by one.
    EXPECT_EQ(
        fetch(client, server.url("doc"), content.size(), file, 4096, 2, {{99999, 2}}, nullptr, e),
        E_FAIL);
    EXPECT_NE(e.message.str().find("beyond the source size"), std::string::npos) << e.message.str();
    // The arguments are checked before anything is sent, so the refused calls leave no request
    // behind.
    EXPECT_TRUE(server.ranges().empty());

    // A pipe has no offsets to write at, so pieces arriving out of order could not be placed. The
    // write end is passed, so the refusal is not for lack of write access.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    QORUnicodeString address = server.url("doc").c_str();
    EXPECT_EQ(PRAXVaultServices::DownloadRanges(&client, address, content.size(), pipeFds[1], e,
                                                4096, 2, {{0, 10}}),
              E_FAIL);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);

    // The observer's stop is the download's own failure, not the server's.
    Observer o;
    // The stop falls well inside the 100000 bytes, while segments of 8192 are still outstanding.
    o.stopAfter = 30000;
    EXPECT_EQ(fetch(client, server.url("doc"), content.size(), file, 8192, 3, {{0, content.size()}},
                    &o, e),
              VAULT_E_WRITEFAULT);
    EXPECT_EQ(client.GetLastFailure(), Failure::None);
    EXPECT_TRUE(client.GetLastError().empty());
    expectRightBytes(o, content, file, "stopped");
    EXPECT_LT(o.delivered, content.size());
}

// A descriptor opened O_APPEND would put every piece at its end: it is refused, untouched.
TEST(ParallelDownload, AnAppendingDescriptorIsRefused) {
    vctest::TestHttpServer server;
    const std::string content = vctest::randomBytes(100000, 65);
    server.addFile("doc", content);
    vctest::TempDir dir;
    const std::string file = dir.file("doc");
    vctest::writeFile(file, "kept");
    // The descriptor is opened here because fetch opens its own without O_APPEND. On Linux, pwrite
    // on such a descriptor appends whatever offset it is given.
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    QORHttpClient client("");
    PRAXIVaultError e;
    QORUnicodeString address = server.url("doc").c_str();
    EXPECT_EQ(PRAXVaultServices::DownloadRanges(&client, address, content.size(), fd, e, 16384, 2,
                                                {{0, content.size()}}),
              E_FAIL);
    ::close(fd);
    EXPECT_TRUE(vctest::readFile(file) == "kept"); // (not twice the content's bytes after it)
    EXPECT_TRUE(server.ranges().empty());
}

namespace {

// A receiver that throws once it has taken `after` bytes.
class Throwing : public QORHttpClient::Receiver {
public:
    // The count grows first, so the throw comes with the piece that takes it past `after`; a total
    // of exactly 20000 is still accepted.
    bool Receive(uint64_t, const uint8_t*, std::size_t size) override {
        taken += size;
        if (taken > after) throw std::runtime_error("the disk went away");
        return true;
    }
    void Finished(uint64_t, uint64_t) override {}
    uint64_t taken = 0, after = 20000;
};

} // namespace

// An exception from a receiver ends that call as a failure with its text; it never unwinds
// through libcurl, and the client serves the next call.
TEST(ParallelDownload, AThrowingReceiverFailsTheCallAndTheClientStaysUsable) {
    vctest::TestHttpServer server;
    const std::string content = vctest::randomBytes(300000, 66);
    server.addFile("doc", content);
    QORHttpClient client("");
    // The second round starts on a client that has already been through a failed call and a good
    // one, so a leftover from either would show.
    for (int round = 0; round < 2; ++round) {
        Throwing receiver;
        std::vector<Range> ranges{{0, 100000}, {100000, 100000}, {200000, 100000}};
        EXPECT_EQ(
            client.GetRanges(server.url("doc").c_str(), ranges.data(), ranges.size(), 3, receiver),
            -1);
        EXPECT_EQ(client.GetLastFailure(), Failure::Aborted);
        EXPECT_NE(client.GetLastError().find("the disk went away"), std::string::npos)
            << client.GetLastError();
        uint8_t* buffer = nullptr;
        int32_t length = 0;
        // The arguments are an offset and a length, so this asks for bytes 1000-2999. The caller
        // owns the returned buffer and frees it with ::operator delete.
        ASSERT_EQ(client.GetRange(server.url("doc").c_str(), 1000, 2000, buffer, length), 0)
            << client.GetLastError();
        EXPECT_TRUE(std::string(reinterpret_cast<char*>(buffer), 2000) ==
                    content.substr(1000, 2000));
        ::operator delete(buffer);
    }
}

// A callback that calls back into its own client is refused with a clear failure, one that
// removes itself is safe, and one client shared by threads refuses what overlaps.
TEST(ParallelDownload, NestedAndConcurrentCallsAreRefused) {
    vctest::TestHttpServer server;
    const std::string content = vctest::randomBytes(400000, 67);
    server.addFile("doc", content);
    const std::string url = server.url("doc");
    QORHttpClient client("");
    // The starting value 1 is neither success nor refusal, so a progress function that is not
    // called at all fails the check for -1.
    int32_t nested = 1;
    std::string nestedWhy;
    client.SetProgress([&](uint64_t) {
        uint64_t total = 0;
        nested = client.QueryLength(url.c_str(), total);
        // The text is copied at once, while the refusal is the client's latest error; the outer
        // call is still running and has its own outcome to report.
        nestedWhy = client.GetLastError();
        // Clearing the function may destroy the closure that is running, so nothing after this
        // line may use a capture.
        client.SetProgress({}); // the running function removes itself
        return true;
    });
    uint8_t* buffer = nullptr;
    int32_t length = 0;
    // The outer call has to succeed although the call nested in it was refused.
    ASSERT_EQ(client.GetRange(url.c_str(), 0, 300000, buffer, length), 0) << client.GetLastError();
    ::operator delete(buffer);
    EXPECT_EQ(nested, -1);
    EXPECT_NE(nestedWhy.find("a nested or concurrent call is refused"), std::string::npos)
        << nestedWhy;

    std::vector<std::thread> threads;
    threads.reserve(8);
    std::atomic<int> done{0}, refused{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                uint8_t* b = nullptr;
                int32_t n = 0;
                if (client.GetRange(url.c_str(), 0, 50000, b, n) == 0) {
                    // A call that succeeds with wrong bytes is counted neither as done nor as
                    // refused, so the sum below falls short of 8 * 20 = 160.
                    if (std::string(reinterpret_cast<char*>(b), 50000) == content.substr(0, 50000))
                        ++done;
                } else {
                    ++refused;
                }
                ::operator delete(b);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(done + refused, 160);
    // How many calls overlap depends on scheduling, so no number of refusals is demanded, just
    // that some call got through.
    EXPECT_GT(done, 0);
}
