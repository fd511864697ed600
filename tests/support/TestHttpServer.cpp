#include "tests/support/TestHttpServer.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vctest {

namespace {
// Ranges that reach past the content end at its last byte, as servers answer them; the
// library's range writer would announce the asked length and send less.
void clampRanges(const httplib::Request& req, std::size_t size) {
    // The library cuts the answer by these ranges after the handler returns, so the change has to
    // be made in the request itself. An open end is -1 and is left alone; of 100 bytes, 90-199
    // becomes 90-99.
    for (auto& r : const_cast<httplib::Request&>(req).ranges)
        if (r.second >= 0 && static_cast<std::size_t>(r.second) >= size)
            r.second = static_cast<ssize_t>(size) - 1;
}

// First and last byte of "bytes=A-B"; false when absent or malformed.
bool parseRange(const std::string& header, std::size_t& first, std::size_t& last) {
    unsigned long long a = 0, b = 0;
    // Both numbers must be present: "bytes=5-" reads only one and gives false, with first and last
    // left unchanged.
    if (std::sscanf(header.c_str(), "bytes=%llu-%llu", &a, &b) != 2 || b < a) return false;
    first = a;
    last = b;
    return true;
}
} // namespace

TestHttpServer::TestHttpServer() {
    // With a low limit the library would close a connection after a few requests, and
    // connections() would count more than the client's own behaviour explains.
    server_.set_keep_alive_max_count(100000);
    auto lookup = [this](const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = files_.find(name);
        return it == files_.end() ? nullptr : it->second;
    };
    auto record = [this](const httplib::Request& req) {
        std::lock_guard<std::mutex> lock(mutex_);
        ranges_.push_back(req.get_header_value("Range"));
        ports_.insert(req.remote_port);
    };
    // lookup and record are locals of the constructor, so the handler keeps copies of them;
    // references would dangle once the constructor has returned.
    server_.Get(R"(/files/(.+))", [=](const httplib::Request& req, httplib::Response& res) {
        // Recorded before the lookup, so a request that ends in 404 or 416 shows in ranges() too.
        // One without a Range header adds an empty string.
        record(req);
        auto content = lookup(req.matches[1]);
        if (!content) {
            res.status = 404;
            return;
        }
        if (content->empty()) {            // a provider of no bytes never ends its answer
            if (req.has_header("Range")) { // as nginx answers a range of an empty file
                res.status = 416;
                res.set_header("Content-Range", "bytes */0");
            }
            res.set_content("", "application/octet-stream");
            return;
        }
        // Byte ranges are applied by the server from the request's Range header.
        clampRanges(req, content->size());
        res.set_content_provider(content->size(), "application/octet-stream",
                                 [content](size_t offset, size_t length, httplib::DataSink& sink) {
                                     return sink.write(content->data() + offset, length);
                                 });
    });
    server_.Get(R"(/disk/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ranges_.push_back(req.get_header_value("Range"));
            ports_.insert(req.remote_port);
        }
        std::string path;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = diskFiles_.find(req.matches[1]);
            if (it != diskFiles_.end()) path = it->second;
        }
        struct stat st {};
        int fd = path.empty() ? -1 : ::open(path.c_str(), O_RDONLY);
        // A name not registered leaves path empty and fd at -1, and so gets the same 404 as a file
        // that cannot be opened.
        if (fd < 0 || ::fstat(fd, &st) != 0) {
            if (fd >= 0) ::close(fd);
            res.status = 404;
            return;
        }
        // The provider runs after this handler has returned and must be copyable, so its copies
        // share the descriptor; the last one to go closes it, also when the client breaks off.
        auto file = std::shared_ptr<int>(new int(fd), [](int* f) {
            ::close(*f);
            delete f;
        });
        clampRanges(req, static_cast<std::size_t>(st.st_size));
        res.set_content_provider(static_cast<size_t>(st.st_size), "application/octet-stream",
                                 [file](size_t offset, size_t length, httplib::DataSink& sink) {
                                     char buf[65536];
                                     while (length > 0) {
                                         // A range of 150000 bytes goes out as 65536, 65536 and
                                         // 18928.
                                         size_t n = std::min(length, sizeof buf);
                                         ssize_t got =
                                             ::pread(*file, buf, n, static_cast<off_t>(offset));
                                         // A file that has shrunk since fstat reads as 0 bytes
                                         // here; without this check the loop would never end.
                                         if (got <= 0 || !sink.write(buf, static_cast<size_t>(got)))
                                             return false;
                                         offset += static_cast<size_t>(got);
                                         length -= static_cast<size_t>(got);
                                     }
                                     return true;
                                 });
    });
    // Bound before the thread starts, so that port_ is known and a failure throws from the
    // constructor.
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind a test HTTP server on 127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    startFaultServer();
}

