#include "ops/OpsHttp.h"

#include "base/Metrics.h"
#include "core/ServerCore.h"
#include "network/NetworkServer.h"
#include "ops/Report.h"
#include "store/Store.h"

namespace qserver {
namespace {

// A handful of scrapers and health checks at a time; the pages are small and made at once.
http::Server::Limits OpsLimits() {
    http::Server::Limits limits;
    limits.maxConnections = 32;
    limits.maxStreams = 0;
    return limits;
}

}  // namespace

OpsHttp::OpsHttp(CEventLoop& loop, ServerCore& core, NetworkServer& network, Store& store)
    : m_core(core), m_network(network), m_store(store), m_http(loop, OpsLimits()) {
    m_http.Route("GET", "/healthz", [this](const http::Request&) { return Health(); });
    m_http.Route("GET", "/metrics", [this](const http::Request&) {
        http::Response response = http::Response::Text(200, MetricsText());
        response.contentType = "text/plain; version=0.0.4; charset=utf-8";
        return response;
    });
    m_http.Route("GET", "/report",
                 [this](const http::Request& request) { return Report(request); });
}

bool OpsHttp::Start(const std::string& address, uint16_t port, std::string& error) {
    return m_http.Start(address, port, error);
}

http::Response OpsHttp::Health() {
    std::string problems;
    if (!m_network.Listening()) {
        problems += "the desks' port does not listen\n";
    }
    if (m_core.ReadOnly()) {
        problems += "the server is read-only after repeated store failures\n";
    }
    const std::string store = m_store.Probe();
    if (!store.empty()) {
        problems += "the store takes no write: " + store + "\n";
    }
    return problems.empty() ? http::Response::Text(200, "ok\n")
                            : http::Response::Text(503, problems);
}

std::string OpsHttp::MetricsText() {
    const CoreMetrics& metrics = m_core.Metrics();
    PrometheusText out;
    out.Family("varnet_connections", "gauge", "Open connections of desks and displays.");
    out.Sample("varnet_connections", static_cast<double>(m_network.ConnectionCount()));
    out.Family("varnet_logged_in_callers", "gauge",
               "Callers logged in as a worker, with a connection or detached.");
    out.Sample("varnet_logged_in_callers", static_cast<double>(m_core.LoggedIn()));
    out.Family("varnet_waiting_clients", "gauge", "Clients waiting in each queue.");
    for (const QueueConfig& queue : m_core.GetConfig().queues) {
        out.Sample("varnet_waiting_clients", {{"queue", queue.id}},
                   static_cast<double>(m_core.Waiting(queue.id).size()));
    }
    out.Family("varnet_commands_total", "counter", "Commands handled, by command.");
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
    return out.Text();
}

http::Response OpsHttp::Report(const http::Request& request) {
    ReportRange range;
    std::string error;
    if (!ParseReportRange(request.Query("from"), request.Query("to"), range, error)) {
        return http::Response::Text(400, error + "\n");
    }
    ReportFormat format = ReportFormat::Html;
    const std::string formatName = request.Query("format");
    if (!formatName.empty() && !ParseReportFormat(formatName, format)) {
        return http::Response::Text(
            400, "format: expected text, csv, json or html, found \"" + formatName + "\"\n");
    }
    std::string body = RenderReport(m_store, range, &m_core.GetConfig(), format);
    switch (format) {
        case ReportFormat::Html:
            return http::Response::Html(200, std::move(body));
        case ReportFormat::Json:
            return http::Response::Json(200, std::move(body));
        case ReportFormat::Csv: {
            http::Response response = http::Response::Text(200, std::move(body));
            response.contentType = "text/csv; charset=utf-8";
            return response;
        }
        case ReportFormat::Text:
            break;
    }
    return http::Response::Text(200, std::move(body));
}

}  // namespace qserver
