#pragma once

/// \file
/// The umbrella header: every public header of the library but the two that bring Xerces-C's
/// headers, vaultclient/message/VaultHandler.h and vaultclient/platform/QORXMLParser.h, which a
/// program includes where it names VaultHandler or QORXMLParser.

#include "vaultclient/Version.h"
#include "vaultclient/core/ResultCodes.h"
#include "vaultclient/core/SystemCalls.h"
#include "vaultclient/core/TraceChannel.h"
#include "vaultclient/core/VaultCksum.h"
#include "vaultclient/message/QORListPtrVaultNode.h"
#include "vaultclient/message/VaultNode.h"
#include "vaultclient/message/VaultParseStatus.h"
#include "vaultclient/message/VaultString.h"
#include "vaultclient/platform/Export.h"
#include "vaultclient/platform/OctetSequence.h"
#include "vaultclient/platform/PRAXIVaultError.h"
#include "vaultclient/platform/PRAXIVaultProperties.h"
#include "vaultclient/platform/QORFileInfo.h"
#include "vaultclient/platform/QORHttpClient.h"
#include "vaultclient/platform/QORRawCollPV.h"
#include "vaultclient/platform/QORTrace.h"
#include "vaultclient/platform/QORUnicodeString.h"
#include "vaultclient/platform/VSUserSessionRMI.h"
#include "vaultclient/services/PRAXVaultServices.h"
#include "vaultclient/services/PRAXVaultTransfer.h"
#include "vaultclient/vocabulary/VaultDic.h"
#include "vaultclient/vocabulary/VaultGlobals.h"
#include "vaultclient/vocabulary/VaultLocator.h"
