#include "vaultclient/vocabulary/VaultLocator.h"

#include "vaultclient/core/ResultCodes.h"
#include "vaultclient/core/detail/TraceLine.h"

using vaultclient::detail::trace;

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
        {"_ReadVaultServerName", &readVaultName, nullptr},
        {"_ReadVaultServerHostName", &readHostName, nullptr},
        {"_ReadVaultServerDaemonPort", nullptr, &readPort},
        {"_WriteVaultServerName", &writeVaultName, nullptr},
        {"_WriteVaultServerHostName", &writeHostName, nullptr},
        {"_WriteVaultServerDaemonPort", nullptr, &writePort},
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
