#pragma once

// A real Apache 2.4 (Debian's apache2 binary, /usr/sbin/apache2) on 127.0.0.1 and a free port,
// with a minimal configuration of its own in a temporary folder (mpm_event, mod_mime,
// mod_alias, mod_authz_core; no site of the system's); started per test, stopped with it. Its
// files are served two ways:
//   /files/NAME    as Apache serves static files: ETag (its default FileETag MTime Size),
//                  Last-Modified, byte ranges
//   /noetag/NAME   with FileETag None, so that Last-Modified is the only validator
// What Apache sends depends on the file's time (put's FileTime):
//   Old          a strong ETag and a Last-Modified that If-Range may name
//   Now          a file changed within the last minute: Apache answers an If-Range that names
//                its Last-Modified date with 200 and the whole body (it takes such a date as
//                weak); within the first second its ETag is weak too
//   JustWritten  a weak ETag (W/"...") and a Last-Modified equal to the Date, on every request
// Every request is logged as "RANGE|IF-RANGE|ACCEPT-ENCODING|STATUS" (requests()), a header
// that was not sent as an empty field, as NginxServer logs them.
// As root, Apache's workers run as www-data: the folder lies where www-data can reach it.
// A test skips itself when apache2 is missing: VCTEST_SKIP_WITHOUT(vctest::kApache, "apache2").

#include "tests/support/ServerProcess.h"

#include <cstddef>
#include <string>
#include <vector>

namespace vctest {

inline const char* const kApache = "/usr/sbin/apache2";

class ApacheServer {
public:
    ApacheServer(); // fails the test (ADD_FAILURE) when Apache cannot start; see ok()
    bool ok() const { return port_ > 0; }
    int port() const { return port_; }
    std::string url(const std::string& name, const std::string& way = "files") const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/" + way + "/" + name;
    }
    void put(const std::string& name, const std::string& content,
             FileTime time = FileTime::Old) const;
    std::string path(const std::string& name) const { return folder_.file("www/" + name); }
    std::vector<std::string> requests() const;
    void clearRequests() const;
    // Waits until the logged 206 answers cover the bytes 0 to size - 1 (see waitFor: Apache
    // writes a request's line once its answer has gone out); false after 30 s.
    bool waitForRanges(std::size_t size) const;

private:
    ServerFolder folder_;
    ServerProcess process_;
    int port_ = 0;
};

} // namespace vctest
