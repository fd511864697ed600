#include "vaultclient/core/detail/HexCodec.h"
#include "vaultclient/services/PRAXVaultServices.h"

int32_t PRAXVaultServices::toHexa(const _SEQUENCE_SEQUENCE_octet& bytes, QORUnicodeString& text) {
    return vaultclient::detail::toHexa(bytes, text);
}

int32_t PRAXVaultServices::fromHexa(const QORUnicodeString& text, _SEQUENCE_SEQUENCE_octet& bytes) {
    return vaultclient::detail::fromHexa(text, bytes);
}
