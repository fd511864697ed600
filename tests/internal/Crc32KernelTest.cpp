// The checksum kernels against each other and against the system's cksum, at odd sizes and
// buffer alignments. Linked with the library's objects, not its shared library.

#include "vaultclient/services/detail/Crc32.h"
#include "vaultclient/services/detail/UrlRedaction.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

using namespace vaultclient::detail;

namespace {
const CrcKernel kAll[] = {CrcKernel::Table, CrcKernel::Slice16, CrcKernel::Pclmul,
                          CrcKernel::Vpclmul};

uint32_t cksumOf(CrcKernel k, const uint8_t* p, std::size_t n) {
    return crcFinish(crcUpdate(k, 0, p, n), n);
}
} // namespace

TEST(Crc32Kernels, AgreeWithTheSystemCksum) {
    std::mt19937 rng(5);
    std::vector<std::size_t> sizes = {
        0,   1,   2,   3,   15,  16,  17,  31,  32,   63,   64,   65,    127,
        128, 129, 255, 256, 257, 383, 511, 512, 1000, 4095, 4096, 65537, (3 << 20) + 13};
    for (int i = 0; i < 20; ++i) sizes.push_back(rng() % 20000);
    auto dir = std::filesystem::temp_directory_path() / ("crc-kernels-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::vector<std::vector<uint8_t>> data;
    std::string files;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        std::vector<uint8_t> d(sizes[i] + 64);
        for (auto& b : d) b = static_cast<uint8_t>(rng());
        data.push_back(d);
        auto path = dir / std::to_string(i);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(sizes[i]));
        files += " " + path.string();
    }
    FILE* p = popen(("cksum" + files).c_str(), "r");
    ASSERT_NE(p, nullptr);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        unsigned long crc = 0, len = 0;
        char name[4096];
        ASSERT_EQ(fscanf(p, "%lu %lu %4095s", &crc, &len, name), 3);
        for (CrcKernel k : kAll) {
            if (!crcKernelAvailable(k)) continue;
            EXPECT_EQ(cksumOf(k, data[i].data(), sizes[i]), crc)
                << crcKernelName(k) << " size " << sizes[i];
        }
    }
    pclose(p);
    std::filesystem::remove_all(dir);
}

TEST(Crc32Kernels, AlignmentsAndChunkingDoNotMatter) {
    std::mt19937 rng(9);
    std::vector<uint8_t> buf(70000 + 64);
    for (auto& b : buf) b = static_cast<uint8_t>(rng());
    for (std::size_t offset : {0, 1, 3, 7, 15, 31, 33}) {
        const uint8_t* p = buf.data() + offset;
        uint32_t reference = crcUpdate(CrcKernel::Table, 0, p, 70000);
        for (CrcKernel k : kAll) {
            if (!crcKernelAvailable(k)) continue;
            EXPECT_EQ(crcUpdate(k, 0, p, 70000), reference) << crcKernelName(k) << " " << offset;
            // Continued from a running value in uneven chunks.
            uint32_t crc = 0;
            std::size_t done = 0, step = 1;
            while (done < 70000) {
                std::size_t n = std::min<std::size_t>(step, 70000 - done);
                crc = crcUpdate(k, crc, p + done, n);
                done += n;
                step = step * 3 + 1;
            }
            EXPECT_EQ(crc, reference) << crcKernelName(k) << " chunked " << offset;
        }
    }
    EXPECT_TRUE(crcKernelAvailable(bestCrcKernel()));
    std::printf("best kernel here: %s\n", crcKernelName(bestCrcKernel()));
}

TEST(UrlRedaction, HidesOnlyThePassword) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"http://user:secret@host:8080/path", "http://user:***@host:8080/path"},
        {"http://user@host/x", "http://user@host/x"},
        {"/relative/path", "/relative/path"},
        {"http://a:b:c@h", "http://a:***@h"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(redactUrlPassword(c.in), c.out) << c.in;
}

// A password may hold any byte: none of it is shown. Where an "@" further on makes the end of
// the user-info ambiguous, the hidden part reaches the last "@".
TEST(UrlRedaction, HidesPasswordsHoldingAnyByte) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"http://alice:s3/cret@host/doc", "http://alice:***@host/doc"},
        {"http://alice:s3?cret@host/doc", "http://alice:***@host/doc"},
        {"http://alice:s3#cret@host/doc", "http://alice:***@host/doc"},
        {"http://alice:s3@cret@host/doc", "http://alice:***@host/doc"},
        {"http://alice:/?#@@host", "http://alice:***@host"},
        {"http://alice:@host/x", "http://alice:***@host/x"},
        {"http://alice:p%40ss@host/x", "http://alice:***@host/x"},
        {"alice:s3/cret@host/doc", "alice:***@host/doc"},
        {"https://u:p@h/a@b", "https://u:***@b"},
        {"http://host:8080/p:q@r", "http://host:***@r"},
        {"http://host:8080/a/b?c#d", "http://host:8080/a/b?c#d"},
        {"http://host/p@q", "http://host/p@q"},
        {"http://@host", "http://@host"},
        {"http://alice:s3/cret@", "http://alice:***@"},
    };
    for (const auto& c : cases) EXPECT_EQ(redactUrlPassword(c.in), c.out) << c.in;
}
