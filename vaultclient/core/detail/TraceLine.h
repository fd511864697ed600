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
inline void tracePiece(uint64_t v) {
    PRAXIVaultTrace.TraPut(std::to_string(v).c_str());
}

// Whether trace lines are written: a piece that costs work to make (FileErrorMsg) is made only
// then, `if (tracing()) trace(...)`.
inline bool tracing() {
    return PRAXIVaultTrace.IsEnabled();
}

// Writes the pieces as one line; nothing is formatted when the channel is off (the pieces are
// made before the call, though).
template <typename... Pieces> void trace(const Pieces&... pieces) {
    if (!PRAXIVaultTrace.IsEnabled()) return;
    (tracePiece(pieces), ...);
    PRAXIVaultTrace.TraPutLN("");
}

// The same pieces as one text, for a record that repeats a trace line.
inline void appendPiece(std::string& s, const char* p) {
    s += p;
}
inline void appendPiece(std::string& s, const QORUnicodeString& p) {
    s += p.str();
}
inline void appendPiece(std::string& s, const std::string& p) {
    s += p;
}
template <typename Number> void appendPiece(std::string& s, Number v) {
    s += std::to_string(v);
}
template <typename... Pieces> QORUnicodeString lineOf(const Pieces&... pieces) {
    std::string s;
    (appendPiece(s, pieces), ...);
    return QORUnicodeString(std::move(s));
}

} // namespace vaultclient::detail
