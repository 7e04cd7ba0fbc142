// LoginThrottle: failed log-ins counted per key (a worker id, a peer address), across
// connections, with a growing delay before the next attempt is taken.
//
// A key's first freeFailures failures cost nothing; each one after them closes the key for a
// delay that starts at baseDelayMs and doubles with every further failure, up to maxDelayMs.
// While a key is closed its log-ins are refused unchecked (no password is verified). A key
// without a failure for forgetMs is forgotten. Success clears a key (the core clears the worker's
// key when the worker logs in; a peer's key is only forgotten).
//
// The table holds at most maxKeys keys: when it is full, forgotten keys go first, then the key
// whose last failure is oldest, so that a peer that sends many ids cannot grow it.
//
// Times are milliseconds of a monotonic clock given by the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace qserver {

struct ThrottlePolicy {
    unsigned freeFailures = 3;
    int64_t baseDelayMs = 1000;
    int64_t maxDelayMs = 5 * 60 * 1000;
    int64_t forgetMs = 15 * 60 * 1000;
    size_t maxKeys = 16384;
};

class LoginThrottle {
public:
    explicit LoginThrottle(const ThrottlePolicy& policy) : m_policy(policy) {}

    // 0 when key may try now; else the milliseconds until it may.
    int64_t RetryAfter(const std::string& key, int64_t now) const;
    // Counts a failure of key; returns its failures so far (within the forget time).
    unsigned Fail(const std::string& key, int64_t now);
    void Clear(const std::string& key) { m_keys.erase(key); }
    size_t Size() const { return m_keys.size(); }

private:
    struct Entry {
        unsigned failures = 0;
        int64_t lastFailure = 0;
        int64_t closedUntil = 0;
    };
    bool Forgotten(const Entry& entry, int64_t now) const;
    void MakeRoom(int64_t now);

    ThrottlePolicy m_policy;
    std::map<std::string, Entry> m_keys;
};

}  // namespace qserver
