/*
 * Answers three GET pages through handlers that the constructor registers on m_http. Health and
 * MetricsText read the live core, network and store and return a finished answer, while a report
 * is handed on with its Reply to m_reports, which answers later. Unauthorized stands before
 * /metrics and /report, not before /healthz. ListenProblem is static and Start does not ask it, so
 * whoever starts the listener must ask it first.
 */
#include "ops/OpsHttp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <algorithm>
#include <ctime>

#include "auth/Sha256.h"
#include "base/Log.h"
#include "base/Metrics.h"
#include "core/ServerCore.h"
#include "network/NetworkServer.h"
#include "ops/Report.h"
#include "store/Store.h"

namespace qserver {
namespace {

// A handful of scrapers, health checks and reports at a time, from a few addresses. One address
// holds at most a few connections, and a request must arrive whole within seconds, so that
// half-sent requests from one address leave the health check its places.
http::Server::Limits OpsLimits() {
    // One address gets 8 of the 64 places, so it takes eight addresses at their limit to fill the
    // listener. Raising the share per address without the total lowers that number.
    http::Server::Limits limits;
    limits.maxConnections = 64;
    limits.maxConnectionsPerAddress = 8;
    limits.requestTimeoutSeconds = 5;
    limits.idleTimeoutSeconds = 30;
    limits.maxStreams = 0;
    return limits;
}

// Takes literals only: a name such as "localhost" is no address here. inet_pton gives 1 for a
// parsed address and 0 or -1 otherwise, hence the comparison with 1. The in6_addr's 16 bytes also
// have room for the 4 of an IPv4 address, and the bytes themselves are not used.
bool IsAddress(const std::string& text) {
    in6_addr bytes{};
    return inet_pton(AF_INET, text.c_str(), &bytes) == 1 ||
           inet_pton(AF_INET6, text.c_str(), &bytes) == 1;
}

bool IsLoopback(const std::string& address) {
    http::AddressSet loopback;
    loopback.Add("127.0.0.0/8");
    loopback.Add("::1");
    return loopback.Contains(address);
}

}  // namespace

namespace {

// The real clock's time when the process was loaded (never the simulated clock).
const time_t kProcessStart = std::time(nullptr);

}  // namespace

OpsHttp::OpsHttp(CEventLoop& loop, ServerCore& core, NetworkServer& network, Store& store,
                 const std::string& db)
    : m_core(core),
      m_network(network),
      m_store(store),
      m_tokenSha256(core.GetConfig().opsHttp.tokenSha256),
      m_http(loop, OpsLimits()),
      m_reports(loop, core.GetConfig().reports, db, core.GetConfig().site) {
    // The handlers keep the this pointer, so the object must stay where it was built for as long
    // as m_http can call them.
    m_http.Route("GET", "/healthz", [this](const http::Request&) { return Health(); });
    m_http.Route("GET", "/metrics", [this](const http::Request& request) {
        // Unauthorized gives nullopt when the request may go on, so a value here is the finished
        // 401 and is sent as it is.
        if (std::optional<http::Response> refused = Unauthorized(request)) {
            return *refused;
        }
        http::Response response = http::Response::Text(200, MetricsText());
        // Replaces the content type that Response::Text chose: the version parameter tells a
        // scraper which text format it is reading.
        response.contentType = "text/plain; version=0.0.4; charset=utf-8";
        return response;
    });
    // Each path through this handler uses the reply once: it is called here with the 401, or moved
    // into Report, which calls it or passes it on. A path that dropped it would leave the request
    // without an answer.
    m_http.AsyncRoute("GET", "/report",
                      [this](const http::Request& request, http::Server::Reply reply) {
                          if (std::optional<http::Response> refused = Unauthorized(request)) {
                              reply(*refused);
                              return;
                          }
                          Report(request, std::move(reply));
                      });
}

std::string OpsHttp::ListenProblem(const std::string& address, const OpsHttpConfig& config,
                                   const std::string& option) {
    // What is no address at all is the listener's to refuse (Start names it).
    if (!config.tokenSha256.empty() || !IsAddress(address) || IsLoopback(address)) {
        return {};
    }
    return option +
           ": the operators' HTTP would listen beyond loopback without a token; set "
           "opsHttp.tokenSha256 in the configuration (docs/operations.md, \"Health and "
           "metrics\"), or listen on 127.0.0.1";
}

bool OpsHttp::Start(const std::string& address, uint16_t port, std::string& error,
                    const http::TlsFiles& tls) {
    return m_http.Start(address, port, error, tls);
}

// An empty configured hash means that no token is asked for, and each request passes. Otherwise
// the header must hold the Bearer scheme followed by a token whose SHA-256 matches.
std::optional<http::Response> OpsHttp::Unauthorized(const http::Request& request) const {
    if (m_tokenSha256.empty()) {
        return std::nullopt;
    }
    const std::string authorization = request.Header("authorization");
    // "Bearer " is 7 characters, so a longer header has at least one character of token after it.
    // The scheme is compared without regard to case, as HTTP asks: "bearer abc" gives the token
    // "abc".
    const bool bearer =
        authorization.size() > 7 && strncasecmp(authorization.c_str(), "Bearer ", 7) == 0;
    const std::string token = bearer ? authorization.substr(7) : std::string();
    if (bearer && Sha256Matches(token, m_tokenSha256)) {
        return std::nullopt;
    }
    // The line tells a missing header from one that did not pass, which includes another scheme
    // such as Basic. The token received is left out, so that a mistyped one does not end up in the
    // log.
    Log(LogLevel::Warn, "http_unauthorized", Log::Bounded{})
        .AddPeer("peer", request.peer)
        .AddPeer("path", request.path)
        .Add("reason", authorization.empty() ? "no token" : "a wrong token");
    http::Response refused = http::Response::Text(
        401, "This page needs the operators' token: send \"Authorization: Bearer TOKEN\".\n");
    // The Bearer scheme's rule is that a request without credentials gets the bare challenge, and
    // only one that sent some is told invalid_token.
    refused.headers.emplace_back("WWW-Authenticate",
                                 authorization.empty()
                                     ? "Bearer realm=\"varnet-qserver\""
                                     : "Bearer realm=\"varnet-qserver\", error=\"invalid_token\"");
    return refused;
}

// Collects the reasons instead of stopping at the first, so that one request shows them together.
// An empty string is the mark of health: whatever is added to problems turns the answer into 503.
http::Response OpsHttp::Health() {
    std::string problems;
    if (!m_network.Listening()) {
        problems += "the desks' port does not listen\n";
    }
    if (m_core.ReadOnly()) {
        problems += "the server is read-only after repeated store failures\n";
    }
    // The probe is made anew for each request, and its empty result means that the store takes a
    // write; other text becomes part of the reason.
    const std::string store = m_store.Probe();
    if (!store.empty()) {
        problems += "the store takes no write: " + store + "\n";
    }
    return problems.empty() ? http::Response::Text(200, "ok\n")
                            : http::Response::Text(503, problems);
}

// Each Family call comes directly before the samples of its metric, because the text format wants
// a metric's lines in one group. Keep a new sample beside its own Family. Scrapers' queries go by
// these names and labels, so renaming one breaks them.
std::string OpsHttp::MetricsText() {
    const CoreMetrics& metrics = m_core.Metrics();
    PrometheusText out;
    out.Family("varnet_connections", "gauge", "Open connections of desks and displays.");
    out.Sample("varnet_connections", static_cast<double>(m_network.ConnectionCount()));
    out.Family("varnet_logged_in_callers", "gauge",
               "Callers logged in as a worker, with a connection or detached.");
    out.Sample("varnet_logged_in_callers", static_cast<double>(m_core.LoggedIn()));
    out.Family("varnet_waiting_clients", "gauge", "Clients waiting in each queue.");
    // Goes over the configured queues, so that a queue with nobody waiting still gives a sample of
    // 0 instead of dropping out of the series.
    for (const QueueConfig& queue : m_core.GetConfig().queues) {
        out.Sample("varnet_waiting_clients", {{"queue", queue.id}},
                   static_cast<double>(m_core.Waiting(queue.id).size()));
    }
    out.Family("varnet_commands_total", "counter", "Commands handled, by command.");
    // Unlike the queues, a command gets a series only once it has an entry in the map; the same
    // goes for the error codes below.
    for (const auto& [name, count] : metrics.commands) {
        out.Sample("varnet_commands_total", {{"command", name}}, static_cast<double>(count));
    }
    out.Family("varnet_command_duration_seconds", "histogram",
               "Each command from its text to its commit.");
    out.Samples("varnet_command_duration_seconds", metrics.commandSeconds);
    out.Family("varnet_store_commit_duration_seconds", "histogram", "Each store commit.");
    out.Samples("varnet_store_commit_duration_seconds", metrics.commitSeconds);
    out.Family("varnet_failed_logins_total", "counter",
               "Log-ins refused for a wrong id, password or kiosk secret.");
    out.Sample("varnet_failed_logins_total", static_cast<double>(metrics.failedLogins));
    out.Family("varnet_read_only", "gauge",
               "1 when the server refuses every command that writes after store failures.");
    out.Sample("varnet_read_only", m_core.ReadOnly() ? 1 : 0);
    out.Family("varnet_errors_sent_total", "counter", "\"Error\" texts sent, by code.");
    for (const auto& [code, count] : metrics.errorsSent) {
        out.Sample("varnet_errors_sent_total", {{"code", std::to_string(code)}},
                   static_cast<double>(count));
    }
    out.Family("varnet_oldest_wait_seconds", "gauge",
               "The longest wait of the clients waiting in each queue now (0: nobody waits).");
    for (const QueueConfig& queue : m_core.GetConfig().queues) {
        out.Sample("varnet_oldest_wait_seconds", {{"queue", queue.id}},
                   static_cast<double>(m_core.OldestWait(queue.id)));
    }
    // Uses find because a queue may have no entry yet. With queues A and B configured and counts
    // of only A=3, the samples are 3 for A and 0 for B. A count whose queue is not in the
    // configuration is not written.
    const auto perQueue = [&out, this](const char* name, const char* help,
                                       const std::map<std::string, uint64_t>& counts) {
        out.Family(name, "counter", help);
        for (const QueueConfig& queue : m_core.GetConfig().queues) {
            const auto count = counts.find(queue.id);
            out.Sample(name, {{"queue", queue.id}},
                       count == counts.end() ? 0.0 : static_cast<double>(count->second));
        }
    };
    perQueue("varnet_tickets_issued_total", "Tickets issued into each queue since the start.",
             metrics.ticketsIssued);
    perQueue("varnet_tickets_served_total",
             "Services ended of clients of each queue since the start.", metrics.ticketsServed);
    // Taken once, so that the three states below come from the same count and add up.
    const ServerCore::DeskStates desks = m_core.Desks();
    out.Family("varnet_desks", "gauge",
               "Desks logged in (not the displays): serving a client, idle or paused.");
    out.Sample("varnet_desks", {{"state", "serving"}}, static_cast<double>(desks.serving));
    out.Sample("varnet_desks", {{"state", "idle"}}, static_cast<double>(desks.idle));
    out.Sample("varnet_desks", {{"state", "paused"}}, static_cast<double>(desks.paused));
    out.Family("varnet_alerts_active", "gauge",
               "1 while the console's alert of the kind is raised for the queue (oldest_wait, "
               "waiting), else 0.");
    const std::vector<ServerCore::LiveAlert>& alerts = m_core.Alerts();
    // Writes a sample for each pair of queue and kind, raised or not, so that an alert that ends
    // falls to 0 rather than vanishing: two queues give four samples. An alert of a kind not
    // listed here is not shown, so a new kind must be added to the list.
    for (const QueueConfig& queue : m_core.GetConfig().queues) {
        for (const char* kind : {"oldest_wait", "waiting"}) {
            const bool raised =
                std::any_of(alerts.begin(), alerts.end(), [&](const ServerCore::LiveAlert& alert) {
                    return alert.queueId == queue.id && alert.kind == kind;
                });
            out.Sample("varnet_alerts_active", {{"queue", queue.id}, {"kind", kind}},
                       raised ? 1 : 0);
        }
    }
    out.Family("varnet_last_reload_timestamp_seconds", "gauge",
               "When the configuration was last reloaded (0: not since the start).");
    out.Sample("varnet_last_reload_timestamp_seconds", static_cast<double>(metrics.lastReloadAt));
    out.Family("varnet_last_reload_success", "gauge",
               "1 when the last reload was applied, 0 when it was refused or none was asked.");
    out.Sample("varnet_last_reload_success", metrics.lastReloadApplied ? 1 : 0);
    out.Family("varnet_last_daily_reset_timestamp_seconds", "gauge",
               "When the daily reset last ran (0: not since the start).");
    out.Sample("varnet_last_daily_reset_timestamp_seconds",
               static_cast<double>(metrics.lastDailyResetAt));
    out.Family("varnet_last_daily_reset_success", "gauge",
               "1 when the last daily reset was written, 0 when the store refused it or none ran.");
    out.Sample("varnet_last_daily_reset_success", metrics.lastDailyResetApplied ? 1 : 0);
    out.Family("varnet_build_info", "gauge", "The server's version, as a label; always 1.");
    out.Sample("varnet_build_info", {{"version", VARNET_VERSION}}, 1);
    out.Family("varnet_start_time_seconds", "gauge", "When the server process started.");
    out.Sample("varnet_start_time_seconds", static_cast<double>(kProcessStart));
    return out.Text();
}

// Checks the whole query before the runner is asked: a wrong value is answered 400 at once and
// costs no report. Empty values are allowed throughout: no dates leave the range open at both
// ends.
void OpsHttp::Report(const http::Request& request, http::Server::Reply reply) {
    ReportRange range;
    std::string error;
    if (!ParseReportRange(request.Query("from"), request.Query("to"), range, error)) {
        reply(http::Response::Text(400, error + "\n"));
        return;
    }
    ReportFormat format = ReportFormat::Html;
    const std::string formatName = request.Query("format");
    // An empty format keeps the Html set above; ParseReportFormat is asked only about a name that
    // was given.
    if (!formatName.empty() && !ParseReportFormat(formatName, format)) {
        reply(http::Response::Text(
            400, "format: expected text, csv, json or html, found \"" + formatName + "\"\n"));
        return;
    }
    // bom=1 or bom=0: the CSV's byte-order mark, else the site's (on for zh-CN).
    const std::string bom = request.Query("bom");
    if (!bom.empty() && bom != "1" && bom != "0") {
        reply(http::Response::Text(400, "bom: expected 1 or 0, found \"" + bom + "\"\n"));
        return;
    }
    // The option has three states: nullopt leaves the mark to the site's configuration, while "1"
    // and "0" force it on or off. Passing false for an empty bom would take the mark from the
    // sites that want it.
    const ReportWriting writing =
        SiteWriting(m_core.GetConfig(), bom.empty() ? std::nullopt : std::optional(bom == "1"));
    // From here the runner owns the reply, so nothing after this call may use it.
    m_reports.Run(request.peer, range, format, writing, m_core.GetConfig(), std::move(reply));
}

}  // namespace qserver
