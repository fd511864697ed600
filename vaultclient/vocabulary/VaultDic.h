#pragma once

#include "vaultclient/platform/Export.h"
#include "vaultclient/platform/QORUnicodeString.h"

#include <cstdint>

// The vault vocabulary: the names of transfer protocols, configuration keys, remote interfaces,
// methods, attributes and queues, property-key fragments, and five numeric defaults. The
// library's global instance is _VaultDic (vaultclient/vocabulary/VaultGlobals.h); further
// instances hold the same content.
class VAULTCLIENT_API VaultDic {
public:
    VaultDic();
    VaultDic(const VaultDic& other);
    VaultDic& operator=(const VaultDic& other);
    ~VaultDic();

#define VAULT_DIC_TEXT(member, text) QORUnicodeString member{text};
#define VAULT_DIC_NUMBER(member, value) int32_t member = value;
#include "vaultclient/vocabulary/VaultDicEntries.def"
#undef VAULT_DIC_TEXT
#undef VAULT_DIC_NUMBER
};
