#pragma once

/// \file
/// The remote-invocation layer's registry of vault client descriptors: VSUserSessionRMI.

#include "vaultclient/platform/Export.h"
#include "vaultclient/platform/QORUnicodeString.h"

#include <cstdint>

/// Registry of vault client descriptors of the remote-invocation layer. Registering a text gives
/// it a descriptor number (1, 2, ...); the same text keeps its number.
class VAULTPLATFORM_API VSUserSessionRMI {
public:
    /// Registers the text when it is new; returns its descriptor. -1 for an empty text.
    static int32_t registerVaultClient(const QORUnicodeString& name);
    /// The descriptor of a registered text; -1 when it is not registered.
    static int32_t getVaultClientFD(const QORUnicodeString& name);
    /// 1 when the number is a registered descriptor, else 0.
    static uint8_t isVaultClientFD(int32_t fd);
    /// Forgets every descriptor.
    static void clear();
};
