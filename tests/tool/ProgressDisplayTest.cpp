// The progress display of download as a user sees it: the installed tool on a pseudo-terminal of
// a given width, what it writes read back through a small model of the screen. The servers hold
// their answers until the screen shows what came before, so nothing here depends on timing.

#include "tests/support/GatedHttpServer.h"
#include "tests/support/TestHttpServer.h"
#include "tests/tool/ToolRunner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <poll.h>
#include <pty.h>
#include <regex>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using namespace vctool_test;
using vctest::GatedHttpServer;

// What a terminal shows of the output: the lines ended so far and the one under way, and each
// state of a line that a carriage return went back over (each drawing of the progress line).
// It knows what the display writes: text, \r, \n and ESC [ K (erase to the end of the line);
// any other control character or sequence is noted in `unknown`.
struct Screen {
    std::vector<std::string> lines;
    std::vector<std::string> drawings;
    std::string unknown;

    std::string text() const {
        std::string all;
        for (const auto& l : lines) all += l + "\n";
        return all;
    }
};

Screen screenOf(const std::string& out) {
    Screen s;
    std::string row;
    std::size_t column = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const char c = out[i];
        if (c == '\r' && i + 1 < out.size() && out[i + 1] == '\n') continue; // the terminal's CRLF
        if (c == '\r') {
            if (!row.empty()) s.drawings.push_back(row);
            column = 0;
        } else if (c == '\n') {
            s.lines.push_back(row);
            row.clear();
            column = 0;
        } else if (c == '\x1b' && out.compare(i, 3, "\x1b[K") == 0) {
            row.erase(std::min(column, row.size()));
            i += 2;
        } else if (static_cast<unsigned char>(c) < 0x20 || c == '\x7f') {
            s.unknown += out.substr(i, 4);
        } else {
            if (column < row.size())
                row[column] = c;
            else
                row += std::string(column - row.size(), ' ') + c;
            ++column;
        }
    }
    if (!row.empty()) s.lines.push_back(row);
    return s;
}

// The percentage a drawing shows, or -1.
int percentOf(const std::string& drawing) {
    static const std::regex percent(R"((^| )(\d+)% )");
    std::smatch m;
    return std::regex_search(drawing, m, percent) ? std::stoi(m[2]) : -1;
}

int highestPercent(const Screen& s) {
    int most = -1;
    for (const auto& d : s.drawings) most = std::max(most, percentOf(d));
    return most;
}

// The installed tool on a new pseudo-terminal (its controlling terminal) of `columns` columns.
class Terminal {
public:
    Terminal(const std::vector<std::string>& args, unsigned short columns) {
        const ToolInvocation command(args);
        winsize size{};
        size.ws_row = 24;
        size.ws_col = columns;
        pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
        if (pid_ == 0) {
            ::execve(kTool.c_str(), command.argv(), command.envp());
            ::_exit(127);
        }
        if (pid_ < 0) ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
    }
    ~Terminal() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) ::close(master_);
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // Reads what the tool writes until `until` holds for all of it so far; false when the tool
    // ended first. A tool that writes nothing for 30 s is ended, so that a hang fails the test
    // instead of timing it out.
    bool readUntil(const std::function<bool(const std::string&)>& until) {
        while (!until(out_))
            if (!readSome()) return false;
        return true;
    }
    // The new width, told the way a terminal tells it.
    void resize(unsigned short columns) {
        winsize size{};
        size.ws_row = 24;
        size.ws_col = columns;
        ASSERT_EQ(::ioctl(master_, TIOCSWINSZ, &size), 0) << std::strerror(errno);
        ::kill(pid_, SIGWINCH);
    }
    // Reads to the end; the exit status.
    int finish() {
        while (readSome()) {
        }
        int status = 0;
        if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    const std::string& output() const { return out_; }

private:
    bool readSome() {
        if (pid_ <= 0 || ended_) return false;
        for (;;) {
            pollfd p{master_, POLLIN, 0};
            int ready = ::poll(&p, 1, 30000);
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 0) {
                ADD_FAILURE() << "the tool wrote nothing for 30 s; its terminal so far: " << out_;
                ::kill(pid_, SIGKILL);
                ended_ = true;
                return false;
            }
            char buf[4096];
            ssize_t n = ::read(master_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) { // EIO: the tool has ended and all it wrote has been read
                ended_ = true;
                return false;
            }
            out_.append(buf, static_cast<std::size_t>(n));
            return true;
        }
    }

    int master_ = -1;
    pid_t pid_ = -1;
    bool ended_ = false, reaped_ = false;
    std::string out_;
};

