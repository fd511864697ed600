#include "vaultclient/platform/QORTrace.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <unistd.h>

struct QORTrace::Shared {
    std::mutex mutex;
    Sink sink;
    uint64_t id; // no other channel of the process has it
};

namespace {

// The line being assembled on this thread, and the channel it belongs to. A line that lost a
// piece while the channel was off is dropped whole when it ends.
//
// It is trivially destructible: nothing of it runs when the thread ends or the process exits
// (so no channel destroyed at exit can meet it freed, and no destructor of the library is left
// registered with a thread), and the channel is known by a number that no other channel has, so
// that a line left by a channel that is gone is never taken for a later channel's. The text is
// kept in the line itself; a longer one goes to the heap for the time of that line only (a
// thread that ends in the middle of such a line leaves it behind).
constexpr std::size_t kLineRoom = 480;
struct PendingLine {
    uint64_t owner;
    bool broken;
    std::size_t size;
    std::size_t capacity; // of heap; 0 while the text is in room
    char* heap;
    char room[kLineRoom];

    char* data() { return capacity ? heap : room; }
    void clear() {
        size = 0;
        if (capacity) {
            std::free(heap);
            heap = nullptr;
            capacity = 0;
        }
    }
    // Appends n bytes, keeping one for the line end that Emit adds.
    void append(const char* text, std::size_t n) {
        const std::size_t need = size + n + 1;
        const std::size_t have = capacity ? capacity : kLineRoom;
        if (need > have) {
            std::size_t grown = std::max(need, 2 * have);
            auto* bigger = static_cast<char*>(std::malloc(grown));
            if (!bigger) { // no memory for the line: it is lost whole
                broken = true;
                clear();
                return;
            }
            std::memcpy(bigger, data(), size);
            if (capacity) std::free(heap);
            heap = bigger;
            capacity = grown;
        }
        std::memcpy(data() + size, text, n);
        size += n;
    }
};
thread_local PendingLine pending;
static_assert(std::is_trivially_destructible_v<PendingLine>);

std::atomic<uint64_t> channelsMade{0};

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
    shared_->id = channelsMade.fetch_add(1, std::memory_order_relaxed) + 1;
    enabled_.store(listedIn(std::getenv("QOR_TRACE"), name_), std::memory_order_relaxed);
}

// The calling thread's unfinished line, if it is this channel's, is left where it is: at exit
// the thread's storage may be gone already, and no later channel takes the line for its own.
QORTrace::~QORTrace() {
    enabled_.store(false);
}

void QORTrace::SetSink(Sink sink) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->sink = std::move(sink);
}

namespace {
// This thread's line for the channel: a line begun for another channel is dropped.
PendingLine& lineOf(uint64_t channel) {
    if (pending.owner != channel) {
        pending.owner = channel;
        pending.clear();
        pending.broken = false;
    }
    return pending;
}
} // namespace

// A piece or a line end that comes while the channel is off breaks the line being assembled:
// it is then written whole or not at all, and never glued to the next one.
int32_t QORTrace::TraPut(const char* text) {
    PendingLine& line = lineOf(shared_->id);
    if (!IsEnabled()) {
        line.clear();
        line.broken = true;
        return 0;
    }
    if (!line.broken && text) line.append(text, std::strlen(text));
    return 0;
}

int32_t QORTrace::TraPutLN(const char* text) {
    PendingLine& line = lineOf(shared_->id);
    if (IsEnabled() && !line.broken) {
        if (text) line.append(text, std::strlen(text));
        if (!line.broken) Emit(line.data(), line.size);
    }
    line.clear();
    line.broken = false;
    return 0;
}

// line has room for one more byte, the line end.
void QORTrace::Emit(char* line, std::size_t size) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (shared_->sink) {
        shared_->sink(std::string_view(line, size));
        return;
    }
    line[size++] = '\n';
    if (output_ == "STDOUT")
        writeAll(STDOUT_FILENO, line, size);
    else
        writeAll(STDERR_FILENO, line, size);
}
