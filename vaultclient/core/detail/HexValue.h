#pragma once

// Internal: a byte sequence as the hex text of a value (the codec's rules, used by the node
// tree and by the codec's public members).

#include "vaultclient/platform/OctetSequence.h"
#include "vaultclient/platform/QORUnicodeString.h"

#include <cstdint>

namespace vaultclient::detail {

// Two upper-case digits per byte; more than 512 bytes: E_FAIL and one trace line.
int32_t bytesToHex(const _SEQUENCE_SEQUENCE_octet& bytes, QORUnicodeString& text);

// Zeroes the sequence's length, then decodes; -1 empty text, -2 odd length, -3 too small.
int32_t hexToBytes(const QORUnicodeString& text, _SEQUENCE_SEQUENCE_octet& bytes);

} // namespace vaultclient::detail
