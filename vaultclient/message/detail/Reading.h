#pragma once

// Internal: what fromString shares with its handler for one parse.
//
// Long attribute values are kept out of the parser: the reader's input stream hands the parser
// each long value of plain characters as an empty value and notes where its text is; the
// handler then takes the value from the message text itself, so that the parser never holds a
// long value in its own buffers (two UTF-16 copies of it). The nodes come from blocks
// (NodeBlocks.h) instead of one allocation each.

#include "vaultclient/message/detail/NodeBlocks.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class VaultHandler;

namespace vaultclient::detail {

// Values at least this long are kept out of the parser.
constexpr std::size_t kLongValue = 256;

struct LongValue {
    uint64_t element;   // its element's place among the text's start tags, from 0
    std::size_t index;  // its place among the element's attributes, from 0
    const char* text;   // its characters in the message text, between the quotes
    std::size_t length; // in bytes
    bool references;    // whether it holds any of the five predefined entity references
};

// The parse under way: the long values of the text in document order, how far the handler has
// got through them, and the storage of the nodes.
struct Reading {
    const VaultHandler* handler = nullptr; // the handler this is for
    std::vector<LongValue> values;         // appended by the input stream, ahead of the handler
    std::size_t next = 0;                  // the first value the handler has not passed
    uint64_t elements = 0;                 // the start tags the handler has seen
    NodeBlocks nodes;
};

// Set by fromString on its thread for the time of the parse; null otherwise.
extern thread_local Reading* reading;

// The value as the parser would have delivered it: each reference replaced by its character.
void longValueText(const LongValue& v, std::string& out);

// The value read as hexadecimal UTF-8, decoded straight into out as the reader decodes any
// value of a hex-coded name: an odd length gives the empty text, a pair holding a non-digit the
// byte 0xFF, and the text ends at a zero byte.
void decodeLongHex(const LongValue& v, std::string& out);

} // namespace vaultclient::detail
