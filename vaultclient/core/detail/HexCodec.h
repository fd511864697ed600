#pragma once

// Internal: the hex codec (its rules: 512 bytes at most, the decoder's -1 to -3), used by the
// node tree and by PRAXVaultServices::toHexa and fromHexa, which it names. The kernels below it
// (detail/Kernels.h) do the digits.

#include "vaultclient/platform/OctetSequence.h"
#include "vaultclient/platform/QORUnicodeString.h"

#include <cstdint>

namespace vaultclient::detail {

// Two upper-case digits per byte; more than 512 bytes: E_FAIL and one trace line.
int32_t toHexa(const _SEQUENCE_SEQUENCE_octet& bytes, QORUnicodeString& text);

// Zeroes the sequence's length, then decodes; -1 empty text, -2 odd length, -3 too small.
int32_t fromHexa(const QORUnicodeString& text, _SEQUENCE_SEQUENCE_octet& bytes);

} // namespace vaultclient::detail
