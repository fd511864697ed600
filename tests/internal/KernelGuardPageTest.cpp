// The kernels over texts that end right before a page that cannot be read (PROT_NONE): every
// length from 0 to 64 and a few long ones, so that the text starts at every alignment. A read
// past the end that leaves the page faults here, in the build that ships. Each result is
// checked against the scalar twin or a plain reference. Outputs end before a guard page too.

#include "tests/internal/KernelNames.h"
#include "vaultclient/core/detail/Kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <random>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

using namespace vaultclient::detail;

namespace {

// Pages of readable memory followed by one PROT_NONE page; end() is the guard's first byte.
class GuardedPages {
public:
    explicit GuardedPages(std::size_t bytes) {
        page_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        size_ = (bytes + page_ - 1) / page_ * page_ + page_;
        void* p =
            ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        base_ = p == MAP_FAILED ? nullptr : static_cast<char*>(p);
        if (base_ && ::mprotect(base_ + size_ - page_, page_, PROT_NONE) != 0) {
            ::munmap(base_, size_);
            base_ = nullptr;
        }
    }
    ~GuardedPages() {
        if (base_) ::munmap(base_, size_);
    }
    GuardedPages(const GuardedPages&) = delete;
    GuardedPages& operator=(const GuardedPages&) = delete;
    bool ok() const { return base_ != nullptr; }
    char* end() const { return base_ + size_ - page_; }

    // The n bytes of s placed to end right before the guard; their address.
    char* place(const std::string& s) const {
        char* at = end() - s.size();
        std::copy(s.begin(), s.end(), at);
        return at;
    }

private:
    char* base_ = nullptr;
    std::size_t size_ = 0, page_ = 0;
};

std::vector<std::size_t> lengths() {
    std::vector<std::size_t> n;
    for (std::size_t i = 0; i <= 64; ++i) n.push_back(i);
    for (std::size_t i : {127, 128, 129, 255, 1000, 4095, 4096, 4097, 10007}) n.push_back(i);
    return n;
}

// A text of n bytes drawn from `alphabet`.
std::string textOf(std::size_t n, const std::string& alphabet, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, ' ');
    for (auto& c : s) c = alphabet[rng() % alphabet.size()];
    return s;
}

// Escapes a text as the writer does: clean blocks copied, the rest block by block.
std::string escapeAll(const char* p, std::size_t n, bool& escaped) {
    std::string out;
    std::vector<char> room(kEscapeRoom);
    escaped = false;
    std::size_t i = 0;
    while (i < n) {
        std::size_t run = plainBlocks(p + i, n - i, 1 << 16);
        if (run) {
            out.append(p + i, run);
            i += run;
            continue;
        }
        char* end = escapeBlock(p + i, n - i, room.data(), escaped);
        out.append(room.data(), static_cast<std::size_t>(end - room.data()));
        i += std::min(n - i, kBlockBytes);
    }
    return out;
}

std::string escapeReference(const std::string& s) {
    std::string out;
    for (char c : s) switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        case '\t':
            out += "&#9;";
            break;
        case '\n':
            out += "&#10;";
            break;
        case '\r':
            out += "&#13;";
            break;
        default:
            out += c;
        }
    return out;
}

const std::string kSparse = std::string(40, 'a') + "&<";
const std::string kDense = "&<>\"'\t\n\rab";

} // namespace

TEST(KernelGuardPage, EscapingReadsNoByteOfTheNextPage) {
    GuardedPages pages(3 * kPageSize);
    ASSERT_TRUE(pages.ok());
    for (const std::string* alphabet : {&kSparse, &kDense}) {
        for (std::size_t n : lengths()) {
            const std::string s = textOf(n, *alphabet, static_cast<unsigned>(n));
            const char* p = pages.place(s);
            const std::string expected = escapeReference(s);
            EXPECT_EQ(escapedLength(p, n), expected.size()) << n;
            EXPECT_EQ(scalar::escapedLength(p, n), expected.size()) << n;
            bool escaped = false;
            EXPECT_EQ(escapeAll(p, n, escaped), expected) << n;
            EXPECT_EQ(escaped, expected.size() != n) << n;
            std::size_t plain = plainBlocks(p, n, n);
            EXPECT_EQ(plain, scalar::plainBlocks(p, n, n)) << n;
            EXPECT_EQ(plain % kBlockBytes, 0u) << n;
        }
    }
}

