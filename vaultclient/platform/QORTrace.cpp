#include "vaultclient/platform/QORTrace.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unistd.h>

struct QORTrace::Shared {
    std::mutex mutex;
    Sink sink;
};

namespace {

// The line being assembled on this thread, and the channel it belongs to. A line that lost a
// piece while the channel was off is dropped whole when it ends.
struct PendingLine {
    const QORTrace* owner = nullptr;
    std::string text;
    bool broken = false;
};
thread_local PendingLine pending;

bool listedIn(const char* list, const std::string& name) {
    if (!list) return false;
    std::string_view rest(list);
    while (!rest.empty()) {
        std::size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        if (item == "*" || item == name) return true;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return false;
}

void writeAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

} // namespace

QORTrace::QORTrace(const char* name, char* comment, QORTraMode, const char* output, int32_t)
    : name_(name ? name : ""), comment_(comment ? comment : ""),
      output_(output ? output : "STDERR"), shared_(std::make_unique<Shared>()) {
    enabled_.store(listedIn(std::getenv("QOR_TRACE"), name_), std::memory_order_relaxed);
}

QORTrace::~QORTrace() {
    enabled_.store(false);
    if (pending.owner == this) {
        pending.owner = nullptr;
        pending.text.clear();
        pending.broken = false;
    }
}

void QORTrace::SetSink(Sink sink) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->sink = std::move(sink);
}

namespace {
// This thread's line for the channel: a line begun for another channel is dropped.
PendingLine& lineOf(const QORTrace* channel) {
    if (pending.owner != channel) {
        pending.owner = channel;
        pending.text.clear();
        pending.broken = false;
    }
    return pending;
}
} // namespace

// A piece or a line end that comes while the channel is off breaks the line being assembled:
// it is then written whole or not at all, and never glued to the next one.
int32_t QORTrace::TraPut(const char* text) {
    PendingLine& line = lineOf(this);
    if (!IsEnabled()) {
        line.text.clear();
        line.broken = true;
        return 0;
    }
    if (!line.broken && text) line.text.append(text);
    return 0;
}

int32_t QORTrace::TraPutLN(const char* text) {
    PendingLine& line = lineOf(this);
    if (IsEnabled() && !line.broken) {
        if (text) line.text.append(text);
        Emit(line.text);
    }
    line.text.clear();
    line.broken = false;
    return 0;
}

void QORTrace::Emit(std::string& line) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (shared_->sink) {
        shared_->sink(line);
        return;
    }
    line.push_back('\n');
    if (output_ == "STDOUT")
        writeAll(STDOUT_FILENO, line.data(), line.size());
    else
        writeAll(STDERR_FILENO, line.data(), line.size());
}
