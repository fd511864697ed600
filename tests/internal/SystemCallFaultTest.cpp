// Faults that real files cannot give, put in place of the system calls through the library's
// system-call table: interrupted and short reads, EIO in the middle of a file, a failing stat
// or file query after an open succeeded; refused memory advice. Linked with the library's objects.

#include "tests/support/TestSupport.h"
#include "vaultclient/core/detail/HugePageText.h"
#include "vaultclient/core/detail/SystemCalls.h"
#include "vaultclient/services/PRAXVaultServices.h"
#include "vaultclient/vocabulary/VaultGlobals.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

using vaultclient::detail::realSystemCalls;
using vaultclient::detail::systemCalls;

namespace {

// Restores the real calls after each test; collects trace lines; a fresh folder per test.
class SystemCallFaults : public ::testing::Test {
protected:
    // The count starts from zero in each test, because the fakes choose what to do by the number
    // of the call.
    void SetUp() override { readCalls = 0; }
    // Puts the whole table back, whichever entries the test replaced, even after a failed
    // assertion. TearDown runs before the members are destroyed, so dir_ and trace_ end with the
    // real calls in place.
    void TearDown() override { systemCalls() = realSystemCalls(); }
    std::string file(const std::string& name, const std::string& content) {
        std::string p = dir_.file(name);
        vctest::writeFile(p, content);
        return p;
    }
    // Looks for the part anywhere within a collected line, so a test can leave out the text that
    // varies around it.
    bool traced(const std::string& part) const {
        for (const auto& l : trace_.lines())
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    // Static because the fakes are lambdas without captures, the kind that converts to the plain
    // function pointers of the table, so they cannot reach a fixture object. It counts calls of
    // whatever entry a test replaces, file queries included.
    static int readCalls;
    vctest::TempDir dir_;
    vctest::TraceCapture trace_;
};
int SystemCallFaults::readCalls = 0;

std::string content(std::size_t n) {
    return vctest::randomBytes(n, 7);
}

// Gives the reference checksum and length that the faulty runs are compared with. It resets the
// table first, so call it before installing a fake: one installed earlier would be lost.
uint32_t realCksum(const QORUnicodeString& path, uint32_t& length) {
    systemCalls() = realSystemCalls();
    uint32_t crc = 0;
    PRAXIVaultError error;
    EXPECT_EQ(PRAXVaultServices::getCKSum(path, crc, length, error), 0);
    return crc;
}

} // namespace

TEST_F(SystemCallFaults, ChecksumRetriesInterruptedAndShortReads) {
    const std::string path = file("data", content(300000));
    uint32_t wantLength = 0;
    const uint32_t want = realCksum(path.c_str(), wantLength);
    ASSERT_EQ(wantLength, 300000u);

    // Each fake hands over the true bytes in awkward portions, so the result must equal the
    // reference. The first fails calls 1, 3, 5 and so on with EINTR; the second needs 42858 reads
    // to deliver 300000 bytes; the third gives one byte, one byte, then an interruption.
    struct Case {
        const char* name;
        ssize_t (*read)(int, void*, std::size_t);
    } cases[] = {
        {"every other read interrupted",
         [](int fd, void* b, std::size_t n) -> ssize_t {
             if (++readCalls % 2 == 1) {
                 errno = EINTR;
                 return -1;
             }
             return ::read(fd, b, n);
         }},
        {"reads of at most 7 bytes",
         [](int fd, void* b, std::size_t n) -> ssize_t {
             ++readCalls;
             return ::read(fd, b, n < 7 ? n : 7);
         }},
        {"reads of one byte, then an interruption",
         [](int fd, void* b, std::size_t n) -> ssize_t {
             if (++readCalls % 3 == 0) {
                 errno = EINTR;
                 return -1;
             }
             (void)n;
             return ::read(fd, b, 1);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case counts afresh, so its pattern of interruptions does not depend on how many
        // reads the case before it made.
        readCalls = 0;
        systemCalls().read = c.read;
        uint32_t crc = 0, length = 0;
        PRAXIVaultError error;
        EXPECT_EQ(PRAXVaultServices::getCKSum(path.c_str(), crc, length, error), 0);
        EXPECT_EQ(crc, want);
        EXPECT_EQ(length, wantLength);
        // Shows that the fake was really used. Were the checksum read by another way, the count
        // would stay 0 while the comparisons above still passed.
        EXPECT_GT(readCalls, 2);
    }
}

TEST_F(SystemCallFaults, ChecksumFailsOnEioInTheMiddle) {
    // The file is 1 MiB so that reading is still under way at the third call, where the fault
    // sits.
    const std::string path = file("data", content(1 << 20));
    systemCalls().read = [](int fd, void* b, std::size_t n) -> ssize_t {
        if (++readCalls == 3) {
            errno = EIO;
            return -1;
        }
        return ::read(fd, b, n);
    };
    uint32_t crc = 1, length = 1;
    PRAXIVaultError error;
    EXPECT_EQ(PRAXVaultServices::getCKSum(path.c_str(), crc, length, error), E_FAIL);
    // Exactly three calls: unlike EINTR, EIO must end the reading at once, with no retry. The 5 in
    // the trace line is EIO's number on Linux.
    EXPECT_EQ(readCalls, 3);
    EXPECT_TRUE(traced("ERROR: read failed: <errno =5 ")) << "no read error traced";
}

TEST_F(SystemCallFaults, ChecksumOfAFileThatCannotBeOpened) {
    systemCalls().open = [](const char*, int) {
        errno = EACCES;
        return -1;
    };
    // Both start at 1, so the zeros checked below must have been written by getCKSum on its
    // failing path.
    uint32_t crc = 1, length = 1;
    PRAXIVaultError error;
    EXPECT_EQ(PRAXVaultServices::getCKSum(file("data", "x").c_str(), crc, length, error), E_FAIL);
    EXPECT_EQ(crc, 0u);
    EXPECT_EQ(length, 0u);
}

TEST_F(SystemCallFaults, FailingStatAndUtimeFillTheRecordWithErrno) {
    const std::string path = file("data", "abc");
    systemCalls().stat = [](const char*, struct stat*) {
        errno = EIO;
        return -1;
    };
    systemCalls().utime = [](const char*, const struct utimbuf*) {
        errno = EROFS;
        return -1;
    };
    PRAXIVaultError error;
    // The times start nonzero, so a sum of 0 shows that the failing call cleared them.
    int32_t a = 1, m = 1, c = 1;
    EXPECT_EQ(PRAXVaultServices::FileTimeInfo(path.c_str(), a, m, c, error), E_FAIL);
    EXPECT_EQ(a + m + c, 0);
    EXPECT_EQ(error.code, E_FAIL);
    EXPECT_EQ(error.message.str(), "ERROR: stat failed: errno value: <5>");
    // The seven leading spaces matter: the error message has a single space before "errno", so it
    // cannot satisfy this search, and a trace line of its own must exist.
    EXPECT_TRUE(traced("       errno value: <5>"));

    // The same error record is used again, so the text of the failed stat must give way to the new
    // one; 30 is EROFS.
    EXPECT_EQ(PRAXVaultServices::UTime(path.c_str(), 10, 20, error), E_FAIL);
    EXPECT_EQ(error.message.str(), "ERROR: utime failed: errno value: <30>");
}

TEST_F(SystemCallFaults, FileQueryFailingAfterTheOpenCheck) {
    // The open check passes its own query; the size query that follows fails.
    const std::string path = file("data", "abc");
    // Here readCalls counts file queries. The first goes to the real QORGetFileInfo, and later
    // ones fail with a blank record, as if the file had become unreadable in between.
    systemCalls().fileInfo = [](const char* p, QORFileInfo& info) -> int32_t {
        if (++readCalls == 1) return QORGetFileInfo(p, info);
        info = QORFileInfo{};
        return -1;
    };
    // Starts at 7, which is neither the true size of 3 nor the 0 expected after the failure.
    uint32_t size = 7;
    PRAXIVaultError error;
    std::ifstream in;
    EXPECT_EQ(PRAXVaultServices::CheckFileRead(path.c_str(), in, error), 0);
    EXPECT_EQ(PRAXVaultServices::GetFileSize(path.c_str(), size, error), E_FAIL);
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(traced("ERROR: QORGetFileInfo failed!!!"));
}

TEST_F(SystemCallFaults, CopyFailsWhenTheSizeQueryFailsAfterTheOpens) {
    // The open check's query passes; the size query after both opens fails: no copy of 0 bytes.
    const std::string source = file("source", "abc");
    // Only a path: the test itself writes no file there.
    const std::string target = dir_.file("target");
    systemCalls().fileInfo = [](const char* p, QORFileInfo& info) -> int32_t {
        if (++readCalls == 1) return QORGetFileInfo(p, info);
        info = QORFileInfo{};
        return -1;
    };
    PRAXIVaultError error;
    EXPECT_EQ(PRAXVaultServices::CopyFile(source.c_str(), target.c_str(), error, 4096), E_FAIL);
    // One query passed and one failed; a third would mean that the copy went on or tried again
    // after the failure.
    EXPECT_EQ(readCalls, 2);
    EXPECT_EQ(error.code, E_FAIL);
    EXPECT_EQ(error.message.str(), "ERROR: QORGetFileInfo failed!!!");
    EXPECT_EQ(trace_.lines().back(), "ERROR: QORGetFileInfo failed!!!");
}

namespace {
// One recorded call of adviseMemory. The address is kept as an integer so that the test can check
// its alignment and compute the end of the range.
struct Advice {
    std::uintptr_t address;
    std::size_t length;
    int advice;
};
// Stands outside the fixture because the capture-free fake must reach it. It outlives a test, so
// the test clears it before use.
std::vector<Advice> advised;
} // namespace

// A text of several megabytes asks for huge pages over the whole 2 MiB pages inside its buffer,
// through the table; advice that the system refuses changes nothing in the text.
TEST_F(SystemCallFaults, LargeTextsAskForHugePagesAndARefusalChangesNothing) {
    advised.clear();
    systemCalls().adviseMemory = [](void* address, std::size_t length, int advice) {
        advised.push_back({reinterpret_cast<std::uintptr_t>(address), length, advice});
        // The fake records the request and then refuses it, so the text must come out right
        // without huge pages.
        errno = EINVAL;
        return -1;
    };
    const std::string source(vaultclient::detail::kHugePageText + 12345, 'x');
    std::string text;
    vaultclient::detail::assignText(text, source.data(), source.size());
    EXPECT_EQ(text, source);
    ASSERT_EQ(advised.size(), 1u);
    constexpr std::size_t kHuge = std::size_t{2} << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(text.data());
    EXPECT_EQ(advised[0].address % kHuge, 0u);
    EXPECT_EQ(advised[0].length % kHuge, 0u);
    EXPECT_GE(advised[0].address, begin);
    // The bound is the capacity, not the size, since the advice concerns the allocated buffer. For
    // example, in a buffer from 3 MiB to 11 MiB, advice for 4 MiB to 10 MiB passes: both ends are
    // multiples of 2 MiB and lie inside.
    EXPECT_LE(advised[0].address + advised[0].length, begin + text.capacity());
    EXPECT_EQ(advised[0].advice, MADV_HUGEPAGE);
    // A short text asks for nothing.
    std::string small;
    vaultclient::detail::assignText(small, source.data(), 1000);
    // The count is still the one from the large text.
    EXPECT_EQ(advised.size(), 1u);
}
