/*
 * Turns the state of a transfer into one status line of bounded width and keeps that line current
 * on a file descriptor. The progress functions work on values alone: they scale numbers, measure
 * and clean names in terminal columns, and pick the widest layout that fits. ProgressDisplay holds
 * the counts, the clock and what is on screen. begin() must come first, since update() ignores
 * counts before it and after finish(); update() decides whether to redraw, and draw() computes the
 * rate, builds the line and writes it. A signal handler shares one flag with update(), which then
 * measures the width again.
 */
#include "tools/Progress.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <locale.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace vctool {

namespace progress {

namespace {

// A number of bytes as its figure and its unit.
std::pair<std::string, const char*> scaled(double n) {
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    // The negated test also turns NaN into 0, which n <= 0 would let through.
    if (!(n > 0)) n = 0;
    std::size_t u = 0;
    while (n >= 1024 && u + 1 < std::size(units)) {
        n /= 1024;
        ++u;
    }
    // One decimal rounds 1023.95 and more up, so 1048550 bytes, or 1023.97 KiB, go on to the next
    // unit and print as 1.0 MiB. Plain bytes print without a decimal, hence u > 0.
    if (u > 0 && n >= 1023.95 && u + 1 < std::size(units)) { // would print as 1024.0
        n /= 1024;
        ++u;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, u == 0 ? "%.0f" : "%.1f", n);
    return {buf, units[u]};
}

// The columns that a terminal gives a character, from the C library's tables (wcwidth under a
// UTF-8 locale of its own, whatever the process's locale is); negative when it is not printable.
// Without a UTF-8 locale, every character from U+1100 up counts as two, so that none wraps.
int columnsOfCharacter(uint32_t cp) {
    // Made once, at the first call, and kept for the life of the process, since this runs for
    // every character that is not ASCII.
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    if (utf8 == locale_t{}) return cp >= 0x1100 ? 2 : 1;
    // uselocale changes the calling thread only, so other threads keep their locale while wcwidth
    // looks at this one.
    const locale_t previous = ::uselocale(utf8);
    const int columns = ::wcwidth(static_cast<wchar_t>(cp));
    ::uselocale(previous);
    return columns;
}

// One character of a name as a terminal shows it (with the marks that combine with it): its
// bytes and its columns.
struct Glyph {
    std::string bytes;
    std::size_t columns;
};

// The text as glyphs; a control character (C0, DEL, C1), another character that is not printable
// or a byte that does not begin a valid UTF-8 sequence becomes '?'. A character of no width (a
// combining mark) joins the glyph before it, so that a name is never cut between the two.
std::vector<Glyph> glyphsOf(const std::string& text) {
    std::vector<Glyph> out;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        unsigned char b = s[i];
        if (b < 0x80) {
            out.push_back({b < 0x20 || b == 0x7f ? "?" : std::string(1, static_cast<char>(b)), 1});
            ++i;
            continue;
        }
        // C0 and C1 could only begin overlong forms, and F5 and up only code points past U+10FFFF,
        // so they get length 0 like a stray continuation byte.
        std::size_t length = b >= 0xc2 && b <= 0xdf   ? 2
                             : b >= 0xe0 && b <= 0xef ? 3
                             : b >= 0xf0 && b <= 0xf4 ? 4
                                                      : 0;
        // The lead byte's payload bits; each continuation byte then adds six. E2 82 AC gives 2,
        // then 0x82, then 0x20AC.
        uint32_t cp = length == 2 ? b & 0x1fu : length == 3 ? b & 0x0fu : b & 0x07u;
        bool valid = length > 0 && i + length <= n;
        for (std::size_t k = 1; valid && k < length; ++k) {
            valid = (s[i + k] & 0xc0u) == 0x80u;
            cp = (cp << 6) | (s[i + k] & 0x3fu);
        }
        // Refuses overlong forms (E0 80 80 decodes to 0, below 0x800), surrogates and values past
        // U+10FFFF, which the lead byte F4 can still reach.
        valid = valid && !(length == 3 && cp < 0x800) && !(length == 4 && cp < 0x10000) &&
                !(cp >= 0xd800 && cp <= 0xdfff) && cp <= 0x10ffff;
        if (!valid) {
            out.push_back({"?", 1});
            // Only one byte is skipped, so a valid character right after a broken sequence is
            // still found; a sequence cut short gives one '?' for each of its bytes.
            ++i;
            continue;
        }
        const int columns = cp < 0xa0 ? -1 : columnsOfCharacter(cp); // below U+00A0: C1 controls
        if (columns < 0)
            out.push_back({"?", 1});
        else if (columns == 0 && !out.empty())
            out.back().bytes += text.substr(i, length);
        else
            out.push_back({text.substr(i, length), static_cast<std::size_t>(columns)});
        i += length;
    }
    return out;
}

// Counts bytes, not columns, which agree only for ASCII text such as the figures passed here. A
// longer text comes back whole, never cut.
std::string padLeft(const std::string& text, std::size_t width) {
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

std::string join(const std::vector<std::string>& fields, const char* separator) {
    std::string out;
    for (const auto& f : fields) out += (out.empty() ? "" : separator) + f;
    return out;
}

std::string bar(std::size_t inside, uint64_t done, uint64_t total) {
    // Computed in double because inside * done could overflow 64 bits. With inside 8, done 50 and
    // total 100, filled is 4 and the bar is "[===>    ]". A total of 0 counts as complete and is
    // never divided by.
    std::size_t filled =
        total == 0 || done >= total
            ? inside
            : static_cast<std::size_t>(static_cast<double>(inside) * static_cast<double>(done) /
                                       static_cast<double>(total));
    if (filled >= inside) return "[" + std::string(inside, '=') + "]";
    if (filled == 0) return "[" + std::string(inside, ' ') + "]";
    std::string out = "[" + std::string(filled - 1, '=') + ">" + std::string(inside - filled, ' ');
    return out + "]";
}

} // namespace

std::string bytes(double n) {
    auto [figure, unit] = scaled(n);
    return figure + " " + unit;
}

std::string duration(double seconds) {
    if (!(seconds > 0)) seconds = 0;
    char buf[48];
    // The limits are where rounding would spill over: 59.95 would print as "60.0 s", and 3599.5
    // would round to "60 min 0 s". 125 seconds give "2 min 5 s".
    if (seconds < 59.95) {
        std::snprintf(buf, sizeof buf, "%.1f s", seconds);
    } else if (seconds < 3599.5) {
        auto s = static_cast<unsigned long long>(std::llround(seconds));
        std::snprintf(buf, sizeof buf, "%llu min %llu s", s / 60, s % 60);
    } else {
        auto m = static_cast<unsigned long long>(std::llround(seconds / 60));
        std::snprintf(buf, sizeof buf, "%llu h %llu min", m / 60, m % 60);
    }
    return buf;
}

std::string timeLeft(double seconds) {
    // The first test is false for NaN and negative values; the second takes infinity and 100 hours
    // or more, which also keeps llround within range.
    if (!(seconds >= 0) || seconds >= 100.0 * 3600) return "--:--";
    auto s = static_cast<unsigned long long>(std::llround(seconds));
    char buf[32];
    if (s < 3600)
        std::snprintf(buf, sizeof buf, "%llu:%02llu", s / 60, s % 60);
    else
        std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", s / 3600, s / 60 % 60, s % 60);
    return buf;
}

// Measures the text after the same replacements that fitName makes, so a bad byte counts as the
// one column of its '?' and the two functions agree.
std::size_t columnsOf(const std::string& text) {
    std::size_t n = 0;
    for (const auto& g : glyphsOf(text)) n += g.columns;
    return n;
}

std::string fitName(const std::string& name, std::size_t columns) {
    std::vector<Glyph> glyphs = glyphsOf(name);
    std::size_t all = 0;
    for (const auto& g : glyphs) all += g.columns;
    std::string out;
    if (all <= columns) {
        for (const auto& g : glyphs) out += g.bytes;
        return out;
    }
    const std::string dots = "...";
    // Dots are used only when at least one column is left for each side of them, so from 5 columns
    // up; below that the name is simply cut at its end.
    const bool elide = columns >= dots.size() + 2;
    const std::size_t keep = elide ? columns - dots.size() : columns;
    // For 10 columns, 7 are kept beside the dots: 4 for the head and 3 for the tail, so
    // "abcdefghijklmno" becomes "abcd...mno".
    const std::size_t tailWidth = elide ? keep / 2 : 0, headWidth = keep - tailWidth;
    std::size_t used = 0, head = 0;
    // Stops before a wide character that would cross the limit, so the result can be narrower than
    // asked; line() fills the gap with blanks.
    for (; head < glyphs.size() && used + glyphs[head].columns <= headWidth; ++head) {
        used += glyphs[head].columns;
        out += glyphs[head].bytes;
    }
    if (!elide) return out;
    std::size_t tail = glyphs.size();
    // The tail grows backwards from the end and stops at head, so no glyph is shown twice.
    for (used = 0; tail > head && used + glyphs[tail - 1].columns <= tailWidth; --tail)
        used += glyphs[tail - 1].columns;
    out += dots;
    for (std::size_t k = tail; k < glyphs.size(); ++k) out += glyphs[k].bytes;
    return out;
}

std::string line(const State& state, std::size_t columns) {
    // A terminal of 3 columns or fewer still gets a room of 1, and the subtraction cannot wrap
    // around.
    const std::size_t room = columns > kKeptFree ? columns - kKeptFree : 1;
    const bool known = state.total != kUnknown;
    const auto done = static_cast<double>(state.done);
    const std::string rate = state.timed ? bytes(state.rate) + "/s" : "--/s";
    const std::size_t nameColumns = columnsOf(state.name);
    // A form is taken only if it leaves the name 10 columns, or all of them when the name is
    // shorter.
    const std::size_t nameLeast = std::min<std::size_t>(nameColumns, 10);

    // The forms, widest first: the fields after the name, the separator, whether a bar fits.
    struct Form {
        std::vector<std::string> fields;
        const char* separator;
        bool withBar;
    };
    std::vector<Form> forms;
    std::string percent;
    if (known) {
        const auto total = static_cast<double>(state.total);
        // Rounded down and held at 99 until the last byte, so 100% appears only when done has
        // reached the total.
        unsigned pct = state.done >= state.total
                           ? 100
                           : static_cast<unsigned>(std::min(99.0, std::floor(100 * done / total)));
        percent = std::to_string(pct) + "%";
        auto [doneFigure, doneUnit] = scaled(done);
        auto [totalFigure, totalUnit] = scaled(total);
        const std::string both =
            std::string(doneUnit) == totalUnit
                ? doneFigure + "/" + totalFigure + " " + totalUnit
                : doneFigure + " " + doneUnit + "/" + totalFigure + " " + totalUnit;
        std::string left = "--:--";
        if (state.timed && state.rate > 0)
            left = timeLeft(static_cast<double>(state.total - std::min(state.done, state.total)) /
                            state.rate);
        left += " left";
        // The fields have least widths so that the bar and the columns after it stay in place
        // while the figures change. The narrower forms below drop this padding to save room.
        forms.push_back({{padLeft(bytes(done), 10) + " / " + bytes(total), padLeft(rate, 12),
                          padLeft(left, 10)},
                         "  ",
                         true});
        forms.push_back({{percent, both, rate, left}, " ", false});
        forms.push_back({{percent, both, rate}, " ", false});
        forms.push_back({{percent, both}, " ", false});
        forms.push_back({{percent}, " ", false});
    } else {
        forms.push_back({{padLeft(bytes(done), 10), padLeft(rate, 12)}, "  ", false});
        forms.push_back({{bytes(done), rate}, " ", false});
        forms.push_back({{bytes(done)}, " ", false});
    }
    constexpr std::size_t kLeastBar = 8; // inside the brackets
    for (const auto& form : forms) {
        const std::string info = join(form.fields, form.separator);
        const std::string separator = form.separator;
        // name, separator, ["NNN% " "[" bar "] "], info
        std::size_t fixed = separator.size() + info.size();
        // Four columns for the percentage, a blank, two brackets and a blank after them.
        if (form.withBar) fixed += 4 + 1 + 2 + 1;
        const std::size_t least = fixed + (form.withBar ? kLeastBar : 0);
        if (nameLeast + least > room) continue;
        // Here least <= room, so the subtraction is sound, and a bar keeps at least kLeastBar
        // columns inside. For example, room 77, a name of 7 and 48 columns of info make fixed 58
        // and least 66; the bar gets 77 - 7 - 58 = 12.
        std::size_t nameWidth = std::min(nameColumns, room - least);
        // With a bar, a long name is held to a third of the room, or to nameLeast if that is more;
        // what it gives up goes to the bar.
        if (form.withBar) nameWidth = std::min(nameWidth, std::max(nameLeast, room / 3));
        std::string name = fitName(state.name, nameWidth);
        std::string out = name;
        out.append(nameWidth - columnsOf(name), ' ');
        out += separator;
        if (form.withBar)
            out += padLeft(percent, 4) + " " +
                   bar(room - nameWidth - fixed, state.done, state.total) + " ";
        return out + info;
    }
    // No form fits, so the name alone is shown, cut to the room.
    return fitName(state.name, room);
}

std::string summary(const std::string& name, uint64_t size, uint64_t thisRun, double seconds) {
    std::string out =
        "'" + fitName(name, SIZE_MAX) + "' saved: " + bytes(static_cast<double>(size));
    if (thisRun < size) out += " (" + bytes(static_cast<double>(thisRun)) + " this run)";
    const double rate = seconds > 0 ? static_cast<double>(thisRun) / seconds : 0;
    return out + " in " + duration(seconds) + ", " + bytes(rate) + "/s";
}

} // namespace progress

