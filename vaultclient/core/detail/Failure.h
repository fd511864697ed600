#pragma once

// Internal: the one way a service fails. It writes the trace line (its pieces, when given),
// fills the caller's error record with the code and the record's text, and returns the code:
//
//     return fail(error, E_FAIL, "ERROR: stat failed!!!", "ERROR: stat failed!!!");
//     return failLine(error, E_FAIL, "ERROR: not a regular file: <", path, ">!!!");

#include "vaultclient/core/detail/TraceLine.h"
#include "vaultclient/platform/PRAXIVaultError.h"

#include <utility>

namespace vaultclient::detail {

template <typename... Pieces>
int32_t fail(PRAXIVaultError& error, int32_t code, QORUnicodeString record, const Pieces&... line) {
    if constexpr (sizeof...(line) > 0) trace(line...);
    error.code = code;
    error.message = std::move(record);
    return code;
}

// A failure whose trace line and record are the same text, made of the pieces.
template <typename... Pieces>
int32_t failLine(PRAXIVaultError& error, int32_t code, const Pieces&... pieces) {
    QORUnicodeString line = lineOf(pieces...);
    return fail(error, code, line, line);
}

} // namespace vaultclient::detail
