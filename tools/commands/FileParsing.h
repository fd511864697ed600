#pragma once

// What the file subcommands parse and print, as pure functions of their text: df's block sizes
// and figures, chmod's modes.

#include <cstdint>
#include <string>

namespace vctool {

// How df prints its figure: in blocks of `unit` bytes, rounded up; with `autoscale` in the
// largest power of `base` that leaves one to three digits (one decimal below 10); with `suffix`
// the unit's letter after the number ("M", "MB" or "MiB" as `letters` says).
struct BlockSize {
    uint64_t unit = 1024;
    bool autoscale = false;
    unsigned base = 1024;
    bool suffix = false;
    std::string letters; // what follows the power letter: "", "B" or "iB"
};

// df's -B SIZE: [N][K|M|G|T|P|E][B|iB] (K, M...: powers of 1024; KB, MB...: powers of 1000).
// Without N the figure carries the unit's name, as GNU df prints it. False with the reason.
bool parseBlockSize(const std::string& text, BlockSize& size, std::string& why);

// The figure of `bytes` in `size`, exactly, whatever its width.
std::string formatBlocks(unsigned __int128 bytes, const BlockSize& size);

// A whole number of any width, in decimal.
std::string decimal(unsigned __int128 n);

// chmod's MODE applied to a file's mode: octal (up to 7777) or symbolic clauses
// [ugoa]*[-+=][rwxXst]*|[ugo], comma-separated, as chmod(1) reads them. Without [ugoa] the bits
// set in `umask` are left alone. False for a text that is neither.
bool applyMode(const std::string& text, uint32_t current, bool isDirectory, uint32_t umask,
               uint32_t& result);

} // namespace vctool
