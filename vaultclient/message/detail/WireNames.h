#pragma once

// Internal: which Attr values travel as hexadecimal UTF-8.

#include "vaultclient/platform/QORUnicodeString.h"
#include "vaultclient/vocabulary/VaultGlobals.h"

namespace vaultclient::detail {

// True when a value under this name travels as hexadecimal UTF-8: the names "Name",
// "Description", "OriginalName", "OriginalPath", "OriginalHost", and "LocationPath" unless the
// value's first ".Vault" ends it.
inline bool isHexName(const QORUnicodeString& name) {
    return name.Compare(_VaultDic.attr_Name) == 2 ||
           name.Compare(_VaultDic.attr_Description) == 2 ||
           name.Compare(_VaultDic.attr_OriginalName) == 2 ||
           name.Compare(_VaultDic.attr_OriginalPath) == 2 ||
           name.Compare(_VaultDic.attr_OriginalHost) == 2 ||
           name.Compare(_VaultDic.attr_LocationPath) == 2;
}

inline bool endsWithFirstVault(const QORUnicodeString& value) {
    std::size_t at = value.view().find(".Vault");
    return at != std::string_view::npos && at + 6 == value.view().size();
}

inline bool travelsAsHex(const QORUnicodeString& name, const QORUnicodeString& value) {
    if (!isHexName(name)) return false;
    if (name.view() == _VaultDic.attr_LocationPath.view() && endsWithFirstVault(value))
        return false;
    return true;
}

} // namespace vaultclient::detail
