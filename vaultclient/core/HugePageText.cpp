#include "vaultclient/core/detail/HugePageText.h"

#include "vaultclient/core/detail/SystemCalls.h"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace vaultclient::detail {

void reserveText(std::string& text, std::size_t n) {
    const char* before = text.data();
    text.reserve(n);
    if (text.data() == before || n < kHugePageText) return; // no fresh memory, or not much
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // The whole huge pages inside the buffer; advice that the system refuses changes nothing.
    constexpr std::size_t kHugePage = std::size_t{2} << 20;
    char* p = text.data();
    std::size_t head = (kHugePage - reinterpret_cast<std::uintptr_t>(p) % kHugePage) % kHugePage;
    if (text.capacity() > head) {
        std::size_t whole = (text.capacity() - head) / kHugePage * kHugePage;
        if (whole) sys::adviseMemory(p + head, whole, MADV_HUGEPAGE);
    }
#endif
}

void assignFreshText(std::string& text, const char* s, std::size_t n) {
    std::string fresh;
    reserveText(fresh, n);
    fresh.assign(s, n);
    text.swap(fresh);
}

} // namespace vaultclient::detail
