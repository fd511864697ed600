// Writes lines from four threads on the library's trace channel; the channel decides from
// QOR_TRACE whether they reach standard error.
#include "vaultclient/VaultClient.h"

#include <string>
#include <thread>
#include <vector>

int main() {
    std::vector<std::thread> threads;
    threads.reserve(4);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            std::string id = std::to_string(t);
            for (int i = 0; i < 200; ++i) {
                PRAXIVaultTrace.TraPut("probe ");
                PRAXIVaultTrace.TraPut("line ");
                PRAXIVaultTrace.TraPutLN(id.c_str());
            }
        });
    }
    for (auto& th : threads) th.join();
    return 0;
}