namespace {

// volatile sig_atomic_t is the kind of object that a signal handler may portably write. It is one
// flag for the process, not one for each display.
volatile std::sig_atomic_t resized = 0;

void onResize(int) {
    resized = 1;
}

} // namespace

// isatty is asked only when the line is shown, so a hidden display counts as no terminal and never
// touches SIGWINCH.
ProgressDisplay::ProgressDisplay(int fd, bool shown, bool summary, std::string name)
    : fd_(fd), shown_(shown), summary_(summary), terminal_(shown && ::isatty(fd) != 0),
      name_(std::move(name)) {}

// Covers an owner that leaves without finish(): the line is taken away and the signal handler
// restored, with no summary. After finish() both calls do nothing.
ProgressDisplay::~ProgressDisplay() {
    clear();
    watchWidth(false);
}

void ProgressDisplay::begin(uint64_t total, uint64_t present) {
    total_ = total;
    from_ = present;
    done_ = present;
    begun_ = true;
    finished_ = false;
    start_ = std::chrono::steady_clock::now();
    if (!shown_) return;
    // The handler goes in before the width is read, so a resize between the two sets the flag and
    // the next update() corrects the width.
    watchWidth(true);
    columns_ = width();
    draw(start_);
}

void ProgressDisplay::setTotal(uint64_t total) {
    total_ = total;
}

