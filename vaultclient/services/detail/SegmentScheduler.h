#pragma once

// Internal: where the segments of a download come from. The missing ranges are cut into
// segments one at a time, as connections free up (never all planned up front: the memory stays
// bounded by the ranges the part lacks, whatever total a server claims). After a failure no
// segment is handed out any more; a failure that makes the bytes in flight worthless (a change
// of the content, an abandoned request) ends them at once.
//
// The tail: once nothing is left to cut, a free connection takes the second half of the largest
// segment still in flight (that segment now ends where the half begins), and the whole rest of a
// segment whose connection is far slower than the others (the slow connection is closed), so
// that one slow connection never holds the run. Every byte is asked of one request at a time.
//
// A server that declines an extra connection (429, 503, a refused connection) while others are
// served lowers the number of connections for the rest of the run; the range is asked again.

#include "vaultclient/platform/QORHttpClient.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vaultclient::detail {

class SegmentScheduler : public QORHttpClient::Schedule {
public:
    using Range = QORHttpClient::Range;
    using Clock = std::chrono::steady_clock;
    // Told when the server allows fewer connections: the new number, and why.
    using Fewer = std::function<void(int connections, const std::string& why)>;
    // ranges: apart, in order, none empty; segment: the largest segment (at least 1);
    // connections: at most at once.
    SegmentScheduler(std::vector<Range> ranges, uint64_t segment, int connections = 1,
                     Fewer fewer = nullptr)
        : ranges_(std::move(ranges)), segment_(segment == 0 ? 1 : segment),
          width_(connections < 1 ? 1 : connections), fewer_(std::move(fewer)) {}
    bool Next(Range& range) override;
    bool Failed(const Range& range, QORHttpClient::Failure kind) override;
    bool Declined(const Range& range, QORHttpClient::Failure kind, long status) override;
    int Width() override { return width_; }
    uint64_t End(const Range& asked, uint64_t received) override;
    void Ended(const Range& asked, uint64_t received) override;
    // Whether a segment failed.
    bool failed() const { return failed_; }
    // The connections allowed now.
    int width() const { return width_; }

    // The smallest half that the tail splits off.
    static constexpr uint64_t kSmallestHalf = 1 << 20;
    // A connection is far slower when the fastest segment so far came this many times faster,
    // once it has run for kJudged.
    static constexpr double kSlower = 8;
    static constexpr std::chrono::milliseconds kJudged{250};

private:
    struct Flight {
        uint64_t end;      // where the request must end now
        uint64_t received; // bytes it delivered
        Clock::time_point started;
    };
    bool cut(Range& range);
    bool tail(Range& range);
    std::vector<Range> ranges_;
    std::size_t at_ = 0; // the range that the next segment is cut from
    uint64_t done_ = 0;  // bytes of ranges_[at_] handed out
    uint64_t segment_;
    int width_;
    Fewer fewer_;
    std::deque<Range> returned_;                              // declined ranges, asked again first
    std::map<std::pair<uint64_t, uint64_t>, Flight> flights_; // by the asked offset and length
    double fastest_ = 0; // bytes a second of the fastest segment that ended
    bool failed_ = false;
};

} // namespace vaultclient::detail
