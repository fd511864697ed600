#pragma once

// Internal: whether a failed request is worth another attempt, and after how long: a pure
// function of the failure's kind, its HTTP status and Retry-After, the attempts made and the
// time left.

#include "vaultclient/platform/QORHttpClient.h"

namespace vaultclient::detail {

struct RetryCase {
    QORHttpClient::Failure kind = QORHttpClient::Failure::None;
    bool deadline = false;                // the failure is the transfer's deadline
    long status = 0;                      // the HTTP status of the answer
    long retryAfter = -1;                 // seconds the answer asks to wait; -1: none
    int attempts = 0;                     // retries made since bytes last arrived
    int retries = 0;                      // retries allowed
    double elapsed = 0;                   // seconds since the transfer began
    double retryMaxTime = 0, maxTime = 0; // 0: no bound
};

struct RetryDecision {
    bool retry = false;
    long wait = 0; // seconds
};

// Transient failures (no connection, a broken one, a timeout that is not the deadline, 408,
// 429, 5xx) are tried again, waiting what Retry-After asks (at most `cap`) or 1, 2, 4 ... s (at
// most cap), while attempts are left and the wait ends before --retry-max-time and the deadline.
RetryDecision decideRetry(const RetryCase& c, long cap);

} // namespace vaultclient::detail