TestHttpServer::~TestHttpServer() {
    // The order matters. stopping_ is set before the fault threads are joined, as their long
    // answers look at it, and shutdown() wakes the blocked accept(). The accepting thread is
    // joined before connectionThreads_ is walked, because it appends to that vector. The socket is
    // closed last, when no thread uses its number.
    server_.stop();
    if (thread_.joinable()) thread_.join();
    stopping_ = true;
    if (faultSocket_ >= 0) ::shutdown(faultSocket_, SHUT_RDWR);
    if (faultThread_.joinable()) faultThread_.join();
    for (auto& t : connectionThreads_) t.join();
    if (faultSocket_ >= 0) ::close(faultSocket_);
}

// The faulty answers come from a plain socket server, so that nothing mends them on the way.
void TestHttpServer::startFaultServer() {
    faultSocket_ = listenOnLoopback(faultPort_);
    if (faultSocket_ < 0) throw std::runtime_error("cannot start the fault server");
    faultThread_ = std::thread([this] {
        while (!stopping_) {
            int c = ::accept(faultSocket_, nullptr, nullptr);
            if (c < 0) break;
            // Each connection gets its own thread, so a stalled answer does not hold up the
            // others. The threads are kept until the destructor joins them.
            connectionThreads_.emplace_back([this, c] { answerFault(c); });
        }
    });
}

