#pragma once

// Internal: room for texts of several megabytes.

#include <cstddef>
#include <string>

namespace vaultclient::detail {

// Gives text a capacity of at least n bytes without writing them. From kLargeText on, the memory is
// asked for in huge pages where the system offers them on request: the first touch of fresh
// small pages, not the copying, is what writing such a text costs on many machines.
void reserveText(std::string& text, std::size_t n);

constexpr std::size_t kLargeText = std::size_t{4} << 20;

void assignLargeText(std::string& text, const char* s, std::size_t n);

// text = the n bytes at s, in memory reserved as reserveText does.
inline void assignText(std::string& text, const char* s, std::size_t n) {
    if (n < kLargeText || n <= text.capacity())
        text.assign(s, n);
    else
        assignLargeText(text, s, n);
}

} // namespace vaultclient::detail
