// Store: the server's memory across restarts, the interface every store serves. It keeps the open
// tickets (waiting in a queue or held by a worker), the logged-in sessions, the life of every
// ticket as a list of events, the scores, the ticket number counters and the queue states (the
// rows: Rows.h). The core writes through it, one transaction per group of commands (the commands
// of one turn of its event loop), each command in a savepoint of its own, and reads the state back
// when it starts; the report reads the history, the health check probes it. Two stores serve it:
// SqliteStore (sqlite/SqliteStore.h: an SQLite file, or memory only) and PostgresStore
// (postgres/PostgresStore.h: one site of a PostgreSQL database, and the lease of the active
// server).
//
// Transactions are all or nothing: a write that fails fails its transaction (Commit returns false,
// nothing of it is stored, Error says why), and the caller acknowledges nothing of a group whose
// Commit returned false. Inside a savepoint a failed write fails the savepoint, which
// RollbackToSavepoint takes back alone. When a failure is known (at the write or only at Commit)
// is the store's. A store brings an older database to its schema version when it opens it and
// refuses a newer one. The whole of it (savepoints and their failures, schema versions, the
// checkpoints of SQLite): docs/architecture.md, "The store".
//
// Threads: a store is used by one thread, the one that made it, and locks nothing: in the server
// the loop's thread (the core's commands, restore, housekeeping and pruning, the HTTP endpoint's
// health check and report pages); in the report subcommand, its own. A SqliteStore on a file
// checkpoints on a thread of its own, over a connection of its own that touches no state of the
// store; the thread ends with the store.
//
// Lifetime: a store outlives everything given a Store& to it (the core, the HTTP endpoint): the
// process makes the store, then those on it, and destroys them in the opposite order. Nobody who
// holds a Store& owns it. A store's connection lives as long as the store (PostgresStore: or until
// it fails, when the lease goes with it).
//
// Ownership: the reads return their rows by value, the caller's. Error returns the store's own
// text, which the next call on the store may change (a copy keeps it). The row ForEachEvent or
// ForEachScore hands to its function lives while that call runs; the function must not use the
// store.
#pragma once

#include <cstddef>
#include <ctime>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "store/AuditRows.h"
#include "store/DaySummary.h"
#include "store/IntakeRows.h"
#include "store/Rows.h"

namespace qserver {

class Store {
public:
    virtual ~Store() = default;

    // Begins a transaction (nothing when one is open). The writes until Commit or Rollback belong
    // to it.
    virtual void Begin() = 0;
    // Ends the transaction: true when every write of it is stored; false when a write or the
    // commit itself failed, and then none of its writes is stored (Error says why).
    virtual bool Commit() = 0;
    // Ends the transaction, storing none of its writes.
    virtual void Rollback() = 0;
    // Savepoints, one level inside a transaction. Savepoint begins one (the writes until its end
    // belong to it) and clears Error; a write that fails inside it fails the savepoint, and Error
    // says why. RollbackToSavepoint takes its writes back and keeps the transaction as if the
    // savepoint had never been (unless the failure cost the whole transaction: then Commit returns
    // false). ReleaseSavepoint keeps its writes in the transaction, with their failure. Without an
    // open transaction, or without an open savepoint for the two ends, they do nothing; a
    // savepoint still open at Commit is released, at Rollback taken back.
    virtual void Savepoint() = 0;
    virtual void ReleaseSavepoint() = 0;
    virtual void RollbackToSavepoint() = 0;
    // The last failure, empty when none (Begin and Savepoint empty it).
    virtual const std::string& Error() const = 0;

    // Inserts or replaces the open ticket with row.uid.
    virtual void SaveTicket(const TicketRow& row) = 0;
    // The ticket is neither waiting nor held any more.
    virtual void CloseTicket(long long uid) = 0;
    virtual void AddEvent(const TicketEvent& event) = 0;
    virtual void AddScore(const ScoreRow& score) = 0;
    // The last ticket number given out in a queue.
    virtual void SetCounter(const std::string& queueId, int number) = 0;
    virtual void SetQueueState(const std::string& queueId, unsigned state) = 0;
    // Inserts or replaces the session of row.workerId.
    virtual void SaveSession(const SessionRow& row) = 0;
    // The worker's session ended.
    virtual void DeleteSession(const std::string& workerId) = 0;

