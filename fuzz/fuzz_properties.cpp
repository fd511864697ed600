// The properties-file reader on any text.

#include "vaultclient/VaultClient.h"

#include <cstdlib>
#include <string>

// Loads the whole input as properties: a failure must leave none behind and give an error text,
// while a success also runs a locator's init on them.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PRAXIVaultProperties props;
    QORUnicodeString error;
    std::string text(reinterpret_cast<const char*>(data), size);
    int32_t r = props.loadText(text, "fuzz", &error);
    if (r != 0 && (props.size() != 0 || error.IsEmpty())) std::abort();
    if (r == 0) {
        VaultLocator locator;
        locator.init("A", props);
    }
    return 0;
}
