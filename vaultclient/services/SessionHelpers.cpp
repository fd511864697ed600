/*
 * Session queries of PRAXVaultServices. The two object id getters share notAvailable, which traces
 * the call and returns E_FAIL, leaving the error record untouched. The two descriptor calls pass
 * straight to VSUserSessionRMI and return its answer unchanged.
 */
#include "vaultclient/core/detail/TraceLine.h"
#include "vaultclient/platform/VSUserSessionRMI.h"
#include "vaultclient/services/PRAXVaultServices.h"

using vaultclient::detail::trace;

void (*PRAXVaultServices::beforeBindCB)() = nullptr;
void (*PRAXVaultServices::afterBindCB)() = nullptr;

namespace {
// Both paths end in E_FAIL, so a caller has to go by the result and not by id. With a provider id
// is emptied; with a null one it keeps whatever the caller had in it.
int32_t notAvailable(const char* banner, const char* nyi, const ServerTokenProvider* provider,
                     _SEQUENCE_SEQUENCE_octet& id) {
    trace(banner);
    if (provider) {
        trace(nyi);
        id.length(0);
    } else {
        trace("ERROR: ipServerTokenProvider is NULL!!!");
    }
    return E_FAIL;
}
} // namespace

int32_t PRAXVaultServices::getVaultSessionOId(const ServerTokenProvider* provider,
                                              _SEQUENCE_SEQUENCE_octet& id, PRAXIVaultError&) {
    return notAvailable("PRAXVaultServices::getVaultSessionOId",
                        "PRAXVaultServices::getVaultSessionOId: NYI NYI NYI NYI NYI NYI!", provider,
                        id);
}

int32_t PRAXVaultServices::getQORCtxtOId(const ServerTokenProvider* provider,
                                         _SEQUENCE_SEQUENCE_octet& id, PRAXIVaultError&) {
    return notAvailable("PRAXVaultServices::getQORCtxtOId",
                        "PRAXVaultServices::getQORCtxtOId: NYI NYI NYI NYI NYI NYI!", provider, id);
}

int32_t PRAXVaultServices::getVaultClientFD(const QORUnicodeString& name) {
    return VSUserSessionRMI::getVaultClientFD(name);
}

uint8_t PRAXVaultServices::isVaultClientFD(int32_t fd) {
    return VSUserSessionRMI::isVaultClientFD(fd);
}
