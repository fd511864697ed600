// A parallel download killed at any moment (SIGKILL: no cleanup) and continued: the state names
// only bytes that are in the part, --continue asks only for what it lacks, and the result is the
// content byte for byte.

#include "tests/support/NginxServer.h"
#include "tests/tool/ToolRunner.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <sstream>
#include <thread>

namespace {

using namespace vctool_test;
using vctest::readFile;

// The ranges of a state file's "ranges" line, [first, end).
std::vector<std::pair<uint64_t, uint64_t>> stateRanges(const std::string& state) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    std::size_t at = state.find("\nranges");
    if (at == std::string::npos) return out;
    std::istringstream line(state.substr(at + 7, state.find('\n', at + 1) - at - 7));
    std::string item;
    while (line >> item) {
        std::size_t dash = item.find('-');
        out.emplace_back(std::stoull(item.substr(0, dash)), std::stoull(item.substr(dash + 1)));
    }
    return out;
}

// The first and last byte of a logged range "bytes=A-B|...".
std::pair<uint64_t, uint64_t> loggedRange(const std::string& request) {
    std::size_t eq = request.find('='), dash = request.find('-'), bar = request.find('|');
    return {std::stoull(request.substr(eq + 1, dash - eq - 1)),
            std::stoull(request.substr(dash + 1, bar - dash - 1))};
}

} // namespace

TEST(DownloadResume, KilledAtAnyMomentThenContinuedByteForByte) {
    vctest::NginxServer nginx;
    ASSERT_TRUE(nginx.ok());
    const std::string content = vctest::randomBytes((5 << 19) + 4321, 71); // 2.5 MiB and a bit
    nginx.put("doc", content);
    const std::string url = nginx.url("doc", "slow"); // 256 KiB/s on each connection
    vctest::TempDir dir;
    std::mt19937 pick(2026);
    std::uniform_int_distribution<int> when(50, 2000); // ms: before, during and after checkpoints
    std::vector<int> moments = {30, 1100};
    for (int i = 0; i < 5; ++i) moments.push_back(when(pick));
    for (int ms : moments) {
        SCOPED_TRACE("killed after " + std::to_string(ms) + " ms");
        const std::string target = dir.file("t" + std::to_string(ms));
        const std::string part = target + ".part", state = part + ".state";
        vctest::run(kQuotedTool + " " +
                    downloadArgs(url, target, "-q --connections 4 --block-size 64K") +
                    " 2>/dev/null & pid=$!; sleep " + std::to_string(ms / 1000.0) +
                    "; kill -KILL $pid; wait $pid");
        if (exists(target)) { // it ended before the kill: then it is whole
            EXPECT_TRUE(readFile(target) == content);
            continue;
        }
        std::vector<std::pair<uint64_t, uint64_t>> held;
        if (exists(state)) {
            held = stateRanges(readFile(state));
            std::string bytes = exists(part) ? readFile(part) : "";
            for (auto [first, end] : held) {
                ASSERT_LE(end, bytes.size());
                EXPECT_TRUE(bytes.compare(first, end - first, content, first, end - first) == 0)
                    << "bytes " << first << "-" << end << " named by the state are wrong";
            }
        }
        // nginx logs each request when it ends, the killed run's too (when it finds the
        // connection closed): the log has to be still before it is cleared.
        for (std::size_t seen = SIZE_MAX, i = 0; i < 50 && nginx.requests().size() != seen; ++i) {
            seen = nginx.requests().size();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        nginx.clearRequests();
        Result resumed = tool(downloadArgs(url, target, "-q --continue --connections 4"));
        ASSERT_EQ(resumed.status, 0) << resumed.err;
        EXPECT_TRUE(readFile(target) == content);
        EXPECT_FALSE(exists(part));
        EXPECT_FALSE(exists(state));
        // Nothing that the state named was asked again (the first request asks one byte), but
        // the last 64 KiB of the last run it named, fetched once to compare with the part.
        uint64_t recheckFirst = UINT64_MAX, recheckLast = 0;
        if (!held.empty()) {
            recheckLast = held.back().second - 1;
            recheckFirst = held.back().second -
                           std::min<uint64_t>(65536, held.back().second - held.back().first);
        }
        bool rechecked = false;
        for (const std::string& request : nginx.requests()) {
            auto [first, last] = loggedRange(request);
            if (first == 0 && last == 0) continue;
            if (!rechecked && first == recheckFirst && last == recheckLast) {
                rechecked = true;
                continue;
            }
            for (auto [a, b] : held)
                EXPECT_TRUE(last < a || first >= b) << request << " overlaps " << a << "-" << b;
        }
    }
}
