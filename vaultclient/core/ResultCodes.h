#pragma once

/// \file
/// The library's result codes. 0 is success; every failure is negative, and callers test for a
/// negative value. The hex decoder also returns -1, -2 and -3 (PRAXVaultServices::fromHexa).

#include <cstdint>

#ifndef E_FAIL
/// The general failure: 0x80004005 (-2147467259).
#define E_FAIL static_cast<int32_t>(0x80004005u)
#endif
/// A write to a target file failed, or a segment of a download did: 0xC11E0017 (-1054998505).
constexpr int32_t VAULT_E_WRITEFAULT = static_cast<int32_t>(0xC11E0017u);
/// A copy or download got inconsistent data (a source ending early, an answer longer than
/// asked) or no HTTP client: 0xC11E0032 (-1054998478).
constexpr int32_t VAULT_E_ERROR = static_cast<int32_t>(0xC11E0032u);

/// Name of a result code ("E_FAIL", "VAULT_E_WRITEFAULT", ...), or null for an unknown code.
inline const char* VaultResultName(int32_t code) {
    switch (code) {
    case 0:
        return "S_OK";
    case E_FAIL:
        return "E_FAIL";
    case VAULT_E_WRITEFAULT:
        return "VAULT_E_WRITEFAULT";
    case VAULT_E_ERROR:
        return "VAULT_E_ERROR";
    default:
        return nullptr;
    }
}