TEST(KernelGuardPage, Utf16ScanAndNarrowingReadNoByteOfTheNextPage) {
    GuardedPages pages(6 * kPageSize);
    ASSERT_TRUE(pages.ok());
    for (bool wide : {false, true}) {
        for (std::size_t n : lengths()) {
            // n units and the terminator, the terminator last before the guard.
            std::u16string units(n + 1, u'\0');
            std::mt19937 rng(static_cast<unsigned>(n));
            for (std::size_t i = 0; i < n; ++i)
                units[i] = static_cast<char16_t>(0x20 + rng() % 0x5F);
            if (wide && n) units[rng() % n] = u'\u00E9';
            auto* s = reinterpret_cast<char16_t*>(pages.end()) - units.size();
            std::copy(units.begin(), units.end(), s);
            bool ascii = !wide, scalarAscii = wide;
            EXPECT_EQ(unitCount(s, ascii), n) << n;
            EXPECT_EQ(scalar::unitCount(s, scalarAscii), n) << n;
            EXPECT_EQ(ascii, !(wide && n)) << n;
            EXPECT_EQ(scalarAscii, ascii) << n;
            if (wide) continue;
            // The units that end the page exactly, narrowed with and without room past n.
            char16_t* last = reinterpret_cast<char16_t*>(pages.end()) - n;
            std::copy(units.begin(), units.begin() + static_cast<std::ptrdiff_t>(n), last);
            for (bool roomPast : {false, true}) {
                std::string out(n + 8, '#');
                narrowAscii(last, n, out.data(), roomPast);
                std::string expected(n, ' ');
                scalar::narrowAscii(last, n, expected.data());
                EXPECT_EQ(out.substr(0, n), expected) << n;
                if (!roomPast) {
                    EXPECT_EQ(out.substr(n), std::string(8, '#')) << n;
                }
            }
        }
    }
}

TEST(KernelGuardPage, HexCodingStaysInsideItsInputAndOutput) {
    GuardedPages in(3 * kPageSize), out(6 * kPageSize);
    ASSERT_TRUE(in.ok() && out.ok());
    for (std::size_t n : lengths()) {
        std::string bytes = textOf(n,
                                   std::string("\x00\x01\x7F\x80\xFE\xFF"
                                               "abc",
                                               9),
                                   static_cast<unsigned>(n));
        const auto* p = reinterpret_cast<const uint8_t*>(in.place(bytes));
        char* digits = out.end() - 2 * n; // the digits end right before the output's guard
        encodeHex(p, n, digits);
        std::string expected(2 * n, ' ');
        scalar::encodeHex(p, n, expected.data());
        ASSERT_EQ(std::string(digits, 2 * n), expected) << n;
        // ... and read back, from digits that end before the guard, into bytes that do too.
        auto* back = reinterpret_cast<uint8_t*>(in.end()) - n;
        decodeHex(reinterpret_cast<const uint8_t*>(digits), n, back);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(back), n), bytes) << n;
    }
}

namespace {
// Each CRC kernel is a test of its own: one this machine lacks shows as skipped.
class CrcKernelGuardPage : public ::testing::TestWithParam<CrcKernel> {
protected:
    void SetUp() override {
        if (!crcKernelAvailable(GetParam()))
            GTEST_SKIP() << crcKernelName(GetParam()) << " is not available on this machine";
    }
};
} // namespace

TEST_P(CrcKernelGuardPage, ReadsNoByteOfTheNextPage) {
    GuardedPages pages(3 * kPageSize);
    ASSERT_TRUE(pages.ok());
    for (std::size_t n : lengths()) {
        std::string s = textOf(n, "0123456789abcdef\x80\xFF", static_cast<unsigned>(n));
        const auto* p = reinterpret_cast<const uint8_t*>(pages.place(s));
        EXPECT_EQ(crcUpdate(GetParam(), 7, p, n), crcUpdate(CrcKernel::Table, 7, p, n)) << n;
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, CrcKernelGuardPage,
                         ::testing::Values(CrcKernel::Table, CrcKernel::Slice16, CrcKernel::Pclmul,
                                           CrcKernel::Vpclmul, CrcKernel::Vpclmul512),
                         [](const ::testing::TestParamInfo<CrcKernel>& info) {
                             return std::string(crcKernelName(info.param));
                         });
