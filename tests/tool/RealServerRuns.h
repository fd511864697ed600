#pragma once

// What the tool's tests against real servers share: a download run as a user runs it (with a
// proxy's environment when given), cmp, the headers of an answer, and TMPDIR set for a scope.

#include "tests/support/TestSupport.h"
#include "tests/tool/ToolRunner.h"

#include <cstdlib>
#include <optional>
#include <string>

namespace vctool_test::real_servers {

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Whether cmp finds the two files equal.
inline bool sameFiles(const std::string& a, const std::string& b) {
    int status = -1;
    vctest::run("cmp -s " + vctest::shellQuote(a) + " " + vctest::shellQuote(b), &status);
    return status == 0;
}

// The tool's download of url into target, with the environment settings given first (a
// proxy's); without them, straight to the server whatever proxy the user's environment names.
inline Result download(const std::string& url, const std::string& target,
                       const std::string& more = "", const std::string& environment = "") {
    return shell("env " + (environment.empty() ? "no_proxy='*' NO_PROXY='*'" : environment) + " " +
                 kQuotedTool + " " + downloadArgs(url, target, more) + " </dev/null");
}

// The headers of curl's answer to a request of the first byte (straight to the server).
inline std::string firstByteHeaders(const std::string& url) {
    return vctest::run("curl -s --noproxy '*' -o /dev/null -D - -r 0-0 " + vctest::shellQuote(url));
}

// The value of an answer's header, "" when it has none.
inline std::string headerOf(const std::string& headers, const std::string& name) {
    const std::size_t at = headers.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    const std::size_t from = at + name.size() + 4;
    return headers.substr(from, headers.find("\r\n", from) - from);
}

// Sets TMPDIR for a scope and puts the old value back after.
class TemporaryFolderSetting {
public:
    explicit TemporaryFolderSetting(const std::string& folder) {
        if (const char* old = std::getenv("TMPDIR")) old_ = old;
        ::setenv("TMPDIR", folder.c_str(), 1);
    }
    ~TemporaryFolderSetting() {
        if (old_)
            ::setenv("TMPDIR", old_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
    TemporaryFolderSetting(const TemporaryFolderSetting&) = delete;
    TemporaryFolderSetting& operator=(const TemporaryFolderSetting&) = delete;

private:
    std::optional<std::string> old_;
};

} // namespace vctool_test::real_servers
