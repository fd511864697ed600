#pragma once

/// \file
/// The client's properties: PRAXIVaultProperties.

#include "vaultclient/platform/Export.h"
#include "vaultclient/platform/QORUnicodeString.h"

#include <cstdint>
#include <map>
#include <string>

/// The client's property store: text keys mapped to text values, filled from code or from a
/// properties file of "key=value" lines ('#' or '!' starts a comment line; blanks around keys
/// and values are dropped).
class VAULTPLATFORM_API PRAXIVaultProperties {
public:
    /// Makes the store ready for lookups; the two texts select nothing here.
    void init(const QORUnicodeString& application, const QORUnicodeString& section);
    /// 0 and the value when the key is present; -1 (value untouched) when it is missing.
    int32_t getProperty(const QORUnicodeString& key, QORUnicodeString& value) const;
    /// Sets key to value, replacing a previous value.
    void setProperty(const QORUnicodeString& key, const QORUnicodeString& value);
    /// Removes key. 0 when it was present, -1 otherwise.
    int32_t removeProperty(const QORUnicodeString& key);
    /// The number of keys.
    std::size_t size() const { return values_.size(); }

    /// Adds the properties of a file. Returns 0; or -1 when the file cannot be read or a line is
    /// not of the form key=value, and then nothing of the file is added and error (when given)
    /// receives the reason, with the line number for a malformed line.
    int32_t load(const QORUnicodeString& path, QORUnicodeString* error = nullptr);
    /// The same for text already in memory; name is used in the error text.
    int32_t loadText(const std::string& text, const QORUnicodeString& name,
                     QORUnicodeString* error = nullptr);

private:
    std::map<std::string, std::string> values_;
};
