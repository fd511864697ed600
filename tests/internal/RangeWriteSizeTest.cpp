// The writes of a ranged download as the system sees them, through the library's system-call
// table: the small pieces that the HTTP engine hands over are gathered into writes of 1 MiB (or
// of the segment), each range's bytes written once, and the caller's observer shown only bytes
// that are already in the file. Linked with the library's objects.

#include "tests/support/TestSupport.h"
#include "tests/support/TricklingServer.h"
#include "vaultclient/core/detail/SystemCalls.h"
#include "vaultclient/platform/QORHttpClient.h"
#include "vaultclient/services/PRAXVaultServices.h"
#include "vaultclient/services/detail/HttpTransport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

using vaultclient::detail::realSystemCalls;
using vaultclient::detail::systemCalls;

namespace {

struct Write {
    uint64_t offset;
    std::size_t size;
};
std::mutex writesLock;
std::vector<Write> writes;

ssize_t recordedPwrite(int fd, const void* buffer, std::size_t count, off_t offset) {
    {
        std::lock_guard<std::mutex> hold(writesLock);
        writes.push_back({static_cast<uint64_t>(offset), count});
    }
    return ::pwrite(fd, buffer, count, offset);
}

// Checks, for every piece it is shown, that the file already holds it.
class FileChecker : public QORHttpClient::Receiver {
public:
    explicit FileChecker(int fd) : fd_(fd) {}
    bool Receive(uint64_t offset, const uint8_t* data, std::size_t size) override {
        std::vector<uint8_t> held(size);
        if (::pread(fd_, held.data(), size, static_cast<off_t>(offset)) !=
                static_cast<ssize_t>(size) ||
            std::memcmp(held.data(), data, size) != 0)
            ++unwritten;
        shown += size;
        return true;
    }
    void Finished(uint64_t, uint64_t) override {}
    int unwritten = 0;
    uint64_t shown = 0;

private:
    int fd_;
};

class RangeWrites : public ::testing::Test {
protected:
    void SetUp() override {
        writes.clear();
        systemCalls().pwrite = recordedPwrite;
    }
    void TearDown() override { systemCalls() = realSystemCalls(); }
    vctest::TempDir dir_;
};

} // namespace

TEST_F(RangeWrites, PiecesAreGatheredIntoWritesOfAMebibyteOrTheSegment) {
    constexpr uint64_t MiB = 1 << 20;
    struct Case {
        int connections;
        uint64_t block, size;
    } cases[] = {
        {1, 4 * MiB, 3 * MiB + 5000},  // one segment: three full writes and the rest
        {4, 1 * MiB, 6 * MiB + 123},   // segments of exactly the room
        {3, 3 * MiB / 2, 5 * MiB + 1}, // a segment and a half of room each
        {4, 300000, 2 * MiB},          // segments smaller than a mebibyte: one write each
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("connections " + std::to_string(c.connections) + ", block " +
                     std::to_string(c.block) + ", size " + std::to_string(c.size));
        const std::string content =
            vctest::randomBytes(static_cast<std::size_t>(c.size), static_cast<unsigned>(c.size));
        vctest::TricklingServer::Options fast;
        fast.slowByte = std::numeric_limits<std::size_t>::max(); // every answer at full speed
        vctest::TricklingServer server(content, fast);
        const std::string path = dir_.file("part-" + std::to_string(c.size));
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        writes.clear();
        QORHttpClient client("");
        QORUnicodeString address = server.url().c_str();
        PRAXIVaultError error;
        FileChecker checker(fd);
        ASSERT_EQ(PRAXVaultServices::DownloadRanges(&client, address, c.size, fd, error,
                                                    static_cast<int32_t>(c.block), c.connections,
                                                    {{0, c.size}}, &checker),
                  0)
            << error.message.str();
        ::close(fd);
        EXPECT_EQ(vctest::readFile(path), content);
        EXPECT_EQ(checker.unwritten, 0) << "the observer was shown bytes not yet written";
        EXPECT_EQ(checker.shown, c.size);

        // The bytes once, in writes of the room, or of what is left where a segment ends (a
        // segment that starts where another's gathered bytes end may join them).
        const uint64_t room = std::min<uint64_t>(MiB, c.block);
        std::size_t most = 0;
        for (uint64_t segment = 0; segment < c.size; segment += c.block)
            most += static_cast<std::size_t>(
                (std::min(segment + c.block, c.size) - segment + room - 1) / room);
        std::vector<Write> seen = writes;
        std::sort(seen.begin(), seen.end(),
                  [](const Write& a, const Write& b) { return a.offset < b.offset; });
        EXPECT_LE(seen.size(), most);
        uint64_t next = 0;
        for (const Write& w : seen) {
            EXPECT_EQ(w.offset, next) << "a gap or a byte written twice";
            const uint64_t end = w.offset + w.size;
            EXPECT_TRUE(w.size == room || end % c.block == 0 || end == c.size)
                << "a write of " << w.size << " bytes at " << w.offset;
            next = end;
        }
        EXPECT_EQ(next, c.size);
    }
}

// An observer that asks for everything gathered to be written while it is shown a write (as a
// checkpoint does) gets no byte written or shown twice.
TEST_F(RangeWrites, AFlushFromTheObserverWritesNothingTwice) {
    constexpr uint64_t size = 5 * (1 << 20) + 77;
    const std::string content = vctest::randomBytes(size, 808);
    vctest::TricklingServer::Options fast;
    fast.slowByte = std::numeric_limits<std::size_t>::max();
    vctest::TricklingServer server(content, fast);
    const std::string path = dir_.file("part");
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    vaultclient::detail::RangeHooks hooks;
    struct Flushing : FileChecker {
        Flushing(int fd, vaultclient::detail::RangeHooks& h) : FileChecker(fd), hooks(h) {}
        bool Receive(uint64_t offset, const uint8_t* data, std::size_t n) override {
            if (hooks.flush && !hooks.flush()) return false;
            return FileChecker::Receive(offset, data, n);
        }
        vaultclient::detail::RangeHooks& hooks;
    } observer(fd, hooks);
    QORHttpClient client("");
    QORUnicodeString address = server.url().c_str();
    PRAXIVaultError error;
    int32_t connections = 3;
    ASSERT_EQ(vaultclient::detail::downloadRanges(&client, address, size, fd, error, 1 << 20,
                                                  connections, {{0, size}}, &observer, &hooks),
              0)
        << error.message.str();
    ::close(fd);
    EXPECT_TRUE(vctest::readFile(path) == content);
    EXPECT_EQ(observer.shown, size) << "bytes shown twice (or not at all)";
    uint64_t written = 0;
    for (const Write& w : writes) written += w.size;
    EXPECT_EQ(written, size) << "bytes written twice";
}
