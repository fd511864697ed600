#pragma once

// A real lighttpd 1.4 (Debian's lighttpd, /usr/sbin/lighttpd) on 127.0.0.1 and a free port, with
// a minimal configuration of its own in a temporary folder; started per test, stopped with it.
// It serves its files at /NAME with byte ranges. Which validators lighttpd 1.4.69 sends depends
// on its configuration, as checked on this machine:
//   None          no mimetype.assign at all (lighttpd's built-in default, as in a configuration
//                 written from scratch): neither ETag nor Last-Modified, on 200 and 206 alike,
//                 and If-Range is never honoured (every range carrying it is answered 200)
//   Both          a mimetype.assign (as Debian's packaged configuration has): a strong ETag and
//                 Last-Modified
//   LastModified  the same with static-file.etags disabled: Last-Modified only
// Every request is logged as "RANGE|IF-RANGE|STATUS"; lighttpd writes its log lines in batches,
// so requests() reads them once the server has been stopped (stop()).
// lighttpd runs as the user who starts it (no server.username): as root too.
// A test skips itself when it is missing: VCTEST_SKIP_WITHOUT(vctest::kLighttpd, "lighttpd").

#include "tests/support/ServerProcess.h"

#include <string>
#include <vector>

namespace vctest {

inline const char* const kLighttpd = "/usr/sbin/lighttpd";

class LighttpdServer {
public:
    enum class Validators { None, Both, LastModified };
    // Fails the test (ADD_FAILURE) when lighttpd cannot start; see ok().
    explicit LighttpdServer(Validators validators = Validators::None);
    bool ok() const { return port_ > 0; }
    std::string url(const std::string& name) const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
    }
    void put(const std::string& name, const std::string& content,
             FileTime time = FileTime::Old) const;
    std::string path(const std::string& name) const { return folder_.file("www/" + name); }
    void stop() { process_.stop(); }
    std::vector<std::string> requests() const { return lines(folder_.file("requests.log")); }

private:
    ServerFolder folder_;
    ServerProcess process_;
    int port_ = 0;
};

} // namespace vctest
