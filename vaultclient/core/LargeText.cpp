#include "vaultclient/core/detail/LargeText.h"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace vaultclient::detail {

namespace {

constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;

// Advice on the whole pages of that size inside [begin, end); advice that the system refuses
// changes nothing.
void advise(std::uintptr_t begin, std::uintptr_t end, std::uintptr_t page, int advice) {
#if defined(__linux__)
    std::uintptr_t first = (begin + page - 1) & ~(page - 1), last = end & ~(page - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, advice);
#else
    (void)begin, (void)end, (void)page, (void)advice;
#endif
}

} // namespace

void reserveText(std::string& text, std::size_t n) {
    const char* before = text.data();
    text.reserve(n);
    if (text.data() == before || n < kLargeText) return; // no fresh memory, or not much
#if defined(MADV_HUGEPAGE)
    auto begin = reinterpret_cast<std::uintptr_t>(text.data());
    advise(begin, begin + text.capacity(), kHugePage, MADV_HUGEPAGE);
#endif
}

void assignLargeText(std::string& text, const char* s, std::size_t n) {
    std::string fresh;
    reserveText(fresh, n);
    fresh.assign(s, n);
    text.swap(fresh);
}

} // namespace vaultclient::detail
