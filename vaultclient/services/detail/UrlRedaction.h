#pragma once

// Internal: the shown form of an address (redactUrl), kept with the transfer's other readings
// of an address in TransferAddress.h.

#include "vaultclient/services/detail/TransferAddress.h"
