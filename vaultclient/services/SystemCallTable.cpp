/*
 * Hands out the object behind vaultclient::detail::systemCalls() by reference, not as a copy.
 */
#include "vaultclient/core/detail/SystemCalls.h"
#include "vaultclient/services/PRAXVaultServices.h"

VaultSystemCalls& PRAXVaultServices::SystemCallTable() {
    return vaultclient::detail::systemCalls();
}
