// ConsoleSessions: who is logged in to the web console (ConsoleHttp.h), by the session cookie
// their browser sends.
//
// A session is made at a log-in: its id is 256 random bits (OpenSSL's RAND_bytes), written as 64
// hex digits, sent once in the cookie and kept here only as its SHA-256, so that the table does
// not hold what a browser presents; its CSRF token is 256 more random bits, which every change
// must carry (a header or a form field), compared in constant time. Sessions live in this
// process's memory only: a restart of the server logs everyone out of the console (the desks'
// sessions are the core's and are kept).
//
// Lifetimes (the running configuration's console.sessions, a reload's new ones at once): a session
// ends idleMinutes after its last request and absoluteHours after its log-in, whichever comes
// first; at its log-out; when the account it belongs to is gone or its role changed (a reload, a
// change of the console); and, but for the session that asked, when the account's password changes.
// At most kMaxSessions are kept: past it the one idle longest is ended for the new one.
//
// The cookie: HttpOnly (no script reads it), SameSite=Strict (no other site's page sends it),
// Path=/console. Under TLS it is also Secure and takes the __Host- prefix, which the browser
// accepts only with Path=/ (the prefix's rule): there the path is "/".
//
// Thread: the loop's. The clock is the server's monotonic one (SteadyMs) unless a test gives its
// own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "config/Config.h"
#include "http/HttpServer.h"

namespace qserver {

// What a logged-in person may do, each more than the one before: change their own password (a
// desk's worker), watch the site (the live view), administer it.
enum class ConsoleRole { Worker, Supervisor, Administrator };

// "worker", "supervisor", "administrator": as the configuration and the audit log write it.
const char* RoleName(ConsoleRole role);

struct ConsoleAccount {
    std::string name;
    ConsoleRole role = ConsoleRole::Worker;
};

class ConsoleSessions {
public:
    static constexpr size_t kMaxSessions = 1024;

    struct Session {
        std::string csrf;  // the token a change must carry
        ConsoleAccount account;
        int64_t startedMs = 0;
        int64_t lastSeenMs = 0;
    };
    // Whether a session's account still exists with its role (asked at every lookup).
    using Valid = std::function<bool(const ConsoleAccount&)>;
    using Clock = std::function<int64_t()>;
    // The lifetimes now (the running configuration's console.sessions, which a reload changes:
    // a session past new ones ends at its next lookup).
    using Lifetimes = std::function<ConsoleSessionsConfig()>;

    // tls: the console listens with TLS (the cookie's Secure and prefix).
    ConsoleSessions(Lifetimes lifetimes, bool tls, Valid valid, Clock clock = {});

    // A new session of account: its id (for the cookie) is written to id. Null when no random
    // bytes could be had (the log-in then fails closed).
    const Session* Begin(const ConsoleAccount& account, std::string& id);
    // The request's session (by its cookie), its idle time started again; null when it has none
    // or it ended.
    const Session* Find(const http::Request& request);
    // The logged-in account of the request, or none: for every page of the console.
    std::optional<ConsoleAccount> Account(const http::Request& request);
    // Ends the request's session (log-out).
    void End(const http::Request& request);
    // Ends every session of the account name but the request's own (a password changed).
    void EndOthers(const std::string& name, const http::Request& request);

    // The cookie's name, and the Set-Cookie values that give a browser the session and that take
    // it away.
    const char* CookieName() const;
    std::string SetCookie(const std::string& id) const;
    std::string ClearCookie() const;
    // True when presented is the session's CSRF token (constant time).
    static bool CsrfMatches(const Session& session, const std::string& presented);

    size_t Size() const { return m_sessions.size(); }

private:
    // The key of the request's session (the SHA-256 of its cookie's id); empty without one.
    std::string KeyOf(const http::Request& request) const;
    bool Expired(const Session& session, int64_t now) const;
    void MakeRoom();

    Lifetimes m_lifetimes;
    const bool m_tls;
    Valid m_valid;
    Clock m_clock;
    std::map<std::string, Session> m_sessions;  // by the SHA-256 of the id
};

}  // namespace qserver
