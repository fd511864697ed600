// A client program that calls only the library's own interface, so that it names no symbol of the
// platform library: linked with --as-needed, it records libVaultClient alone, which must then find
// libVaultClientPlatform by itself.
#include <vaultclient/VaultClient.h>

#include <cstdio>
#include <cstring>

#ifndef EXPECTED_VERSION
#error "EXPECTED_VERSION must be defined"
#endif

int main() {
    VaultNode* reply = VaultNode::initReturn();
    reply->create(VaultNode::Attr, _VaultDic.attr_Size)->setIntValue(4096);
    VaultNode::endReturn(reply);
    QORUnicodeString text;
    reply->toString(text);
    VaultNode::DeleteTree(reply);
    std::printf("%s %s\n", VAULTCLIENT_VERSION_STRING, text.ConvertToChar());
    bool ok = std::strstr(text.ConvertToChar(), "Val=\"4096\"/>") != nullptr &&
              std::strcmp(VAULTCLIENT_VERSION_STRING, EXPECTED_VERSION) == 0 &&
              HALVERN_MOL2_INTERNAL_Carrowby() == 1 && PRAXVaultServices::isVaultClientFD(-1) == 0;
    return ok ? 0 : 1;
}
