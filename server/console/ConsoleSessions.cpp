/*
 * Keeps the console's log-in sessions in a map whose keys are hashes of the ids that browsers hold
 * in their cookies. Begin makes the id and the CSRF token and stores the session; later requests
 * come back through KeyOf, which reads the cookie and hashes it to the same key. There is no
 * timer: an expired session is removed when Find meets it or when MakeRoom needs its place. The
 * pointers that Begin and Find return point into the map and hold only until that session is
 * erased.
 */
#include "console/ConsoleSessions.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "auth/Sha256.h"
#include "base/SteadyClock.h"

namespace qserver {
namespace {

constexpr size_t kRandomBytes = 32;  // 256 bits

// 256 random bits as 64 hex digits; empty when OpenSSL gives none.
std::string RandomHex() {
    unsigned char bytes[kRandomBytes];
    // RAND_bytes returns 1 only on success; the empty string carries the failure to Begin.
    if (RAND_bytes(bytes, sizeof(bytes)) != 1) {
        return {};
    }
    std::string hex = HexDigits(bytes, sizeof(bytes));
    // Unlike a plain memset, OPENSSL_cleanse is not optimised away on a buffer that is about to go
    // out of scope.
    OPENSSL_cleanse(bytes, sizeof(bytes));
    return hex;
}

// The value of the cookie name in a Cookie header ("a=1; b=2"); empty when absent.
std::string CookieValue(const std::string& header, const std::string& name) {
    size_t at = 0;
    while (at < header.size()) {
        // The last pair has no semicolon: find then gives npos, which min cuts to the header's
        // size. In "a=1; b=2" the pair b starts at 5, its equals sign is at 6 and end is 8, so the
        // value is the one character at 7.
        const size_t end = std::min(header.find(';', at), header.size());
        size_t begin = at;
        while (begin < end && header[begin] == ' ') {
            ++begin;
        }
        const size_t equals = header.find('=', begin);
        // equals < end refuses both a missing equals sign and one that belongs to a later pair.
        // The first cookie of the name wins.
        if (equals < end && header.compare(begin, equals - begin, name) == 0 &&
            equals - begin == name.size()) {
            return header.substr(equals + 1, end - equals - 1);
        }
        at = end + 1;
    }
    return {};
}

}  // namespace

const char* RoleName(ConsoleRole role) {
    switch (role) {
        case ConsoleRole::Administrator:
            return "administrator";
        case ConsoleRole::Supervisor:
            return "supervisor";
        case ConsoleRole::Worker:
            break;
    }
    return "worker";
}

ConsoleSessions::ConsoleSessions(Lifetimes lifetimes, bool tls, Valid valid, Clock clock)
    : m_lifetimes(std::move(lifetimes)),
      m_tls(tls),
      m_valid(std::move(valid)),
      m_clock(clock ? std::move(clock) : Clock(SteadyMs)) {}

const ConsoleSessions::Session* ConsoleSessions::Begin(const ConsoleAccount& account,
                                                       std::string& id) {
    id = RandomHex();
    const std::string csrf = RandomHex();
    const std::string key = id.empty() ? std::string() : Sha256Hex(id);
    // All or nothing: the id is cleared too, so that the caller has none to put in a cookie for a
    // session that was not stored.
    if (id.empty() || csrf.empty() || key.empty()) {
        id.clear();
        return nullptr;
    }
    // Room is made before the insertion, so the new session cannot be the one that is ended.
    if (m_sessions.size() >= kMaxSessions) {
        MakeRoom();
    }
    const int64_t now = m_clock();
    Session& session = m_sessions[key];
    session = Session{csrf, account, now, now};
    return &session;
}

std::string ConsoleSessions::KeyOf(const http::Request& request) const {
    const std::string id = CookieValue(request.Header("cookie"), CookieName());
    // An id is 64 hex digits; anything else is no session's and is not hashed.
    if (id.size() != 2 * kRandomBytes) {
        return {};
    }
    return Sha256Hex(id);
}

bool ConsoleSessions::Expired(const Session& session, int64_t now) const {
    const ConsoleSessionsConfig lifetimes = m_lifetimes();
    // Reaching a limit already ends the session: with idleMinutes 30 it is over at 1,800,000 ms.
    // The casts come before the multiplications, so that these are done in 64 bits.
    return now - session.lastSeenMs >= static_cast<int64_t>(lifetimes.idleMinutes) * 60 * 1000 ||
           now - session.startedMs >= static_cast<int64_t>(lifetimes.absoluteHours) * 3600 * 1000;
}

const ConsoleSessions::Session* ConsoleSessions::Find(const http::Request& request) {
    const std::string key = KeyOf(request);
    const auto found = key.empty() ? m_sessions.end() : m_sessions.find(key);
    if (found == m_sessions.end()) {
        return nullptr;
    }
    const int64_t now = m_clock();
    // Without a Valid function the account is not checked.
    if (Expired(found->second, now) || (m_valid && !m_valid(found->second.account))) {
        m_sessions.erase(found);
        return nullptr;
    }
    // Only the idle time starts again; startedMs stays, so use does not prolong the absolute
    // lifetime.
    found->second.lastSeenMs = now;
    return &found->second;
}

std::optional<ConsoleAccount> ConsoleSessions::Account(const http::Request& request) {
    const Session* session = Find(request);
    // A copy, which the caller may keep after the session is erased. The lookup counts as use, as
    // any Find does.
    return session ? std::optional<ConsoleAccount>(session->account) : std::nullopt;
}

void ConsoleSessions::End(const http::Request& request) {
    const std::string key = KeyOf(request);
    if (!key.empty()) {
        m_sessions.erase(key);
    }
}

void ConsoleSessions::EndOthers(const std::string& name, const http::Request& request) {
    // Without a usable cookie own is empty and equals no key, so all sessions of the name end.
    const std::string own = KeyOf(request);
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        it = it->first != own && it->second.account.name == name ? m_sessions.erase(it)
                                                                 : std::next(it);
    }
}