void ProgressDisplay::update(uint64_t done) {
    // Bytes past a known total are not the content's (an error page, say): not shown.
    if (!begun_ || finished_ || (total_ != kUnknown && done > total_)) return;
    // Kept even when nothing is drawn, because finish() takes the size from it when the total is
    // unknown.
    done_ = done;
    if (!shown_) return;
    auto now = std::chrono::steady_clock::now();
    // After begin(), clear() or message() the line may be gone, and it comes back without waiting
    // for the 100 ms.
    bool force = !drawn_;
    if (resized != 0) {
        // Reset before the width is read: a resize that arrives during the reading sets it again
        // and is not lost.
        resized = 0;
        columns_ = width();
        force = true;
    }
    if (total_ != kUnknown && done >= total_) force = true; // the last state is always seen
    if (force || now - last_ >= std::chrono::milliseconds(100)) draw(now);
}

void ProgressDisplay::clear() {
    if (!drawn_) return;
    write(terminal_ ? "\r\x1b[K" : "\n"); // a log keeps the last state on its own line
    drawn_ = false;
    lastLength_ = 0;
}

void ProgressDisplay::message(const std::string& text) {
    clear();
    write(text + "\n");
}

void ProgressDisplay::finish(bool success) {
    if (finished_) return;
    auto now = std::chrono::steady_clock::now();
    // Off a terminal, earlier states stay in the output, so the line is brought to 100% before
    // clear() ends it with a newline. On a terminal it would be erased at once.
    if (success && shown_ && !terminal_ && total_ != kUnknown && drawn_) {
        done_ = total_;
        draw(now);
    }
    clear();
    watchWidth(false);
    finished_ = true;
    if (!success || !summary_ || !begun_) return;
    uint64_t size = total_ != kUnknown ? total_ : done_;
    // The guard keeps the unsigned subtraction from wrapping when no more than the earlier run's
    // bytes are there; this run then counts as 0.
    write(progress::summary(name_, size, size > from_ ? size - from_ : 0,
                            std::chrono::duration<double>(now - start_).count()) +
          "\n");
}

