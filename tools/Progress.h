#pragma once

// The progress display of a transfer: one line on a terminal, redrawn in place, that fits the
// terminal's width (and follows a change of it), and a summary line at the end. It knows nothing
// of how the bytes arrive: its owner tells it the total and the bytes done.

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vctool {

// The pieces of the display, each a pure function (tested on their own).
namespace progress {

constexpr uint64_t kUnknown = UINT64_MAX; // a total that is not known (yet)

// "999 B", "1.5 KiB", "12.3 MiB", "1.2 GiB" ... (powers of 1024).
std::string bytes(double n);
// A duration of the summary: "0.4 s", "59.9 s", "2 min 5 s", "3 h 12 min".
std::string duration(double seconds);
// The time left: "0:12", "59:59", "1:02:03"; "--:--" when it cannot be told.
std::string timeLeft(double seconds);
// How many columns a text takes on a terminal: each character's as the C library's wcwidth
// tells under a UTF-8 locale (two for a wide one, none for a combining mark).
std::size_t columnsOf(const std::string& text);
// The name made safe for a terminal (control characters and bytes that are not UTF-8 as '?')
// and shortened in the middle ("long-na...me.bin") to at most `columns` columns.
std::string fitName(const std::string& name, std::size_t columns);

struct State {
    std::string name;
    uint64_t total = kUnknown, done = 0;
    double rate = 0;    // bytes a second of this run
    bool timed = false; // whether the rate is measured yet
};
// The columns that the line leaves free at its end: two for the echo of Ctrl-C ("^C", which the
// terminal writes after the line), and one more, so that the line never wraps and a clear after
// an interrupt takes all of it away.
constexpr std::size_t kKeptFree = 3;
// The line for a terminal of `columns` columns: at most columns - kKeptFree columns. From the
// widest form (name, percentage, bar, bytes done and total, rate, time left) down to narrower ones
// without the bar and then without the later fields; with an unknown total, the bytes and the rate
// only.
std::string line(const State& state, std::size_t columns);
// "'doc.bin' saved: 1.5 GiB in 1.3 s, 1.2 GiB/s"; with thisRun below size (a resume), the
// bytes of this run after the size: "(512.0 MiB this run)".
std::string summary(const std::string& name, uint64_t size, uint64_t thisRun, double seconds);

} // namespace progress

class ProgressDisplay {
public:
    static constexpr uint64_t kUnknown = progress::kUnknown;

    // Writes on fd (standard error). `shown`: whether the line is drawn at all; `summary`:
    // whether finish(true) prints the summary line. `name`: the file's name as the user knows it.
    ProgressDisplay(int fd, bool shown, bool summary, std::string name);
    ~ProgressDisplay();
    ProgressDisplay(const ProgressDisplay&) = delete;
    ProgressDisplay& operator=(const ProgressDisplay&) = delete;

    // Starts (or starts again) the count: now is its time origin, `present` bytes were there
    // before it (an earlier run's, left out of the rate); total may be kUnknown.
    void begin(uint64_t total, uint64_t present);
    // The total once it is known, the time origin and the count kept.
    void setTotal(uint64_t total);
    // The bytes done so far (counted from the content's start). Cheap: it draws at most ten
    // times a second, and at once when the width changed or the total is reached.
    void update(uint64_t done);
    // Takes the line away (on a terminal; elsewhere ends it), so that what follows starts at
    // column 0. The next update draws it again.
    void clear();
    // Clears the line and writes text and a newline.
    void message(const std::string& text);
    // Ends the display: on success the summary line (when asked for), else the line cleared.
    void finish(bool success);

private:
    void draw(std::chrono::steady_clock::time_point now);
    void write(const std::string& text) const;
    void watchWidth(bool on);
    std::size_t width() const;

    const int fd_;
    const bool shown_, summary_, terminal_;
    const std::string name_;
    uint64_t total_ = kUnknown, from_ = 0, done_ = 0;
    bool begun_ = false, drawn_ = false, finished_ = false, watching_ = false;
    std::size_t columns_ = 80, lastLength_ = 0;
    std::chrono::steady_clock::time_point start_, last_;
    struct sigaction previous_ {};
};

} // namespace vctool
