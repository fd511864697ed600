#pragma once

/// \file
/// The vault vocabulary: VaultDic.

#include "vaultclient/platform/Export.h"
#include "vaultclient/platform/QORUnicodeString.h"

#include <cstdint>

/// The vault vocabulary: the names of transfer protocols, configuration keys, remote interfaces,
/// methods, attributes and queues, property-key fragments, and five numeric defaults. The
/// library's global instance is _VaultDic (vaultclient/vocabulary/VaultGlobals.h); further
/// instances hold the same content. The members are public data: one QORUnicodeString per
/// VAULT_DIC_TEXT line and one int32_t per VAULT_DIC_NUMBER line of
/// vaultclient/vocabulary/VaultDicEntries.def:
///
/// \verbinclude vaultclient/vocabulary/VaultDicEntries.def
class VAULTCLIENT_API VaultDic {
public:
    /// An instance with the vocabulary's content.
    VaultDic();
    /// A copy (the content is the same in every instance).
    VaultDic(const VaultDic& other);
    /// Copies other's content.
    VaultDic& operator=(const VaultDic& other);
    /// Releases the texts.
    ~VaultDic();

/// One text entry of VaultDicEntries.def: a QORUnicodeString member.
#define VAULT_DIC_TEXT(member, text) QORUnicodeString member{text};
/// One numeric entry of VaultDicEntries.def: an int32_t member.
#define VAULT_DIC_NUMBER(member, value) int32_t member = value;
#include "vaultclient/vocabulary/VaultDicEntries.def"
#undef VAULT_DIC_TEXT
#undef VAULT_DIC_NUMBER
};
