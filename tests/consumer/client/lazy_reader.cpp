// A client program that reads a message without naming the XML parser: Xerces-C and ICU are not
// among its loaded objects until its first message (a static build links them in), and a text
// that is not well-formed comes back as a status.
#include <vaultclient/VaultClient.h>

#include <cstdio>
#include <cstring>
#include <link.h>

namespace {
// Whether a loaded object's file name holds what.
bool loaded(const char* what) {
    struct Find {
        const char* what;
        bool found;
    } find{what, false};
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto* f = static_cast<Find*>(data);
            if (info->dlpi_name && std::strstr(info->dlpi_name, f->what)) f->found = true;
            return 0;
        },
        &find);
    return find.found;
}
} // namespace

int main() {
#if defined(VAULTCLIENT_STATIC)
    const bool before = true;
#else
    const bool before = !loaded("libxerces-c") && !loaded("libicu");
#endif
    VaultParseStatus status;
    VaultNode* root =
        VaultNode::fromString("<?xml version=\"1.0\" ?><Attr Name=\"a\" Val=\"1\"/>", status);
    const bool parsed = root && status.code == 0;
    VaultNode::DeleteTree(root);
    const bool after = loaded("libxerces-c");
    VaultNode* none = VaultNode::fromString("<?xml version=\"1.0\" ?>\n<Attr Name=\"a\">", status);
    const bool reported = !none && status.code == VAULT_E_ERROR && status.line == 2 &&
                          status.message.GetLengthInByte() > 0;
    std::printf("not loaded before %d, parsed %d, loaded after %d, reported %d (%s)\n", before,
                parsed, after, reported, status.message.ConvertToChar());
    return before && parsed && after && reported ? 0 : 1;
}