// A text as a pattern that matches it alone.
std::string literal(const std::string& text) {
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// The summary line of a download of `bytes` into `name` ("195.3 KiB").
std::regex summaryOf(const std::string& name, const std::string& bytes) {
    return std::regex("'" + literal(name) + "' saved: " + literal(bytes) +
                      " in [0-9.]+ s, [0-9.]+ (B|KiB|MiB|GiB)/s");
}

constexpr int kPieces = 4;

// A download from the gated server on a terminal of `columns`: a piece of the answer is let go
// each time the screen shows the ones before it.
int downloadInSteps(GatedHttpServer& gated, const std::vector<std::string>& args,
                    unsigned short columns, Screen& screen) {
    Terminal terminal(args, columns);
    int released = 1;
    gated.release();
    terminal.readUntil([&](const std::string& out) {
        if (released < kPieces && highestPercent(screenOf(out)) >= 100 * released / kPieces) {
            ++released;
            gated.release();
        }
        return false;
    });
    gated.releaseAll();
    int status = terminal.finish();
    screen = screenOf(terminal.output());
    return status;
}

} // namespace

// At 50 and at 120 columns, with a short name and with one longer than the line: no drawing is
// wider than the terminal; each starts with the file's name (shortened in the middle when
// long) and shows the percentage and the rate, at 120 columns the bar and the time left too;
// the download ends with the summary line alone.
TEST(ToolProgress, TheLineFitsTheTerminalAndNamesTheFile) {
    const std::string content = vctest::randomBytes(200000, 61);
    const std::string longName =
        "a-document-whose-name-is-far-longer-than-the-line-of-a-narrow-terminal.bin";
    for (unsigned short columns : {50, 120}) {
        for (const std::string& name : {std::string("doc.bin"), longName}) {
            const std::string where = std::to_string(columns) + " columns, " + name;
            GatedHttpServer gated(content, kPieces);
            vctest::TempDir dir;
            Screen screen;
            int status = downloadInSteps(
                gated,
                {"download", gated.url(), dir.file(name), "--size", "200000", "--block-size", "1M"},
                columns, screen);
            EXPECT_EQ(status, 0) << where << ": " << screen.text();
            EXPECT_TRUE(vctest::readFile(dir.file(name)) == content) << where;
            EXPECT_EQ(screen.unknown, "") << where;
            std::vector<int> seen;
            for (const auto& d : screen.drawings) {
                EXPECT_LE(d.size(), columns) << where << ": " << d;
                int pct = percentOf(d);
                if (pct < 0) continue;
                seen.push_back(pct);
                if (name == longName) {
                    EXPECT_EQ(d.rfind(name.substr(0, 4), 0), 0u) << where << ": " << d;
                    std::size_t dots = d.find("..."), end = d.find(' ');
                    ASSERT_LT(dots, end) << where << ": " << d;
                    const std::string tail = d.substr(dots + 3, end - dots - 3);
                    EXPECT_GE(tail.size(), 3u) << where << ": " << d;
                    EXPECT_EQ(name.substr(name.size() - tail.size()), tail) << where << ": " << d;
                } else {
                    EXPECT_EQ(d.rfind(name + " ", 0), 0u) << where << ": " << d;
                }
                EXPECT_NE(d.find(pct > 0 ? "KiB/s" : "/s"), std::string::npos)
                    << where << ": " << d;
                if (columns == 120) {
                    EXPECT_NE(d.find('['), std::string::npos) << where << ": " << d;
                    EXPECT_NE(d.find(" left"), std::string::npos) << where << ": " << d;
                }
            }
            for (int pct : {25, 50, 75})
                EXPECT_NE(std::find(seen.begin(), seen.end(), pct), seen.end())
                    << where << ", " << pct << "%: " << screen.text();
            ASSERT_EQ(screen.lines.size(), 1u) << where << ": " << screen.text();
            EXPECT_TRUE(std::regex_match(screen.lines[0], summaryOf(name, "195.3 KiB")))
                << where << ": " << screen.lines[0];
        }
    }
}

