#pragma once

// Internal: the page size the library plans with, and page-aligned buffers.

#include <cstddef>
#include <cstdlib>
#include <memory>

namespace vaultclient::detail {

// The smallest page of every system the library runs on; larger pages are multiples of it.
constexpr std::size_t kPageSize = 4096;

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

template <typename T> using PageBuffer = std::unique_ptr<T[], FreeDeleter>;

// A buffer of at least `bytes` bytes in whole pages, starting on a page: the kernel copies into
// and out of a misaligned buffer at half speed on some processors. Null when out of memory.
template <typename T> PageBuffer<T> pageBuffer(std::size_t bytes) {
    const std::size_t whole = (bytes + kPageSize - 1) / kPageSize * kPageSize;
    return PageBuffer<T>(static_cast<T*>(std::aligned_alloc(kPageSize, whole ? whole : kPageSize)));
}

} // namespace vaultclient::detail
