// IntakeHttp: the intake API for other systems (--intake ADDR:PORT, off by default), on the
// project's one HTTP layer (net/http: libmicrohttpd on the server's own event loop, so that a
// request is answered between two commands and reads and changes the core unlocked). The
// hospital information system registers a patient into a queue, follows the ticket and cancels
// it without the desks' protocol. docs/intake.md tells the API, docs/intake-openapi.yaml
// describes it (the tests hold every request and response to that description).
//
//   POST   /intake/v1/tickets       registers a patient: {"name", "queue", "requestId"}; 201 with
//                                   the ticket, or 200 with the same ticket for a request key
//                                   the client used before (a retry never makes two tickets)
//   GET    /intake/v1/tickets/{id}  the ticket's state: waiting (with its position), called,
//                                   serving, served, missed, cancelled, expired or closed
//   DELETE /intake/v1/tickets/{id}  cancels an open ticket: it leaves its queue (the desks see
//                                   it go as a removal) or the desk that called it
//
// Clients: the configuration's intake.clients, each with the SHA-256 of its token
// ("Authorization: Bearer TOKEN", compared by hash in constant time) and the queues it may use;
// read from the core's configuration at every request, so that a reload applies at once. A
// client sees only the tickets it registered (another's is 404). The request key (the
// Idempotency-Key header or the body's requestId) is kept with the ticket's uid in the store,
// written in the same command as the ticket: a retry after a restart finds it too.
//
// Answers: 400 naming the field of a malformed request, 401 without a client's token, 403 for a
// queue the client may not use, 404 for an unknown ticket, 409 for a ticket that closed another
// way before its cancel, 422 for a request key used before with another request, 503 when the
// server cannot take the ticket (the clients' limit, store failures, read-only). Every answer is
// JSON; an error is {"error": {"status", "field", "message"}}. Every request of a client is
// logged with its client (intake_request); those without a client's token at a bounded rate.
//
// TLS: with the configuration's intake.tls (a PEM certificate and key) the API is served over
// HTTPS only (net/http's TlsFiles); the files are read at the start and a reload keeps them.
//
// Lifetime: core and store must outlive it; it must be destroyed before the loop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "http/HttpServer.h"
#include "store/IntakeRows.h"

class CEventLoop;

namespace qserver {

class ServerCore;
class Store;
struct IntakeClientConfig;

class IntakeHttp {
public:
    IntakeHttp(CEventLoop& loop, ServerCore& core, Store& store);

    // Listens on address (an IPv4 or IPv6 literal) and port (0: an ephemeral one), over HTTPS
    // with tls's files (read now: a reload keeps them); false with error set when it cannot.
    bool Start(const std::string& address, uint16_t port, std::string& error,
               const http::TlsFiles& tls = {});
    uint16_t Port() const { return m_http.Port(); }

private:
    // Authenticates, answers, and logs the request with its client.
    http::Response Serve(const http::Request& request);
    http::Response Answer(const http::Request& request, const IntakeClientConfig& client);
    http::Response Register(const http::Request& request, const IntakeClientConfig& client);
    http::Response Show(const IntakeClientConfig& client, const std::string& id);
    http::Response Cancel(const IntakeClientConfig& client, const std::string& id);
    // The client's ticket with the path's id; none when it has none of that id.
    std::optional<IntakeTicketRow> OwnTicket(const IntakeClientConfig& client,
                                             const std::string& id);
    // The ticket as the API shows it, its state read from the core or, closed, from its
    // history.
    std::string TicketJson(const IntakeTicketRow& row);

    ServerCore& m_core;
    Store& m_store;
    http::Server m_http;
};

}  // namespace qserver