// Answers one request and closes the connection; each answer says so with Connection: close. The
// request is read up to its blank line, then mode, name and range are taken from it, and the mode
// picks the answer.
void TestHttpServer::answerFault(int c) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
    }
    auto sendAll = [c](const std::string& data) {
        std::size_t off = 0;
        while (off < data.size()) {
            // send() may take only a part, hence the loop. MSG_NOSIGNAL turns a client that has
            // hung up into an error; a SIGPIPE would end the whole test program.
            ssize_t n = ::send(c, data.data() + off, data.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<std::size_t>(n);
        }
    };
    std::string mode, name, range;
    bool head = request.rfind("HEAD ", 0) == 0;
    {
        std::size_t sp = request.find(' '), sp2 = request.find(' ', sp + 1);
        std::string path = sp == std::string::npos ? "" : request.substr(sp + 1, sp2 - sp - 1);
        const std::string prefix = "/fault/";
        if (path.rfind(prefix, 0) == 0) {
            // For /fault/drop/a.bin the slash is at 11, so mode is the 4 characters from 7,
            // "drop", and name is "a.bin". Without a second slash mode takes the rest and name
            // stays empty.
            std::size_t slash = path.find('/', prefix.size());
            mode = path.substr(prefix.size(), slash - prefix.size());
            if (slash != std::string::npos) name = path.substr(slash + 1);
        }
        // The leading line break keeps If-Range from matching. The searched text is 9 characters
        // long, hence r + 9, and its case counts: "range:" is not found.
        std::size_t r = request.find("\r\nRange: ");
        if (r != std::string::npos)
            range = request.substr(r + 9, request.find("\r\n", r + 2) - r - 9);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Stored before a missing range is filled in below, so ranges() shows what the client
        // sent.
        ranges_.push_back(range);
    }
    std::shared_ptr<const std::string> content;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = files_.find(name);
        if (it != files_.end()) content = it->second;
    }
    // HEAD requests are answered with a length of 0 ("liar": every HEAD lies).
    if (head) {
        sendAll("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        ::close(c);
        return;
    }
    // A GET without Range (a client that takes a whole body) gets the whole of what these send.
    if (range.empty() && content && !content->empty() && (mode == "ignore" || mode == "chunked200"))
        range = "bytes=0-" + std::to_string(content->size() - 1);
    std::size_t first = 0, last = 0;
    // Empty content always ends here, since any first is at or past its size; the size() - 1 below
    // therefore cannot wrap.
    if (!content || !parseRange(range, first, last) || first >= content->size()) {
        sendAll(
            "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        ::close(c);
        return;
    }
    last = std::min(last, content->size() - 1);
    // Builds the headers alone. length is separate from a and b so that a mode can announce a
    // length that its range or its body does not match.
    auto partial = [&](std::size_t a, std::size_t b, std::size_t length) {
        return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(a) + "-" +
               std::to_string(b) + "/" + std::to_string(content->size()) +
               "\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
    };
    std::string slice = content->substr(first, last - first + 1);
    // The first byte alone, as a length query asks it, is answered rightly by the modes that
    // spoil segments.
    const bool segmentFault = mode != "startotal" && mode != "gzip" && mode != "etagflip" &&
                              mode != "weakflip" && mode != "ignore" && mode != "redirect" &&
                              mode != "flaky" && mode != "flakybig" && mode != "chunked200" &&
                              mode != "weak";
    // last is already clamped, so with content of a single byte every range that gets here is 0-0
    // and the segment modes answer it rightly. For a GET "liar" is a plain correct answer.
    if (segmentFault && first == 0 && last == 0) mode = "liar";
    if (mode == "liar") {
        sendAll(partial(first, last, slice.size()) + slice);
    } else if (mode == "startotal") {
        sendAll("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) +
                "-" + std::to_string(last) + "/*\r\nContent-Length: " +
                std::to_string(slice.size()) + "\r\nConnection: close\r\n\r\n" + slice);
    } else if (mode == "gzip") {
        std::string h = partial(first, last, slice.size());
        // The headers end in an empty line; inserting 2 characters before the end puts the new
        // header ahead of it.
        h.insert(h.size() - 2, "Content-Encoding: gzip\r\n");
        sendAll(h + slice);
    } else if (mode == "etagflip" || mode == "weakflip") {
        std::string h = partial(first, last, slice.size());
        // answers_ is shared by all connections and by the modes that count, so the tags run "v1",
        // "v2" and on across them.
        h.insert(h.size() - 2, std::string("ETag: ") + (mode == "weakflip" ? "W/" : "") + "\"v" +
                                   std::to_string(++answers_) + "\"\r\n");
        sendAll(h + slice);
    } else if (mode == "flaky" || mode == "flakybig") {
        const std::string page(mode == "flakybig" ? 2000 : 0, 'e'); // an error page, say
        // Odd answers fail and even ones succeed, so the first request on a fresh server gets the
        // 503. A length query counts as an answer here, unlike in "flakydrop".
        if (++answers_ % 2 == 1)
            sendAll("HTTP/1.1 503 Service Unavailable\r\nRetry-After: 0\r\nContent-Length: " +
                    std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page);
        else
            sendAll(partial(first, last, slice.size()) + slice);
    } else if (mode == "chunked200") { // the whole content, chunked, with no length
        char size[32];
        // Chunk sizes are hexadecimal: 2000 bytes are announced as 7d0. The content goes as a
        // single chunk, and the chunk of size 0 ends the body.
        std::snprintf(size, sizeof size, "%zx\r\n", content->size());
        sendAll("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
                std::string(size) + *content + "\r\n0\r\n\r\n");
    } else if (mode == "bigerror") {
        sendAll("HTTP/1.1 404 Not Found\r\nContent-Length: 2000\r\nConnection: close\r\n\r\n" +
                std::string(2000, 'e'));
    } else if (mode == "retrylater") {
        sendAll("HTTP/1.1 503 Service Unavailable\r\nRetry-After: 30\r\nContent-Length: "
                "0\r\nConnection: close\r\n\r\n");
    } else if (mode == "redirect") {
        sendAll("HTTP/1.1 302 Found\r\nLocation: /files/" + name +
                "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else if (mode == "weak") { // the same weak ETag on every answer, and no other validator
        std::string h = partial(first, last, slice.size());
        h.insert(h.size() - 2, "ETag: W/\"same\"\r\n");
        sendAll(h + slice);
    } else if (mode == "flakydrop") { // every other answer breaks off in the middle
        // The headers announce the full slice either way; of 11 bytes a broken answer carries 5.
        const std::size_t sent = ++answers_ % 2 == 1 ? slice.size() / 2 : slice.size();
        sendAll(partial(first, last, slice.size()) + slice.substr(0, sent));
    } else if (mode == "status") {
        sendAll("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 5\r\nConnection: "
                "close\r\n\r\nerror");
    } else if (mode == "longer") {
        // For bytes 0-9 the Content-Range is still 0-9, but the length is 11 and an "X" follows
        // the content.
        sendAll(partial(first, last, slice.size() + 1) + slice + "X");
    } else if (mode == "shorter") {
        // The headers agree with the shorter body: 10-19 is answered as 10-18 with a length of 9.
        // A range of one byte stays whole, as end must not fall below first.
        std::size_t end = last > first ? last - 1 : last;
        sendAll(partial(first, end, end - first + 1) + content->substr(first, end - first + 1));
    } else if (mode == "nobody") {
        sendAll(partial(first, last, 0));
    } else if (mode == "drop" || mode == "stall") {
        sendAll(partial(first, last, slice.size()) + slice.substr(0, slice.size() / 2));
        // "drop" skips this loop and closes at once. "stall" holds the connection for up to 1000 x
        // 10 ms, about 10 s, unless the server is stopping.
        for (int i = 0; mode == "stall" && i < 1000 && !stopping_; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else if (mode == "half") {
        // The end of the range decides: of 1000 bytes, 0-499 comes whole, while 400-500 breaks
        // off.
        if (last < content->size() / 2) {
            sendAll(partial(first, last, slice.size()) + slice);
        } else {
            sendAll(partial(first, last, slice.size()) + slice.substr(0, slice.size() / 2));
        }
    } else if (mode == "trickle") {
        sendAll(partial(first, last, slice.size()));
        // At most 20 pairs are sent, one a second, so a slice over 40 bytes is never completed;
        // nor is one of odd length, whose last byte is left out.
        for (std::size_t i = 0; i + 1 < slice.size() && i < 40 && !stopping_; i += 2) {
            sendAll(slice.substr(i, 2));
            for (int t = 0; t < 100 && !stopping_; ++t)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    } else if (mode == "slow") {
        sendAll(partial(first, last, slice.size()));
        // The + 1 keeps the step above 0 for slices under 20 bytes, or the loop would not advance.
        // 1000 bytes go in steps of 51, which makes 20 pieces.
        std::size_t piece = slice.size() / 20 + 1;
        for (std::size_t i = 0; i < slice.size() && !stopping_; i += piece) {
            sendAll(slice.substr(i, piece));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    } else if (mode == "ignore") {
        sendAll("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(content->size()) +
                "\r\nConnection: close\r\n\r\n" + *content);
    } else { // "badrequest", and any mode not known
        sendAll("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
    ::close(c);
}

void TestHttpServer::addFile(const std::string& name, std::string content) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces content already stored under the name; later requests get the new one.
    files_[name] = std::make_shared<const std::string>(std::move(content));
}

void TestHttpServer::addDiskFile(const std::string& name, const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the path is kept, so a file that does not exist shows as a 404 at the request and not
    // here.
    diskFiles_[name] = path;
}

std::vector<std::string> TestHttpServer::ranges() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ranges_;
}

void TestHttpServer::clearRanges() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Both are cleared together, so ranges() and connections() describe the same requests. A
    // connection still open counts again with its next request.
    ranges_.clear();
    ports_.clear();
}

int TestHttpServer::connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Three requests over one kept connection count as 1. Requests to the fault server add
    // nothing.
    return static_cast<int>(ports_.size());
}

} // namespace vctest
