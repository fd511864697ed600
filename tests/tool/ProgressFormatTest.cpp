// The pieces of the progress display on their own: units, durations, the shortened name, the
// line at many widths and the summary.

#include "tools/Progress.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using namespace vctool::progress;

// "e" and U+0301 COMBINING ACUTE ACCENT: one column.
#define E_ACUTE "e\xcc\x81"

// Checks the text functions of the progress display as pure calls: values go in and strings come
// out, with no terminal, clock or transfer involved. Most tests walk a table of inputs and
// expected texts, and since they use EXPECT rather than ASSERT, one failing row is reported with
// its input and the rest still run. The small formatters and the name shortening are pinned first.
// The whole line is then tested against general rules at a range of widths and against exact
// fragments at chosen ones, so a change in a formatter's rounding shows up in both places.
constexpr double kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024, kTiB = kGiB * 1024;

TEST(ProgressFormat, BytesDurationsAndTimeLeft) {
    // The unit is chosen after rounding to one decimal: kMiB - 1 is 1023.999 KiB, which would
    // round to 1024.0, so it moves up to 1.0 MiB. Negative and NaN amounts read as zero.
    struct {
        double n;
        const char* text;
    } sizes[] = {{0, "0 B"},
                 {-5, "0 B"},
                 {1023, "1023 B"},
                 {1024, "1.0 KiB"},
                 {1536, "1.5 KiB"},
                 {kMiB - 1, "1.0 MiB"}, // not "1024.0 KiB"
                 {195.3 * kKiB, "195.3 KiB"},
                 {1.5 * kGiB, "1.5 GiB"},
                 {5 * kTiB, "5.0 TiB"},
                 {std::numeric_limits<double>::quiet_NaN(), "0 B"}};
    for (const auto& c : sizes) EXPECT_EQ(bytes(c.n), c.text) << c.n;

    // Rounding comes before the choice of form here too: 59.97 would print as 60.0 s, so it
    // becomes 1 min 0 s. From an hour up the seconds are dropped.
    struct {
        double seconds;
        const char* text;
    } durations[] = {{0, "0.0 s"},          {0.04, "0.0 s"},
                     {1.3, "1.3 s"},        {59.9, "59.9 s"},
                     {59.97, "1 min 0 s"},  {125, "2 min 5 s"},
                     {3599, "59 min 59 s"}, {3 * 3600 + 12 * 60, "3 h 12 min"}};
    for (const auto& c : durations) EXPECT_EQ(duration(c.seconds), c.text) << c.seconds;

    // Rounded to whole seconds, so 59.6 carries into 1:00. Hours appear only when needed, and 100
    // hours or more, negative, infinite and NaN values all give the same placeholder.
    struct {
        double seconds;
        const char* text;
    } left[] = {{0, "0:00"},
                {12, "0:12"},
                {59.6, "1:00"},
                {3599, "59:59"},
                {3723, "1:02:03"},
                {99 * 3600, "99:00:00"},
                {100 * 3600, "--:--"},
                {-1, "--:--"},
                {std::numeric_limits<double>::infinity(), "--:--"},
                {std::numeric_limits<double>::quiet_NaN(), "--:--"}};
    for (const auto& c : left) EXPECT_EQ(timeLeft(c.seconds), c.text) << c.seconds;
}

