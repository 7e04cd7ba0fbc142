// ConsoleHttp: the web console of the site's administrators, supervisors and workers (--console
// ADDR:PORT, off by default), on the project's one HTTP layer (net/http: libmicrohttpd on the
// server's own event loop, so that a page reads the core unlocked between two commands and a
// change is applied by the same path as SIGHUP without a lock). docs/console.md tells its use.
//
// Its own listener, apart from the operators' --http: the console serves people in browsers,
// with session cookies, CSRF tokens, a log-in throttle and limits for a few people's pages,
// while --http serves scrapers and load balancers with a bearer token and no cookies; one
// listener for both would have to take either kind of client's credentials on every page.
//
// Every page lives under /console/. The routes of this class:
//   GET  /console/            the console (log-in page without a session)
//   GET  /console/login       the log-in page
//   POST /console/login       {"name", "password"}: 200 {"name", "role", "csrf"} with the cookie;
//                             401 for an unknown name and a wrong password alike, 429 with
//                             Retry-After while the name or the client's address is throttled
//   POST /console/logout      ends the session
//   GET  /console/session     {"name", "role", "csrf", "language"} of the session (401 without)
//   GET  /console/static/...  the pages' files (server/console/web/) and catalogs (i18n/)
// and those the console's parts add through Route, AsyncRoute and StreamRoute (the
// administration in ConsoleAdmin.h; the supervisor's live view), each with the least role that
// may use it.
//
// Accounts: the configuration's console.accounts (administrator, supervisor) and the desks'
// workers (role worker: their own password only), read from the core's configuration at every
// log-in and every request, so that a reload applies at once. Passwords are checked on the
// server's pool of threads (HashPool), never on the loop; a name that is no account's is checked
// against a decoy hash, so that its answer comes as late as a wrong password's and reads the
// same. Failed log-ins are counted per name and per client address (the desks' rules,
// core/LoginPolicy.h): past the free ones every try is refused unchecked until the delay ends.
//
// Changes (every method but GET): need a session with the route's role, the session's CSRF
// token (the X-CSRF-Token header, or a "csrf" member of the JSON body) and, against another
// site's forms, an Origin (or, without one, a Referer) naming this host as the browser reached
// it (the Host header); otherwise 403, nothing changed. A page without a session is 401, a page
// above the session's role 403.
//
// Listening: with TLS (console.tls: {certFile, keyFile}, read at the start; a reload keeps them)
// anywhere; without it on a loopback address only, unless the
// configuration's console.allowPlainHttp says the operator means it (a TLS-terminating proxy on
// another host in front of it): ListenProblem.
//
// Limits (ConsoleLimits in ConsoleHttp.cpp): 128 connections, 32 from one address, a
// request whole within 10 seconds, bodies of at most 256 KiB (a configuration document), no
// event stream but the routes added for it.
//
// Lifetime: core, store and the verifier must outlive it; it must be destroyed before the loop.
// A password check still running when it is destroyed is answered to nobody.
//
// The log-ins and log-outs go to the audit log (ConsoleAdmin.h) as the changes do: "login" and
// "login_failed" (with the name as typed), "logout".
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "console/ConsoleSessions.h"
#include "http/HttpServer.h"

class CEventLoop;

namespace qserver {

class ConsoleAdmin;
class HashPool;
class ServerCore;
class Store;
class LoginThrottle;
struct ConsoleConfig;

class ConsoleHttp {
public:
    // A route's handler gets the request and the session that passed its checks.
    using Handler =
        std::function<http::Response(const http::Request&, const ConsoleSessions::Session&)>;
    using AsyncHandler = std::function<void(const http::Request&, const ConsoleSessions::Session&,
                                            http::Server::Reply)>;
    using StreamHandler = std::function<std::optional<http::Response>(
        const http::Request&, const ConsoleSessions::Session&,
        const std::shared_ptr<http::EventStream>&)>;

