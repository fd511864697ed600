/*
 * Records a transfer's journal while the transfer runs. Data is synced before the state is
 * written, so that the journal does not name bytes a crash could still lose. The caller asks
 * due(), then start() records on another thread; now() first waits for that record, then writes in
 * the calling thread. A failed start() record stays in failed_ and why_, and later calls report
 * it.
 */
#include "vaultclient/services/detail/TransferCheckpoint.h"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <unistd.h>

namespace vaultclient::detail {

bool TransferCheckpoint::due(Clock::time_point now) {
    if (failed_ || now - last_ < std::chrono::seconds(1)) return false;
    // A record still being written means "not due" rather than a wait, so the transfer is not held
    // up.
    if (background_.valid()) {
        if (background_.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            return false;
        settle();
    }
    return !failed_;
}

void TransferCheckpoint::start(const Journal& state) {
    last_ = Clock::now();
    // The journal is copied because the caller's may change meanwhile. The thread writes
    // backgroundWhy_, so it may be read only after get().
    auto record = [this, state] {
        if (::fdatasync(part_.fd()) != 0) {
            backgroundWhy_ = "cannot sync '" + part_.path() + "': " + std::strerror(errno);
            return false;
        }
        return part_.writeState(state, backgroundWhy_);
    };
    try {
        background_ = std::async(std::launch::async, record);
    } catch (const std::system_error&) { // no thread: here, then
        if (!record()) {
            failed_ = true;
            why_ = backgroundWhy_;
        }
    }
}

bool TransferCheckpoint::now(const Journal& state, std::string& why) {
    if (!settle()) {
        why = why_;
        return false;
    }
    last_ = Clock::now();
    if (::fdatasync(part_.fd()) != 0) {
        why = "cannot sync '" + part_.path() + "': " + std::strerror(errno);
        return false;
    }
    return part_.writeState(state, why);
}

bool TransferCheckpoint::settle() {
    // get() waits for the thread and leaves the future invalid, so each result is collected once.
    if (background_.valid() && !background_.get() && !failed_) {
        failed_ = true;
        why_ = backgroundWhy_;
    }
    return !failed_;
}

} // namespace vaultclient::detail
