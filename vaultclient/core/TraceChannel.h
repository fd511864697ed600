#pragma once

/// \file
/// The library's trace channel PRAXIVaultTrace.

#include "vaultclient/platform/Export.h"
#include "vaultclient/platform/QORTrace.h"

/// The library's trace channel "VaultClient". It is defined beside the vocabulary
/// (vocabulary/VaultGlobals.cpp) so that the two load-time globals are built in a fixed order.
extern VAULTCLIENT_API QORTrace PRAXIVaultTrace;
