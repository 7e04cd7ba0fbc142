// OpsHttp: the server's HTTP listener for its operators (--http ADDR:PORT, off by default), on
// the project's one HTTP layer (net/http: libmicrohttpd on the server's own event loop, so that
// every page is made on the loop's thread between two commands and reads the core unlocked).
//
//   GET /healthz  200 "ok" when the store takes a write and the desks' port listens; otherwise
//                 503 with the reasons, one a line (a load balancer or systemd's watchdog
//                 script reads the status).
//   GET /metrics  the Prometheus text format (version 0.0.4): connections, logged-in callers,
//                 waiting clients per queue, commands by kind (counters: a scraper's rate()
//                 gives commands per second), the command latency and store commit latency
//                 histograms, failed log-ins, "Error" texts sent by code, whether the server
//                 is read-only.
//   The store's probe does not wait for a lock (Store::Probe); the report is made on the loop,
//   so on a database of many months it holds the desks for the time it takes.
//   GET /report   the report of the database (Report.h), an HTML page with its charts; the
//                 query's from and to (YYYY-MM-DD, as `report --from/--to`) bound it, its
//                 format (text, csv, json, html) chooses another form; a wrong one is 400.
//
// Nothing here changes the queues; the pages are read-only and carry no secret, but they name
// the workers and queues: listen on a loopback or management address only.
//
// Lifetime: core, network and store must outlive it; it must be destroyed before the loop.
#pragma once

#include <cstdint>
#include <string>

#include "http/HttpServer.h"

class CEventLoop;

namespace qserver {

class NetworkServer;
class ServerCore;
class Store;

class OpsHttp {
public:
    OpsHttp(CEventLoop& loop, ServerCore& core, NetworkServer& network, Store& store);

    // Listens on address (an IPv4 or IPv6 literal) and port (0: an ephemeral one); false with
    // error set when it cannot.
    bool Start(const std::string& address, uint16_t port, std::string& error);
    uint16_t Port() const { return m_http.Port(); }

    // The pages' bodies (what the routes answer).
    http::Response Health();
    std::string MetricsText();
    http::Response Report(const http::Request& request);

private:
    ServerCore& m_core;
    NetworkServer& m_network;
    Store& m_store;
    http::Server m_http;
};

}  // namespace qserver