void ProgressDisplay::draw(std::chrono::steady_clock::time_point now) {
    progress::State state;
    state.name = name_;
    state.total = total_;
    state.done = done_;
    double seconds = std::chrono::duration<double>(now - start_).count();
    state.timed = seconds > 0;
    // Bytes present at begin() are left out: 300 MiB done with 100 MiB present, after 4 seconds,
    // is 50 MiB/s.
    state.rate = state.timed && done_ > from_ ? static_cast<double>(done_ - from_) / seconds : 0;
    std::string text = progress::line(state, columns_);
    std::size_t length = progress::columnsOf(text);
    if (terminal_)
        write("\r" + text + "\x1b[K");
    else // no erasing on a file: spaces over a longer line before
        write("\r" + text + std::string(lastLength_ > length ? lastLength_ - length : 0, ' '));
    lastLength_ = length;
    drawn_ = true;
    last_ = now;
}

// Loops because write may take only part of the text.
void ProgressDisplay::write(const std::string& text) const {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd_, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return; // nowhere to show it: the transfer goes on
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

// Follows the terminal's width while the display is up (SIGWINCH sets a flag that update()
// reads), and gives the signal back to what it was after.
void ProgressDisplay::watchWidth(bool on) {
    // Makes repeated calls harmless. Installing twice would save onResize itself as the previous
    // action, and the original could not be restored.
    if (on == watching_ || !terminal_) return;
    if (on) {
        struct sigaction action {};
        action.sa_handler = onResize;
        // SA_RESTART lets system calls that can be restarted go on after a resize, so that it does
        // not fail the transfer's reads and writes with EINTR.
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        resized = 0;
        // Set only when the handler went in, so previous_ is restored only if it was filled.
        watching_ = ::sigaction(SIGWINCH, &action, &previous_) == 0;
    } else {
        ::sigaction(SIGWINCH, &previous_, nullptr);
        watching_ = false;
    }
}

// The terminal's width; elsewhere COLUMNS, else 80.
std::size_t ProgressDisplay::width() const {
    struct winsize size {};
    // A terminal may report 0 columns when its size is not set; that falls through to COLUMNS.
    if (::ioctl(fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    if (const char* env = std::getenv("COLUMNS")) {
        char* end = nullptr;
        long n = std::strtol(env, &end, 10);
        // The whole value must be a number from 1 to 10000, so "80x", an empty value or 0 leaves
        // the default.
        if (end != env && *end == '\0' && n > 0 && n <= 10000) return static_cast<std::size_t>(n);
    }
    return 80;
}

} // namespace vctool
