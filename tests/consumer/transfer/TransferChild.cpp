// A client program that downloads one document through PRAXVaultTransfer and tells its parent,
// on descriptor 3, what its observer sees: "b TOTAL PRESENT" for each begin, "p DONE" for each
// new count of bytes, "r FAILURE" at the end (the failure's number, 0 for success). With HOLD_AT
// above 0, the observer stops once DONE reaches it, after telling so, and waits there until its
// parent kills it (or until its standard input ends, when the parent is gone).
//
//   transfer_child URL TARGET CONNECTIONS BLOCK_SIZE RESUME HOLD_AT [CRC]

#include "vaultclient/services/PRAXVaultTransfer.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

void tell(const std::string& line) {
    const std::string text = line + "\n";
    for (std::size_t at = 0; at < text.size();) {
        ssize_t n = ::write(3, text.data() + at, text.size() - at);
        if (n <= 0) ::_exit(4); // the parent is gone
        at += static_cast<std::size_t>(n);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 7 && argc != 8) {
        std::fprintf(stderr, "usage: transfer_child URL TARGET CONNECTIONS BLOCK_SIZE RESUME "
                             "HOLD_AT [CRC]\n");
        return 2;
    }
    PRAXVaultTransfer::Options options;
    options.connections = std::atoi(argv[3]);
    options.blockSize = std::strtoull(argv[4], nullptr, 10);
    options.resume = std::strcmp(argv[5], "1") == 0;
    const uint64_t holdAt = std::strtoull(argv[6], nullptr, 10);
    if (argc == 8) {
        options.hasCrc = true;
        options.crc = static_cast<uint32_t>(std::strtoul(argv[7], nullptr, 10));
    }
    uint64_t told = 0;
    PRAXVaultTransfer::Callbacks watch;
    watch.begin = [&](uint64_t total, uint64_t present) {
        tell("b " + std::to_string(total) + " " + std::to_string(present));
        told = present;
    };
    watch.progress = [&](uint64_t done) {
        if (done == told) return;
        told = done;
        tell("p " + std::to_string(done));
        if (holdAt > 0 && done >= holdAt) {
            char c = 0;
            for (ssize_t n = 1; n > 0 || (n < 0 && errno == EINTR);) n = ::read(0, &c, 1);
            ::_exit(3);
        }
    };
    PRAXVaultTransfer transfer;
    PRAXVaultTransfer::Result r = transfer.Download(argv[1], argv[2], options, &watch);
    tell("r " + std::to_string(static_cast<int>(r.failure)));
    if (!r.ok()) std::fprintf(stderr, "transfer_child: %s\n", r.message.c_str());
    return r.ok() ? 0 : 1;
}
