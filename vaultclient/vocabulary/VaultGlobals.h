#pragma once

#include "vaultclient/platform/Export.h"
#include "vaultclient/platform/QORTrace.h"
#include "vaultclient/vocabulary/VaultDic.h"

// The library's load-time globals: the vocabulary, then the trace channel "VaultClient".
extern VAULTCLIENT_API VaultDic _VaultDic;
extern VAULTCLIENT_API QORTrace PRAXIVaultTrace;

// Marks the library; returns 1.
extern "C" VAULTCLIENT_API int HALVERN_MOL2_INTERNAL_Carrowby();