    // Keeps the names of rows, each replacing the name kept for its kind and id; names of ids
    // not in rows stay (the history's rows keep their names after a removal).
    virtual void SaveNames(const std::vector<NameRow>& rows) = 0;

    // The intake's tickets (IntakeRows.h), kept for all time beside the ticket's history. The
    // write belongs to the transaction of the command that made the ticket, so that the ticket
    // and its request's row are stored together or not at all.
    virtual void SaveIntakeTicket(const IntakeTicketRow& row) = 0;
    // The ticket the client registered with its request key; none when it registered none.
    virtual std::optional<IntakeTicketRow> IntakeTicketByKey(const std::string& client,
                                                             const std::string& requestKey) = 0;
    // The intake's ticket with the uid; none when no intake client registered it.
    virtual std::optional<IntakeTicketRow> IntakeTicketByUid(long long uid) = 0;
    // The last event of the ticket with the uid; none when it has none (or it was pruned).
    virtual std::optional<TicketEvent> LastEventOf(long long uid) = 0;

    // The appointments (IntakeRows.h, AppointmentRow): written by the command that makes, checks
    // in or cancels one; inserted, or replaced whole by its id.
    virtual void SaveAppointment(const AppointmentRow& row) = 0;
    // The appointments still booked, and those checked in whose ticket is open, by id.
    virtual std::vector<AppointmentRow> OpenAppointments() = 0;
    virtual std::optional<AppointmentRow> AppointmentById(long long id) = 0;
    virtual std::optional<AppointmentRow> AppointmentByKey(const std::string& client,
                                                           const std::string& requestKey) = 0;
    // The appointments whose slot is in [from, to) (to 0: no end), by id: what the report counts.
    virtual std::vector<AppointmentRow> AppointmentsBetween(time_t from, time_t to) = 0;
    // The largest appointment id ever given (0 when none; the row of the largest is never
    // pruned).
    virtual long long LastAppointmentId() = 0;

    // The webhooks' outbox (IntakeRows.h): the events each client is still to receive, in the
    // order added. Adding is a write of the command whose event it is (stored with it or not at
    // all); the rest are writes of commands of their own.
    virtual void AddOutboxEvent(const OutboxRow& row) = 0;
    // The client's oldest event after seq after (0: the oldest); none when it has none.
    virtual std::optional<OutboxRow> OutboxHead(const std::string& client, long long after) = 0;
    virtual size_t OutboxCount(const std::string& client) = 0;
    // Removes the client's events up to seq (delivered).
    virtual void DeleteOutboxThrough(const std::string& client, long long seq) = 0;
    // Removes the client's oldest event (the outbox is full).
    virtual void DropOldestOutboxEvent(const std::string& client) = 0;

    // The audit log (AuditRows.h), kept for all time. Adding is a write of a command of its own
    // (ServerCore::WriteAlone), stored or not at all.
    virtual void AddAuditRow(const AuditRow& row) = 0;
    // The newest rows with a seq below before (0: the newest of all), at most limit, newest first.
    virtual std::vector<AuditRow> AuditRows(long long before, size_t limit) = 0;

    // The open tickets, by place and then position.
    virtual std::vector<TicketRow> OpenTickets() = 0;
    virtual std::map<std::string, int> Counters() = 0;
    virtual std::map<std::string, unsigned> QueueStates() = 0;
    // The sessions, by worker id.
    virtual std::vector<SessionRow> Sessions() = 0;
    // The largest uid ever given (0 when none).
    virtual long long LastUid() = 0;
    // Every name kept, by kind and then id.
    virtual std::vector<NameRow> Names() = 0;
    // Every event in the order written.
    virtual std::vector<TicketEvent> Events() = 0;
    virtual std::vector<ScoreRow> Scores() = 0;