    struct Options {
        std::string webRoot;  // the folder of the pages (login.html, i18n/ ...)
        bool tls = false;     // served with TLS: the cookie is Secure
        // The configuration file the server runs with (empty: the sample clinic, which the
        // console shows and does not change), and the server's reload of it (SIGHUP's path): the
        // reason it was refused, empty when applied.
        std::string configFile;
        std::function<std::string()> reload;
    };

    // Throws std::runtime_error when a page file cannot be read.
    ConsoleHttp(CEventLoop& loop, ServerCore& core, Store& store, HashPool& pool, Options options);
    ~ConsoleHttp();
    ConsoleHttp(const ConsoleHttp&) = delete;
    ConsoleHttp& operator=(const ConsoleHttp&) = delete;

    // Why the console may not listen on address (an IP literal): beyond loopback without TLS,
    // unless console.allowPlainHttp. Empty when it may. option names it in the sentence.
    static std::string ListenProblem(const std::string& address, const ConsoleConfig& config,
                                     bool tls, const std::string& option);
    // The pages' folder: installed beside the program (bin/../share/varnet/console), else the
    // source tree's.
    static std::string DefaultWebRoot();

    // Listens on address and port, over HTTPS with tls's files (Options.tls said so).
    bool Start(const std::string& address, uint16_t port, std::string& error,
               const http::TlsFiles& tls = {});
    uint16_t Port() const { return m_http.Port(); }

    // A route of the console (path as http::Server::Route's, under /console/) for sessions of at
    // least role; for every method but GET the CSRF token and the origin are checked first.
    void Route(const std::string& method, const std::string& path, ConsoleRole role,
               Handler handler);
    void AsyncRoute(const std::string& method, const std::string& path, ConsoleRole role,
                    AsyncHandler handler);
    // An event stream (GET) for sessions of at least role.
    void StreamRoute(const std::string& path, ConsoleRole role, StreamHandler handler);

    ConsoleSessions& Sessions() { return m_sessions; }
    ServerCore& Core() { return m_core; }
    Store& GetStore() { return m_store; }
    // The log-in throttle's wait for name from the client address peer (0: none), and a failed
    // password of name counted (a wrong current password counts as a failed log-in).
    int64_t LoginWait(const std::string& name, const std::string& peer) const;
    unsigned LoginFailed(const std::string& name, const std::string& peer);
    // Adds a row to the audit log (AuditRows.h) as a command of its own; a row the store refuses
    // is said in the log (audit_failed).
    void Record(const std::string& peer, const std::string& account, const std::string& role,
                const std::string& action, const std::string& target, const std::string& before,
                const std::string& after);
    // A page file as read at start, its {lang} filled with the site's language ("" when none).
    const std::string& File(const std::string& name) const;
    // The site's language tag for the pages ("en", "zh-CN").
    std::string Language() const;

    // The answers every route shares: an error as {"error": {"status", "field"?, "message"}}.
    static http::Response Error(int status, const std::string& message,
                                const std::string& field = "");

private:
    // The session of the request when it may use a route of role (and, for a change, carries
    // the CSRF token from its origin); otherwise the refusal.
    struct Checked {
        const ConsoleSessions::Session* session = nullptr;
        std::optional<http::Response> refused;
    };
    Checked Check(const http::Request& request, ConsoleRole role);
    bool SameOrigin(const http::Request& request) const;
    void LoadFiles(const std::string& webRoot);
    void AddOwnRoutes();
    void LogIn(const http::Request& request, http::Server::Reply reply);
    http::Response Static(const http::Request& request) const;

    ServerCore& m_core;
    Store& m_store;
    HashPool& m_pool;
    ConsoleSessions m_sessions;
    std::unique_ptr<LoginThrottle> m_nameThrottle;
    std::unique_ptr<LoginThrottle> m_peerThrottle;
    std::map<std::string, std::string> m_files;
    // Shared with the password checks under way: false once the console is gone.
    std::shared_ptr<bool> m_alive;
    http::Server m_http;
    std::unique_ptr<ConsoleAdmin> m_admin;
};

}  // namespace qserver
