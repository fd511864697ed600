#include "vaultclient/vocabulary/VaultLocator.h"

#include "vaultclient/core/ResultCodes.h"
#include "vaultclient/core/detail/TraceLine.h"

using vaultclient::detail::trace;

namespace {
// The six keys, after "VaultClient_<alias>", in the order init reads them.
const char* const kKeySuffixes[] = {
    "_ReadVaultServerName",  "_ReadVaultServerHostName",  "_ReadVaultServerDaemonPort",
    "_WriteVaultServerName", "_WriteVaultServerHostName", "_WriteVaultServerDaemonPort",
};
} // namespace

VaultLocator::VaultLocator() = default;
VaultLocator::VaultLocator(const VaultLocator&) = default;
VaultLocator& VaultLocator::operator=(const VaultLocator&) = default;
VaultLocator::~VaultLocator() = default;

int32_t VaultLocator::init(const QORUnicodeString& newAlias, PRAXIVaultProperties& properties) {
    trace("VaultLocator::init(QORUnicodeString, PRAXIVaultProperties)");
    alias = newAlias;
    QORUnicodeString empty;
    properties.init(empty, empty);

    struct Key {
        const char* suffix;
        QORUnicodeString* text; // null for a port
        int32_t* port;
    };
    const Key keys[] = {
        {kKeySuffixes[0], &readVaultName, nullptr}, {kKeySuffixes[1], &readHostName, nullptr},
        {kKeySuffixes[2], nullptr, &readPort},      {kKeySuffixes[3], &writeVaultName, nullptr},
        {kKeySuffixes[4], &writeHostName, nullptr}, {kKeySuffixes[5], nullptr, &writePort},
    };
    for (const Key& k : keys) {
        QORUnicodeString key = "VaultClient_" + alias + k.suffix;
        int32_t found;
        if (k.text) {
            found = properties.getProperty(key, *k.text);
        } else {
            QORUnicodeString portText;
            found = properties.getProperty(key, portText);
            if (found == 0) portText.ConvertToNum(*k.port, "%d");
        }
        if (found != 0) {
            trace("ERROR: VaultLocator::init failed!!!");
            trace("       Mandatory property missing: <", key, ">");
            return E_FAIL;
        }
    }
    return 0;
}

int32_t VaultLocator::findMissingProperty(const QORUnicodeString& alias,
                                          PRAXIVaultProperties& properties, QORUnicodeString& key) {
    key = "";
    for (const char* suffix : kKeySuffixes) {
        QORUnicodeString name = "VaultClient_" + alias + suffix;
        QORUnicodeString value;
        if (properties.getProperty(name, value) != 0) {
            key = name;
            return E_FAIL;
        }
    }
    return 0;
}

int32_t VaultLocator::getVaultNameHostPortForRead(const QORUnicodeString&, QORUnicodeString& name,
                                                  QORUnicodeString& host, int32_t& port) {
    trace("VaultLocator::getVaultNameHostPortForRead(QORUnicodeString, QORUnicodeString, "
          "QORUnicodeString, int)");
    name = readVaultName;
    host = readHostName;
    port = readPort;
    return 0;
}

int32_t VaultLocator::getVaultNameHostPortForWrite(const QORUnicodeString&, QORUnicodeString& name,
                                                   QORUnicodeString& host, int32_t& port) {
    trace("VaultLocator::getVaultNameHostPortForWrite(QORUnicodeString, QORUnicodeString, "
          "QORUnicodeString, int)");
    name = writeVaultName;
    host = writeHostName;
    port = writePort;
    return 0;
}
