#pragma once

// Running the tool as a user runs it: the installed binary in a subprocess (no
// LD_LIBRARY_PATH), on real files.

#include "tests/support/TestSupport.h"

#include <algorithm>
#include <string>
#include <sys/stat.h>

namespace vctool_test {

inline const std::string kTool = VAULTCLIENT_TOOL;
inline const std::string kQuotedTool = "env -u LD_LIBRARY_PATH " + vctest::shellQuote(kTool);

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

} // namespace vctool_test
