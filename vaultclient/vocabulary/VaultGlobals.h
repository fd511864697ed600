#pragma once

/// \file
/// The library's load-time globals: _VaultDic and the marker HALVERN_MOL2_INTERNAL_Carrowby.

#include "vaultclient/core/TraceChannel.h"
#include "vaultclient/platform/Export.h"
#include "vaultclient/vocabulary/VaultDic.h"

/// The library's load-time globals: the vocabulary, then the trace channel "VaultClient"
/// (declared in core/TraceChannel.h); both are defined in VaultGlobals.cpp, in that order.
extern VAULTCLIENT_API VaultDic _VaultDic;

/// Marks the library; returns 1.
extern "C" VAULTCLIENT_API int HALVERN_MOL2_INTERNAL_Carrowby();