TEST(ProgressFormat, NamesAreMadeSafeAndShortenedInTheMiddle) {
    struct {
        const char* name;
        std::size_t columns;
        const char* shown;
    } cases[] = {
        {"doc.bin", 20, "doc.bin"},
        {"doc.bin", 7, "doc.bin"},
        {"a-rather-long-document-name.bin", 15, "a-rath...me.bin"},
        {"a-rather-long-document-name.bin", 10, "a-ra...bin"},
        {"abcdefgh", 5, "a...h"},
        {"abcdefgh", 4, "abcd"}, // too narrow for the dots
        {"abcdefgh", 0, ""},
        {"bell\a\x1b[2Jname", 40, "bell??[2Jname"}, // no escape reaches the terminal
        {"tab\there", 40, "tab?here"},
        {"c1\xc2\x9b"
         "2J",
         40, "c1?2J"},                                          // U+009B, a C1 control
        {"bad\xff\xfe", 40, "bad??"},                           // not UTF-8
        {"cut\xe2\x82", 40, "cut??"},                           // a sequence that ends early
        {"\xc3\xa9t\xc3\xa9.txt", 40, "\xc3\xa9t\xc3\xa9.txt"}, // "été.txt" kept as it is
        {"\xc3\xa9t\xc3\xa9-\xc3\xa9t\xc3\xa9-\xc3\xa9t\xc3\xa9", 7,
         "\xc3\xa9t...t\xc3\xa9"}, // shortened between characters, never inside one
        {"\xe6\x96\x87\xe6\x9b\xb8\xe6\x96\x87\xe6\x9b\xb8", 7,
         "\xe6\x96\x87...\xe6\x9b\xb8"}, // wide characters take two columns each
        // The C library's widths: U+20AC and U+2192 are narrow although above U+1100.
        {"\xe2\x82\xac\xe2\x86\x92\xe2\x82\xac\xe2\x86\x92\xe2\x82\xac\xe2\x86\x92", 5,
         "\xe2\x82\xac...\xe2\x86\x92"},
        // A combining mark (U+0301) takes no column and stays with its letter.
        {E_ACUTE E_ACUTE E_ACUTE E_ACUTE E_ACUTE E_ACUTE, 5, E_ACUTE "..." E_ACUTE},
        {E_ACUTE E_ACUTE E_ACUTE E_ACUTE, 4, E_ACUTE E_ACUTE E_ACUTE E_ACUTE},
        {"x\xcd\xb8y", 40, "x?y"}, // U+0378, not a character: not printable
    };
    for (const auto& c : cases) {
        std::string shown = fitName(c.name, c.columns);
        EXPECT_EQ(shown, c.shown) << c.name << " in " << c.columns;
        EXPECT_LE(columnsOf(shown), c.columns) << c.name;
    }
    struct {
        const char* text;
        std::size_t columns;
    } widths[] = {
        {"\xe6\x96\x87\xe6\x9b\xb8", 4}, // U+6587 U+66F8, wide
        {"\xc3\xa9t\xc3\xa9", 3},        // U+00E9 t U+00E9
        {"\xe2\x82\xac 5", 3},           // U+20AC, narrow
        {"a\xe2\x86\x92"
         "b",
         3},                     // U+2192, narrow
        {"\xea\xb0\x80", 2},     // U+AC00, a Hangul syllable
        {"\xf0\x9f\x98\x80", 2}, // U+1F600, an emoji
        {E_ACUTE, 1},            // e and U+0301 combining
        {"a\xe2\x80\x8b"
         "b",
         2}, // U+200B, no width
    };
    for (const auto& c : widths) EXPECT_EQ(columnsOf(c.text), c.columns) << c.text;
}

