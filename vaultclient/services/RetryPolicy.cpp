/*
 * Grants a failed attempt a retry, with its wait in seconds, only if the failure is transient and
 * both the count and the time limits allow it.
 */
#include "vaultclient/services/detail/RetryPolicy.h"

#include <algorithm>

namespace vaultclient::detail {

RetryDecision decideRetry(const RetryCase& c, long cap) {
    using Failure = QORHttpClient::Failure;
    const bool transient =
        c.kind == Failure::Connect || c.kind == Failure::Broken ||
        (c.kind == Failure::Timeout && !c.deadline) ||
        (c.kind == Failure::Status && (c.status == 408 || c.status == 429 || c.status >= 500));
    if (!transient || c.attempts >= c.retries) return {};
    // A negative retryAfter means doubling: attempts 0 gives 1, 3 gives 8, 6 or more 64, before
    // the cap.
    long wait = c.retryAfter >= 0 ? std::min(c.retryAfter, cap)
                                  : std::min(1L << std::min(c.attempts, 6), cap);
    const double end = c.elapsed + static_cast<double>(wait);
    if (c.retryMaxTime > 0 && end > c.retryMaxTime) return {};
    // Equality refuses here, unlike above: a retry starting at the deadline has no time left.
    if (c.maxTime > 0 && end >= c.maxTime) return {};
    return {true, wait};
}

} // namespace vaultclient::detail
