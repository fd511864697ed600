#pragma once

/// \file
/// The server locator: VaultLocator.

#include "vaultclient/platform/Export.h"
#include "vaultclient/platform/PRAXIVaultProperties.h"
#include "vaultclient/platform/QORUnicodeString.h"

#include <cstdint>

/// Resolves, for a vault alias, the server to use for reading and the one for writing (name,
/// host, daemon port) from the client's properties "VaultClient_<alias>_ReadVaultServerName",
/// "..._ReadVaultServerHostName", "..._ReadVaultServerDaemonPort" and the three Write keys.
class VAULTCLIENT_API VaultLocator {
public:
    /// A locator with no alias and empty servers (ports 0).
    VaultLocator();
    /// A copy of the alias and the six values.
    VaultLocator(const VaultLocator& other);
    /// Copies the alias and the six values.
    VaultLocator& operator=(const VaultLocator& other);
    /// Releases the texts.
    ~VaultLocator();

    /// 0 when all six properties were found; E_FAIL at the first missing one (traced with its
    /// key). Members of the keys found before it hold their new values.
    int32_t init(const QORUnicodeString& alias, PRAXIVaultProperties& properties);
    /// The first of the six keys that init needs and properties lack, into key ("" when all six
    /// are there); the same keys, in the same order, that init reads. Traces nothing. 0 when all
    /// are there, E_FAIL otherwise.
    static int32_t findMissingProperty(const QORUnicodeString& alias,
                                       PRAXIVaultProperties& properties, QORUnicodeString& key);
    /// The values of the last init; the first argument is not consulted. Always 0.
    int32_t getVaultNameHostPortForRead(const QORUnicodeString& unused, QORUnicodeString& name,
                                        QORUnicodeString& host, int32_t& port);
    /// The same for the write server.
    int32_t getVaultNameHostPortForWrite(const QORUnicodeString& unused, QORUnicodeString& name,
                                         QORUnicodeString& host, int32_t& port);

    /// The alias of the last init.
    const QORUnicodeString& getAlias() const { return alias; }

private:
    QORUnicodeString alias;
    QORUnicodeString readVaultName;
    QORUnicodeString readHostName;
    int32_t readPort = 0;
    QORUnicodeString writeVaultName;
    QORUnicodeString writeHostName;
    int32_t writePort = 0;
};
