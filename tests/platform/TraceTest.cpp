#include "tests/support/TestSupport.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

TEST(QORTrace, AssemblesLinesPerThreadWithoutMixing) {
    vctest::TraceCapture capture;
    constexpr int kThreads = 8, kLines = 500;
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            std::string id = std::to_string(t);
            for (int i = 0; i < kLines; ++i) {
                PRAXIVaultTrace.TraPut("thread ");
                PRAXIVaultTrace.TraPut(id.c_str());
                PRAXIVaultTrace.TraPut(" piece ");
                PRAXIVaultTrace.TraPutLN(id.c_str());
            }
        });
    }
    // All writers must be done before the lines are counted: 8 threads with 500 lines each give
    // 4000.
    for (auto& th : threads) th.join();
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    for (const auto& l : lines) {
        // "thread " is 7 characters long, so the id starts at 7 and runs to the next space. The
        // expected line is rebuilt from that id, and a piece from another thread would make the
        // two differ.
        auto sp = l.find(' ', 7);
        std::string id = l.substr(7, sp - 7);
        std::string expected = "thread " + id;
        expected += " piece ";
        expected += id;
        EXPECT_EQ(l, expected);
    }
}

TEST(QORTrace, OffByDefaultAndSwitchedOnByEnvironment) {
    char comment[] = "c";
    unsetenv("QOR_TRACE");
    QORTrace off("Chan", comment, QORTraModeDefault, "STDERR", 1024);
    EXPECT_FALSE(off.IsEnabled());
    setenv("QOR_TRACE", "Other, Chan", 1);
    // A new channel is built after each change of the variable, because the test looks at the
    // state a channel starts in. The list here also shows that a space after the comma does not
    // hide the name.
    QORTrace listed("Chan", comment, QORTraModeDefault, "STDERR", 1024);
    EXPECT_TRUE(listed.IsEnabled());
    setenv("QOR_TRACE", "*", 1);
    QORTrace all("Any", comment, QORTraModeDefault, "STDERR", 1024);
    EXPECT_TRUE(all.IsEnabled());
    unsetenv("QOR_TRACE");
}

// The channel itself, switched on by QOR_TRACE, writes whole lines to standard error.
TEST(QORTrace, WritesWholeLinesToStandardError) {
    int status = -1;
    // The order of the redirections counts: standard error goes to the captured pipe first, and
    // only then is standard output thrown away. The other way round both would be lost.
    std::string out = vctest::run("QOR_TRACE=VaultClient " TRACE_PROBE " 2>&1 >/dev/null", &status);
    EXPECT_EQ(status, 0);
    std::string expected;
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 200; ++i) expected += "probe line " + std::to_string(t) + "\n";
    // Threads may finish their lines in any order, so the lines are compared as multisets: order
    // is ignored, but a missing or doubled line among the 800 still shows.
    std::multiset<std::string> got, want;
    std::istringstream a(out), b(expected);
    for (std::string l; std::getline(a, l);) got.insert(l);
    for (std::string l; std::getline(b, l);) want.insert(l);
    EXPECT_EQ(got, want);
}

namespace {
// A channel of its own whose finished lines are collected.
struct CollectedChannel {
    // Declared before the channel because members are initialised in declaration order and the
    // channel's constructor is handed this buffer.
    char comment[2] = "c";
    QORTrace channel{"Collected", comment, QORTraModeDefault, "STDERR", 1024};
    std::mutex mutex;
    std::vector<std::string> lines;
    CollectedChannel() {
        channel.SetSink([this](std::string_view l) {
            // Several threads can finish lines at once, so the shared vector is guarded; the view
            // is copied into a string of its own.
            std::lock_guard<std::mutex> lock(mutex);
            lines.emplace_back(l);
        });
        channel.SetEnabled(true);
    }
};
} // namespace

// A line that loses a piece while the channel is off is dropped whole, and what was gathered
// before never reaches the next line.
TEST(QORTrace, ALineCutBySwitchingOffIsDroppedWhole) {
    struct Step {
        char what; // 'p' piece, 'l' line end, '0' off, '1' on
        const char* text;
    };
    // In "piece while off", a is gathered and x is lost, so the line that ends with c is dropped
    // although the channel is on again by then; d is the first line to pass. In "off and on
    // between pieces" nothing was lost in between, so ab comes out whole.
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::string> lines;
    } cases[] = {
        {"end while off", {{'p', "a"}, {'0', ""}, {'l', "x"}, {'1', ""}, {'l', "b"}}, {"b"}},
        {"piece while off",
         {{'p', "a"}, {'0', ""}, {'p', "x"}, {'1', ""}, {'p', "b"}, {'l', "c"}, {'l', "d"}},
         {"d"}},
        {"begun while off", {{'0', ""}, {'p', "x"}, {'1', ""}, {'p', "a"}, {'l', "b"}}, {}},
        {"off and on between pieces", {{'p', "a"}, {'0', ""}, {'1', ""}, {'l', "b"}}, {"ab"}},
        {"whole lines around",
         {{'l', "one"}, {'0', ""}, {'l', "x"}, {'1', ""}, {'l', "two"}},
         {"one", "two"}},
    };
    for (const auto& c : cases) {
        // A fresh channel for each case, so no half-built line carries over into the next one.
        CollectedChannel ch;
        for (const Step& s : c.steps) {
            if (s.what == 'p') ch.channel.TraPut(s.text);
            if (s.what == 'l') ch.channel.TraPutLN(s.text);
            if (s.what == '0' || s.what == '1') ch.channel.SetEnabled(s.what == '1');
        }
        EXPECT_EQ(ch.lines, c.lines) << c.name;
    }
}

