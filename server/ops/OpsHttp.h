// OpsHttp: the server's HTTP listener for its operators (--http ADDR:PORT, off by default), on
// the project's one HTTP layer (net/http: libmicrohttpd on the server's own event loop, so that
// the health check and the metrics are made on the loop's thread between two commands and read
// the core unlocked).
//
//   GET /healthz  200 "ok" when the store takes a write and the desks' port listens; otherwise
//                 503 with the reasons, one a line (a load balancer or systemd's watchdog
//                 script reads the status). The store's probe does not wait for a lock
//                 (Store::Probe).
//   GET /metrics  the Prometheus text format (version 0.0.4): connections, logged-in callers,
//                 waiting clients per queue, commands by kind (counters: a scraper's rate()
//                 gives commands per second), the command latency and store commit latency
//                 histograms, failed log-ins, "Error" texts sent by code, whether the server
//                 is read-only.
//   GET /report   the report of the database (Report.h), an HTML page with its charts; the
//                 query's from and to (YYYY-MM-DD, as `report --from/--to`) bound it, its
//                 format (text, csv, json, html) chooses another form; a wrong one is 400. It is
//                 never made on the loop: ReportRunner makes it on a thread and a database
//                 connection of its own, bounded (ReportRunner.h), and the request waits,
//                 suspended, for its answer (http::Server::AsyncRoute).
//
// The token (the configuration's opsHttp.tokenSha256, the SHA-256 of a token the operator made):
// when one is set, every page but /healthz needs "Authorization: Bearer TOKEN", compared by its
// hash in constant time (auth/Sha256.h); without it, or with another, the answer is 401 with
// WWW-Authenticate. Without a token the listener listens on a loopback address only
// (ListenProblem: the server refuses to start otherwise). The pages change nothing, but they name
// the workers and queues.
//
// Against hostile clients the listener has limits of its own (OpsLimits in OpsHttp.cpp): a few
// connections per client address and a short time for a request's arrival, so that the health
// check answers while one address holds half-sent requests open.
//
// Lifetime: core, network and store must outlive it; it must be destroyed before the loop. The
// configuration's opsHttp and reports blocks are taken when it is made (a reload keeps them).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "http/HttpServer.h"
#include "ops/ReportRunner.h"

class CEventLoop;

namespace qserver {

class NetworkServer;
class ServerCore;
class Store;

class OpsHttp {
public:
    // db: the server's --db, which the reports read on connections of their own (ReportRunner).
    OpsHttp(CEventLoop& loop, ServerCore& core, NetworkServer& network, Store& store,
            const std::string& db);

    // Why the listener may not listen on address (an IP literal) with the configuration's
    // opsHttp block: beyond loopback without a token. Empty when it may. option names the
    // address in the sentence ("--http 0.0.0.0:49700").
    static std::string ListenProblem(const std::string& address, const OpsHttpConfig& config,
                                     const std::string& option);

    // Listens on address (an IPv4 or IPv6 literal) and port (0: an ephemeral one), over HTTPS
    // with tls's files (read now: a reload keeps them); false with error set when it cannot.
    bool Start(const std::string& address, uint16_t port, std::string& error,
               const http::TlsFiles& tls = {});
    uint16_t Port() const { return m_http.Port(); }

    // The pages' bodies (what the routes answer).
    http::Response Health();
    std::string MetricsText();

private:
    // The 401 for a request without the token, when one is set.
    std::optional<http::Response> Unauthorized(const http::Request& request) const;
    void Report(const http::Request& request, http::Server::Reply reply);

    ServerCore& m_core;
    NetworkServer& m_network;
    Store& m_store;
    const std::string m_tokenSha256;
    http::Server m_http;
    // After the listener: destroyed first, so that no report outlives what it answers through.
    ReportRunner m_reports;
};

}  // namespace qserver
