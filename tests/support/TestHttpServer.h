#pragma once

// An HTTP server on 127.0.0.1 (an ephemeral port), in-process, for download tests and
// benchmarks. /files/NAME serves a registered content with byte ranges; /fault/MODE/NAME answers
// a ranged GET of NAME in one of the faulty ways below.

#include <httplib.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vctest {

class TestHttpServer {
public:
    // Faulty modes: "status" (500), "longer" (one byte more than asked), "shorter" (one byte
    // less), "nobody" (206 with no body), "drop" (the connection closes mid-segment), "ignore"
    // (200 with the whole content, Range ignored), "stall" (headers, then nothing for a while),
    // "half" (ranges that end in the first half of the content are answered whole, the others
    // close mid-segment), "trickle" (headers, then 2 bytes a second, for at most 20 s), "slow"
    // (the asked range in 20 pieces 50 ms apart). Those modes but "ignore" answer the first
    // byte alone (a length query) rightly. These spoil every answer: "startotal"
    // (Content-Range totals of "*"), "gzip" (Content-Encoding: gzip on the asked bytes as they
    // are), "etagflip" (a new strong ETag on every answer, If-Range ignored; "weakflip" the same
    // with weak tags), "redirect" (302 to /files/NAME) and "flaky" (every other answer a 503
    // with Retry-After: 0, the others right; "flakybig" the same with a 2000-byte error page) and
    // "chunked200" (the whole content, chunked, no Content-Length, Range ignored).
    // Of the segment modes, "bigerror" answers a 404 with a 2000-byte page, "retrylater" a
    // 503 with Retry-After: 30, "weak" gives one weak ETag alone, "badrequest" a 400, and
    // "flakydrop" closes every other answer mid-segment (the others right). Every HEAD request of
    // the fault server is answered with Content-Length: 0.
    TestHttpServer();
    ~TestHttpServer();

    void addFile(const std::string& name, std::string content);
    // Serves a file on disk (read at each request, so it may be large and sparse) as NAME.
    void addDiskFile(const std::string& name, const std::string& path);
    int port() const { return port_; }
    std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string url(const std::string& name) const { return baseUrl() + "/files/" + name; }
    // Where the faulty answers come from: the same paths on another port.
    std::string faultUrl(const std::string& mode, const std::string& name) const {
        return "http://127.0.0.1:" + std::to_string(faultPort_) + "/fault/" + mode + "/" + name;
    }
    // The Range headers received so far, in order.
    std::vector<std::string> ranges() const;
    void clearRanges();
    // How many client connections (distinct client ports) the requests came on.
    int connections() const;

private:
    void startFaultServer();
    void answerFault(int connection);

    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<const std::string>> files_;
    std::map<std::string, std::string> diskFiles_;
    std::vector<std::string> ranges_;
    std::set<int> ports_;
    int faultSocket_ = -1;
    int faultPort_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> answers_{0};
    std::thread faultThread_;
    std::vector<std::thread> connectionThreads_;
};

} // namespace vctest
