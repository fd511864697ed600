// The real HTTP client on fuzzed answers: a server on 127.0.0.1, in this process, answers each
// request with the next piece of the input as it is (status line, headers, body), then closes
// the connection. The length query, ranged GETs of both entries and a download through them must
// succeed exactly when an answer carries what was asked, fail with a reason otherwise, and leave
// nothing behind.
//
// Input: one byte of flags and the range's offset, one byte of its length, then the answers,
// each ended by a zero byte.

#include "vaultclient/VaultClient.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

class AnswerServer {
public:
    AnswerServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(listener_, 64) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            std::abort();
        port_ = ntohs(addr.sin_port);
        std::thread([this] { serve(); }).detach(); // lives as long as the process
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void setAnswers(std::deque<std::string> answers) {
        std::lock_guard<std::mutex> lock(mutex_);
        answers_ = std::move(answers);
    }

private:
    void serve() {
        for (;;) {
            int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string request;
            char buf[4096];
            while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                request.append(buf, static_cast<std::size_t>(n));
            }
            std::string answer;
            if (request.find("\r\n\r\n") != std::string::npos) {
                std::lock_guard<std::mutex> lock(mutex_);
                if (!answers_.empty()) {
                    answer = std::move(answers_.front());
                    answers_.pop_front();
                }
            }
            for (std::size_t at = 0; at < answer.size();) {
                ssize_t n = ::send(c, answer.data() + at, answer.size() - at, MSG_NOSIGNAL);
                if (n <= 0) break;
                at += static_cast<std::size_t>(n);
            }
            ::shutdown(c, SHUT_WR);
            ::close(c);
        }
    }
    int listener_ = -1, port_ = 0;
    std::mutex mutex_;
    std::deque<std::string> answers_;
};

// A failed request tells why; a successful one tells nothing.
void checkOutcome(const QORHttpClient& client, int32_t r) {
    bool none = client.GetLastFailure() == QORHttpClient::Failure::None;
    if ((r == 0) != none || (r == 0) != client.GetLastError().empty()) std::abort();
}

void checkSegment(const QORHttpClient& client, int32_t r, uint8_t* buffer, int32_t got,
                  uint64_t asked) {
    checkOutcome(client, r);
    if (r == 0 && (!buffer || got != static_cast<int32_t>(asked))) std::abort();
    if (r != 0 && (buffer || got != 0)) std::abort();
    ::operator delete(buffer);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static AnswerServer server;
    if (size < 2) return 0;
    const unsigned flags = data[0] >> 4;
    const uint64_t offset = data[0] & 15u, length = 1u + data[1] % 128u;
    std::deque<std::string> answers;
    std::string piece;
    for (std::size_t i = 2; i < size; ++i) {
        if (data[i] == 0) {
            answers.push_back(std::move(piece));
            piece.clear();
        } else {
            piece += static_cast<char>(data[i]);
        }
    }
    if (!piece.empty()) answers.push_back(std::move(piece));
    // libcurl 7.88 (Debian 12's) reads freed memory when it unfolds a header line that starts
    // with a blank or a tab (obsolete line folding): its store of an answer's headers keeps a
    // pointer to a header of an earlier answer that it has freed. It does so before any callback
    // of the client sees the line, so the client cannot refuse it; such answers are not sent.
    for (const std::string& a : answers) {
        const std::size_t end = a.find("\r\n\r\n");
        const std::string head = a.substr(0, end);
        for (std::size_t at = head.find('\n'); at != std::string::npos;
             at = head.find('\n', at + 1))
            if (at + 1 < head.size() && (head[at + 1] == ' ' || head[at + 1] == '\t')) return 0;
    }
    if (answers.size() > 16) answers.resize(16);
    server.setAnswers(std::move(answers));

    QORHttpClient client(server.base().c_str());
    client.SetConnectTimeout(2000);
    client.SetLowSpeedLimit(1, 2);
    client.SetDeadline(10000);
    uint64_t total = 0;
    int32_t r = client.QueryLength("/doc", total);
    checkOutcome(client, r);
    if (r == 0 && (flags & 1)) client.SetExpectedTotal(total);
    if (flags & 2) client.SetValidator(client.GetValidator());

    uint8_t* buffer = nullptr;
    int32_t got = 0;
    r = client.GetRange("/doc", offset, length, buffer, got);
    checkSegment(client, r, buffer, got, length);
    buffer = nullptr;
    got = 0;
    r = client.GetSegment("/doc", 1, 0, static_cast<int32_t>(offset), length, buffer, got, nullptr);
    checkSegment(client, r, buffer, got, length);

    if ((flags & 4) && total > 0 && total <= 4096) { // a download of it all, in blocks of 16
        int fd = ::memfd_create("fuzz-download", MFD_CLOEXEC);
        if (fd < 0) std::abort();
        QORUnicodeString address = "/doc";
        PRAXIVaultError error;
        r = PRAXVaultServices::DownloadToDescriptor(&client, address, total, fd, error, 16, 0);
        struct stat st {};
        if (::fstat(fd, &st) != 0) std::abort();
        if (r == 0 && static_cast<uint64_t>(st.st_size) != total) std::abort();
        if (r != 0 && (error.code != r || static_cast<uint64_t>(st.st_size) >= total)) std::abort();
        ::close(fd);
    }
    return 0;
}
