// The rows the intake API keeps (Store.h, "The intake's tickets"): each ticket another system
// registered, by the client that registered it and the client's own id of the request, so that a
// retried request finds the ticket it made and a restart keeps the rule.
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

}  // namespace qserver
