#pragma once

// A real nginx (Debian's nginx-light) on 127.0.0.1 and a free port in the setups that sit in
// front of a document: https with a certificate of the test's own CA (and HTTP/2, which this
// build has), a reverse proxy with a cache in front of an origin, and a limit of connections
// per client address. Its own configuration in a temporary folder; started per test, stopped
// with it; one process that runs as the user who starts it (no workers of another user).
//   /files/NAME   the file NAME that put() wrote, as nginx serves static files (strong ETag,
//                 Last-Modified, byte ranges); with an origin, origin + NAME through the cache
// Every request is logged (requests()) with nginx's $connection, the serial number of the TCP
// connection that carried it, so that connections() counts the client's TCP connections: over
// HTTP/2 the streams of one connection share it.

#include "tests/support/ServerProcess.h"
#include "tests/support/TestCertificates.h"

#include <cstddef>
#include <string>
#include <vector>

namespace vctest {

class NginxFrontServer {
public:
    struct Options {
        // https with this server certificate (a client is given certificates->caFile()).
        const TestCertificates* certificates = nullptr;
        bool http2 = false; // with certificates: "listen ... ssl http2"
        // limit_conn per client address: the requests past it that are under way at once
        // (nginx counts those, not idle connections) are answered 503.
        int connectionsPerClient = 0;
        // limit_rate: each answer at most this many bytes a second (0: full speed), so that
        // the requests of parallel connections are under way at the same time.
        long bytesPerSecond = 0;
        // A reverse proxy with proxy_cache in front of this base address ("http://host:port/
        // files/"), in place of serving put()'s files.
        std::string origin;
    };
    struct Request {
        std::string range, ifRange, status, connection, protocol, cacheStatus;
    };

    // Whether this nginx build has HTTP/2 (Debian's nginx-light has).
    static bool hasHttp2();
    // Fails the test (ADD_FAILURE) when nginx cannot start; see ok().
    explicit NginxFrontServer(const Options& options);
    bool ok() const { return port_ > 0; }
    int port() const { return port_; }
    std::string url(const std::string& name) const {
        return std::string(https_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
               "/files/" + name;
    }
    void put(const std::string& name, const std::string& content,
             FileTime time = FileTime::Old) const;
    // The requests answered so far, in the order their answers ended.
    std::vector<Request> requests() const;
    // How many TCP connections the requests so far came on.
    int connections() const;
    // Waits until the logged 206 answers cover the bytes 0 to size - 1 (see waitFor: nginx
    // writes a request's line once its answer has gone out); false after 30 s.
    bool waitForRanges(std::size_t size) const;
    void clearRequests() const;

private:
    ServerFolder folder_;
    ServerProcess process_;
    int port_ = 0;
    bool https_ = false;
};

} // namespace vctest
