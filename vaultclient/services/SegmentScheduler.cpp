#include "vaultclient/services/detail/SegmentScheduler.h"

#include <algorithm>

namespace vaultclient::detail {

bool SegmentScheduler::Next(Range& range) {
    if (failed_) return false;
    if (!returned_.empty()) {
        range = returned_.front();
        returned_.pop_front();
    } else if (!cut(range) && !tail(range)) {
        return false;
    }
    flights_[{range.offset, range.length}] = {range.offset + range.length, 0, Clock::now()};
    return true;
}

bool SegmentScheduler::cut(Range& range) {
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

// The rest of a far slower connection's segment, else the second half of the largest one left.
bool SegmentScheduler::tail(Range& range) {
    const Clock::time_point now = Clock::now();
    Flight* slow = nullptr;
    Flight* largest = nullptr;
    uint64_t slowAt = 0, largestAt = 0;
    for (auto& [asked, f] : flights_) {
        const uint64_t at = asked.first + f.received;
        if (at >= f.end) continue;
        const double seconds = std::chrono::duration<double>(now - f.started).count();
        if (fastest_ > 0 && now - f.started >= kJudged &&
            static_cast<double>(f.received) * kSlower < fastest_ * seconds &&
            (!slow || f.end - at > slow->end - slowAt)) {
            slow = &f;
            slowAt = at;
        }
        if (!largest || f.end - at > largest->end - largestAt) {
            largest = &f;
            largestAt = at;
        }
    }
    if (slow) { // its connection ends at once (End); the rest goes to this one
        range = {slowAt, slow->end - slowAt};
        slow->end = slowAt;
        // A request is known by the range it asked: one just like the slow one's (nothing of
        // it arrived) is asked as two halves.
        if (flights_.count({range.offset, range.length}) && range.length > 1) {
            const uint64_t first = range.length / 2;
            returned_.push_back({range.offset + first, range.length - first});
            range.length = first;
        }
        return true;
    }
    if (!largest || largest->end - largestAt < 2 * kSmallestHalf) return false;
    const uint64_t half = largestAt + (largest->end - largestAt) / 2;
    range = {half, largest->end - half};
    largest->end = half;
    return true;
}

uint64_t SegmentScheduler::End(const Range& asked, uint64_t received) {
    auto f = flights_.find({asked.offset, asked.length});
    if (f == flights_.end()) return asked.offset + asked.length;
    f->second.received = received;
    return f->second.end;
}

void SegmentScheduler::Ended(const Range& asked, uint64_t received) {
    auto f = flights_.find({asked.offset, asked.length});
    if (f == flights_.end()) return;
    const double seconds = std::chrono::duration<double>(Clock::now() - f->second.started).count();
    if (received >= kSmallestHalf && seconds > 0)
        fastest_ = std::max(fastest_, static_cast<double>(received) / seconds);
    flights_.erase(f);
}

bool SegmentScheduler::Failed(const Range& range, QORHttpClient::Failure kind) {
    using Failure = QORHttpClient::Failure;
    flights_.erase({range.offset, range.length});
    failed_ = true;
    return kind != Failure::Changed && kind != Failure::Aborted && kind != Failure::Other &&
           kind != Failure::IfRangeIgnored;
}

bool SegmentScheduler::Declined(const Range& range, QORHttpClient::Failure, long status) {
    auto f = flights_.find({range.offset, range.length});
    const uint64_t end = f == flights_.end() ? range.offset + range.length : f->second.end;
    if (f != flights_.end()) flights_.erase(f);
    const int others = static_cast<int>(flights_.size());
    // With no other request under way the refusal is the server's answer; each one taken back
    // lowers the width, so that a server that refuses every connection ends the call.
    if (failed_ || others == 0) return false;
    if (end > range.offset) returned_.push_front({range.offset, end - range.offset});
    const int allowed = std::max(others, 1);
    if (allowed < width_) {
        width_ = allowed;
        if (fewer_)
            fewer_(width_, status ? "the server answers " + std::to_string(status) +
                                        " to another connection"
                                  : std::string("the server refuses another connection"));
    }
    return true;
}

} // namespace vaultclient::detail
