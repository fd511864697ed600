// A client program built against the installed package.
#include <vaultclient/VaultClient.h>

#include <cstdio>

int main() {
    VaultNode* reply = VaultNode::initReturn();
    reply->create(VaultNode::Attr, "size")->setIntValue(4096);
    VaultNode::endReturn(reply);
    QORUnicodeString text;
    reply->toString(text);
    VaultNode::DeleteTree(reply);
    std::printf("%s\n", text.ConvertToChar());
    // The exact length pins the written text: a single byte more or less in the format makes the
    // program exit with 1.
    return text.GetLengthInByte() == 128 && HALVERN_MOL2_INTERNAL_Carrowby() == 1 ? 0 : 1;
}
