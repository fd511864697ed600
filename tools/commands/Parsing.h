#pragma once

// The tool's parsers of option values and input lines, and what it derives from an address:
// pure functions of their text, with nothing else to link, so that a fuzz target can drive them.

#include <cstdint>
#include <string>

namespace vctool {

// 'text', as coreutils quote names in messages.
std::string quote(const std::string& text);

// Whether text holds a control character (below 0x20, or 0x7F), which a terminal may act on.
bool hasControls(const std::string& text);

// text in the shell's quoting, as ls --quoting-style=shell-escape shows a name with control
// characters: in single quotes, each control character as $'\t', $'\033' (a quote as '\'').
std::string shellEscaped(const std::string& text);

// A name for a message: quote(text), or shellEscaped(text) when it holds control characters.
std::string quoteName(const std::string& text);

// Bytes with an optional suffix K, M, G (or KiB, MiB, GiB: powers of 1024), in [min, max]. On a
// bad text `why` names the option and the allowed range in plain numbers.
bool parseSize(const std::string& option, const std::string& text, uint64_t min, uint64_t max,
               uint64_t& value, std::string& why);

// A number of seconds from 0.001 to 10,000,000; on a bad text `why` names the option.
bool parseSeconds(const std::string& option, const std::string& text, double& value,
                  std::string& why);

// A whole number from 0 to max; on a bad text `why` names the option and the range.
bool parseCount(const std::string& option, const std::string& text, uint64_t max, uint64_t& value,
                std::string& why);

// "CRC" or "CRC:LENGTH", as --cksum takes it.
bool parseCksum(const std::string& text, uint32_t& crc, bool& hasLength, uint64_t& length);

// A line of cksum's output, "CRC LENGTH NAME" with one blank after each number, or the same
// after a backslash with the name's backslashes, line feeds and carriage returns escaped as
// \\, \n and \r: false for any other line and for a line that holds a NUL byte.
bool parseCksumLine(const std::string& line, uint32_t& crc, uint64_t& length, std::string& name);

// The name as coreutils print it in a --check report: a name with a line feed or a carriage
// return is shown with those and its backslashes escaped (\n, \r, \\), and then escaped is
// set (the report's line starts with a backslash); any other name as it is.
std::string escapedName(const std::string& name, bool& escaped);

} // namespace vctool
