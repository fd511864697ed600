#pragma once

// Internal: room for texts of several megabytes, in huge pages where the system offers them.

#include <cstddef>
#include <string>

namespace vaultclient::detail {

// From this length on, a text's fresh memory is asked for in huge pages where the system offers
// them on request.
constexpr std::size_t kHugePageText = std::size_t{4} << 20;

// Gives text a capacity of at least n bytes without writing them; fresh memory for kHugePageText
// bytes or more in huge pages where offered: on many machines the first touch of fresh small
// pages, one fault each, costs more than the copying that writing such a text does.
void reserveText(std::string& text, std::size_t n);

void assignFreshText(std::string& text, const char* s, std::size_t n);

// text = the n bytes at s; from kHugePageText bytes on, in memory reserved as reserveText does.
inline void assignText(std::string& text, const char* s, std::size_t n) {
    if (n < kHugePageText || n <= text.capacity())
        text.assign(s, n);
    else
        assignFreshText(text, s, n);
}

} // namespace vaultclient::detail