// The terminal narrows from 120 to 50 columns during the download: the drawings before are
// wide, and every one after the change (those of the second piece on, which the server sends
// only after it) fits 50 columns.
TEST(ToolProgress, FollowsAChangeOfTheTerminalsWidth) {
    const std::string content = vctest::randomBytes(200000, 62);
    GatedHttpServer gated(content, kPieces);
    vctest::TempDir dir;
    Terminal terminal(
        {"download", gated.url(), dir.file("t"), "--size", "200000", "--block-size", "1M"}, 120);
    gated.release();
    ASSERT_TRUE(terminal.readUntil(
        [](const std::string& out) { return highestPercent(screenOf(out)) >= 25; }));
    terminal.resize(50);
    gated.release();
    EXPECT_TRUE(terminal.readUntil(
        [](const std::string& out) { return highestPercent(screenOf(out)) >= 50; }));
    gated.releaseAll();
    EXPECT_EQ(terminal.finish(), 0);
    Screen screen = screenOf(terminal.output());
    std::size_t widestBefore = 0, after = 0;
    for (const auto& d : screen.drawings) {
        int pct = percentOf(d);
        if (pct >= 0 && pct < 50) widestBefore = std::max(widestBefore, d.size());
        if (pct < 50) continue;
        ++after;
        EXPECT_LE(d.size(), 50u) << d;
    }
    EXPECT_GT(widestBefore, 50u) << screen.text();
    EXPECT_GT(after, 0u) << screen.text();
    EXPECT_TRUE(vctest::readFile(dir.file("t")) == content);
}

// A chunked answer with no length: while it arrives the line shows the bytes and the rate, and
// neither a percentage nor a bar.
TEST(ToolProgress, AnUnknownTotalShowsBytesAndRateWithoutABar) {
    const std::string content = vctest::randomBytes(200000, 63);
    GatedHttpServer gated(content, kPieces, GatedHttpServer::Answer::Chunked);
    vctest::TempDir dir;
    Terminal terminal({"download", gated.url(), dir.file("doc.bin")}, 80);
    gated.release();
    EXPECT_TRUE(terminal.readUntil([](const std::string& out) {
        for (const auto& d : screenOf(out).drawings)
            if (d.find("48.8 KiB") != std::string::npos) return true; // the first piece
        return false;
    }));
    gated.releaseAll();
    EXPECT_EQ(terminal.finish(), 0);
    EXPECT_TRUE(vctest::readFile(dir.file("doc.bin")) == content);
    Screen screen = screenOf(terminal.output());
    ASSERT_FALSE(screen.drawings.empty());
    for (const auto& d : screen.drawings) {
        EXPECT_EQ(d.rfind("doc.bin ", 0), 0u) << d;
        EXPECT_EQ(d.find('%'), std::string::npos) << d;
        EXPECT_EQ(d.find('['), std::string::npos) << d;
        EXPECT_NE(d.find("/s"), std::string::npos) << d;
    }
    ASSERT_EQ(screen.lines.size(), 1u) << screen.text();
    EXPECT_TRUE(std::regex_match(screen.lines[0], summaryOf("doc.bin", "195.3 KiB")))
        << screen.lines[0];
}

// What stays on a terminal of 50 columns: a failure's message alone, from column 0, with no bar
// left above it (also before the length is known); a notice during the download on a line of
// its own; the summary alone with --no-progress; nothing with -q.
TEST(ToolProgress, MessagesStartAtColumnZeroAndOnlyTheSummaryStays) {
    vctest::TestHttpServer server;
    server.addFile("doc", vctest::randomBytes(300000, 64));
    const std::string failure =
        "vaultclient: download: downloading '" + server.url("none") + "': 404 Not Found";
    const std::string notice = "vaultclient: download: the server gives no validator (ETag or "
                               "Last-Modified): a change of the content during the download "
                               "cannot be told";
    const std::string saved = "'t' saved: 293.0 KiB in [0-9.]+ s, [0-9.]+ (B|KiB|MiB|GiB)/s";
    struct {
        const char* what;
        std::string url;
        std::vector<std::string> options;
        int status;
        std::vector<std::string> lines; // patterns
        bool bar;
    } cases[] = {
        {"a 404", server.url("none"), {}, 22, {literal(failure)}, true},
        {"a 404 with the length given",
         server.url("none"),
         {"--size", "10"},
         22,
         {literal(failure)},
         true},
        {"a notice",
         server.faultUrl("liar", "doc"),
         {"--block-size", "64K"},
         0,
         {literal(notice), saved},
         true},
        {"--no-progress", server.url("doc"), {"--no-progress"}, 0, {saved}, false},
        {"-q", server.url("doc"), {"-q"}, 0, {}, false},
    };
    for (const auto& c : cases) {
        vctest::TempDir dir;
        std::vector<std::string> args{"download", c.url, dir.file("t")};
        args.insert(args.end(), c.options.begin(), c.options.end());
        Terminal terminal(args, 50);
        EXPECT_EQ(terminal.finish(), c.status) << c.what;
        Screen screen = screenOf(terminal.output());
        ASSERT_EQ(screen.lines.size(), c.lines.size()) << c.what << ": " << screen.text();
        for (std::size_t i = 0; i < c.lines.size(); ++i)
            EXPECT_TRUE(std::regex_match(screen.lines[i], std::regex(c.lines[i])))
                << c.what << ": " << screen.lines[i];
        for (const auto& d : screen.drawings) {
            EXPECT_LE(d.size(), 50u) << c.what << ": " << d;
            EXPECT_EQ(d.find("/0 B"), std::string::npos) << c.what << ": " << d; // no total of 0
            if (c.status != 0) {
                EXPECT_EQ(d.find("100%"), std::string::npos) << c.what << ": " << d;
            }
        }
        if (!c.bar) {
            EXPECT_TRUE(screen.drawings.empty()) << c.what << ": " << screen.text();
        }
    }
}

