// The rows the intake keeps (Store.h, "The intake's tickets" and "The webhooks' outbox"): each
// ticket another system registered, by the client that registered it and the client's own id of
// the request, so that a retried request finds the ticket it made and a restart keeps the rule;
// and each event a client's webhook is still to receive.
#pragma once

#include <ctime>
#include <string>

namespace qserver {

struct IntakeTicketRow {
    std::string client;      // the intake client's id (IntakeClientConfig)
    std::string requestKey;  // the client's own id of the request; unique per client
    long long uid = 0;       // the ticket's uid (TicketRow)
    std::string ticketId;    // the ticket's label as it was given ("A007")
    std::string queueId;     // the queue it was registered into
    std::string name;
    time_t at = 0;  // when it was registered
};

// An appointment (a booked patient), known before the patient arrives: made by an intake client
// (one at a time or a CSV file's rows), checked in at a kiosk or a desk by its booking code.
// The core gives the id (never twice) and keeps the booked ones in memory; the store keeps every
// one until the history around it is pruned.
struct AppointmentRow {
    long long id = 0;
    std::string client;      // the intake client that made it
    std::string requestKey;  // the client's own id of it; unique per client
    std::string code;        // the booking code the patient types or scans
    std::string name;
    std::string queueId;
    std::string workerId;  // the doctor chosen with the booking; empty: any
    std::string priority;  // the priority class the client gave; empty: none
    time_t slotAt = 0;     // the slot's time
    // "booked" (not checked in), "onTime" (checked in within the queue's window), "late"
    // (checked in after it, as a walk-in), "cancelled".
    std::string state = "booked";
    long long ticketUid = 0;  // checked in: its ticket
    std::string ticketId;
    time_t checkedInAt = 0;
    time_t createdAt = 0;
};

// An event of a ticket for a client's webhook, kept until the receiver took it. seq numbers the
// rows for all time (never reused, also after every row was delivered): the event's id is made
// of it.
struct OutboxRow {
    long long seq = 0;  // given by the store
    std::string client;
    std::string kind;  // the webhook's event: called, begun, served, missed, cancelled
    long long uid = 0;
    std::string ticketId;
    std::string queueId;
    std::string workerId;
    time_t at = 0;
};

}  // namespace qserver
