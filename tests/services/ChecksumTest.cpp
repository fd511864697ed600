#include "tests/support/TestSupport.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
// What the system's cksum prints for a file: checksum and length.
std::pair<uint32_t, uint64_t> systemCksum(const std::string& path) {
    std::istringstream in(vctest::run("cksum " + vctest::shellQuote(path)));
    uint64_t crc = 0, len = 0;
    in >> crc >> len;
    return {static_cast<uint32_t>(crc), len};
}

// Where VAULTCLIENT_CRC_KERNEL names a kernel whose instructions this processor lacks (the
// library then uses its fastest), what is missing; empty otherwise.
std::string forcedKernelMissing() {
    const char* name = std::getenv("VAULTCLIENT_CRC_KERNEL");
    if (!name) return "";
    std::vector<std::string> needs;
    if (std::strcmp(name, "pclmulqdq") == 0) needs = {"pclmulqdq", "sse4_1"};
    if (std::strcmp(name, "vpclmulqdq") == 0) needs = {"vpclmulqdq", "avx2"};
    if (std::strcmp(name, "vpclmulqdq512") == 0) needs = {"vpclmulqdq", "avx512f", "avx512bw"};
    std::ifstream cpu("/proc/cpuinfo");
    std::string line, flags;
    while (std::getline(cpu, line))
        if (line.rfind("flags", 0) == 0) {
            flags = line + " ";
            break;
        }
    for (const std::string& f : needs)
        if (flags.find(" " + f + " ") == std::string::npos)
            return std::string(name) + " needs " + f + ", which this processor lacks";
    return "";
}
} // namespace

TEST(GetCKSum, MatchesTheSystemCksum) {
    if (std::string why = forcedKernelMissing(); !why.empty()) GTEST_SKIP() << why;
    vctest::TempDir dir;
    for (std::size_t size :
         {0,   1,   3,   15,   16,   17,   63,     64,     127,    128,
          255, 256, 257, 8191, 8192, 8193, 131071, 131072, 131073, (1 << 20) + 7}) {
        std::string f = dir.file("f" + std::to_string(size));
        vctest::writeFile(f, vctest::randomBytes(size, static_cast<unsigned>(size) + 1));
        uint32_t crc = 1, len = 1;
        PRAXIVaultError e;
        e.code = 9;
        ASSERT_EQ(PRAXVaultServices::getCKSum(f, crc, len, e), 0);
        auto expected = systemCksum(f);
        EXPECT_EQ(crc, expected.first) << size;
        EXPECT_EQ(len, expected.second) << size;
        EXPECT_EQ(e.code, 9);
    }
    uint32_t crc = 0, len = 0;
    PRAXIVaultError e;
    vctest::writeFile(dir.file("empty"), "");
    EXPECT_EQ(PRAXVaultServices::getCKSum(dir.file("empty"), crc, len, e), 0);
    EXPECT_EQ(crc, 4294967295u);
    EXPECT_EQ(len, 0u);
}

TEST(GetCKSum, MissingFileAndReadErrors) {
    vctest::TempDir dir;
    PRAXIVaultError e;
    uint32_t crc = 5, len = 5;
    {
        vctest::TraceCapture trace;
        EXPECT_EQ(PRAXVaultServices::getCKSum(dir.file("missing"), crc, len, e), E_FAIL);
        EXPECT_EQ(crc, 0u);
        EXPECT_EQ(len, 0u);
        EXPECT_EQ(trace.lines(), std::vector<std::string>{"PRAXVaultServices::getCRC"});
    }
    { // a directory opens but cannot be read
        vctest::TraceCapture trace;
        crc = len = 5;
        EXPECT_EQ(PRAXVaultServices::getCKSum(dir.path().string(), crc, len, e), E_FAIL);
        EXPECT_EQ(crc, 0u);
        EXPECT_EQ(len, 0u);
        auto lines = trace.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(),
                  "ERROR: read failed: <errno =21 " + std::string(strerror(21)) + ">!!!");
    }
    for (const std::string& path : {dir.file("missing"), dir.path().string()}) {
        // the 64-bit form: the same outputs, and errno tells why
        uint64_t full = 5;
        crc = 5;
        errno = 0;
        EXPECT_EQ(PRAXVaultServices::getCKSum(path, crc, full, e), E_FAIL) << path;
        EXPECT_EQ(errno, path == dir.file("missing") ? ENOENT : EISDIR) << path;
        EXPECT_EQ(crc, 0u);
        EXPECT_EQ(full, 0u);
    }
}

