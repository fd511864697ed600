// Peak resident memory of the tool's `msg show` on messages of given sizes, read from a file and
// from a pipe. "text" messages are blank padding and one Attr, so that the tree is small and the
// figure is the reading's; "attrs" messages are all Attr elements, so that the tree counts too.
// "above start" is the peak less that of a message of a few bytes, "ratio" that over the size.
//   bench_msg_show [MiB ...]          (default: 16 64)

#include "bench/MachineInfo.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

// The tool's peak in KiB on the file, given as FILE or written into its standard input; -1 when
// it does not run or fails.
long peakKiB(const std::string& file, bool pipeIn) {
    std::string tool = VAULTCLIENT_TOOL, msg = "msg", show = "show", path = file;
    std::vector<char*> argv{tool.data(), msg.data(), show.data()};
    if (!pipeIn) argv.push_back(path.data());
    argv.push_back(nullptr);
    int fds[2] = {-1, -1};
    if (pipeIn && ::pipe(fds) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (pipeIn) {
        posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
    }
    pid_t pid = 0;
    int rc = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (pipeIn) {
        ::close(fds[0]);
        if (rc == 0) {
            FILE* in = std::fopen(file.c_str(), "rb");
            std::vector<char> buf(1 << 16);
            std::size_t n = 0;
            while (in && (n = std::fread(buf.data(), 1, buf.size(), in)) > 0)
                if (::write(fds[1], buf.data(), n) != static_cast<ssize_t>(n)) break;
            if (in) std::fclose(in);
        }
        ::close(fds[1]);
    }
    if (rc != 0) return -1;
    int status = 0;
    struct rusage usage {};
    if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return usage.ru_maxrss;
}

std::string message(bool attrs, std::size_t bytes) {
    std::string text = "<?xml version=\"1.0\" ?><Instance Name=\"p\">";
    if (attrs) {
        for (long i = 0; text.size() < bytes; ++i)
            text += "<Attr Name=\"k" + std::to_string(i) + "\" Val=\"v" + std::to_string(i) +
                    "-abcdefghijklmnopqrstuvwxyz\"/>";
    } else {
        // Blanks before the element: Xerces-C passes them on in pieces (blanks after an element
        // it holds whole, in UTF-16, until the next tag).
        if (text.size() < bytes) text.append(bytes - text.size(), ' ');
        text += "<Attr Name=\"a\" Val=\"1\"/>";
    }
    return text + "</Instance>";
}

// The message's size, or 0 when it cannot be written; made and written in a child process.
std::size_t writeMessage(const std::string& path, bool attrs, std::size_t bytes) {
    pid_t pid = ::fork();
    if (pid == 0) {
        const std::string text = message(attrs, bytes);
        FILE* f = std::fopen(path.c_str(), "wb");
        bool ok = f && std::fwrite(text.data(), 1, text.size(), f) == text.size();
        ok = f && std::fclose(f) == 0 && ok;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        return 0;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<long> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atol(argv[i]));
    if (sizes.empty()) sizes = {16, 64};
    std::printf("cpu: %s\n", vcbench::cpuModel().c_str());
    char dir[] = "/tmp/vaultclient-msg-show-XXXXXX";
    if (!::mkdtemp(dir)) return 1;
    const std::string file = std::string(dir) + "/message";
    const std::size_t small = writeMessage(file, false, 0);
    if (small == 0) return 1;
    const long start = peakKiB(file, false);
    std::printf("msg show of a message of %zu bytes: %.1f MiB peak\n", small,
                static_cast<double>(start) / 1024.0);
    std::printf("%-6s %8s %6s %12s %14s %7s\n", "kind", "size MiB", "input", "peak MiB",
                "above start", "ratio");
    int rc = 0;
    for (long mib : sizes) {
        for (bool attrs : {false, true}) {
            // Written by a child process: a spawned child's peak counts the highest memory of
            // its parent up to its exec, so the parent never holds a message.
            const std::size_t size = writeMessage(file, attrs, static_cast<std::size_t>(mib) << 20);
            if (size == 0) return 1;
            for (bool pipeIn : {false, true}) {
                long peak = peakKiB(file, pipeIn);
                if (peak < 0) {
                    rc = 1;
                    continue;
                }
                const double above = static_cast<double>(peak - start) / 1024.0;
                std::printf("%-6s %8.1f %6s %12.1f %14.1f %7.2f\n", attrs ? "attrs" : "text",
                            static_cast<double>(size) / 1048576.0, pipeIn ? "pipe" : "file",
                            static_cast<double>(peak) / 1024.0, above,
                            above * 1048576.0 / static_cast<double>(size));
            }
        }
    }
    ::unlink(file.c_str());
    ::rmdir(dir);
    return rc;
}