void ConsoleSessions::MakeRoom() {
    const int64_t now = m_clock();
    auto oldest = m_sessions.end();
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        if (Expired(it->second, now)) {
            it = m_sessions.erase(it);
            continue;
        }
        // Reached only by sessions that stay, so oldest never points at an erased one; erasing
        // from a map leaves its other iterators valid.
        if (oldest == m_sessions.end() || it->second.lastSeenMs < oldest->second.lastSeenMs) {
            oldest = it;
        }
        ++it;
    }
    // A live session is ended only when removing the expired ones freed no place.
    if (m_sessions.size() >= kMaxSessions && oldest != m_sessions.end()) {
        m_sessions.erase(oldest);
    }
}

const char* ConsoleSessions::CookieName() const {
    return m_tls ? "__Host-varnet_console" : "varnet_console";
}

std::string ConsoleSessions::SetCookie(const std::string& id) const {
    return std::string(CookieName()) + "=" + id + (m_tls ? "; Path=/; Secure" : "; Path=/console") +
           "; HttpOnly; SameSite=Strict";
}

std::string ConsoleSessions::ClearCookie() const {
    // The name and Path must be those of SetCookie, or the browser would keep the old cookie;
    // Max-Age=0 makes it delete that one at once.
    return std::string(CookieName()) + "=" + (m_tls ? "; Path=/; Secure" : "; Path=/console") +
           "; HttpOnly; SameSite=Strict; Max-Age=0";
}

bool ConsoleSessions::CsrfMatches(const Session& session, const std::string& presented) {
    // CRYPTO_memcmp reads the same length from both sides, so the sizes are compared first. An
    // empty stored token matches nothing, not even an empty one presented.
    return presented.size() == session.csrf.size() && !session.csrf.empty() &&
           CRYPTO_memcmp(presented.data(), session.csrf.data(), presented.size()) == 0;
}

}  // namespace qserver
