#pragma once

// What the real-server fixtures share: a folder that the server's own user can reach, and a
// server program run in the foreground on a free port of 127.0.0.1, stopped with its owner.

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace vctest {

// Whether program is a file this process may run.
bool installed(const std::string& program);
// Whether this process runs as root (servers then drop their privileges to another user).
bool runningAsRoot();

// A fresh folder for one server's configuration, files and logs, removed with everything in it.
// It lies under the system's temporary folder when every folder above it may be entered by any
// user, else under /tmp: as root a server's workers run as another user (www-data, proxy,
// nobody), who must reach it even from a 0700 home or TMPDIR. The folder itself is 0755.
class ServerFolder {
public:
    ServerFolder();
    ~ServerFolder();
    ServerFolder(const ServerFolder&) = delete;
    ServerFolder& operator=(const ServerFolder&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Gives the folder and all in it to user (a name from the password file); a no-op unless
    // this process runs as root.
    void giveTo(const std::string& user) const;

private:
    std::string path_;
};

// A server program in the foreground. start() tries up to five free ports: configure(port)
// writes the configuration for that port and returns the command line; the server counts as up
// once it listens on 127.0.0.1:port with a socket of its own (it is not connected to, so that
// no request or connection shows in its logs). A program that ends before that, or does not
// listen within 30 s, is ended and the next port tried. The server gets none of this process's
// descriptors, and the kernel ends it when the thread that started it ends (a test that
// crashes or times out leaves no server behind): start and stop it on the test's thread.
class ServerProcess {
public:
    ServerProcess() = default;
    ~ServerProcess() { stop(); }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    // The port it listens on, or 0 when it did not start. Its standard output and error go to
    // outputFile.
    int start(const std::function<std::vector<std::string>(int port)>& configure,
              const std::string& outputFile);
    // SIGTERM, then SIGKILL if it has not ended within 20 s; waits for it.
    void stop();
    bool running() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

// The modification time that putFile gives a file.
enum class FileTime {
    Old,         // a whole second well in the past, one of its own for each file written
    Now,         // the write's own time, with its fraction of a second, as an editor leaves it
    JustWritten, // an hour ahead: to a server the file changed within the second it answers,
                 // on every request, however loaded the machine is
};
// Writes a file readable by all as a new one (a new inode), then gives it its time.
void putFile(const std::string& path, const std::string& content, FileTime time = FileTime::Old);

// Whether process pid listens on 127.0.0.1:port (from /proc, without connecting).
bool listening(int port, pid_t pid);
// Waits until done() holds, asking every 10 ms; false if it does not within 30 s (a guard
// against a hang, not a measure). For what a server writes just after its answer has gone
// out (log lines), which a client that has ended may not see yet.
bool waitFor(const std::function<bool()>& done);
// Whether the ranges ("bytes=A-B") of the answers with status 206 cover the bytes 0 to
// size - 1; each answer is (range, status).
bool rangesCover(const std::vector<std::pair<std::string, std::string>>& answers, std::size_t size);
// The lines of a text file.
std::vector<std::string> lines(const std::string& path);

} // namespace vctest

// Skips the test, saying why, when program (a path) is not installed; package is the Debian
// package that brings it.
#define VCTEST_SKIP_WITHOUT(program, package)                                                      \
    do {                                                                                           \
        if (!vctest::installed(program))                                                           \
            GTEST_SKIP() << (program) << " is not installed (the Debian package " << (package)     \
                         << "; cmake/bootstrap.sh test installs it)";                              \
    } while (0)
