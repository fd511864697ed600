#include "vaultclient/core/detail/LargeText.h"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace vaultclient::detail {

namespace {
constexpr std::size_t kHuge = std::size_t{2} << 20;
}

void reserveText(std::string& text, std::size_t n) {
    text.reserve(n);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (n < kLargeText || text.capacity() > n) return; // small, or reserved before
    // Only the whole huge pages inside the buffer; advice that is refused changes nothing.
    auto begin = reinterpret_cast<std::uintptr_t>(text.data());
    std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
    std::uintptr_t last = (begin + text.capacity()) & ~(kHuge - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
}

void assignLargeText(std::string& text, const char* s, std::size_t n) {
    std::string fresh;
    reserveText(fresh, n);
    fresh.assign(s, n);
    text.swap(fresh);
}

} // namespace vaultclient::detail