// One thread switches the channel off and on while others trace: every line written is whole.
TEST(QORTrace, SwitchingWhileOthersTraceWritesOnlyWholeLines) {
    CollectedChannel ch;
    std::atomic<int> running{4};
    std::thread toggler([&] {
        bool on = true;
        // The toggler runs for as long as a writer is left; each writer counts itself out when its
        // loop ends.
        while (running.load() > 0) {
            on = !on;
            ch.channel.SetEnabled(on);
            std::this_thread::yield();
        }
        // The loop can end with the channel off, which would swallow the closing lines below.
        ch.channel.SetEnabled(true);
    });
    std::vector<std::thread> writers;
    writers.reserve(4);
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&, t] {
            std::string id = std::to_string(t);
            for (int i = 0; i < 20000; ++i) {
                ch.channel.TraPut("thread ");
                ch.channel.TraPut(id.c_str());
                ch.channel.TraPut(" line ");
                ch.channel.TraPutLN(std::to_string(i).c_str());
            }
            --running;
        });
    }
    for (auto& w : writers) w.join();
    toggler.join();
    // Each thread's last line, after the channel is on for good, shows that lines still pass.
    for (int t = 0; t < 4; ++t) {
        ch.channel.TraPut("thread ");
        ch.channel.TraPutLN(std::to_string(t).c_str());
    }
    std::lock_guard<std::mutex> lock(ch.mutex);
    std::size_t garbled = 0;
    // The part after the id is optional because the four closing lines hold just "thread N".
    const std::regex whole("thread [0-3]( line [0-9]+)?");
    // Garbled lines are counted rather than checked one by one, which keeps a failure to a single
    // message among up to 80004 lines.
    for (const auto& l : ch.lines) garbled += !std::regex_match(l, whole);
    EXPECT_EQ(garbled, 0u) << "of " << ch.lines.size() << " lines";
    EXPECT_GE(ch.lines.size(), 4u);
}

// Lines of any length come out whole, however their pieces fall: pieces small and large, lines
// around the length the channel keeps in place and far beyond it, one after another on one
// thread (a long line leaves nothing behind for the short one after it).
TEST(QORTrace, LinesOfAnyLengthComeOutWhole) {
    CollectedChannel ch;
    std::vector<std::string> expected;
    const std::size_t lengths[] = {0,   1,   15,  16,  470,  478,   479, 480,
                                   481, 959, 960, 961, 5000, 70000, 3};
    const std::size_t pieces[] = {1, 7, 479, 100000};
    for (std::size_t piece : pieces) {
        for (std::size_t length : lengths) {
            std::string line;
            for (std::size_t i = 0; i < length; ++i)
                line += static_cast<char>('a' + (i * 7 + piece) % 26);
            for (std::size_t at = 0; at + piece < length; at += piece)
                ch.channel.TraPut(line.substr(at, piece).c_str());
            std::size_t last = length == 0 ? 0 : (length - 1) / piece * piece;
            ch.channel.TraPutLN(line.substr(last).c_str());
            expected.push_back(line);
        }
    }
    EXPECT_EQ(ch.lines, expected);
}

// A channel made where a destroyed one stood starts its own line: the unfinished line that the
// thread left for the old channel is not glued to it.
TEST(QORTrace, AChannelInTheStorageOfADestroyedOneStartsItsOwnLine) {
    alignas(QORTrace) unsigned char storage[sizeof(QORTrace)];
    char comment[] = "c";
    auto* old = new (storage) QORTrace("Old", comment, QORTraModeDefault, "STDERR", 1024);
    old->SetEnabled(true);
    old->TraPut(std::string(1000, 'o').c_str()); // unfinished, longer than kept in place
    old->~QORTrace();
    auto* next = new (storage) QORTrace("Next", comment, QORTraModeDefault, "STDERR", 1024);
    std::vector<std::string> lines;
    next->SetSink([&](std::string_view l) { lines.emplace_back(l); });
    next->SetEnabled(true);
    next->TraPutLN("new");
    next->~QORTrace();
    EXPECT_EQ(lines, std::vector<std::string>{"new"});
}

// A program that traces on its main thread and returns from main, with a line written and one
// left unfinished: the channel, destroyed at exit after the thread's own storage, must not touch
// that storage (a memory checker reports it, as under the sanitizer build).
TEST(QORTrace, AProgramExitsCleanlyAfterTracingOnItsMainThread) {
    int status = -1;
    std::string out =
        vctest::run("QOR_TRACE=VaultClient " TRACE_PROBE " exit 2>&1 >/dev/null", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "probe on the main thread " + std::string(600, 'l') + "\n");
}
