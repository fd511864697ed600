#pragma once

// An HTTP/1.1 server on 127.0.0.1 (in-process, an ephemeral port) that serves one content at
// /doc with byte ranges, keep-alive, a strong ETag and a Last-Modified, where one connection
// is slow and the others send at full speed. The slow one is the first connection that asks a
// range covering slowByte (or the slowConnection-th connection accepted); from then on all its
// answers go out at bytesPerSecond, a piece at a time, or, with bytesPerSecond 0, one piece
// each time the test calls release(). Answers are recorded (answers()), so that a test can see
// which connection delivered which bytes, and waitForSlowAnswer() waits on the slow answer's
// start instead of on time.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vctest {

class TricklingServer {
public:
    struct Options {
        std::size_t slowByte = 0; // the connection whose range covers this byte is slow...
        int slowConnection = 0;   // ...or, when above 0, the connection accepted as this one
        std::size_t bytesPerSecond = 2000; // 0: only what release() lets go
        std::size_t piece = 1000;          // bytes sent at once on the slow connection
    };
    struct Answer {
        int connection;          // 1 for the first connection accepted, and so on
        std::size_t first, last; // the bytes answered (the whole content for a 200)
        std::size_t sent;        // body bytes sent so far
        bool slow;
    };

    TricklingServer(std::string content, const Options& options);
    ~TricklingServer();
    TricklingServer(const TricklingServer&) = delete;
    TricklingServer& operator=(const TricklingServer&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/doc"; }
    // Lets one more piece of the slow connection go out (with bytesPerSecond 0).
    void release();
    // Lets the slow connection send everything from now on, at full speed.
    void releaseAll();
    // Waits until the slow connection has sent the headers of an answer; false if that has
    // not happened within 30 s (a guard against a hang, not a measure).
    bool waitForSlowAnswer();
    std::vector<Answer> answers() const;
    // How many connections were accepted.
    int connections() const;
    // Whether the bytes [first, last] went out in full on connections other than the slow one.
    bool sentByOthers(std::size_t first, std::size_t last) const;

private:
    void serve(int connection, int id);
    // The slow connection's wait before its next piece; false when the server stops.
    bool pace();

    const std::string content_;
    const Options options_;
    int socket_ = -1, port_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int accepted_ = 0, slowId_ = 0, permits_ = 0;
    bool open_ = false, stopping_ = false, slowAnswered_ = false;
    std::vector<Answer> answers_;
    std::vector<int> clients_;
    std::thread acceptor_;
    std::vector<std::thread> threads_;
};

} // namespace vctest
