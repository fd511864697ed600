/*
 * Reads block sizes, prints byte counts in them and works out file modes from chmod-style text.
 * parseBlockSize fills a BlockSize whose unit, base and letters formatBlocks later uses, rounding
 * up. applyMode is independent of both. The two parsers write their result only on success.
 */
#include "tools/commands/FileParsing.h"

#include <algorithm>
#include <cstring>

namespace vctool {
namespace {

// A letter's index is its power less one: K at 0 is the base itself, M at 1 its square.
const char kPowerLetters[] = "KMGTPEZYRQ"; // past E only for figures: a unit that large overflows

} // namespace

// The reason is set first, so that each early return carries it, and cleared on success.
bool parseBlockSize(const std::string& text, BlockSize& size, std::string& why) {
    why = "invalid block size: '" + text + "' (N, with a suffix K, M, G, T, P, E, KB, MB ...)";
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    // A bare suffix counts as one: "M" has the unit of "1M".
    uint64_t n = 1;
    if (digits > 0) {
        n = 0;
        for (std::size_t i = 0; i < digits; ++i) {
            auto d = static_cast<uint64_t>(text[i] - '0');
            // Tested before multiplying, since an unsigned overflow would wrap unnoticed.
            if (n > (UINT64_MAX - d) / 10) return false;
            n = n * 10 + d;
        }
    }
    std::string rest = text.substr(digits);
    BlockSize out;
    out.unit = 1;
    if (!rest.empty()) {
        char letter = rest[0] == 'k' ? 'K' : rest[0];
        const char* at = std::strchr(kPowerLetters, letter);
        // strchr also finds the string's closing NUL, so a NUL in the text has to be refused
        // separately.
        if (letter == '\0' || !at) return false;
        std::string tail = rest.substr(1);
        if (!tail.empty() && tail != "B" && tail != "iB") return false;
        // 2K and 2KiB are 2048 bytes, 2KB is 2000.
        out.base = tail == "B" ? 1000 : 1024;
        out.letters = tail;
        // Runs index + 1 times: M gives 1024 * 1024 = 1048576. E still fits in 64 bits; Z does not
        // and fails here.
        for (long power = at - kPowerLetters; power >= 0; --power) {
            if (out.unit > UINT64_MAX / out.base) return false;
            out.unit *= out.base;
        }
        // Only a size without digits has its letter printed after each figure: "M" does, "1M" does
        // not.
        out.suffix = digits == 0;
    } else if (digits == 0) {
        return false;
    }
    // Refusing 0 also keeps formatBlocks from dividing by a zero unit.
    if (n == 0 || n > UINT64_MAX / out.unit) return false;
    out.unit *= n;
    size = out;
    why.clear();
    return true;
}

std::string decimal(unsigned __int128 n) {
    std::string s;
    // The body runs once even for 0, which gives "0".
    do {
        s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(n % 10)));
        n /= 10;
    } while (n != 0);
    return s;
}

std::string formatBlocks(unsigned __int128 bytes, const BlockSize& size) {
    if (!size.autoscale) {
        // Rounds up: 1025 bytes in units of 1024 are 2.
        std::string figure = decimal((bytes + size.unit - 1) / size.unit);
        if (!size.suffix) return figure;
        // the unit is a power of the base: name it by its letter
        int power = -1;
        // 1048576 with base 1024 passes twice, so power ends at 1, which is M.
        for (unsigned __int128 u = size.unit; u >= size.base; u /= size.base) ++power;
        if (power < 0) return figure;
        char letter = size.base == 1000 && power == 0 ? 'k' : kPowerLetters[power];
        return figure + letter + size.letters;
    }
    // The largest power that leaves a figure below the base, rounded up; below 10 with a decimal.
    unsigned __int128 unit = 1;
    // -1 stands for plain bytes, printed without a letter.
    int power = -1;
    while (power < 9 && bytes >= unit * size.base) {
        unit *= size.base;
        ++power;
    }
    // 1536 bytes give 15 tenths, "1.5K". 1048575 bytes round up to 1024K, which is not below the
    // base, so a second pass prints "1.0M".
    for (;;) {
        if (power < 0) return decimal(bytes);
        char letter = size.base == 1000 && power == 0 ? 'k' : kPowerLetters[power];
        unsigned __int128 tenths = (bytes * 10 + unit - 1) / unit;
        if (tenths < 100) {
            return decimal(tenths / 10) + "." + decimal(tenths % 10) + letter + size.letters;
        }
        unsigned __int128 whole = (bytes + unit - 1) / unit;
        if (whole < size.base || power == 9) return decimal(whole) + letter + size.letters;
        unit *= size.base; // rounding up reached the next power: 1.0 of it
        ++power;
    }
}