    // The report's reads over [from, to) (seconds since the epoch; to 0: no end): every event,
    // in the order written, of the tickets that have an event in the range (so that a wait that
    // began before from is measured from its start); the scores given in the range. This default
    // filters Events() and Scores(); a store with an index does better.
    virtual std::vector<TicketEvent> EventsOfTicketsBetween(time_t from, time_t to);
    virtual std::vector<ScoreRow> ScoresBetween(time_t from, time_t to);
    // How many rows the report reads over [from, to): when the range is whole local days and the
    // store's day summaries serve it (ForEachSummary), the summary rows of those days; else those
    // of EventsOfTicketsBetween and ScoresBetween, or with from and to both 0 every event and
    // score: what a report checks against its budget before it reads them. 0 when the count
    // failed (Error says why). This default counts what the reads return; a store with an index
    // does better.
    virtual size_t CountReportRows(time_t from, time_t to);
    // Abandons the read running now and every read after it (a report past its time limit, the
    // server stopping): they fail, and Error says so. The one member another thread than the
    // store's may call, at any time while the store lives; it never waits. This default knows no
    // way to.
    virtual void Interrupt() {}
    // Removes one batch of the history from before (seconds since the epoch), in a transaction of
    // its own, and returns the rows it removed: the events of the closed tickets whose last event
    // is older than before, all of a ticket's events together (a ticket whose life straddles
    // before keeps every event, so that a report of the time after it measures the ticket whole),
    // with those tickets' rows; and the scores given before it. An open ticket (waiting or held)
    // and its events are never removed, nor the row of the ticket with the largest uid (LastUid
    // gives the next uid from it: uids stay unique for all time). At most maxRows events and
    // scores go in one batch (the oldest tickets first, and then the oldest scores), except that
    // a ticket with more than maxRows events goes whole in a batch of its own; each ticket row
    // goes with its events besides, and so do the intake's row of each ticket removed and the
    // appointment checked in with it; appointments never checked in whose slot is older than
    // before go in the same batch (the largest id stays). Called outside a transaction only
    // (between two groups of commands); inside one it removes nothing. 0 as well when nothing is
    // left to remove, or when the batch failed: then nothing of it is removed and Error says why.
    virtual size_t PruneHistory(time_t before, size_t maxRows) = 0;
    // The day summaries (DaySummary.h) of the local days [fromDay, toDay) (YYYYMMDD; 0 leaves
    // that end open), each row handed to each: true when the store keeps them whole, for this
    // process's time zone, and read them (a read that failed too: Error says why); false, handing
    // none, when it keeps none that the report may use, and the report reads the events. The
    // stores keep them in the transaction of the events and scores they count (the figure of an
    // event reads the ticket's earlier events, so those are written first), make them from the
    // events when a database has none (an older schema), and make the days of a pruned batch
    // again in the batch's transaction. This default keeps none.
    virtual bool ForEachSummary(int /*fromDay*/, int /*toDay*/,
                                const std::function<void(const SummaryRow&)>& /*each*/) {
        return false;
    }
    // Why the store could not take a write now (the health check asks, between two commands);
    // empty when it can. The default knows of no way to ask.
    virtual std::string Probe() { return {}; }
    // The same rows handed to each one at a time, in the same order, for a reader that folds
    // them (the report): a store that can stream them holds none but the current one. each must
    // not use the store.
    virtual void ForEachEvent(const std::function<void(const TicketEvent&)>& each) {
        for (const TicketEvent& event : Events()) {
            each(event);
        }
    }
    virtual void ForEachScore(const std::function<void(const ScoreRow&)>& each) {
        for (const ScoreRow& score : Scores()) {
            each(score);
        }
    }

protected:
    // The end of a range of the report's reads: to, or after every time when it is 0.
    static long long RangeEnd(time_t to) {
        return to == 0 ? std::numeric_limits<long long>::max() : static_cast<long long>(to);
    }
};

}  // namespace qserver
