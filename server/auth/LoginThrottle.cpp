/*
 * Keeps one entry per failing key in a map and derives from its failure count the time until which
 * the key stays closed. Fail alone creates and updates entries, while RetryAfter only reads them.
 * Both must be given the same clock, since stored times are compared with now directly.
 */
#include "auth/LoginThrottle.h"

#include <algorithm>

namespace qserver {

// A key still closed does not count as forgotten, even when forgetMs is shorter than its delay.
bool LoginThrottle::Forgotten(const Entry& entry, int64_t now) const {
    return now - entry.lastFailure >= m_policy.forgetMs && now >= entry.closedUntil;
}

int64_t LoginThrottle::RetryAfter(const std::string& key, int64_t now) const {
    auto it = m_keys.find(key);
    if (it == m_keys.end() || now >= it->second.closedUntil) {
        return 0;
    }
    return it->second.closedUntil - now;
}

unsigned LoginThrottle::Fail(const std::string& key, int64_t now) {
    auto it = m_keys.find(key);
    if (it != m_keys.end() && Forgotten(it->second, now)) {
        m_keys.erase(it);
        it = m_keys.end();
    }
    if (it == m_keys.end()) {
        // Runs before the insert, so the new key cannot be the one evicted.
        MakeRoom(now);
        it = m_keys.emplace(key, Entry{}).first;
    }
    Entry& entry = it->second;
    ++entry.failures;
    entry.lastFailure = now;
    if (entry.failures > m_policy.freeFailures) {
        // With the default policy failure 4 gives 0 doublings and 1000 ms, failure 5 gives 2000
        // ms, and failure 13 stops doubling at 512000 ms, cut to 300000 below.
        const unsigned doublings = std::min(entry.failures - m_policy.freeFailures - 1, 30u);
        int64_t delay = m_policy.baseDelayMs;
        for (unsigned i = 0; i < doublings && delay < m_policy.maxDelayMs; ++i) {
            delay *= 2;
        }
        entry.closedUntil = now + std::min(delay, m_policy.maxDelayMs);
    }
    return entry.failures;
}

void LoginThrottle::MakeRoom(int64_t now) {
    if (m_keys.size() < m_policy.maxKeys) {
        return;
    }
    for (auto it = m_keys.begin(); it != m_keys.end();) {
        it = Forgotten(it->second, now) ? m_keys.erase(it) : std::next(it);
    }
    while (m_keys.size() >= m_policy.maxKeys) {
        auto oldest =
            std::min_element(m_keys.begin(), m_keys.end(), [](const auto& a, const auto& b) {
                return a.second.lastFailure < b.second.lastFailure;
            });
        m_keys.erase(oldest);
    }
}

}  // namespace qserver
