#pragma once

// A real nginx (Debian's nginx-light) on 127.0.0.1 and a free port, with its own configuration
// in a temporary folder; started per test, stopped with it. Its files are served three ways:
//   /files/NAME    as nginx serves static files (strong ETag, Last-Modified, byte ranges)
//   /noetag/NAME   without ETag, so that Last-Modified is the only validator
//   /slow/NAME     at 256 KiB a second, for downloads that can be cut
//   /slow-noetag/NAME  both
//   /noranges/NAME  with ranges refused (max_ranges 0: every GET is answered 200, whole)
// Every request is logged as "RANGE|IF-RANGE|ACCEPT-ENCODING|STATUS" (requests()).

#include "tests/support/TestSupport.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace vctest {

class NginxServer {
public:
    NginxServer(); // fails the test (ADD_FAILURE) when nginx cannot start; see ok()
    ~NginxServer();
    bool ok() const { return pid_ > 0; }
    std::string url(const std::string& name, const std::string& way = "files") const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/" + way + "/" + name;
    }
    // Writes a file as a new one (a new inode, a new modification time: a new validator).
    void put(const std::string& name, const std::string& content, long mtimeShift = 0);
    std::string path(const std::string& name) const { return www_ + "/" + name; }
    std::vector<std::string> requests() const;
    void clearRequests();

private:
    TempDir dir_;
    std::string www_, log_;
    int port_ = 0;
    pid_t pid_ = -1;
};

} // namespace vctest
