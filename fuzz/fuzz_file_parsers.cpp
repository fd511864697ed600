// The file subcommands' parsers on any text: df's block sizes and the figures printed in them,
// chmod's modes. Whatever a parser accepts lies in its range; an accepted mode reads back the
// same from its octal form; a figure is digits with at most one unit.

#include "tools/commands/FileParsing.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

unsigned __int128 bytesFrom(const uint8_t* data, size_t size) {
    unsigned __int128 n = 0;
    for (size_t i = 0; i < size && i < 9; ++i) n = (n << 8) | data[i];
    return n;
}

void checkBlockSize(const std::string& text, unsigned __int128 bytes) {
    vctool::BlockSize size;
    std::string why;
    if (!vctool::parseBlockSize(text, size, why)) {
        if (why.empty()) std::abort();
        return;
    }
    if (size.unit == 0 || !why.empty()) std::abort();
    const std::string figure = vctool::formatBlocks(bytes, size);
    if (figure.empty() || figure[0] < '0' || figure[0] > '9') std::abort();
    size.autoscale = true;
    size.unit = 1;
    const std::string scaled = vctool::formatBlocks(bytes, size);
    if (scaled.empty() || scaled.size() > 8) std::abort(); // "1023K", "9.9MiB"
}

void checkMode(const std::string& text, uint32_t current) {
    uint32_t mode = 0;
    if (!vctool::applyMode(text, current & 07777, (current & 0x10000) != 0, current & 0777, mode))
        return;
    if (mode > 07777) std::abort();
    char octal[8];
    std::snprintf(octal, sizeof octal, "%o", mode);
    uint32_t again = 0;
    if (!vctool::applyMode(octal, 0, false, 0, again) || again != mode) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const uint32_t word =
        static_cast<uint32_t>(data[1]) << 16 | static_cast<uint32_t>(data[2]) << 8 | data[3];
    const std::string text(reinterpret_cast<const char*>(data + 4), size - 4);
    if (data[0] % 2 == 0)
        checkBlockSize(text, bytesFrom(data + 1, 3) << (word % 64));
    else
        checkMode(text, word);
    return 0;
}