// A sparse file past 4 GiB: the length is its low 32 bits, the checksum the utility's; the
// 64-bit form gives the length in full.
TEST(GetCKSum, SparseFileLargerThan4GiB) {
    vctest::TempDir dir;
    std::string f = dir.file("sparse");
    const uint64_t size = (4ull << 30) + 12345;
    {
        std::ofstream out(f, std::ios::binary);
        out.write("head", 4);
    }
    ASSERT_EQ(::truncate(f.c_str(), static_cast<off_t>(size)), 0);
    uint32_t crc = 0, len = 0;
    PRAXIVaultError e;
    ASSERT_EQ(PRAXVaultServices::getCKSum(f, crc, len, e), 0);
    auto expected = systemCksum(f);
    EXPECT_EQ(expected.second, size);
    EXPECT_EQ(len, static_cast<uint32_t>(size));
    EXPECT_EQ(crc, expected.first);
    uint32_t crc64 = 0;
    uint64_t full = 0;
    ASSERT_EQ(PRAXVaultServices::getCKSum(f, crc64, full, e), 0);
    EXPECT_EQ(full, size);
    EXPECT_EQ(crc64, expected.first);
}

// The running checksum: pieces of any size, in order, give the utility's line; pieces checked
// apart combine into the whole, whatever the lengths (0, 1, past a kernel's block, past 4 GiB
// in the combination's length).
TEST(RunningCksum, PiecesAndCombinationsGiveTheUtilitysChecksum) {
    if (std::string why = forcedKernelMissing(); !why.empty()) GTEST_SKIP() << why;
    vctest::TempDir dir;
    std::string content = vctest::randomBytes(300001, 61);
    vctest::writeFile(dir.file("f"), content);
    auto expected = systemCksum(dir.file("f"));
    const auto* bytes = reinterpret_cast<const uint8_t*>(content.data());
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{4096},
                              std::size_t{65537}, content.size()}) {
        uint32_t state = 0;
        for (std::size_t at = 0; at < content.size(); at += piece)
            state = PRAXVaultServices::CksumUpdate(state, bytes + at,
                                                   std::min(piece, content.size() - at));
        EXPECT_EQ(PRAXVaultServices::CksumFinish(state, content.size()), expected.first) << piece;
    }
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{100000}, content.size()}) {
        uint32_t a = PRAXVaultServices::CksumUpdate(0, bytes, cut);
        uint32_t b = PRAXVaultServices::CksumUpdate(0, bytes + cut, content.size() - cut);
        EXPECT_EQ(PRAXVaultServices::CksumFinish(
                      PRAXVaultServices::CksumCombine(a, b, content.size() - cut), content.size()),
                  expected.first)
            << cut;
    }
    // A long run of zero bytes after "head", as a sparse file of 4 GiB + 12345 bytes holds:
    // combined from the state of "head" and that of the zeros (0 whatever their number).
    const std::string f = dir.file("sparse");
    const uint64_t size = (4ull << 30) + 12345;
    vctest::writeFile(f, "head");
    ASSERT_EQ(::truncate(f.c_str(), static_cast<off_t>(size)), 0);
    uint32_t head = PRAXVaultServices::CksumUpdate(0, "head", 4);
    EXPECT_EQ(
        PRAXVaultServices::CksumFinish(PRAXVaultServices::CksumCombine(head, 0, size - 4), size),
        systemCksum(f).first);
}

// The checksum as a value: bytes in pieces of any size, zero bytes by count, and runs checked
// apart and combined (either side empty, cuts inside and at the ends of a kernel's block) all
// give the utility's checksum and length.
TEST(VaultCksum, UpdatesZeroesAndCombinationsGiveTheUtilitysChecksum) {
    if (std::string why = forcedKernelMissing(); !why.empty()) GTEST_SKIP() << why;
    vctest::TempDir dir;
    const std::string content = vctest::randomBytes(200003, 67);
    const auto* bytes = reinterpret_cast<const uint8_t*>(content.data());
    vctest::writeFile(dir.file("f"), content);
    const auto expected = systemCksum(dir.file("f"));

    EXPECT_EQ(VaultCksum().finish(), 4294967295u);
    EXPECT_EQ(VaultCksum().update(nullptr, 0), VaultCksum());
    for (std::size_t piece : {std::size_t{1}, std::size_t{13}, std::size_t{4096}, content.size()}) {
        VaultCksum sum;
        for (std::size_t at = 0; at < content.size(); at += piece)
            sum.update(bytes + at, std::min(piece, content.size() - at));
        EXPECT_EQ(sum.finish(), expected.first) << piece;
        EXPECT_EQ(sum.length(), expected.second) << piece;
    }
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{64},
                            std::size_t{100000}, content.size() - 1, content.size()}) {
        VaultCksum head, tail;
        head.update(bytes, cut);
        tail.update(bytes + cut, content.size() - cut);
        const VaultCksum whole = VaultCksum(head).combine(tail);
        EXPECT_EQ(whole.finish(), expected.first) << cut;
        EXPECT_EQ(whole.length(), expected.second) << cut;
        // a run kept as its two numbers and taken up again
        EXPECT_EQ(VaultCksum(head.state(), head.length()).combine(tail), whole) << cut;
    }

    // zero bytes: by count, as bytes, and as the hole of a sparse file past 4 GiB
    const std::string zeros(70001, '\0');
    for (uint64_t count : {uint64_t{0}, uint64_t{1}, uint64_t{15}, uint64_t{70001}}) {
        VaultCksum byCount, asBytes;
        byCount.update("ab", 2).updateZeroes(count).update("z", 1);
        asBytes.update("ab", 2).update(zeros.data(), count).update("z", 1);
        EXPECT_EQ(byCount, asBytes) << count;
    }
    for (uint64_t hole : {(4ull << 30) + 12345}) {
        const std::string f = dir.file("sparse" + std::to_string(hole));
        vctest::writeFile(f, "head");
        ASSERT_EQ(::truncate(f.c_str(), static_cast<off_t>(4 + hole)), 0);
        VaultCksum sum;
        sum.update("head", 4).updateZeroes(hole);
        EXPECT_EQ(sum.finish(), systemCksum(f).first) << hole;
        EXPECT_EQ(sum.length(), 4 + hole);
    }
}

