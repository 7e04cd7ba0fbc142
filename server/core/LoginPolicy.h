// LoginPolicy: how the core throttles log-ins (ServerCore::SetLoginPolicy).
#pragma once

#include <cstddef>

#include "auth/LoginThrottle.h"

namespace qserver {

// Log-in throttling: a worker id gets a few free failures, a peer address many more (a typo at
// one desk must not close the other desks of its host), then delays that double up to the cap.
struct LoginPolicy {
    ThrottlePolicy worker{3, 1000, 5 * 60 * 1000, 15 * 60 * 1000, 16384};
    ThrottlePolicy peer{20, 1000, 5 * 60 * 1000, 15 * 60 * 1000, 16384};
    // Log-ins of one peer host waiting for their password check at a time: enough for a host
    // that logs all its callers in at once (a display host, a terminal server), few enough that
    // one host cannot fill the checks' queue in one burst before its failures are counted.
    size_t pendingPerPeer = 32;
};

}  // namespace qserver
