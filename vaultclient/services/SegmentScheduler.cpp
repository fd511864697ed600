#include "vaultclient/services/detail/SegmentScheduler.h"

#include <algorithm>

namespace vaultclient::detail {

bool SegmentScheduler::Next(Range& range) {
    if (failed_) return false;
    while (at_ < ranges_.size() && done_ >= ranges_[at_].length) {
        ++at_;
        done_ = 0;
    }
    if (at_ >= ranges_.size()) return false;
    const Range& r = ranges_[at_];
    range.offset = r.offset + done_;
    range.length = std::min(segment_, r.length - done_);
    done_ += range.length;
    return true;
}

bool SegmentScheduler::Failed(const Range&, QORHttpClient::Failure kind) {
    using Failure = QORHttpClient::Failure;
    failed_ = true;
    return kind != Failure::Changed && kind != Failure::Aborted && kind != Failure::Other &&
           kind != Failure::IfRangeIgnored;
}

} // namespace vaultclient::detail
