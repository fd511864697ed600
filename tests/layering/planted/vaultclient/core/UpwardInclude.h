#pragma once

// A core header that reaches up into services: the layering check must refuse it.
#include "vaultclient/services/PRAXVaultServices.h"
