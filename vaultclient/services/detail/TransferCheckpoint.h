#pragma once

// Internal: the checkpoint of a download: while bytes arrive, at most once a second, the part
// is synced beside the transfer and then the ranges that it held before the sync are recorded,
// segments still in flight included (what of them has arrived): a record never names a byte
// that is not on the disk.

#include "vaultclient/services/detail/TransferTarget.h"

#include <chrono>
#include <future>
#include <string>

namespace vaultclient::detail {

class TransferCheckpoint {
public:
    using Clock = std::chrono::steady_clock;
    explicit TransferCheckpoint(PartFile& part) : part_(part) {}
    TransferCheckpoint(const TransferCheckpoint&) = delete;
    TransferCheckpoint& operator=(const TransferCheckpoint&) = delete;
    ~TransferCheckpoint() { settle(); }

    // Whether a checkpoint is due at `now` (a second since the last one, none under way).
    bool due(Clock::time_point now);
    // Starts recording `state` (the ranges held now) once a sync that starts now has ended,
    // beside the transfer (on a thread of its own; here when none can be started).
    void start(const Journal& state);
    // Records `state` now, after a sync; false with why.
    bool now(const Journal& state, std::string& why);
    // Waits for the checkpoint under way; false when one failed (why).
    bool settle();
    const std::string& why() const { return why_; }
    void restart() { last_ = Clock::now(); }

private:
    PartFile& part_;
    Clock::time_point last_ = Clock::now();
    std::future<bool> background_;
    std::string backgroundWhy_, why_;
    bool failed_ = false;
};

} // namespace vaultclient::detail
