/*
 * Serves one content over HTTP on a loopback socket, with one thread that accepts connections and
 * a further thread per connection that answers its requests in turn. These threads and the test's
 * calls share the connection list, the recorded answers and the pacing flags under one mutex. One
 * condition variable announces changes of those flags, so each waiter tests its own predicate and
 * notifications go to all waiters. Accepted sockets stay open until the destructor has joined the
 * threads, so that a descriptor number is not reused while a thread still refers to it.
 */
#include "tests/support/TricklingServer.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace vctest {

namespace {

const char* const kETag = "\"trickle-1\"";

bool sendAll(int c, const char* p, std::size_t n) {
    while (n > 0) {
        // send may take fewer bytes than offered, hence the loop. MSG_NOSIGNAL makes a client that
        // hung up a failed call instead of a SIGPIPE, which would end the test process.
        const ssize_t w = ::send(c, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// The value of a request's header (name given as "\r\nName: "), or "" when it is not there.
std::string header(const std::string& request, const std::string& key) {
    const std::size_t at = request.find(key);
    if (at == std::string::npos) return "";
    const std::size_t from = at + key.size();
    return request.substr(from, request.find("\r\n", from) - from);
}

// "bytes=A-B" or "bytes=A-" within a content of size bytes; false when there is none or it
// cannot be served.
bool askedRange(const std::string& request, std::size_t size, std::size_t& first,
                std::size_t& last) {
    const std::string asked = header(request, "\r\nRange: bytes=");
    const std::size_t dash = asked.find('-');
    // A suffix range such as "bytes=-500" has its dash at 0 and counts as none, so serve() answers
    // with the whole content.
    if (asked.empty() || dash == std::string::npos || dash == 0) return false;
    try {
        first = std::stoull(asked.substr(0, dash));
        last = dash + 1 < asked.size() ? std::stoull(asked.substr(dash + 1)) : size - 1;
    } catch (const std::exception&) {
        return false;
    }
    // With size 10, "4-99" becomes 4 to 9, while "10-" gives first 10 above last 9 and is refused.
    // A size of 0 would wrap here, so serve() rules out empty content before it calls.
    last = std::min(last, size - 1);
    return first <= last && first < size;
}

} // namespace

TricklingServer::TricklingServer(std::string content, const Options& options)
    : content_(std::move(content)), options_(options) {
    socket_ = listenOnLoopback(port_);
    if (socket_ < 0) throw std::runtime_error("cannot start the trickling HTTP server");
    acceptor_ = std::thread([this] {
        for (;;) {
            const int c = ::accept(socket_, nullptr, nullptr);
            if (c < 0) return;
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) {
                ::close(c);
                return;
            }
            clients_.push_back(c);
            const int id = ++accepted_;
            threads_.emplace_back([this, c, id] { serve(c, id); });
        }
    });
}

TricklingServer::~TricklingServer() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        for (int c : clients_) ::shutdown(c, SHUT_RDWR);
    }
    changed_.notify_all();
    ::shutdown(socket_, SHUT_RDWR);
    // Only the acceptor adds to threads_ and clients_, so once it is joined both can be walked
    // without the lock.
    acceptor_.join();
    for (auto& t : threads_) t.join();
    for (int c : clients_) ::close(c);
    ::close(socket_);
}

void TricklingServer::release() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++permits_;
    }
    changed_.notify_all();
}

void TricklingServer::releaseAll() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
    }
    changed_.notify_all();
}

bool TricklingServer::waitForSlowAnswer() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return slowAnswered_; });
}

std::vector<TricklingServer::Answer> TricklingServer::answers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return answers_;
}

int TricklingServer::connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_;
}

