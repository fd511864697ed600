#include "tests/support/TestSupport.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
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
