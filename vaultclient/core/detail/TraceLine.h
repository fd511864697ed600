#pragma once

// Internal: writing one trace line on PRAXIVaultTrace from pieces.

#include "vaultclient/core/TraceChannel.h"
#include "vaultclient/platform/QORUnicodeString.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace vaultclient::detail {

inline void tracePiece(const char* s) {
    PRAXIVaultTrace.TraPut(s);
}
inline void tracePiece(const QORUnicodeString& s) {
    PRAXIVaultTrace.TraPut(s.ConvertToChar());
}
inline void tracePiece(const std::string& s) {
    PRAXIVaultTrace.TraPut(s.c_str());
}
inline void tracePiece(int32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%d", v);
    PRAXIVaultTrace.TraPut(buf);
}
inline void tracePiece(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u", v);
    PRAXIVaultTrace.TraPut(buf);
}

// Writes the pieces as one line; nothing is formatted when the channel is off.
template <typename... Pieces> void trace(const Pieces&... pieces) {
    if (!PRAXIVaultTrace.IsEnabled()) return;
    (tracePiece(pieces), ...);
    PRAXIVaultTrace.TraPutLN("");
}

inline QORUnicodeString decimal(int32_t v) {
    return QORUnicodeString(std::to_string(v));
}

} // namespace vaultclient::detail