bool TricklingServer::sentByOthers(std::size_t first, std::size_t last) const {
    if (first > last) return true;                          // nothing to deliver
    std::vector<std::pair<std::size_t, std::size_t>> spans; // [from, to) of each fast answer
    for (const Answer& a : answers())
        if (!a.slow && a.sent > 0) spans.emplace_back(a.first, a.first + a.sent);
    std::sort(spans.begin(), spans.end());
    // For bytes 50 to 149 and spans [0, 100) and [100, 200), next goes from 50 to 100 to 200,
    // which is past 149. A span that starts beyond next leaves a gap that no later one can fill,
    // as they are sorted by start.
    std::size_t next = first; // the first byte not yet seen
    for (const auto& [from, to] : spans) {
        if (from > next) break;
        next = std::max(next, to);
        if (next > last) return true;
    }
    return false;
}

bool TricklingServer::pace() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (open_) return !stopping_;
    if (options_.bytesPerSecond == 0) {
        // Permits add up, so a release() made before this wait still counts. One is used per
        // piece, and none once releaseAll() has opened the flow.
        changed_.wait(lock, [this] { return stopping_ || open_ || permits_ > 0; });
        if (!open_ && !stopping_) --permits_;
    } else {
        // The defaults give 1000 * 1000000 / 2000 = 500000 microseconds, half a second per piece.
        const auto gap =
            std::chrono::microseconds(options_.piece * 1000000 / options_.bytesPerSecond);
        changed_.wait_for(lock, gap, [this] { return stopping_ || open_; });
    }
    return !stopping_;
}

void TricklingServer::serve(int c, int id) {
    std::string pending;
    char buf[8192];
    for (;;) {
        std::size_t end = pending.find("\r\n\r\n");
        while (end == std::string::npos) {
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            pending.append(buf, static_cast<std::size_t>(n));
            end = pending.find("\r\n\r\n");
        }
        // Keeps the line end of the last header, which header() needs to find where a value stops.
        // Bytes after the blank line stay in pending as the start of the next request.
        const std::string request = pending.substr(0, end + 2);
        pending.erase(0, end + 4);
        const bool head = request.rfind("HEAD ", 0) == 0;
        std::size_t first = 0, last = content_.size() - 1;
        const std::string ifRange = header(request, "\r\nIf-Range: ");
        const bool ranged = !content_.empty() &&
                            askedRange(request, content_.size(), first, last) &&
                            (ifRange.empty() || ifRange == kETag);
        // askedRange() may have changed first and last before it failed, or If-Range may name
        // another ETag.
        if (!ranged) first = 0, last = content_.size() - 1;
        const std::size_t length = content_.empty() ? 0 : last - first + 1;
        std::size_t index = 0;
        bool slow = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Ids start at 1, so 0 means that no connection is slow yet; the choice is made once
            // and then stays.
            if (slowId_ == 0 && length > 0 &&
                (options_.slowConnection > 0
                     ? id == options_.slowConnection
                     : first <= options_.slowByte && options_.slowByte <= last))
                slowId_ = id;
            slow = slowId_ == id;
            index = answers_.size();
            answers_.push_back({id, first, last, 0, slow});
        }
        std::string headers = ranged ? "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
                                           std::to_string(first) + "-" + std::to_string(last) +
                                           "/" + std::to_string(content_.size()) + "\r\n"
                                     : "HTTP/1.1 200 OK\r\n";
        headers += "Content-Length: " + std::to_string(length) + "\r\nETag: " + kETag +
                   "\r\nLast-Modified: Mon, 01 Jan 2024 00:00:00 GMT\r\nAccept-Ranges: bytes\r\n"
                   "Content-Type: application/octet-stream\r\n\r\n";
        if (!sendAll(c, headers.data(), headers.size())) return;
        if (slow) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                slowAnswered_ = true;
            }
            changed_.notify_all();
        }
        if (head) continue;
        // At least one byte per step, since a piece of 0 would never end the loop.
        const std::size_t step = slow ? std::max<std::size_t>(options_.piece, 1) : 65536;
        for (std::size_t at = 0; at < length;) {
            if (slow && !pace()) return;
            const std::size_t n = std::min(step, length - at);
            if (!sendAll(c, content_.data() + first + at, n)) return;
            at += n;
            std::lock_guard<std::mutex> lock(mutex_);
            // Reached by index, because answers_ may have moved its elements when another
            // connection added one.
            answers_[index].sent = at;
        }
    }
}

} // namespace vctest
