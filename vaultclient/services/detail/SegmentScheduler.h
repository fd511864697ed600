#pragma once

// Internal: where the segments of a download come from. The missing ranges are cut into
// segments one at a time, as connections free up (never all planned up front: the memory stays
// bounded by the ranges the part lacks, whatever total a server claims). After a failure no
// segment is handed out any more; a failure that makes the bytes in flight worthless (a change
// of the content, an abandoned request) ends them at once.

#include "vaultclient/platform/QORHttpClient.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vaultclient::detail {

class SegmentScheduler : public QORHttpClient::Schedule {
public:
    using Range = QORHttpClient::Range;
    // ranges: apart, in order, none empty; segment: the largest segment (at least 1).
    SegmentScheduler(std::vector<Range> ranges, uint64_t segment)
        : ranges_(std::move(ranges)), segment_(segment == 0 ? 1 : segment) {}
    bool Next(Range& range) override;
    bool Failed(const Range& range, QORHttpClient::Failure kind) override;
    // Whether a segment failed.
    bool failed() const { return failed_; }

private:
    std::vector<Range> ranges_;
    std::size_t at_ = 0; // the range that the next segment is cut from
    uint64_t done_ = 0;  // bytes of ranges_[at_] handed out
    uint64_t segment_;
    bool failed_ = false;
};

} // namespace vaultclient::detail
