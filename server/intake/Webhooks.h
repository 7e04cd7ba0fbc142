// Webhooks: the events of the tickets posted to the intake clients' receivers (each client's
// "webhook" block, docs/intake.md): called, begun, served, missed and cancelled, of the tickets
// of the queues the client may use.
//
// At least once, in order, with an id. The event goes into the store's outbox (Store.h) inside
// the command that made it, so that what the desks were told and what the receiver will be told
// are committed together, and a restart loses none. It leaves the outbox when the receiver
// answered 2xx; a receiver that is down, slow (past timeoutSeconds) or answers otherwise gets
// it again after a delay that doubles from half a second to a minute, and the events after it
// wait (each receiver gets its events in the order they happened). An event whose answer was
// lost (a receiver slower than the time-out, a crash between its answer and the removal) is
// sent again with the same id: the receiver drops the ids it has seen. Past maxPending events
// waiting for a receiver, the oldest is dropped, with a log line. The events taken leave the
// outbox together, four times a second and when the server stops.
//
// Each event is a POST of JSON, signed: X-Varnet-Signature "t=UNIX,v1=HEX", HEX the
// HMAC-SHA256 under the client's secret of "UNIX.BODY" (UNIX the time of the sending, in
// seconds, so that a receiver can refuse an old request played again).
//
// Never on the desks' path: libcurl's multi interface runs the transfers without blocking, from
// a timer of the loop (a resolver thread of libcurl's own resolves names), one transfer per
// receiver at a time; a command adds its events with one insert each.
//
// Threads: every member runs on the loop's thread. Lifetime: core and store must outlive it; it
// must be destroyed before the loop. The receivers are the configuration's at the start, and
// a reload's (Configure): a client added gets its events from then on, a client removed none
// (its events stay in the outbox, for the client's return), a client kept keeps its events.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/Config.h"
#include "platform/Types.h"
#include "store/IntakeRows.h"

class CEventLoop;

namespace qserver {

class ServerCore;
class Store;
struct TicketEvent;

class Webhooks {
public:
    Webhooks(CEventLoop& loop, ServerCore& core, Store& store);
    // Stops every transfer; the events not yet taken stay in the outbox.
    ~Webhooks();
    Webhooks(const Webhooks&) = delete;
    Webhooks& operator=(const Webhooks&) = delete;

    // Reads the secrets and starts taking and sending events; false with error set when a
    // secret cannot be read or libcurl cannot start.
    bool Start(std::string& error);
    // The receivers of config (a reload's, applied by the core): every secret read again; a
    // transfer under way to a receiver kept ends and its event goes again, as configured now.
    // False with error set when a secret cannot be read or libcurl cannot start: then the
    // receivers stay as they were.
    bool Configure(const Config& config, std::string& error);

private:
    struct Receiver;
    struct Curl;

    // The core's sink: the event, for every receiver whose queues hold it, into the outbox.
    void Keep(Store& store, const TicketEvent& event, const std::string& ticketId);
    // The timer: moves the transfers on, takes their answers, sends what is due.
    void Pump();
    void Send(Receiver& receiver, const OutboxRow& row);
    void Finished(Receiver& receiver, bool delivered, const std::string& failure);
    // Removes the events taken since the last time from the outbox, in one command.
    void RemoveDelivered();
    std::string Body(const OutboxRow& row) const;

    CEventLoop& m_loop;
    ServerCore& m_core;
    Store& m_store;
    const std::string m_site;
    std::vector<std::unique_ptr<Receiver>> m_receivers;
    std::unique_ptr<Curl> m_curl;
    UINT m_timer = 0;
    int64_t m_removedAtMs = 0;
};

}  // namespace qserver
