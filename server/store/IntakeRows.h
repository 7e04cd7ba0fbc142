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
