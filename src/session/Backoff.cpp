/*
 * Draws each wait around a base that grows with every call until Reset, after bringing the bounds
 * into range.
 */
#include "session/Backoff.h"

#include <algorithm>
#include <cmath>

namespace {

BackoffBounds InRange(BackoffBounds bounds) {
    // This comes first because maxMs is then raised to at least this value.
    bounds.initialMs = std::max<UINT>(bounds.initialMs, 1);
    bounds.maxMs = std::max(bounds.maxMs, bounds.initialMs);
    bounds.factor = std::isfinite(bounds.factor) ? std::max(bounds.factor, 1.0) : 1.0;
    bounds.jitter = std::isfinite(bounds.jitter) ? std::clamp(bounds.jitter, 0.0, 1.0) : 0.0;
    return bounds;
}

}  // namespace

CBackoff::CBackoff(const BackoffBounds& bounds, Random random)
    : m_bounds(InRange(bounds)), m_random(std::move(random)), m_base(m_bounds.initialMs) {}

UINT CBackoff::Next() {
    // With the default bounds the first wait lies between 400 and 600; at the ceiling it lies
    // between 24000 and 30000.
    const double low = std::max(1.0, m_base * (1.0 - m_bounds.jitter));
    const double high =
        std::min(static_cast<double>(m_bounds.maxMs), m_base * (1.0 + m_bounds.jitter));
    const double drawn = std::clamp(m_random(), 0.0, 1.0);
    const double wait = low + (std::max(high, low) - low) * drawn;
    m_base = std::min(static_cast<double>(m_bounds.maxMs), m_base * m_bounds.factor);
    return static_cast<UINT>(std::lround(wait));
}

void CBackoff::Reset() {
    m_base = m_bounds.initialMs;
}
