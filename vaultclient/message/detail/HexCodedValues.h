#pragma once

// Internal: which Attr values travel hex-coded (as hexadecimal UTF-8). The writer and the
// reader both ask hexRuleOf about the name, then travelsAsHex about the value.

#include "vaultclient/platform/QORUnicodeString.h"
#include "vaultclient/vocabulary/VaultGlobals.h"

#include <string_view>

namespace vaultclient::detail {

enum class HexRule {
    Plain,          // the value travels as escaped text
    Always,         // "Name", "Description", "OriginalName", "OriginalPath", "OriginalHost"
    UnlessVaultEnd, // "LocationPath": hex unless the value's first ".Vault" ends it
};

inline HexRule hexRuleOf(std::string_view name) {
    if (name == _VaultDic.attr_LocationPath.view()) return HexRule::UnlessVaultEnd;
    if (name == _VaultDic.attr_Name.view() || name == _VaultDic.attr_Description.view() ||
        name == _VaultDic.attr_OriginalName.view() || name == _VaultDic.attr_OriginalPath.view() ||
        name == _VaultDic.attr_OriginalHost.view())
        return HexRule::Always;
    return HexRule::Plain;
}

inline bool endsWithFirstVault(std::string_view value) {
    std::size_t at = value.find(".Vault");
    return at != std::string_view::npos && at + 6 == value.size();
}

// Whether a value under a name of that rule travels as hex. The writer asks about the value it
// is about to encode, the reader about the text it received.
inline bool travelsAsHex(HexRule rule, std::string_view value) {
    return rule == HexRule::Always ||
           (rule == HexRule::UnlessVaultEnd && !endsWithFirstVault(value));
}

inline bool travelsAsHex(const QORUnicodeString& name, const QORUnicodeString& value) {
    return travelsAsHex(hexRuleOf(name.view()), value.view());
}

} // namespace vaultclient::detail
