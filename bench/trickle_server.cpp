// An HTTP server of one file for bench/download.sh's slow-connection case: it answers GETs with
// byte ranges (206, Content-Range, a strong ETag), keeps connections alive, and sends the body
// of one chosen request, counted from 1 over all connections, at a slow pace.
//
//   bench_trickle_server FILE PORT_FILE SLOW_REQUEST BYTES_PER_SECOND
//
// It listens on a free port of 127.0.0.1, writes the port to PORT_FILE and serves until killed.
// SLOW_REQUEST 0 makes every request fast (the reference run). The slow answer is sent in pieces
// of a tenth of BYTES_PER_SECOND, one every 100 ms; the others as fast as the socket takes them.

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

std::string content;
long slowRequest = 0;
long slowRate = 2000;
std::atomic<long> requests{0};

bool sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads one request's head into `head`; false at the connection's end.
bool readHead(int fd, std::string& pending, std::string& head) {
    for (;;) {
        const std::size_t end = pending.find("\r\n\r\n");
        if (end != std::string::npos) {
            head = pending.substr(0, end + 2);
            pending.erase(0, end + 4);
            return true;
        }
        if (pending.size() > 65536) {
            return false;
        }
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
    }
}

// The range of a "Range: bytes=A-B" or "bytes=A-" header; false for none or another form.
bool rangeOf(const std::string& head, std::size_t& first, std::size_t& last) {
    const char* key = "\r\nRange: bytes=";
    const std::size_t at = head.find(key);
    if (at == std::string::npos) {
        return false;
    }
    const char* p = head.c_str() + at + std::strlen(key);
    char* end = nullptr;
    first = std::strtoull(p, &end, 10);
    if (end == p || *end != '-') {
        return false;
    }
    p = end + 1;
    last = content.size() - 1;
    if (*p >= '0' && *p <= '9') {
        last = std::strtoull(p, &end, 10);
    }
    if (last >= content.size()) {
        last = content.size() - 1;
    }
    return first <= last;
}

void serve(int fd) {
    std::string pending, head;
    while (readHead(fd, pending, head)) {
        const long number = ++requests;
        const bool isHead = head.compare(0, 5, "HEAD ") == 0;
        std::size_t first = 0, last = content.empty() ? 0 : content.size() - 1;
        const bool ranged = !content.empty() && rangeOf(head, first, last);
        const std::size_t length = content.empty() ? 0 : last - first + 1;
        std::string answer = ranged ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
        answer += "Content-Length: " + std::to_string(length) + "\r\n";
        if (ranged) {
            answer += "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) +
                      "/" + std::to_string(content.size()) + "\r\n";
        }
        answer += "ETag: \"trickle-bench\"\r\nLast-Modified: Thu, 01 Jan 2026 00:00:00 GMT\r\n"
                  "Accept-Ranges: bytes\r\nContent-Type: application/octet-stream\r\n\r\n";
        if (!sendAll(fd, answer.data(), answer.size())) {
            break;
        }
        if (isHead) {
            continue;
        }
        const char* body = content.data() + first;
        if (number != slowRequest) {
            if (!sendAll(fd, body, length)) {
                break;
            }
            continue;
        }
        const std::size_t piece = static_cast<std::size_t>(slowRate > 10 ? slowRate / 10 : 1);
        bool ok = true;
        for (std::size_t sent = 0; ok && sent < length; sent += piece) {
            const std::size_t n = length - sent < piece ? length - sent : piece;
            ok = sendAll(fd, body + sent, n);
            ::usleep(100000);
        }
        if (!ok) {
            break;
        }
    }
    ::close(fd);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s FILE PORT_FILE SLOW_REQUEST BYTES_PER_SECOND\n", argv[0]);
        return 2;
    }
    FILE* in = std::fopen(argv[1], "rb");
    if (in == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    char buffer[1 << 16];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) {
        content.append(buffer, n);
    }
    std::fclose(in);
    slowRequest = std::strtol(argv[3], nullptr, 10);
    slowRate = std::strtol(argv[4], nullptr, 10);

    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener, 64) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        std::perror("listen");
        return 1;
    }
    FILE* portFile = std::fopen(argv[2], "w");
    if (portFile == nullptr) {
        std::perror(argv[2]);
        return 1;
    }
    std::fprintf(portFile, "%d\n", ntohs(address.sin_port));
    std::fclose(portFile);
    for (;;) {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::perror("accept");
            return 1;
        }
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread(serve, fd).detach();
    }
}
