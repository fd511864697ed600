#pragma once

// What the download's one-document run and its list driver share: the options as given, the
// run of one document on a transfer, the signals that end a run, the message lines.

#include "vaultclient/services/PRAXVaultTransfer.h"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace vctool {

struct DownloadOptions {
    std::string url, target, size, blockSize, cksum, cacert, maxTime, speedLimit, speedTime,
        retry = "0", retryMaxTime, connections = "4", list, parallel = "4", output, proxy, noProxy,
        limitRate;
    std::vector<std::string> headers;
    bool resume = false, noContinue = false, location = false, progress = false, noProgress = false,
         quiet = false, cksumGiven = false;
    bool namedTarget = true; // TARGET or -o given (else the address's last segment, not replaced)
    // In a list: each finished document's line, and no display of its own (the list draws one).
    bool listed = false;
    PRAXVaultTransfer::Observer* listObserver = nullptr;
    std::function<void(const std::string& target, uint64_t size)> arrived;
};

// The signal that ended the run (0: none).
extern volatile std::sig_atomic_t downloadEnded;
// 130, 143 or 129 for SIGINT, SIGTERM or SIGHUP.
int interruptedStatus();
// SIGINT, SIGTERM and SIGHUP end a run the same way: the part and its state kept. A blocking
// call is interrupted (no restart), so that a FIFO without a reader cannot hold the run; a
// second signal ends it at once.
void handleSignals();
// Writes a message line whole on standard error (the list's progress line taken away first).
void message(const std::string& line);
// The lock of standard error's lines; the list's progress line, drawn under it.
std::mutex& messageLock();
class ProgressDisplay;
extern ProgressDisplay* listLine;

// A transfer that the signal handler cancels while it lives.
class RegisteredTransfer {
public:
    RegisteredTransfer();
    ~RegisteredTransfer();
    RegisteredTransfer(const RegisteredTransfer&) = delete;
    RegisteredTransfer& operator=(const RegisteredTransfer&) = delete;
    PRAXVaultTransfer transfer;

private:
    std::atomic<PRAXVaultTransfer*>* slot_ = nullptr;
};

// The options as the transfer's typed options; false with why (a usage error).
bool transferOptionsOf(const DownloadOptions& o, PRAXVaultTransfer::Options& t, std::string& why);
// The target's kind: "-" (standard output), a device or FIFO (a stream), else a path (a folder
// takes the address's last path segment); false with why for what cannot be a target.
bool targetOf(const DownloadOptions& o, const PRAXVaultTransfer::Options& t, std::string& target,
              bool& stream, std::string& why);
// The options of how a document is transferred and shown, for download and download -i.
void addTransferOptions(CLI::App& sub, DownloadOptions& options);

// One document on `transfer`: the exit status, its message written. syncFolder false leaves
// the folder's sync to the caller.
int downloadWith(PRAXVaultTransfer& transfer, const DownloadOptions& o, bool syncFolder);
// download -i LIST.
int downloadList(const DownloadOptions& base);
// Raises the soft limit of open files to the hard one, as servers do, and checks that `parallel`
// downloads of `connections` connections each fit what is left; "" or why not.
std::string fitOpenFiles(uint64_t parallel, uint64_t connections);
// The --connections of options that parse (their own check reports the others), else 1.
uint64_t connectionsOf(const DownloadOptions& o);

} // namespace vctool