// getCKSum of an open descriptor: the bytes from where it stands to its end, whatever it is (a
// file from its start, a file partly read, a pipe of more than one read's worth, nothing left),
// the descriptor left open at its end; a bad descriptor and a directory fail with errno set and
// both outputs 0.
TEST(GetCKSum, OfAnOpenDescriptorFromWhereItStands) {
    if (std::string why = forcedKernelMissing(); !why.empty()) GTEST_SKIP() << why;
    vctest::TempDir dir;
    const std::string content = vctest::randomBytes((3 << 20) + 11, 71);
    vctest::writeFile(dir.file("whole"), content);
    vctest::writeFile(dir.file("from5"), content.substr(5));
    vctest::writeFile(dir.file("empty"), "");
    struct Fd {
        int fd;
        ~Fd() {
            if (fd >= 0) ::close(fd);
        }
    };
    struct Case {
        const char* what;
        off_t skip;
        const char* sameAs; // the file whose system cksum the descriptor's bytes give
    } cases[] = {
        {"a file from its start", 0, "whole"},
        {"a file read up to byte 5", 5, "from5"},
        {"a file read to its end", static_cast<off_t>(content.size()), "empty"},
    };
    for (const Case& c : cases) {
        Fd file{::open(dir.file("whole").c_str(), O_RDONLY)};
        ASSERT_GE(file.fd, 0);
        ASSERT_EQ(::lseek(file.fd, c.skip, SEEK_SET), c.skip);
        uint32_t crc = 1;
        uint64_t length = 1;
        PRAXIVaultError e;
        vctest::TraceCapture trace;
        ASSERT_EQ(PRAXVaultServices::getCKSum(file.fd, crc, length, e), 0) << c.what;
        const auto expected = systemCksum(dir.file(c.sameAs));
        EXPECT_EQ(crc, expected.first) << c.what;
        EXPECT_EQ(length, expected.second) << c.what;
        EXPECT_EQ(::lseek(file.fd, 0, SEEK_CUR), static_cast<off_t>(content.size())) << c.what;
        EXPECT_EQ(trace.lines(), std::vector<std::string>{"PRAXVaultServices::getCRC"}) << c.what;
    }
    { // a pipe, written by another thread as the checksum reads
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        Fd in{ends[0]};
        std::thread writer([out = ends[1], &content] {
            for (std::size_t at = 0; at < content.size();) {
                ssize_t n = ::write(out, content.data() + at, content.size() - at);
                if (n <= 0) break;
                at += static_cast<std::size_t>(n);
            }
            ::close(out);
        });
        uint32_t crc = 0;
        uint64_t length = 0;
        PRAXIVaultError e;
        EXPECT_EQ(PRAXVaultServices::getCKSum(in.fd, crc, length, e), 0);
        writer.join();
        const auto expected = systemCksum(dir.file("whole"));
        EXPECT_EQ(crc, expected.first);
        EXPECT_EQ(length, expected.second);
    }
    Fd folder{::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY)};
    ASSERT_GE(folder.fd, 0);
    for (int fd : {-1, folder.fd}) {
        uint32_t crc = 5;
        uint64_t length = 5;
        PRAXIVaultError e;
        e.code = 9;
        errno = 0;
        vctest::TraceCapture trace;
        EXPECT_EQ(PRAXVaultServices::getCKSum(fd, crc, length, e), E_FAIL) << fd;
        EXPECT_EQ(errno, fd < 0 ? EBADF : EISDIR) << fd;
        EXPECT_EQ(crc, 0u);
        EXPECT_EQ(length, 0u);
        EXPECT_EQ(e.code, 9);
        const auto lines = trace.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), "PRAXVaultServices::getCRC");
        EXPECT_EQ(lines.back(),
                  fd < 0 ? "PRAXVaultServices::getCRC"
                         : "ERROR: read failed: <errno =21 " + std::string(strerror(21)) + ">!!!");
        EXPECT_TRUE(fd >= 0 || lines.size() == 1) << "only the banner for a bad descriptor";
    }
}
