#pragma once

// A real forward proxy on 127.0.0.1 and a free port, with its own configuration in a temporary
// folder; started per test, stopped with it:
//   Tinyproxy  Debian's tinyproxy 1.11 (/usr/bin/tinyproxy): no ConnectPort line, so CONNECT
//              is allowed to every port (an https server of the test's)
//   Squid      Debian's squid 5 (/usr/sbin/squid): no cache, CONNECT allowed to every port;
//              as root it runs as the user proxy, who is given the folder
// Both let only 127.0.0.1 in. A client is pointed at it through the environment that libcurl
// reads: environment() is "http_proxy=URL https_proxy=URL no_proxy= NO_PROXY=", ready to put
// before a command of the shell. log() is the proxy's own log (tinyproxy's log file, squid's
// access log): a line for each request it carried, with "GET URL" or "CONNECT HOST:PORT".
// A test skips itself when the program is missing:
//   VCTEST_SKIP_WITHOUT(vctest::ProxyServer::program(kind), vctest::ProxyServer::package(kind)).

#include "tests/support/ServerProcess.h"

#include <string>

namespace vctest {

class ProxyServer {
public:
    enum class Kind { Tinyproxy, Squid };
    static const char* program(Kind kind);
    static const char* package(Kind kind);
    static const char* name(Kind kind) { return package(kind); }

    // Fails the test (ADD_FAILURE) when the proxy cannot start; see ok().
    explicit ProxyServer(Kind kind);
    bool ok() const { return port_ > 0; }
    Kind kind() const { return kind_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string environment() const {
        return "http_proxy=" + url() + " https_proxy=" + url() + " no_proxy= NO_PROXY=";
    }
    std::string log() const;
    // Waits until the log holds text (see waitFor: squid writes a request's line once it has
    // ended); false after 30 s.
    bool waitForLog(const std::string& text) const;

private:
    void configureTinyproxy(int port) const;
    void configureSquid(int port) const;

    Kind kind_;
    ServerFolder folder_;
    ServerProcess process_;
    int port_ = 0;
};

} // namespace vctest
