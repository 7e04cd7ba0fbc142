// CBackoff: the waits between the rounds of reconnection attempts of a link keeper: exponential
// growth from a first wait up to a ceiling, each wait spread by a random jitter so that the desks
// of a clinic that lost the same server do not all knock again at the same moment.
#pragma once

#include <functional>

#include "platform/Types.h"

// The bounds of the waits. Out-of-range values are brought into range when a CBackoff is made:
// initialMs at least 1, maxMs at least initialMs, factor at least 1, jitter between 0 and 1.
struct BackoffBounds {
    UINT initialMs = 500;  // the wait before the first round
    UINT maxMs = 30000;    // no wait is longer
    double factor = 2.0;   // each round's base wait is the previous one's times this
    double jitter = 0.2;   // a wait is drawn from [base * (1 - jitter), base * (1 + jitter)]
};

class CBackoff {
public:
    // A number in [0, 1), uniformly distributed.
    using Random = std::function<double()>;

    // REQUIRES: random is not null.
    CBackoff(const BackoffBounds& bounds, Random random);

    // The wait before the next round (between max(1, base * (1 - jitter)) and min(maxMs,
    // base * (1 + jitter))), and the base of the round after it grows by the factor, up to maxMs.
    UINT Next();
    // Back to the first wait (the link worked again).
    void Reset();
    // The base wait the next call of Next draws around.
    UINT Base() const { return static_cast<UINT>(m_base); }
    const BackoffBounds& Bounds() const { return m_bounds; }

private:
    BackoffBounds m_bounds;
    Random m_random;
    double m_base;
};
