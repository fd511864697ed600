#pragma once

// Running the tool as a user runs it: the installed binary in a subprocess (no
// LD_LIBRARY_PATH), on real files.

#include "tests/support/TestSupport.h"

#include <algorithm>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace vctool_test {

inline const std::string kTool = VAULTCLIENT_TOOL;
inline const std::string kQuotedTool = "env -u LD_LIBRARY_PATH " + vctest::shellQuote(kTool);

// The installed tool's command line and the environment a user starts it with (this process's,
// without LD_LIBRARY_PATH), ready for posix_spawn or execve.
class ToolInvocation {
public:
    explicit ToolInvocation(const std::vector<std::string>& args) : args_(args) {
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("LD_LIBRARY_PATH=", 0) != 0) env_.emplace_back(*e);
        argv_.push_back(const_cast<char*>(kTool.c_str()));
        for (auto& a : args_) argv_.push_back(a.data());
        argv_.push_back(nullptr);
        for (auto& e : env_) envp_.push_back(e.data());
        envp_.push_back(nullptr);
    }
    ToolInvocation(const ToolInvocation&) = delete;
    ToolInvocation& operator=(const ToolInvocation&) = delete;
    char* const* argv() const { return argv_.data(); }
    char* const* envp() const { return envp_.data(); }

private:
    std::vector<std::string> args_, env_;
    std::vector<char*> argv_, envp_;
};

struct Result {
    int status;
    std::string out, err;
};

// The tool with args (shell words), standard input from `input`.
inline Result tool(const std::string& args, const std::string& input = "") {
    vctest::TempDir io;
    vctest::writeFile(io.file("in"), input);
    Result r{};
    r.out = vctest::run(kQuotedTool + " " + args + " <" + vctest::shellQuote(io.file("in")) +
                            " 2>" + vctest::shellQuote(io.file("err")),
                        &r.status);
    r.err = vctest::readFile(io.file("err"));
    return r;
}

// A shell command line with the tool in it; its standard error is captured.
inline Result shell(const std::string& command) {
    vctest::TempDir io;
    Result r{};
    r.out = vctest::run("{ " + command + " ; } 2>" + vctest::shellQuote(io.file("err")), &r.status);
    r.err = vctest::readFile(io.file("err"));
    return r;
}

inline int lineCount(const std::string& s) {
    return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
}

// "CRC LENGTH" as the system's cksum prints it for the file.
inline std::string cksumOf(const std::string& path) {
    std::string line = vctest::run("cksum < " + vctest::shellQuote(path));
    return line.substr(0, line.find('\n'));
}

inline std::string downloadArgs(const std::string& url, const std::string& target,
                                const std::string& more = "") {
    return "download " + vctest::shellQuote(url) + " " + vctest::shellQuote(target) +
           (more.empty() ? "" : " ") + more;
}

inline bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Runs the tool on args with its output to /dev/null; its exit status and peak memory (KiB).
inline bool runMeasured(const std::vector<std::string>& args, int& status, long& maxRssKiB) {
    std::vector<char*> argv{const_cast<char*>(kTool.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, kTool.c_str(), &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    if (rc != 0) return false;
    int wstatus = 0;
    struct rusage usage {};
    if (wait4(pid, &wstatus, 0, &usage) != pid) return false;
    status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    maxRssKiB = usage.ru_maxrss;
    return true;
}

} // namespace vctool_test
