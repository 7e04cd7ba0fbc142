// The rows of the store (Store.h): what the server keeps of its tickets, their lives, the
// sessions and the scores, the same for every store behind the interface.
#pragma once

#include <ctime>
#include <string>
#include <vector>

namespace qserver {

struct TicketRow {
    long long uid = 0;  // the store's key of the ticket, unique for all time
    std::string id;     // the ticket's label ("A007"), unique among open tickets
    std::string name;
    std::string queueId;      // the queue it waits in; empty while a worker holds it
    std::string holder;       // the worker holding it; empty while it waits
    std::string lastQueueId;  // the queue it came from last
    unsigned state = 0;
    long long position = 0;  // orders it in its queue or worker's list (ascending)
    time_t arrivedAt = 0;
    std::string priorityClass;   // the id of its priority class; empty: none
    long long overtakenAt = -1;  // when a later patient was first called before it; -1: never
    std::string chosenWorker;    // the worker (doctor) it waits for; empty: any desk
    time_t missedAt = 0;         // put aside as missed then (queueId its queue); 0: it is not
};

// One step of a ticket's life. Kinds: "arrived", "called", "begun", "ended", "transferred",
// "requeued", "hungup" (closed: the client did not come), "passed" (closed: the worker called the
// next one without a begin, the outcome not recorded), "expired" (closed by the daily reset),
// "missed" (called, did not come, put aside in its queue's missed list), "returned" (a missed one
// checked in again);
// queueId is the queue concerned (for "transferred" the new place, a queue
// or a worker's id in workerId), workerId the worker who acted.
struct TicketEvent {
    long long uid = 0;
    std::string kind;
    std::string queueId;
    std::string workerId;
    time_t at = 0;
    // The ticket's priority class (TicketRow::priorityClass; empty: regular). Written: the class
    // when the event happened (a call counts under the class the ticket had at the call). The
    // event rows do not keep it: read back from the store, it is the class kept with the ticket,
    // its last (the same but for a call before a desk changed the class of a ticket put back in
    // its queue).
    std::string priorityClass{};
};

// A served client on a session's done list.
struct FinishedRow {
    std::string client;
    std::string queue;  // the queue it was served from
    bool scored = false;
};

// A logged-in worker's session: what a restart needs for the desk to resume it. The clients the
// worker holds are the tickets whose holder is the worker. Never the resume token itself: only
// its SHA-256.
struct SessionRow {
    std::string workerId;  // one session per worker
    std::string deskAddress;
    std::string tokenHash;  // empty: no token was issued
    time_t tokenExpiresAt = 0;
    bool paused = false;
    bool withClients = false;           // asked for its queues with their clients
    std::vector<std::string> waitList;  // the clients it put on the wait list
    std::vector<FinishedRow> finished;  // newest last
    time_t detachedAt = 0;              // when its connection closed; 0 while it had one
};

struct ScoreRow {
    std::string workerId;
    std::string ticketId;
    std::string queueId;
    int score = 0;
    time_t begin = 0;
    time_t end = 0;
    time_t at = 0;
};

// The name the configuration gave a queue, worker, desk or priority class (kind "queue",
// "worker", "desk" or "class": a class's in the site's language), kept so that a report made
// without the configuration names its rows, a removed one's too.
struct NameRow {
    std::string kind;
    std::string id;  // a desk's: its address
    std::string name;
};

// The text forms of a session's lists in one column, the same in every store: ids separated by
// ",", and finished services as "client:queue:scored" (scored 0 or 1) separated by ",". Ids are
// letters, digits, "_" and "-", so no separator is part of one.
std::string JoinIds(const std::vector<std::string>& ids);
std::vector<std::string> SplitIds(const std::string& text);
std::string JoinFinished(const std::vector<FinishedRow>& finished);
std::vector<FinishedRow> SplitFinished(const std::string& text);

}  // namespace qserver