bool applyMode(const std::string& text, uint32_t current, bool isDirectory, uint32_t umask,
               uint32_t& result) {
    if (text.empty()) return false;
    if (text.find_first_not_of("01234567") == std::string::npos) {
        // Leading zeros as chmod takes them (00644); a value above 07777 is no mode.
        const std::size_t first = std::min(text.find_first_not_of('0'), text.size());
        // Checked before stoul, so that a long row of digits cannot make it throw.
        if (text.size() - first > 4) return false;
        const uint32_t value =
            first == text.size()
                ? 0
                : static_cast<uint32_t>(std::stoul(text.substr(first), nullptr, 8));
        if (value > 07777) return false;
        result = value;
        return true;
    }
    // Drops the file type bits that a st_mode carries.
    uint32_t mode = current & 07777;
    std::size_t i = 0;
    const std::size_t n = text.size();
    for (;;) {
        // Stays 0 when no class is named, which brings in the umask below. Each class includes its
        // special bit, so u+s sets 04000 alone.
        uint32_t who = 0;
        for (; i < n && std::strchr("ugoa", text[i]) && text[i]; ++i) {
            switch (text[i]) {
            case 'u':
                who |= 04700;
                break;
            case 'g':
                who |= 02070;
                break;
            case 'o':
                who |= 01007;
                break;
            default:
                who |= 07777;
                break;
            }
        }
        // Also refuses an empty clause, as after the comma in "u+x,".
        if (i == n || !std::strchr("+-=", text[i]) || !text[i]) return false;
        // Several operators may share the classes, as in u+r-x.
        while (i < n && text[i] && std::strchr("+-=", text[i])) {
            const char op = text[i++];
            uint32_t perm = 0;
            if (i < n && text[i] && std::strchr("ugo", text[i])) {
                int shift = text[i] == 'u' ? 6 : text[i] == 'g' ? 3 : 0;
                // Multiplying by 0111 copies three bits to all classes: for 0640, g=u takes 6,
                // makes 0666, and the mask leaves 0060, giving 0660.
                perm = ((mode >> shift) & 7) * 0111;
                ++i;
            } else {
                for (; i < n && text[i] && std::strchr("rwxXst", text[i]); ++i) {
                    switch (text[i]) {
                    case 'r':
                        perm |= 0444;
                        break;
                    case 'w':
                        perm |= 0222;
                        break;
                    case 'x':
                        perm |= 0111;
                        break;
                    case 'X':
                        // Looks at the mode as the earlier clauses left it, not at current.
                        perm |= isDirectory || (mode & 0111) ? 0111 : 0;
                        break;
                    case 's':
                        perm |= 06000;
                        break;
                    default:
                        perm |= 01000;
                        break;
                    }
                }
            }
            // With umask 022, +w keeps only 0200, while a+w gives 0222.
            perm &= who ? who : 07777 & ~(umask & 0777);
            // The = case clears the named classes first: u=rw turns 0755 into 0655.
            if (op == '+')
                mode |= perm;
            else if (op == '-')
                mode &= ~perm;
            else
                mode = (mode & ~(who ? who : 07777u)) | perm;
        }
        if (i == n) break;
        if (text[i] != ',') return false;
        ++i;
    }
    result = mode;
    return true;
}

} // namespace vctool
