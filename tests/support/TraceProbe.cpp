// Writes lines on the library's trace channel; the channel decides from QOR_TRACE whether they
// reach standard error. Without an argument, from four threads. With "exit", from the main
// thread, which then returns from main with a line written and another one unfinished, both
// longer than any string keeps in place: the channel is destroyed at exit after the thread's
// own storage.
#include "vaultclient/VaultClient.h"

#include <cstring>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "exit") == 0) {
        const std::string line(600, 'l');
        PRAXIVaultTrace.TraPut("probe on the main thread ");
        PRAXIVaultTrace.TraPutLN(line.c_str());
        PRAXIVaultTrace.TraPut("an unfinished line on the main thread ");
        PRAXIVaultTrace.TraPut(line.c_str());
        return 0;
    }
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
