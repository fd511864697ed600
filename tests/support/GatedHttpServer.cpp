#include "tests/support/GatedHttpServer.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace vctest {

namespace {

// send may accept part of the data, so it repeats until all is out. MSG_NOSIGNAL turns a client
// that hung up into a false result instead of a signal that would end the test process.
bool sendAll(int c, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::send(c, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// "bytes=A-B" of the request's Range header.
bool rangeOf(const std::string& request, std::size_t& first, std::size_t& last) {
    const std::string key = "\r\nRange: bytes=";
    std::size_t at = request.find(key);
    if (at == std::string::npos) return false;
    const std::size_t from = at + key.size();
    const std::string asked = request.substr(from, request.find("\r\n", from) - from);
    std::size_t dash = 0;
    try {
        // dash receives the number of characters read: for "0-99" it is 1, where the '-' must
        // stand. "-5" is read whole as a number and refused for lack of a dash after it; "5-"
        // leaves an empty end, which makes stoull throw.
        first = std::stoull(asked, &dash);
        if (dash >= asked.size() || asked[dash] != '-') return false;
        last = std::stoull(asked.substr(dash + 1));
    } catch (const std::exception&) {
        return false;
    }
    return first <= last;
}

} // namespace

// At least one piece is kept, because the piece sizes are found by dividing by pieces_.
GatedHttpServer::GatedHttpServer(std::string content, int pieces, Answer how)
    : content_(std::move(content)), pieces_(pieces < 1 ? 1 : pieces), answer_(how) {
    socket_ = listenOnLoopback(port_);
    if (socket_ < 0) throw std::runtime_error("cannot start the gated HTTP server");
    acceptor_ = std::thread([this] {
        for (;;) {
            int c = ::accept(socket_, nullptr, nullptr);
            if (c < 0) return;
            std::lock_guard<std::mutex> lock(mutex_);
            // A connection accepted while the server stops is closed here, under the lock that
            // guards the flag, instead of getting a thread.
            if (stopping_) {
                ::close(c);
                return;
            }
            connections_.emplace_back([this, c] { answer(c); });
        }
    });
}

GatedHttpServer::~GatedHttpServer() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    released_.notify_all();
    held_.notify_all();
    ::shutdown(socket_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : connections_) t.join();
    ::close(socket_);
}

void GatedHttpServer::release() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A permit is kept when nobody waits yet, so a test may release pieces before the request
        // arrives. Whichever connection takes it first uses it up.
        ++permits_;
    }
    released_.notify_all();
}

void GatedHttpServer::releaseAll() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
    }
    released_.notify_all();
}

void GatedHttpServer::waitUntilHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    held_.wait(lock, [this] { return stopping_ || waiting_ > 0; });
}

bool GatedHttpServer::takePiece() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    held_.notify_all();
    released_.wait(lock, [this] { return stopping_ || open_ || permits_ > 0; });
    --waiting_;
    if (stopping_) return false;
    if (!open_) --permits_;
    return true;
}

void GatedHttpServer::answer(int c) {
    std::string request;
    char buf[4096];
    // Reads up to the blank line that ends the headers, which may take several recv calls.
    while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t first = 0, last = 0;
    if (answer_ == Answer::Chunked) {
        const std::string head =
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
        bool ok = sendAll(c, head.data(), head.size());
        // Rounded up, so there may be fewer pieces than asked for: 10 bytes in 3 pieces go out as
        // 4, 4 and 2, but 5 bytes in 4 pieces as 2, 2 and 1.
        const std::size_t piece = (content_.size() + static_cast<std::size_t>(pieces_) - 1) /
                                  static_cast<std::size_t>(pieces_);
        for (std::size_t at = 0; ok && at < content_.size(); at += piece) {
            const std::size_t n = std::min(piece, content_.size() - at);
            char size[32];
            // Chunk sizes are written in hexadecimal: 26 bytes are announced as 1a.
            std::snprintf(size, sizeof size, "%zx\r\n", n);
            const std::string chunk = size + content_.substr(at, n) + "\r\n";
            ok = takePiece() && sendAll(c, chunk.data(), chunk.size());
        }
        // The closing chunk is sent after a complete body alone, so a client can tell a cut answer
        // from a finished one.
        if (ok) sendAll(c, "0\r\n\r\n", 5);
        ::close(c);
        return;
    }
    // A request without a usable range is refused as well, and so is every request when the
    // content is empty.
    if (!rangeOf(request, first, last) || first >= content_.size()) {
        const std::string refused = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes "
                                    "*/" +
                                    std::to_string(content_.size()) +
                                    "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        sendAll(c, refused.data(), refused.size());
        ::close(c);
        return;
    }
    // Clamped before the length is computed: bytes=4-99 of 10 bytes becomes 4-9, length 6.
    if (last >= content_.size()) last = content_.size() - 1;
    const std::size_t length = last - first + 1;
    const std::string head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
                             std::to_string(first) + "-" + std::to_string(last) + "/" +
                             std::to_string(content_.size()) +
                             "\r\nContent-Length: " + std::to_string(length) +
                             "\r\nETag: \"gated\"\r\nConnection: close\r\n\r\n";
    bool ok = sendAll(c, head.data(), head.size());
    if (length == 1) { // a length query: at once
        ok = ok && sendAll(c, content_.data() + first, 1);
    } else {
        // The pieces divide the requested range, not the whole content, so each ranged answer
        // needs its own set of permits.
        const std::size_t piece =
            (length + static_cast<std::size_t>(pieces_) - 1) / static_cast<std::size_t>(pieces_);
        for (std::size_t at = 0; ok && at < length; at += piece)
            ok = takePiece() &&
                 sendAll(c, content_.data() + first + at, std::min(piece, length - at));
    }
    ::close(c);
}

} // namespace vctest
