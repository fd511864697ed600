/*
 * Provides scoped helpers that change the file system or the process and undo it in their
 * destructors, and free functions for files, shell commands and loopback sockets. The trace
 * channel and the file size limit belong to the whole process, so overlapping scopes must end in
 * reverse order. Failures are reported in different ways: some functions throw, others return an
 * empty string, 0 or -1, so callers need to check the latter.
 */
#include "tests/support/TestSupport.h"

#include <arpa/inet.h>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <random>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vctest {

TempDir::TempDir() {
    // mkdtemp replaces the X characters in place, so it needs a writable string, which then holds
    // the real path.
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "vaultclient-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // The error_code overloads keep a failed cleanup from throwing out of the destructor.
    std::error_code ec;
    // Make read-only directories removable again.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // The iterator enters a directory only at the next increment, so the rights added here
        // come in time for it to be read. Removing entries needs write permission on their
        // directory.
        if (it->is_directory(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    }
    // The iterator does not visit its own starting directory.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

TraceCapture::TraceCapture() : wasEnabled_(PRAXIVaultTrace.IsEnabled()) {
    // Set before the channel is enabled, so that no line misses the sink. The lock is there
    // because lines may come from several threads, and each line is copied since a view does not
    // own its text.
    PRAXIVaultTrace.SetSink([this](std::string_view line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.emplace_back(line);
    });
    PRAXIVaultTrace.SetEnabled(true);
}

TraceCapture::~TraceCapture() {
    // Switched back before the sink goes, as the sink points into this object.
    PRAXIVaultTrace.SetEnabled(wasEnabled_);
    PRAXIVaultTrace.SetSink({});
}

std::vector<std::string> TraceCapture::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

void TraceCapture::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened gives an empty string, not an exception.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string randomBytes(std::size_t n, unsigned seed) {
    // The standard fixes the output of mt19937, so a seed gives the same bytes on every platform,
    // and a shorter result is a prefix of a longer one.
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
    return s;
}

std::string run(const std::string& command, int* status) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    // *status stays untouched when the command cannot be started.
    if (!p) return out;
    std::array<char, 4096> buf;
    std::size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    int st = pclose(p);
    // A shell ended by a signal has no exit status and is reported as -1.
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

FileSizeLimit::FileSizeLimit(unsigned long bytes) {
    struct rlimit r {};
    getrlimit(RLIMIT_FSIZE, &r);
    oldSoft_ = r.rlim_cur;
    // Ignored before the limit drops, since the signal's default action ends the process.
    signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit changes; an unprivileged process could not raise a lowered hard limit
    // again.
    r.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &r);
}

FileSizeLimit::~FileSizeLimit() {
    struct rlimit r {};
    getrlimit(RLIMIT_FSIZE, &r);
    r.rlim_cur = oldSoft_;
    setrlimit(RLIMIT_FSIZE, &r);
}

int bindUnixSocket(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("cannot bind " + path);
    // The caller owns the descriptor. Closing it does not remove the socket file.
    return fd;
}

std::string shellQuote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        // Nothing is special between single quotes but the quote itself, which has to close the
        // text, add an escaped quote and reopen: it's becomes 'it'\''s'.
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

// Binds to port 0, reads back the kernel's choice and closes the socket, so another process may
// take the port before the caller does. Returns 0 on failure.
int freePort() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(s);
    return port;
}

// Unlike freePort, keeps the socket open, so the port stays taken. The caller closes it; port is
// written only on success.
int listenOnLoopback(int& port) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(s, 16) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (s >= 0) ::close(s);
        return -1;
    }
    port = ntohs(addr.sin_port);
    return s;
}

bool accepts(int port) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // Makes a real connection and closes it without sending, which the server at the other end
    // gets to see.
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(s);
    return ok;
}

} // namespace vctest
