#pragma once

// An HTTP server on 127.0.0.1 whose answers a test writes as a function of each request: the
// servers and proxies that misbehave in one way each (a total that no disk holds, a validator
// dropped on ranges, a date sent within its own second, If-Range not honoured). One request
// per connection; the answer is sent whole, then the connection closes. An answer may hold
// back its end until release() (a segment in flight).

#include "tests/support/TestSupport.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vctest {

struct ScriptedRequest {
    std::string head;                  // the request's head, as received
    bool ranged = false;               // a "Range: bytes=A-B" header
    uint64_t first = 0, last = 0;      // its range
    std::string ifRange, cacheControl; // those headers' values ("" when absent)
    int number = 0;                    // 1 for the first request the server received
};

struct ScriptedAnswer {
    std::string head, body; // head without its blank line
    bool holdTail = false;  // the body's last half waits for release()
};

// A 206 of content's [first, last] with Content-Range total `total` and extra header lines.
inline ScriptedAnswer partial(const std::string& content, uint64_t first, uint64_t last,
                              uint64_t total, const std::string& extra = "") {
    last = std::min<uint64_t>(last, content.size() - 1);
    std::string body = content.substr(first, last - first + 1);
    return {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) + "-" +
                std::to_string(last) + "/" + std::to_string(total) +
                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra,
            body};
}

// A 200 with the whole content.
inline ScriptedAnswer whole(const std::string& content, const std::string& extra = "") {
    return {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(content.size()) + "\r\n" + extra,
            content};
}

class ScriptedHttpServer {
public:
    using Script = std::function<ScriptedAnswer(const ScriptedRequest&)>;
    explicit ScriptedHttpServer(Script script) : script_(std::move(script)) {
        socket_ = listenOnLoopback(port_);
        if (socket_ < 0) throw std::runtime_error("cannot start the scripted HTTP server");
        acceptor_ = std::thread([this] {
            for (int c; (c = ::accept(socket_, nullptr, nullptr)) >= 0;) {
                std::lock_guard<std::mutex> hold(mutex_);
                if (stopping_) {
                    ::close(c);
                    break;
                }
                connections_.emplace_back([this, c] { answer(c); });
            }
        });
    }
    ~ScriptedHttpServer() {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            stopping_ = true;
        }
        released_.notify_all();
        ::shutdown(socket_, SHUT_RDWR);
        acceptor_.join();
        for (auto& t : connections_) t.join();
        ::close(socket_);
    }
    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    std::string url(const std::string& path = "/doc") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // The requests received so far.
    std::vector<ScriptedRequest> requests() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return requests_;
    }
    // Lets every held tail go out.
    void release() {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            released = true;
        }
        released_.notify_all();
    }
    // Waits until `n` requests have arrived (bounded); false when they did not.
    bool waitForRequests(std::size_t n) {
        std::unique_lock<std::mutex> hold(mutex_);
        return arrived_.wait_for(hold, std::chrono::seconds(60),
                                 [&] { return requests_.size() >= n; });
    }

private:
    static std::string header(const std::string& head, const std::string& name) {
        const std::string key = "\r\n" + name + ": ";
        std::size_t at = head.find(key);
        if (at == std::string::npos) return "";
        std::size_t from = at + key.size();
        return head.substr(from, head.find("\r\n", from) - from);
    }
    void answer(int c) {
        ScriptedRequest r;
        char buf[4096];
        while (r.head.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            r.head.append(buf, static_cast<std::size_t>(n));
        }
        std::string range = header(r.head, "Range");
        if (range.rfind("bytes=", 0) == 0) {
            std::size_t dash = range.find('-');
            r.ranged = dash != std::string::npos;
            if (r.ranged) {
                r.first = std::stoull(range.substr(6, dash - 6));
                r.last = std::stoull(range.substr(dash + 1));
            }
        }
        r.ifRange = header(r.head, "If-Range");
        r.cacheControl = header(r.head, "Cache-Control");
        {
            std::lock_guard<std::mutex> hold(mutex_);
            r.number = static_cast<int>(requests_.size()) + 1;
            requests_.push_back(r);
        }
        arrived_.notify_all();
        ScriptedAnswer a = script_(r);
        std::string out = a.head + "Connection: close\r\n\r\n";
        std::size_t held = a.holdTail ? a.body.size() / 2 : a.body.size();
        out += a.body.substr(0, held);
        bool ok = sendAll(c, out);
        if (ok && a.holdTail) {
            std::unique_lock<std::mutex> hold(mutex_);
            released_.wait(hold, [this] { return stopping_ || released; });
            bool stop = stopping_;
            hold.unlock();
            if (!stop) sendAll(c, a.body.substr(held));
        }
        ::close(c);
    }
    static bool sendAll(int c, const std::string& data) {
        for (std::size_t at = 0; at < data.size();) {
            ssize_t n = ::send(c, data.data() + at, data.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return false;
            at += static_cast<std::size_t>(n);
        }
        return true;
    }

    Script script_;
    int socket_ = -1, port_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable released_, arrived_;
    bool stopping_ = false, released = false;
    std::vector<ScriptedRequest> requests_;
    std::thread acceptor_;
    std::vector<std::thread> connections_;
};

} // namespace vctest
