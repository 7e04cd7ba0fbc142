/*
 * Serves the console's pages and JSON endpoints and decides who may call them. The constructor
 * loads the page files into memory, registers the routes and creates the administration object;
 * Start then opens the listener. LogIn has the hash pool check a password and turns success into a
 * session, which Check looks up again for routes made with Route, AsyncRoute or StreamRoute.
 * There, anything but a GET must also prove its origin and its CSRF token. Two throttles, one by
 * name and one by peer address, slow down failing log-ins, and Record writes log-ins and log-outs
 * to the audit log.
 */
#include "console/ConsoleHttp.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "auth/HashPool.h"
#include "auth/LoginThrottle.h"
#include "auth/Passwords.h"
#include "base/Log.h"
#include "base/SteadyClock.h"
#include "config/Config.h"
#include "console/ConsoleAdmin.h"
#include "core/LoginPolicy.h"
#include "core/ServerCore.h"
#include "i18n/Language.h"
#include "store/Store.h"

namespace qserver {
namespace {

// A few people at a time, each with a browser's handful of connections (six a host, and the
// live view's stream), several behind one address (a ward's NAT); a configuration document is
// the largest body (a large site's is some tens of KiB).
http::Server::Limits ConsoleLimits() {
    http::Server::Limits limits;
    limits.maxConnections = 128;
    // A quarter of the total: four addresses at their full share use up all 128 connections. The
    // streams below follow the same idea, 4 of 32, so eight addresses can fill them.
    limits.maxConnectionsPerAddress = 32;
    limits.requestTimeoutSeconds = 10;
    limits.idleTimeoutSeconds = 60;
    limits.maxBodyBytes = 256 * 1024;
    limits.maxStreams = 32;
    limits.maxStreamsPerAddress = 4;
    return limits;
}

// The pages' files, read at start (the HTML pages with {lang} filled in).
const char* const kFiles[] = {"login.html", "console.html", "console.js", "console.css", "i18n.js",
                              "i18n/en.json", "i18n/zh-CN.json",
                              // The live view (ConsoleLive.h).
                              "live.html", "live.js", "live.css", "i18n/live.en.json",
                              "i18n/live.zh-CN.json"};

bool EndsWith(const std::string& text, const std::string& end) {
    // The size test comes first because the subtraction is unsigned: with "a" and ".js", 1 - 3
    // would wrap to a huge position and compare would throw.
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string ContentType(const std::string& name) {
    // JSON is the fallback, so a new kind of file in kFiles needs its own case here; the nosniff
    // header keeps browsers from correcting a wrong type. "en.json" does not match ".js", since
    // only the last three characters, "son", are compared.
    return EndsWith(name, ".html")  ? "text/html; charset=utf-8"
           : EndsWith(name, ".js")  ? "text/javascript; charset=utf-8"
           : EndsWith(name, ".css") ? "text/css; charset=utf-8"
                                    : "application/json; charset=utf-8";
}

bool IsLoopback(const std::string& address) {
    http::AddressSet loopback;
    loopback.Add("127.0.0.0/8");
    loopback.Add("::1");
    return loopback.Contains(address);
}

bool IsAddress(const std::string& text) {
    // The IPv6 structure serves as the buffer for both calls: its 16 bytes also hold the 4 that
    // AF_INET writes. The parsed bytes are not used, only whether parsing succeeded.
    in6_addr bytes{};
    return inet_pton(AF_INET, text.c_str(), &bytes) == 1 ||
           inet_pton(AF_INET6, text.c_str(), &bytes) == 1;
}

// The host[:port] of an origin or URL ("https://h:1/x" -> "h:1"); empty when it has no scheme
// this console speaks.
std::string HostOf(const std::string& url) {
    for (const char* scheme : {"http://", "https://"}) {
        const std::string prefix = scheme;
        if (url.compare(0, prefix.size(), prefix) == 0) {
            const std::string rest = url.substr(prefix.size());
            // An Origin header has no path, so find gives npos and substr keeps the whole rest; a
            // Referer is cut at its first slash. A port stays part of the result, as it does in
            // the Host header.
            return rest.substr(0, rest.find('/'));
        }
    }
    return {};
}

// The body as a JSON object; none when it is not one.
std::optional<nlohmann::json> JsonBody(const http::Request& request) {
    try {
        // Malformed text throws and is caught below; valid JSON that is an array, a number or null
        // parses but fails is_object. Both end in nullopt, so callers need no try block.
        nlohmann::json body = nlohmann::json::parse(request.body);
        if (body.is_object()) {
            return body;
        }
    } catch (const nlohmann::json::exception&) {
    }
    return std::nullopt;
}

std::string StringMember(const nlohmann::json& body, const char* key) {
    const auto member = body.find(key);
    // A missing member and one of another type both read as "", so {"name": 5} is treated by LogIn
    // like a body without a name.
    return member != body.end() && member->is_string() ? member->get<std::string>() : "";
}

bool AtLeast(ConsoleRole held, ConsoleRole needed) {
    // Relies on the enumerators of ConsoleRole rising in rank; reordering them would change who
    // passes Check.
    return static_cast<int>(held) >= static_cast<int>(needed);
}

// The configuration's role word as a role; none for another word.
std::optional<ConsoleRole> RoleOf(const std::string& word) {
    if (word == kConsoleAdministrator) {
        return ConsoleRole::Administrator;
    }
    if (word == kConsoleSupervisor) {
        return ConsoleRole::Supervisor;
    }
    // Worker has no word here. In StillValid an empty result equals no role, so an unknown word
    // matches no session, while LogIn falls back to Worker, the lowest role.
    return std::nullopt;
}

// Whether the account still exists with the role its session was given.
bool StillValid(const Config& config, const ConsoleAccount& account) {
    if (account.role == ConsoleRole::Worker) {
        return config.FindWorker(account.name) != nullptr;
    }
    const ConsoleAccountConfig* found = config.console.FindAccount(account.name);
    // The role must be equal, not just high enough: when a reload turns an administrator into a
    // supervisor, a session begun as administrator no longer passes, and the person has to log in
    // again.
    return found && RoleOf(found->role) == account.role;
}

// One text for an unknown name and for a wrong password, so the reply does not tell which names
// exist.
constexpr const char* kWrongLogin = "wrong name or password";

}  // namespace

// The session store gets functions instead of values, so the session settings and StillValid use
// the configuration as it is at each call, also after a reload. They hold core by reference, so
// core must outlive this object. LoadFiles may throw, in which case no console is constructed.
ConsoleHttp::ConsoleHttp(CEventLoop& loop, ServerCore& core, Store& store, HashPool& pool,
                         Options options)
    : m_core(core),
      m_store(store),
      m_pool(pool),
      m_sessions(
          [&core] { return core.GetConfig().console.sessions; }, options.tls,
          [&core](const ConsoleAccount& account) { return StillValid(core.GetConfig(), account); }),
      m_nameThrottle(std::make_unique<LoginThrottle>(LoginPolicy{}.worker)),
      m_peerThrottle(std::make_unique<LoginThrottle>(LoginPolicy{}.peer)),
      m_alive(std::make_shared<bool>(true)),
      m_http(loop, ConsoleLimits()) {
    LoadFiles(options.webRoot);
    // The policy allows only the console's own origin and no inline script, so page code has to
    // stay in files of its own. Referrer-Policy same-origin keeps the Referer on the console's own
    // requests, which SameOrigin falls back on when there is no Origin. With no-store, browsers
    // keep no copy of pages or session data.
    m_http.SetCommonHeaders({
        {"Content-Security-Policy",
         "default-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'"},
        {"X-Frame-Options", "DENY"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "same-origin"},
        {"Cache-Control", "no-store"},
    });
    AddOwnRoutes();
    m_admin =
        std::make_unique<ConsoleAdmin>(*this, pool, options.configFile, std::move(options.reload));
}

ConsoleHttp::~ConsoleHttp() {
    *m_alive = false;
    // Stopped in the destructor's body, while the members still exist, because the registered
    // handlers hold this and use the sessions, files and throttles.
    m_http.Stop();
}

std::string ConsoleHttp::ListenProblem(const std::string& address, const ConsoleConfig& config,
                                       bool tls, const std::string& option) {
    if (tls || config.allowPlainHttp || !IsAddress(address) || IsLoopback(address)) {
        return {};
    }
    return option +
           ": the console would take passwords and session cookies in plain HTTP beyond "
           "loopback; give it TLS (console.tls), listen on 127.0.0.1, or set "
           "console.allowPlainHttp when a TLS-terminating proxy stands in front of it "
           "(docs/console.md)";
}

std::string ConsoleHttp::DefaultWebRoot() {
    std::error_code error;
    // The path is taken from the running binary, not the working directory, so an installed tree
    // can be moved as a whole. The error_code overloads turn a failed lookup into the fallback
    // below instead of an exception.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        const std::filesystem::path installed = self.parent_path() / VARNET_CONSOLE_WEB_FROM_BIN;
        // login.html stands for the whole set here; if another file is missing from the directory,
        // LoadFiles reports it by throwing.
        if (std::filesystem::exists(installed / "login.html", error)) {
            return installed.lexically_normal().string();
        }
    }
    return VARNET_CONSOLE_WEB_DIR;
}

void ConsoleHttp::LoadFiles(const std::string& webRoot) {
    // The language is fixed into the HTML once, at construction. The session route calls
    // Language() per request instead, so after a reload that changes the language the two can
    // differ until the server restarts.
    const std::string language = Language();
    for (const char* name : kFiles) {
        std::ifstream in(webRoot + "/" + name, std::ios::binary);
        if (!in) {
            // A missing file stops construction, so a running console has every name in kFiles and
            // File("console.html") is never the empty fallback.
            throw std::runtime_error("cannot read the console's page file " + webRoot + "/" + name);
        }
        std::stringstream text;
        text << in.rdbuf();
        std::string body = text.str();
        if (EndsWith(name, ".html")) {
            const size_t at = body.find("{lang}");
            if (at != std::string::npos) {
                // 6 is the length of "{lang}". Only the first occurrence is replaced, so a page
                // can use the placeholder once.
                body.replace(at, 6, language);
            }
        }
        m_files[name] = std::move(body);
    }
}

std::string ConsoleHttp::Language() const {
    return i18n::LanguageTag(m_core.GetConfig().language);
}

const std::string& ConsoleHttp::File(const std::string& name) const {
    // Static because the method returns a reference: a local empty string would be gone by the
    // time the caller reads it.
    static const std::string kNone;
    const auto found = m_files.find(name);
    return found == m_files.end() ? kNone : found->second;
}

http::Response ConsoleHttp::Error(int status, const std::string& message,
                                  const std::string& field) {
    // Gives the shape {"error": {"status": 400, "message": "...", "field": "name"}}; the field
    // member is left out when no field is named, so pages must treat it as optional.
    nlohmann::json error = {{"status", status}, {"message", message}};
    if (!field.empty()) {
        error["field"] = field;
    }
    return http::Response::Json(status, nlohmann::json{{"error", error}}.dump() + "\n");
}

bool ConsoleHttp::Start(const std::string& address, uint16_t port, std::string& error,
                        const http::TlsFiles& tls) {
    return m_http.Start(address, port, error, tls);
}

bool ConsoleHttp::SameOrigin(const http::Request& request) const {
    const std::string host = request.Header("host");
    const std::string origin = request.Header("origin");
    // Origin wins over Referer when both are sent. A request with neither is refused, as is the
    // Origin "null" that browsers send for opaque origins.
    const std::string from = !origin.empty() ? origin : request.Header("referer");
    return !host.empty() && !from.empty() && from != "null" && HostOf(from) == host;
}

// Tests session, role and origin with token in that order, giving 401, 403 and 403. Either refused
// or session is set in the result, and callers must look at refused before they dereference
// session. The pointer refers to the session store's own entry, so use it before anything can end
// the session.
ConsoleHttp::Checked ConsoleHttp::Check(const http::Request& request, ConsoleRole role) {
    Checked checked;
    const ConsoleSessions::Session* session = m_sessions.Find(request);
    if (!session) {
        checked.refused = Error(401, "log in first (the session ended or there is none)");
        return checked;
    }
    if (!AtLeast(session->account.role, role)) {
        checked.refused =
            Error(403, std::string("this page is for the role ") + RoleName(role) +
                           " and above; you are logged in as " + RoleName(session->account.role));
        return checked;
    }
    // Any method but GET counts as a change, so a route that alters something must not be
    // registered as GET, or it would skip the origin and token tests.
    if (request.method != "GET") {
        std::string token = request.Header("x-csrf-token");
        // The header is preferred; the body's "csrf" member is read only without it, which also
        // saves parsing the body twice on most changes.
        if (token.empty()) {
            if (const std::optional<nlohmann::json> body = JsonBody(request)) {
                token = StringMember(*body, "csrf");
            }
        }
        const char* problem = !SameOrigin(request)
                                  ? "the change does not come from the console's own page"
                              : !ConsoleSessions::CsrfMatches(*session, token)
                                  ? "the change carries no CSRF token of the session"
                                  : nullptr;
        if (problem) {
            Log(LogLevel::Warn, "console_refused", Log::Bounded{})
                .Add("account", session->account.name)
                .AddPeer("peer", request.peer)
                .AddPeer("path", request.path)
                .Add("reason", problem);
            checked.refused = Error(403, problem);
            return checked;
        }
    }
    checked.session = session;
    return checked;
}

void ConsoleHttp::Route(const std::string& method, const std::string& path, ConsoleRole role,
                        Handler handler) {
    m_http.Route(method, path,
                 [this, role, handler = std::move(handler)](const http::Request& request) {
                     // The wrapper runs Check before the handler, so a handler can rely on a
                     // session of at least the given role and takes it by reference.
                     const Checked checked = Check(request, role);
                     return checked.refused ? *checked.refused : handler(request, *checked.session);
                 });
}

void ConsoleHttp::AsyncRoute(const std::string& method, const std::string& path, ConsoleRole role,
                             AsyncHandler handler) {
    m_http.AsyncRoute(method, path,
                      [this, role, handler = std::move(handler)](const http::Request& request,
                                                                 http::Server::Reply reply) {
                          const Checked checked = Check(request, role);
                          if (checked.refused) {
                              // A refusal has to go out through reply, since this kind of route
                              // returns nothing. The handler receives reply by move and must
                              // answer from then on. Its session reference is good only during the
                              // call, so work finished later needs copies.
                              reply(*checked.refused);
                              return;
                          }
                          handler(request, *checked.session, std::move(reply));
                      });
}

void ConsoleHttp::StreamRoute(const std::string& path, ConsoleRole role, StreamHandler handler) {
    m_http.StreamRoute(
        path, [this, role, handler = std::move(handler)](
                  const http::Request& request, const std::shared_ptr<http::EventStream>& stream) {
            const Checked checked = Check(request, role);
            return checked.refused ? checked.refused : handler(request, *checked.session, stream);
        });
}

void ConsoleHttp::AddOwnRoutes() {
    m_http.Route("GET", "/console/", [this](const http::Request& request) {
        // Uses Find directly instead of Check, because a person opening the page should be sent to
        // the log-in form, not shown a 401 in JSON.
        if (!m_sessions.Find(request)) {
            http::Response to = http::Response::Text(303, "log in first\n");
            to.headers.emplace_back("Location", "/console/login");
            return to;
        }
        return http::Response::Html(200, File("console.html"));
    });
    m_http.Route("GET", "/console", [](const http::Request&) {
        http::Response to = http::Response::Text(308, "the console is at /console/\n");
        to.headers.emplace_back("Location", "/console/");
        return to;
    });
    m_http.Route("GET", "/console/login", [this](const http::Request&) {
        return http::Response::Html(200, File("login.html"));
    });
    m_http.AsyncRoute("POST", "/console/login",
                      [this](const http::Request& request, http::Server::Reply reply) {
                          LogIn(request, std::move(reply));
                      });
    m_http.Route("POST", "/console/logout", [this](const http::Request& request) {
        // Without a session (already over) the log-out is done; with one, it is a change.
        if (m_sessions.Find(request)) {
            // Worker is the lowest role, so the role test passes for every session; what Check
            // adds here is the origin and token test, which keeps another site from logging
            // someone out.
            const Checked checked = Check(request, ConsoleRole::Worker);
            if (checked.refused) {
                return *checked.refused;
            }
            Log(LogLevel::Info, "console_logout").Add("account", checked.session->account.name);
            Record(request.peer, checked.session->account.name,
                   RoleName(checked.session->account.role), "logout", "", "", "");
            // Ended last: checked.session points to the entry that this removes, and the log line
            // and audit row above still read the account from it.
            m_sessions.End(request);
        }
        http::Response done = http::Response::Json(200, "{}\n");
        // Also sent when no session was found, so a stale cookie is cleared in the browser as
        // well.
        done.headers.emplace_back("Set-Cookie", m_sessions.ClearCookie());
        return done;
    });
    // Gives a reloaded page its CSRF token again; otherwise the token is only handed out in the
    // reply to the log-in.
    Route("GET", "/console/session", ConsoleRole::Worker,
          [this](const http::Request&, const ConsoleSessions::Session& session) {
              return http::Response::Json(200,
                                          nlohmann::json{{"name", session.account.name},
                                                         {"role", RoleName(session.account.role)},
                                                         {"csrf", session.csrf},
                                                         {"language", Language()}}
                                                  .dump() +
                                              "\n");
          });
    m_http.Route("GET", "/console/static/*",
                 [this](const http::Request& request) { return Static(request); });
    m_http.SetNotFound(
        [](const http::Request& request) { return Error(404, "no such page: " + request.path); });
}

http::Response ConsoleHttp::Static(const http::Request& request) const {
    // Looks the name up among the files loaded at start and never opens a path from the request,
    // so "../x" is simply an unknown key and gives 404.
    const auto found = m_files.find(request.rest);
    if (found == m_files.end()) {
        return Error(404, "no such file: " + request.path);
    }
    http::Response response(http::Response::Text(200, found->second));
    response.contentType = ContentType(found->first);
    return response;
}

int64_t ConsoleHttp::LoginWait(const std::string& name, const std::string& peer) const {
    const int64_t now = SteadyMs();
    // The longer wait counts: with 3000 ms left for the name and 500 for the address, the result
    // is 3000. Zero means that neither holds the log-in back.
    return std::max(m_nameThrottle->RetryAfter(name, now), m_peerThrottle->RetryAfter(peer, now));
}

unsigned ConsoleHttp::LoginFailed(const std::string& name, const std::string& peer) {
    const int64_t now = SteadyMs();
    m_peerThrottle->Fail(peer, now);
    // Both throttles count the failure at the same time value, but only the name's count is
    // returned, for the log line.
    return m_nameThrottle->Fail(name, now);
}

void ConsoleHttp::Record(const std::string& peer, const std::string& account,
                         const std::string& role, const std::string& action,
                         const std::string& target, const std::string& before,
                         const std::string& after) {
    const AuditRow row{0, std::time(nullptr), account, role, action, target, before, after, peer};
    // A failed write is logged and not reported to the caller, so a log-in still succeeds when its
    // audit row cannot be stored. The lambda holds row by reference and must run before this
    // method returns.
    if (!m_core.WriteAlone([&row](Store& store) { store.AddAuditRow(row); })) {
        Log(LogLevel::Error, "audit_failed")
            .AddPeer("account", account)
            .Add("action", action)
            .Add("error", m_store.Error());
    }
}

void ConsoleHttp::LogIn(const http::Request& request, http::Server::Reply reply) {
    // Log-in has no session or token yet, so it cannot go through Check and tests the origin
    // itself.
    if (!SameOrigin(request)) {
        reply(Error(403, "the log-in does not come from the console's own page"));
        return;
    }
    const std::optional<nlohmann::json> body = JsonBody(request);
    const std::string name = body ? StringMember(*body, "name") : "";
    std::string password = body ? StringMember(*body, "password") : "";
    // A body that is not a JSON object arrives here as an empty name. The bounds count bytes, not
    // characters, and keep overlong input away from the throttles and the hash pool.
    if (name.empty() || name.size() > 64 || password.empty() || password.size() > 1024) {
        reply(Error(400, "expected a JSON object with a name and a password", "name"));
        return;
    }
    // Asked before any hashing, so a throttled log-in costs the pool no work.
    const int64_t wait = LoginWait(name, request.peer);
    if (wait > 0) {
        Log(LogLevel::Warn, "console_login_throttled", Log::Bounded{})
            .AddPeer("account", name)
            .AddPeer("peer", request.peer)
            .Add("retry_ms", static_cast<long long>(wait));
        // Rounded up to whole seconds: 1500 ms gives (1500 + 999) / 1000 = 2, and 1 ms gives 1.
        // Rounding down would invite a retry that is still too early.
        http::Response refused = Error(429, "too many failed log-ins: try again in " +
                                                std::to_string((wait + 999) / 1000) + " seconds");
        refused.headers.emplace_back("Retry-After", std::to_string((wait + 999) / 1000));
        reply(refused);
        return;
    }
    const Config& config = m_core.GetConfig();
    std::optional<ConsoleAccount> account;
    std::string hash;
    // Console accounts are searched first, so one that shares its name with a worker hides that
    // worker here.
    if (const ConsoleAccountConfig* found = config.console.FindAccount(name)) {
        account = ConsoleAccount{name, RoleOf(found->role).value_or(ConsoleRole::Worker)};
        hash = found->passwordHash;
    } else if (const WorkerConfig* worker = config.FindWorker(name)) {
        account = ConsoleAccount{name, ConsoleRole::Worker};
        hash = worker->passwordHash;
    } else {
        // An unknown name is still verified, against a decoy, so that it takes the same path as a
        // wrong password. account stays empty, and the callback requires it as well as a match.
        hash = DecoyHash();
    }
    const std::string peer = request.peer;
    const std::weak_ptr<bool> alive = m_alive;
    // The callback runs after LogIn may have returned, so it copies name, peer and account instead
    // of referring to request. reply is copied, not moved, because it is needed again below when
    // the pool does not take the job.
    const bool queued = m_pool.Verify(
        std::move(password), hash, [this, alive, account, name, peer, reply](bool verified) {
            // The pointer expires with this object, so a result that arrives after its destruction
            // touches no member.
            if (alive.expired()) {
                return;
            }
            if (verified && account) {
                // Only the name's count is cleared. The address keeps its failures, so logging in
                // with one valid account does not reset the count of guesses at other names.
                m_nameThrottle->Clear(name);
                std::string id;
                // Begin returns null when it has no random bytes for an id. Otherwise id goes out
                // only in the cookie, and the CSRF token only in the body, where the page can read
                // it.
                const ConsoleSessions::Session* session = m_sessions.Begin(*account, id);
                if (!session) {
                    Log(LogLevel::Error, "console_login_failed")
                        .Add("account", name)
                        .Add("reason", "no random bytes for a session id (RAND_bytes)");
                    reply(Error(503, "the server cannot make a session now"));
                    return;
                }
                Log(LogLevel::Info, "console_login")
                    .Add("account", name)
                    .Add("role", RoleName(account->role))
                    .AddPeer("peer", peer);
                Record(peer, name, RoleName(account->role), "login", "", "", "");
                http::Response done =
                    http::Response::Json(200, nlohmann::json{{"name", name},
                                                             {"role", RoleName(account->role)},
                                                             {"csrf", session->csrf}}
                                                      .dump() +
                                                  "\n");
                done.headers.emplace_back("Set-Cookie", m_sessions.SetCookie(id));
                reply(done);
                return;
            }
            const unsigned failures = LoginFailed(name, peer);
            Log(LogLevel::Warn, "console_login_failed")
                .AddPeer("account", name)
                .AddPeer("peer", peer)
                .Add("failures", static_cast<long long>(failures))
                .Add("reason", account ? "a wrong password" : "no such account");
            // The role is left empty even when the account exists, since nobody was logged in; the
            // actual reason stands only in the server's log.
            Record(peer, name, "", "login_failed", "", "", "");
            reply(Error(401, kWrongLogin));
        });
    // A refused job counts as no failure in either throttle, because the password was never
    // checked.
    if (!queued) {
        reply(Error(503, "the server checks too many passwords now: try again in a moment"));
    }
}

}  // namespace qserver
