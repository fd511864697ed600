// The checksum kernels against each other and against the system's cksum, at odd sizes and
// buffer alignments, and the file checksum with each kernel. Linked with the library's objects,
// not its shared library; the portable build (VAULTCLIENT_PORTABLE) runs it with the table
// kernels alone.

#include "tests/internal/KernelNames.h"
#include "vaultclient/core/detail/Kernels.h"
#include "vaultclient/services/PRAXVaultServices.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

using namespace vaultclient::detail;

namespace {
const CrcKernel kAll[] = {CrcKernel::Table, CrcKernel::Slice16, CrcKernel::Pclmul,
                          CrcKernel::Vpclmul, CrcKernel::Vpclmul512};

uint32_t cksumOf(CrcKernel k, const uint8_t* p, std::size_t n) {
    return crcFinish(crcUpdate(k, 0, p, n), n);
}

// Files of odd sizes in a temporary directory and what the system's cksum says of each, made
// once for all kernels.
struct CksumFiles {
    std::filesystem::path dir;
    std::vector<std::vector<uint8_t>> data; // each with 64 spare bytes for offsets
    std::vector<std::size_t> sizes;
    std::vector<unsigned long> crcs;

    CksumFiles() {
        std::mt19937 rng(5);
        sizes = {0,   1,   2,   3,   15,  16,  17,  31,  32,   63,   64,   65,    127,
                 128, 129, 255, 256, 257, 383, 511, 512, 1000, 4095, 4096, 65537, (3 << 20) + 13};
        for (int i = 0; i < 20; ++i) sizes.push_back(rng() % 20000);
        dir = std::filesystem::temp_directory_path() / ("crc-kernels-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        std::string files;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            std::vector<uint8_t> d(sizes[i] + 64);
            for (auto& b : d) b = static_cast<uint8_t>(rng());
            data.push_back(d);
            std::ofstream(path(i), std::ios::binary)
                .write(reinterpret_cast<const char*>(d.data()),
                       static_cast<std::streamsize>(sizes[i]));
            files += " " + path(i);
        }
        FILE* p = popen(("cksum" + files).c_str(), "r");
        for (std::size_t i = 0; p && i < sizes.size(); ++i) {
            unsigned long crc = 0, len = 0;
            char name[4096];
            if (fscanf(p, "%lu %lu %4095s", &crc, &len, name) != 3) break;
            crcs.push_back(crc);
        }
        if (p) pclose(p);
    }
    ~CksumFiles() { std::filesystem::remove_all(dir); }
    std::string path(std::size_t i) const { return (dir / std::to_string(i)).string(); }
};

const CksumFiles& cksumFiles() {
    static const CksumFiles files;
    return files;
}

// Each kernel is a test of its own: one this machine lacks shows as skipped.
class Crc32Kernel : public ::testing::TestWithParam<CrcKernel> {
protected:
    void SetUp() override {
        if (!crcKernelAvailable(GetParam()))
            GTEST_SKIP() << crcKernelName(GetParam()) << " is not available on this machine";
    }
};
} // namespace

TEST_P(Crc32Kernel, AgreesWithTheSystemCksum) {
    const CksumFiles& f = cksumFiles();
    ASSERT_EQ(f.crcs.size(), f.sizes.size()) << "cksum did not answer for every file";
    for (std::size_t i = 0; i < f.sizes.size(); ++i)
        EXPECT_EQ(cksumOf(GetParam(), f.data[i].data(), f.sizes[i]), f.crcs[i])
            << "size " << f.sizes[i];
}

TEST_P(Crc32Kernel, AlignmentsAndChunkingDoNotMatter) {
    const CrcKernel k = GetParam();
    std::mt19937 rng(9);
    std::vector<uint8_t> buf(70000 + 64);
    for (auto& b : buf) b = static_cast<uint8_t>(rng());
    for (std::size_t offset : {0, 1, 3, 7, 15, 31, 33}) {
        const uint8_t* p = buf.data() + offset;
        uint32_t reference = crcUpdate(CrcKernel::Table, 0, p, 70000);
        EXPECT_EQ(crcUpdate(k, 0, p, 70000), reference) << offset;
        // Continued from a running value in uneven chunks.
        uint32_t crc = 0;
        std::size_t done = 0, step = 1;
        while (done < 70000) {
            std::size_t n = std::min<std::size_t>(step, 70000 - done);
            crc = crcUpdate(k, crc, p + done, n);
            done += n;
            step = step * 3 + 1;
        }
        EXPECT_EQ(crc, reference) << "chunked " << offset;
    }
}

// The file checksum with each kernel in turn, on the same files, against cksum.
TEST_P(Crc32Kernel, FileChecksumAgreesWithTheSystemCksum) {
    const CksumFiles& f = cksumFiles();
    ASSERT_EQ(f.crcs.size(), f.sizes.size());
    const CrcKernel before = activeCrcKernel();
    useCrcKernel(GetParam());
    ASSERT_EQ(activeCrcKernel(), GetParam());
    PRAXIVaultError e;
    for (std::size_t i = 0; i < f.sizes.size(); ++i) {
        uint32_t crc = 0, len = 0;
        ASSERT_EQ(PRAXVaultServices::getCKSum(f.path(i).c_str(), crc, len, e), 0);
        EXPECT_EQ(crc, f.crcs[i]) << "size " << f.sizes[i];
        EXPECT_EQ(len, f.sizes[i]);
    }
    useCrcKernel(before);
}

INSTANTIATE_TEST_SUITE_P(Kernels, Crc32Kernel, ::testing::ValuesIn(kAll),
                         [](const ::testing::TestParamInfo<CrcKernel>& info) {
                             return std::string(crcKernelName(info.param));
                         });

TEST(Crc32Kernels, TheBestKernelIsAvailable) {
    EXPECT_TRUE(crcKernelAvailable(bestCrcKernel()));
    std::printf("best kernel here: %s\n", crcKernelName(bestCrcKernel()));
}

// VAULTCLIENT_CRC_KERNEL (ctest runs this test once per kernel name, and with a name that is
// none) chooses the kernel where this machine has it; otherwise the fastest is used.
TEST(Crc32Kernels, TheEnvironmentChoosesTheKernel) {
    const char* name = std::getenv("VAULTCLIENT_CRC_KERNEL");
    CrcKernel expected = bestCrcKernel(), named = expected;
    if (name && crcKernelNamed(name, named) && crcKernelAvailable(named)) expected = named;
    EXPECT_EQ(activeCrcKernel(), expected) << (name ? name : "(unset)");
    std::printf("VAULTCLIENT_CRC_KERNEL=%s: %s\n", name ? name : "(unset)",
                crcKernelName(activeCrcKernel()));
}

TEST(Crc32Kernels, EachKernelIsFoundByItsName) {
    for (CrcKernel k : kAll) {
        CrcKernel found = CrcKernel::Table;
        EXPECT_TRUE(crcKernelNamed(crcKernelName(k), found)) << crcKernelName(k);
        EXPECT_EQ(found, k);
    }
    CrcKernel found = CrcKernel::Slice16;
    for (const char* other : {"", "auto", "VPCLMULQDQ", "vpclmulqdq5120", "pclmul"})
        EXPECT_FALSE(crcKernelNamed(other, found)) << other;
    EXPECT_EQ(found, CrcKernel::Slice16);
}
