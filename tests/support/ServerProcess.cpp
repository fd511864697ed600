/*
 * Holds what the test servers share: a folder that a server under another user can reach, the
 * start and stop of a server process, and helpers for its files and logs. ServerProcess::start()
 * asks its caller for a configuration per port, launches the program and polls listening() until
 * that very process holds the port. stop() ends the whole process group and reaps the server. The
 * waiting helpers poll every 10 ms with an upper limit, so a server that hangs fails a test
 * instead of blocking it.
 */
#include "tests/support/ServerProcess.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace vctest {

namespace {

// Whether every folder from / down to path may be entered by any user.
bool enterableByAll(const std::filesystem::path& path) {
    std::filesystem::path at;
    // For /tmp/a this checks "/", "/tmp" and "/tmp/a" in turn; one folder without the execute bit
    // for others closes off everything below it.
    for (const auto& part : path) {
        at /= part;
        struct stat st {};
        if (::stat(at.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
    }
    return true;
}

std::string makeFolderUnder(const std::filesystem::path& parent) {
    // mkdtemp replaces the XXXXXX in place, so tmpl must be writable. It creates the folder with
    // mode 0700, which the chmod opens for a server that runs as another user. An empty result
    // means failure.
    std::string tmpl = (parent / "vaultclient-server-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return "";
    ::chmod(tmpl.c_str(), 0755);
    return tmpl;
}

void chownTree(const std::filesystem::path& root, uid_t uid, gid_t gid) {
    std::error_code ec;
    // lchown changes a symbolic link itself, never the file it points to, which may lie outside
    // the folder.
    if (::lchown(root.c_str(), uid, gid) != 0) return;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (::lchown(it->path().c_str(), uid, gid) != 0) return;
}

} // namespace

bool installed(const std::string& program) {
    return ::access(program.c_str(), X_OK) == 0;
}

bool runningAsRoot() {
    return ::geteuid() == 0;
}

ServerFolder::ServerFolder() {
    std::error_code ec;
    const std::filesystem::path temporary = std::filesystem::temp_directory_path(ec);
    // Only root's servers change their user, so only then must the temporary folder be open to
    // all; a private TMPDIR of root's is passed over for /tmp.
    if (!ec && (!runningAsRoot() || enterableByAll(temporary))) path_ = makeFolderUnder(temporary);
    if (path_.empty()) path_ = makeFolderUnder("/tmp");
    if (path_.empty()) throw std::runtime_error("cannot make a folder for a test server");
}

ServerFolder::~ServerFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void ServerFolder::giveTo(const std::string& user) const {
    if (!runningAsRoot()) return;
    const passwd* pw = ::getpwnam(user.c_str());
    if (pw) chownTree(path_, pw->pw_uid, pw->pw_gid);
}

bool listening(int port, pid_t pid) {
    char local[32];
    std::snprintf(local, sizeof local, ":%04X", static_cast<unsigned>(port));
    std::istringstream table(readFile("/proc/net/tcp"));
    std::string line;
    std::getline(table, line);        // the heading
    std::vector<std::string> sockets; // "socket:[INODE]" of each listening socket on the port
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode;
        if (state == "0A" && address.size() == 13 && address.compare(8, 5, local) == 0 &&
            (address.compare(0, 8, "0100007F") == 0 || address.compare(0, 8, "00000000") == 0))
            sockets.push_back("socket:[" + inode + "]");
    }
    if (sockets.empty()) return false;
    // Only a socket of this process counts: another program may hold the port it was to take.
    std::error_code ec;
    // If the process has gone, the iterator is at its end from the start and the answer is false.
    // A descriptor closed meanwhile yields an empty target, which matches nothing.
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (auto it = std::filesystem::directory_iterator(fds, ec);
         it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string target = std::filesystem::read_symlink(it->path(), ec).string();
        for (const std::string& socket : sockets)
            if (target == socket) return true;
    }
    return false;
}

bool waitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 3000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look after the final sleep, about 30 seconds in.
    return done();
}

// Sorted by start, the spans are walked while next marks the first byte not yet covered. For size
// 200, "bytes=0-99" and "bytes=50-199" move it to 100 and then 200: covered. With "bytes=150-199"
// as the second, 150 lies past 100 and next stays there: a gap. Open ranges such as "bytes=0-" do
// not parse to two numbers and are left out.
bool rangesCover(const std::vector<std::pair<std::string, std::string>>& answers,
                 std::size_t size) {
    std::vector<std::pair<std::size_t, std::size_t>> spans; // [first, last + 1)
    for (const auto& [range, status] : answers) {
        std::size_t first = 0, last = 0;
        if (status == "206" && std::sscanf(range.c_str(), "bytes=%zu-%zu", &first, &last) == 2)
            spans.emplace_back(first, last + 1);
    }
    std::sort(spans.begin(), spans.end());
    std::size_t next = 0;
    for (const auto& [from, to] : spans)
        if (from <= next) next = std::max(next, to);
    return next >= size;
}

void putFile(const std::string& path, const std::string& content, FileTime time) {
    const std::string temporary = path + ".new";
    writeFile(temporary, content);
    ::chmod(temporary.c_str(), 0644);
    static long serial = 0;
    struct timeval now {};
    ::gettimeofday(&now, nullptr);
    // Old files lie about 55 hours back, one second apart by serial: at clock 1000000 two puts get
    // 800001 and 800002, so a rewrite changes the modification time even within one second.
    if (time == FileTime::Old) {
        ++serial;
        const struct timeval times[2] = {{now.tv_sec - 200000 + serial, 0},
                                         {now.tv_sec - 200000 + serial, 0}};
        ::utimes(temporary.c_str(), times);
    } else if (time == FileTime::JustWritten) {
        // This time is an hour ahead of the clock, so the file does not age into the past while a
        // test runs.
        const struct timeval times[2] = {{now.tv_sec + 3600, now.tv_usec},
                                         {now.tv_sec + 3600, now.tv_usec}};
        ::utimes(temporary.c_str(), times);
    }
    // The rename swaps the finished file in at once, so a server never reads a half-written one.
    std::rename(temporary.c_str(), path.c_str());
}

std::vector<std::string> lines(const std::string& path) {
    std::vector<std::string> out;
    std::istringstream in(readFile(path));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

namespace {

// Starts argv in a process group of its own (so that stop() reaches its children too), its
// input from /dev/null, its output and errors to outputFile, none of this process's other
// descriptors open in it (a test's listening sockets stay the test's), and ended by the kernel
// should this process die first (a crash or a time-out leaves no server behind; a server that
// changes its user, as squid does as root, loses that). Everything but the system calls is
// made before the fork.
pid_t launch(const std::vector<char*>& argv, const std::string& outputFile) {
    // Taken before the fork, for the child to compare with its getppid().
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid != 0) {
        if (pid > 0) ::setpgid(pid, pid); // as the child does: whichever comes first
        return pid;
    }
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after prctl. Had it died before, the child
    // would already have another parent, and it leaves here.
    if (::getppid() != parent) ::_exit(127);
    const int in = ::open("/dev/null", O_RDONLY);
    // Appending keeps the output of earlier attempts, so a failure message shows them all.
    const int out = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // The descriptors are copied onto 0, 1 and 2 first, because close_range then drops everything
    // from 3 up.
    if (in < 0 || out < 0 || ::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
        ::dup2(out, STDERR_FILENO) < 0)
        ::_exit(127);
    ::close_range(3, ~0U, 0);
    ::execve(argv[0], argv.data(), environ);
    ::_exit(127);
}

} // namespace

// Returns the port the server listens on, or 0 once five attempts have failed or a fork fails.
// configure is called again for each attempt and must not rely on an earlier port. A server this
// object already runs is stopped first.
int ServerProcess::start(const std::function<std::vector<std::string>(int port)>& configure,
                         const std::string& outputFile) {
    stop();
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int port = freePort();
        if (port <= 0) continue;
        std::vector<std::string> args = configure(port);
        std::vector<char*> argv;
        argv.reserve(args.size() + 1);
        // argv points into the strings of args, which must stay unchanged until launch() has
        // forked.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const pid_t pid = launch(argv, outputFile);
        if (pid < 0) return 0;
        bool up = false, ended = false;
        for (int i = 0; i < 3000 && !up && !ended; ++i) {
            // A successful waitpid also reaps the process, and its pid may then be reused; ended
            // keeps the code below from signalling it.
            ended = ::waitpid(pid, nullptr, WNOHANG) == pid; // e.g. the port was taken
            up = !ended && listening(port, pid);
            if (!up && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (up) {
            pid_ = pid;
            return port;
        }
        if (!ended) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    return 0;
}

void ServerProcess::stop() {
    // Makes a second call, or one before any start, do nothing; pid_ is reset at the end for that.
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    bool ended = false;
    // The server gets about 20 seconds to end after SIGTERM, then its whole group is killed.
    for (int i = 0; i < 2000 && !ended; ++i) {
        ended = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
}

} // namespace vctest