// A resume counts the rate from this run's bytes, and its summary says how many they were.
TEST(ToolProgress, TheSummaryOfAResumeNamesThisRunsBytes) {
    const std::string content = vctest::randomBytes(300000, 65);
    GatedHttpServer server(content, 1);
    server.releaseAll();
    vctest::TempDir dir;
    const std::string target = dir.file("t");
    Result first = tool(downloadArgs(server.url(), target, "--block-size 64K --cksum 1"));
    ASSERT_EQ(first.status, 65) << first.err; // the complete part is kept with its state
    ASSERT_EQ(::truncate((target + ".part").c_str(), 100000), 0);
    Terminal terminal({"download", server.url(), target, "--continue", "--block-size", "64K"}, 80);
    EXPECT_EQ(terminal.finish(), 0);
    EXPECT_TRUE(vctest::readFile(target) == content);
    Screen screen = screenOf(terminal.output());
    ASSERT_EQ(screen.lines.size(), 1u) << screen.text();
    EXPECT_TRUE(std::regex_match(screen.lines[0],
                                 std::regex("'t' saved: 293\\.0 KiB \\(195\\.3 KiB this run\\) in "
                                            "[0-9.]+ s, [0-9.]+ (B|KiB|MiB|GiB)/s")))
        << screen.lines[0];
}

// A list on a terminal: a line for each document that arrives, and one progress line for them
// all (no line of each document's own); -q shows neither.
TEST(ToolProgress, AListShowsEachArrivalAndOneLineForAll) {
    vctest::TestHttpServer server;
    vctest::TempDir dir;
    std::string list;
    for (int i = 0; i < 3; ++i) {
        const std::string name = "doc" + std::to_string(i);
        server.addFile(name, vctest::randomBytes(100000 + static_cast<std::size_t>(i), 80 + i));
        list += server.url(name) + " " + dir.file(name) + "\n";
    }
    vctest::writeFile(dir.file("list"), list);
    Terminal shown({"download", "-i", dir.file("list"), "--parallel", "2"}, 200);
    EXPECT_EQ(shown.finish(), 0) << shown.output();
    const Screen screen = screenOf(shown.output());
    for (int i = 0; i < 3; ++i) {
        const std::string name = dir.file("doc" + std::to_string(i));
        EXPECT_TRUE(std::any_of(screen.lines.begin(), screen.lines.end(),
                                [&](const std::string& l) {
                                    return std::regex_search(l, summaryOf(name, "97.7 KiB"));
                                }))
            << screen.text();
    }
    EXPECT_TRUE(std::any_of(screen.drawings.begin(), screen.drawings.end(),
                            [](const std::string& d) { return d.rfind("3 documents", 0) == 0; }))
        << shown.output();
    for (const auto& d : screen.drawings) EXPECT_EQ(d.rfind("doc", 0), std::string::npos) << d;
    EXPECT_EQ(screen.unknown, "");
    EXPECT_NE(screen.text().find("3 of 3 documents downloaded"), std::string::npos);

    Terminal quiet({"download", "-q", "-i", dir.file("list")}, 200);
    EXPECT_EQ(quiet.finish(), 0) << quiet.output();
    EXPECT_EQ(quiet.output(), "");
}
