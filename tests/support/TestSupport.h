#pragma once

// Shared test helpers: a fresh temporary directory per test and a capture of the library's
// trace lines.

#include "vaultclient/VaultClient.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace vctest {

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// Switches PRAXIVaultTrace on into a sink for its lifetime; restores the channel after.
class TraceCapture {
public:
    TraceCapture();
    ~TraceCapture();
    std::vector<std::string> lines() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    bool wasEnabled_;
};

void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);
std::string randomBytes(std::size_t n, unsigned seed);
// Runs a shell command and returns its standard output; exit status into *status when given.
std::string run(const std::string& command, int* status = nullptr);
// Limits the size of files this process writes (RLIMIT_FSIZE) for its lifetime; a write past
// the limit then fails with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
public:
    explicit FileSizeLimit(unsigned long bytes);
    ~FileSizeLimit();

private:
    unsigned long oldSoft_;
};

// Deletes a whole message tree at the end of a scope.
struct TreeGuard {
    VaultNode* node;
    ~TreeGuard() { VaultNode::DeleteTree(node); }
};

// Binds a Unix socket at path: a file that exists but cannot be opened. Returns its descriptor.
int bindUnixSocket(const std::string& path);
// Single-quotes a text for the shell.
std::string shellQuote(const std::string& s);
// A free port on 127.0.0.1, as the kernel hands one out.
int freePort();
// A socket listening on 127.0.0.1 and a port the kernel hands out; -1 when it cannot be made.
int listenOnLoopback(int& port);
// Whether something accepts connections on 127.0.0.1:port.
bool accepts(int port);

} // namespace vctest
