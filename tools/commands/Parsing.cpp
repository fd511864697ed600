#include "tools/commands/Parsing.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace vctool {

std::string quote(const std::string& text) {
    return "'" + text + "'";
}

bool hasControls(const std::string& text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
    return false;
}

std::string shellEscaped(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\'') {
            out += "'\\''";
        } else if (u < 0x20 || u == 0x7F) {
            static const char kLetters[] = "abtnvfr"; // \a (7) to \r (13)
            out += "'$'\\";
            if (u >= 7 && u <= 13) {
                out += kLetters[u - 7];
            } else {
                char octal[4];
                std::snprintf(octal, sizeof octal, "%03o", u);
                out += octal;
            }
            out += "''";
        } else {
            out += c;
        }
    }
    out += "'";
    // A closing pair that quotes nothing is left out, as ls leaves it out.
    if (out.size() > 2 && out.compare(out.size() - 2, 2, "''") == 0) out.erase(out.size() - 2);
    return out;
}

std::string quoteName(const std::string& text) {
    return hasControls(text) ? shellEscaped(text) : quote(text);
}

bool parseSize(const std::string& option, const std::string& text, uint64_t min, uint64_t max,
               uint64_t& value, std::string& why) {
    // Built only when a message needs it; both limits are printed as plain bytes, whatever suffix
    // the user typed.
    auto range = [&] {
        return "allowed: " + std::to_string(min) + " to " + std::to_string(max) +
               " bytes; suffixes K, M, G";
    };
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    // A sign, a blank or an empty text stops the scan at once, so "-5" and "" both end here.
    if (digits == 0) {
        why = option + ": not a size: " + quote(text) + " (" + range() + ")";
        return false;
    }
    std::string suffix = text.substr(digits);
    uint64_t unit = 1;
    if (suffix == "K" || suffix == "KiB" || suffix == "k")
        unit = 1ull << 10;
    else if (suffix == "M" || suffix == "MiB")
        unit = 1ull << 20;
    else if (suffix == "G" || suffix == "GiB")
        unit = 1ull << 30;
    else if (!suffix.empty()) {
        why = option + ": unknown size suffix " + quote(suffix) + " in " + quote(text) + " (" +
              range() + ")";
        return false;
    }
    uint64_t n = 0;
    bool overflow = false;
    for (std::size_t i = 0; i < digits; ++i) {
        auto d = static_cast<uint64_t>(text[i] - '0');
        // n * 10 + d fits exactly when n is at most (UINT64_MAX - d) / 10. Once set, overflow
        // stays set and n is held at 0, so later digits cannot make the number look valid again.
        if (n > (UINT64_MAX - d) / 10) overflow = true;
        n = overflow ? 0 : n * 10 + d;
    }
    // Checked by division before n * unit is computed; "3K" gives 3 * 1024 = 3072, which is then
    // held against min and max.
    if (!overflow && n > UINT64_MAX / unit) overflow = true;
    if (overflow || n * unit < min || n * unit > max) {
        why = option + ": " + text + " is out of range (" + range() + ")";
        return false;
    }
    value = n * unit;
    return true;
}

bool parseSeconds(const std::string& option, const std::string& text, double& value,
                  std::string& why) {
    char* end = nullptr;
    errno = 0;
    value = std::strtod(text.c_str(), &end);
    // The comparison is negated so that NaN, which fails every comparison, is refused; infinity
    // fails the upper limit. *end is non-zero when text is left over, as in "5s".
    if (text.empty() || *end || errno || !(value >= 0.001) || value > 1e7) {
        why = option + ": not a number of seconds: " + quote(text) + " (allowed: 0.001 to " +
              "10000000)";
        return false;
    }
    return true;
}

bool parseCount(const std::string& option, const std::string& text, uint64_t max, uint64_t& value,
                std::string& why) {
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    // strtoull alone would skip blanks and accept a sign, turning "-1" into a huge number, hence
    // the digits-only test. The largest 64-bit value has 20 digits; a larger number of that length
    // sets errno.
    if (text.empty() || text.size() > 20 ||
        text.find_first_not_of("0123456789") != std::string::npos || errno || v > max) {
        why = option + ": not a count: " + quote(text) + " (allowed: 0 to " + std::to_string(max) +
              ")";
        return false;
    }
    value = v;
    return true;
}

bool parseCksum(const std::string& text, uint32_t& crc, bool& hasLength, uint64_t& length) {
    auto number = [](const std::string& digits, uint64_t max, uint64_t& out) {
        if (digits.empty() || digits.size() > 20 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        errno = 0;
        unsigned long long v = std::strtoull(digits.c_str(), nullptr, 10);
        if (errno || v > max) return false;
        out = v;
        return true;
    };
    std::size_t colon = text.find(':');
    uint64_t c = 0;
    hasLength = colon != std::string::npos;
    // Without a colon, substr takes the whole text and length is left untouched. "12:34" gives 12
    // and 34, while "12:" is refused because the length part is empty.
    if (!number(text.substr(0, colon), UINT32_MAX, c) ||
        (hasLength && !number(text.substr(colon + 1), UINT64_MAX, length)))
        return false;
    crc = static_cast<uint32_t>(c);
    return true;
}

bool parseCksumLine(const std::string& line, uint32_t& crc, uint64_t& length, std::string& name) {
    if (line.find('\0') != std::string::npos) return false;
    // A leading backslash: the name holds \\, \n or \r escapes, as coreutils writes names with
    // those characters.
    const bool escaped = !line.empty() && line[0] == '\\';
    std::size_t at = escaped ? 1 : 0;
    // Reads one number at the shared position and steps over the blank behind it, so the calls
    // must run in the order of the fields. At least one digit is required.
    auto number = [&](uint64_t max, uint64_t& out) {
        const std::size_t from = at;
        uint64_t v = 0;
        for (; at < line.size() && line[at] >= '0' && line[at] <= '9'; ++at) {
            auto d = static_cast<uint64_t>(line[at] - '0');
            if (v > (max - d) / 10) return false;
            v = v * 10 + d;
        }
        out = v;
        return at > from && at < line.size() && line[at++] == ' ';
    };
    uint64_t c = 0, len = 0;
    // The last test refuses an empty name. Only one blank is consumed, so further blanks belong to
    // the name.
    if (!number(UINT32_MAX, c) || !number(UINT64_MAX, len) || at == line.size()) return false;
    std::string n;
    if (!escaped) {
        n = line.substr(at);
    } else {
        for (; at < line.size(); ++at) {
            if (line[at] != '\\') {
                n += line[at];
                continue;
            }
            // A backslash at the very end has nothing to escape, so the line is refused.
            if (++at == line.size()) return false;
            const char c = line[at];
            if (c != '\\' && c != 'n' && c != 'r') return false;
            n += c == 'n' ? '\n' : c == 'r' ? '\r' : '\\';
        }
    }
    // The outputs are set only here, so a refused line leaves the caller's values as they were.
    crc = static_cast<uint32_t>(c);
    length = len;
    name = std::move(n);
    return true;
}

std::string escapedName(const std::string& name, bool& escaped) {
    // A backslash alone does not trigger escaping: "a\b" stays as it is, but once a line feed is
    // present its backslashes are doubled as well.
    escaped = name.find_first_of("\n\r") != std::string::npos;
    if (!escaped) return name;
    std::string out;
    for (char c : name) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

} // namespace vctool