// Every state at every width: the line leaves three columns free (two for the "^C" that the
// terminal echoes after it when the user interrupts, one so that even then it never wraps, and a
// clear takes all of it away), names the file (whole when
// there is room, else shortened), and shows what the width allows; an unknown total never shows
// a percentage or a bar.
TEST(ProgressFormat, TheLineFitsEveryWidth) {
    const uint64_t big = static_cast<uint64_t>(3 * kTiB);
    struct {
        const char* what;
        State state;
    } states[] = {
        {"under way", {"doc.bin", 200000, 50000, 100000, true}},
        {"nothing yet", {"doc.bin", 200000, 0, 0, false}},
        {"done", {"doc.bin", 200000, 200000, 1e6, true}},
        {"empty content", {"doc.bin", 0, 0, 0, true}},
        {"no total", {"doc.bin", kUnknown, 123456, 5000, true}},
        {"large and slow", {"doc.bin", big, big / 3, 1.5, true}},
        {"long name",
         {"a-document-with-a-name-far-longer-than-any-terminal-line-would-like-to-show.bin", 200000,
          150000, 2 * kMiB, true}},
    };
    for (const auto& s : states) {
        for (std::size_t width : {1, 2, 8, 12, 20, 30, 40, 50, 60, 80, 120, 200}) {
            const std::string l = line(s.state, width);
            const std::string where = std::string(s.what) + " at " + std::to_string(width);
            EXPECT_LE(columnsOf(l), width > 3 ? width - 3 : 1) << where << ": " << l;
            const bool known = s.state.total != kUnknown;
            if (!known) {
                EXPECT_EQ(l.find('%'), std::string::npos) << where << ": " << l;
                EXPECT_EQ(l.find('['), std::string::npos) << where << ": " << l;
            }
            if (width >= 30) {
                EXPECT_EQ(l.rfind(fitName(s.state.name, 10).substr(0, 4), 0), 0u)
                    << where << ": " << l;
            }
            if (width >= 50 && std::string(s.state.name) == "doc.bin") {
                EXPECT_EQ(l.rfind("doc.bin ", 0), 0u) << where << ": " << l; // all of the name
                if (known) {
                    EXPECT_NE(l.find('%'), std::string::npos) << where << ": " << l;
                }
                EXPECT_NE(l.find("/s"), std::string::npos) << where << ": " << l;
            }
            if (width >= 60 && known) {
                EXPECT_NE(l.find(" left"), std::string::npos) << where << ": " << l;
            }
            if (width >= 80 && known) {
                EXPECT_NE(l.find('['), std::string::npos) << where << ": " << l;
            }
        }
    }
    // What the fields say.
    const std::string mid = line(states[0].state, 120);
    EXPECT_NE(mid.find(" 25% [="), std::string::npos) << mid;
    EXPECT_NE(mid.find("48.8 KiB / 195.3 KiB"), std::string::npos) << mid;
    EXPECT_NE(mid.find("97.7 KiB/s"), std::string::npos) << mid;
    EXPECT_NE(mid.find("0:02 left"), std::string::npos) << mid;
    const std::string narrow = line(states[0].state, 50);
    EXPECT_NE(narrow.find("25% 48.8/195.3 KiB 97.7 KiB/s 0:02 left"), std::string::npos) << narrow;
    EXPECT_NE(line(states[1].state, 120).find("--:-- left"), std::string::npos);
    EXPECT_NE(line(states[2].state, 120).find("100% [===="), std::string::npos);
    EXPECT_NE(line(states[4].state, 120).find("120.6 KiB"), std::string::npos);
    EXPECT_NE(line(states[5].state, 120).find("1.0 TiB / 3.0 TiB"), std::string::npos);
    EXPECT_NE(line(states[5].state, 120).find("--:-- left"), std::string::npos); // > 99 hours
    // The bar's length follows the width, and the name keeps its column.
    const std::string wide = line(states[0].state, 200);
    EXPECT_GT(wide.find(']') - wide.find('['), mid.find(']') - mid.find('['));
    EXPECT_EQ(wide.find(" 25%"), mid.find(" 25%"));
}

TEST(ProgressFormat, TheSummaryLine) {
    const auto gib15 = static_cast<uint64_t>(1.5 * kGiB);
    EXPECT_EQ(summary("doc.bin", gib15, gib15, 1.3),
              "'doc.bin' saved: 1.5 GiB in 1.3 s, 1.2 GiB/s");
    // The rate counts only this run's bytes: a third of 1.5 GiB in one second is 512 MiB/s. The
    // bracketed amount appears when the run fetched less than the total.
    EXPECT_EQ(summary("doc.bin", gib15, gib15 / 3, 1.0),
              "'doc.bin' saved: 1.5 GiB (512.0 MiB this run) in 1.0 s, 512.0 MiB/s");
    // Zero bytes in zero seconds must give a rate of 0 B/s, not NaN, and the name's control
    // characters are replaced here as well.
    EXPECT_EQ(summary("e\x1b]0;x\a", 0, 0, 0), "'e?]0;x?' saved: 0 B in 0.0 s, 0 B/s");
}

} // namespace
