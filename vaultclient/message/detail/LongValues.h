#pragma once

// Internal: long attribute values that the reader keeps out of the parser. The reader's input
// stream hands the parser each long value of plain characters as an empty value and notes
// where its text is; the handler then takes the value from the message text itself, so that the
// parser never holds a long value in its own buffers (two UTF-16 copies of it).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class VaultHandler;

namespace vaultclient::detail {

// Values at least this long are kept out of the parser.
constexpr std::size_t kLongValue = 256;

struct LongValue {
    uint64_t ordinal;   // the attribute's place among the text's start-tag attributes, from 0
    const char* text;   // its characters in the message text, between the quotes
    std::size_t length; // in bytes
    bool references;    // whether it holds any of the five predefined entity references
};

// The long values of the text being read, in document order, and how far the handler has got.
struct LongValues {
    const VaultHandler* handler = nullptr; // the handler they are for
    std::vector<LongValue> values;         // appended by the input stream, ahead of the handler
    std::size_t next = 0;                  // the first value the handler has not passed
    uint64_t nextOrdinal = 0;              // the ordinal of the handler's next attribute
};

// Set by fromString on its thread for the time of the parse; null otherwise.
extern thread_local LongValues* longValues;

// The value as the parser would have delivered it: each reference replaced by its character.
void longValueText(const LongValue& v, std::string& out);

// The value read as hexadecimal UTF-8, decoded straight into out as the reader decodes any
// value of a hex-coded name: an odd length gives the empty text, a pair holding a non-digit the
// byte 0xFF, and the text ends at a zero byte.
void decodeLongHex(const LongValue& v, std::string& out);

} // namespace vaultclient::detail
