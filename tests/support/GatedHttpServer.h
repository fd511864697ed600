#pragma once

// An HTTP server on 127.0.0.1 that answers ranged GETs of one content and sends each answer's
// body in pieces, one piece each time the test releases one: a test waits on what the client
// shows instead of on time. A request for the first byte alone (a length query) is answered at
// once. One request per connection. Chunked: every request is answered 200 with the whole content,
// chunked (one chunk a piece) with no length, Range ignored.

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vctest {

class GatedHttpServer {
public:
    enum class Answer { Ranges, Chunked };
    // Bodies are cut into `pieces` pieces of about the same size.
    GatedHttpServer(std::string content, int pieces, Answer how = Answer::Ranges);
    ~GatedHttpServer();
    GatedHttpServer(const GatedHttpServer&) = delete;
    GatedHttpServer& operator=(const GatedHttpServer&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/doc"; }
    // Lets one more piece go out.
    void release();
    // Lets everything go out from now on.
    void releaseAll();
    // Waits until an answer has reached its gate: a client is under way, held at the server.
    void waitUntilHeld();

private:
    void answer(int connection);
    // Waits for a piece's release; false when the server stops.
    bool takePiece();

    const std::string content_;
    const int pieces_;
    const Answer answer_;
    int socket_ = -1, port_ = 0;
    std::mutex mutex_;
    std::condition_variable released_, held_;
    int permits_ = 0, waiting_ = 0;
    bool open_ = false, stopping_ = false;
    std::thread acceptor_;
    std::vector<std::thread> connections_;
};

} // namespace vctest
