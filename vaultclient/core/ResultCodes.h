#pragma once

#include <cstdint>

// Result codes: 0 is success, every failure is negative.
#ifndef E_FAIL
#define E_FAIL static_cast<int32_t>(0x80004005u)
#endif
constexpr int32_t VAULT_E_WRITEFAULT = static_cast<int32_t>(0xC11E0017u);
constexpr int32_t VAULT_E_ERROR = static_cast<int32_t>(0xC11E0032u);

// Name of a result code ("E_FAIL", "VAULT_E_WRITEFAULT", ...), or null for an unknown code.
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
