// The schema of an SQLite database of the server, and its versions. The database says which
// version of the tables it holds in PRAGMA user_version. A store brings an older database up to
// kSchemaVersion when it opens it, every step in one transaction with the new number, and refuses
// a database of a newer version than it knows (written by a newer server: its tables may mean what
// this one cannot tell). Every schema ever written has a version, and every version a step to the
// next:
//
//   version  what it holds                                   step from the version before
//   1        tickets, events, scores, counters,              (the first server; unnumbered,
//            queue_states; events and scores numbered by      told by AUTOINCREMENT in the
//            AUTOINCREMENT                                    events table)
//   2        as 1, events and scores numbered by their        events and scores copied into
//            rowid (no AUTOINCREMENT bookkeeping)             tables without AUTOINCREMENT
//   3        as 2, and sessions (a done list entry is         sessions created
//            "client:queue")
//   4        as 3, a done list entry is                       every entry without its third part
//            "client:queue:scored"                            gets it: 1 when a score of that
//                                                             worker for that client is kept
//   5        as 4, and indexes of the events by time and      the indexes created
//            by ticket (the report's date range)
//   6        as 5, and names (of the queues, workers and      names created
//            desks, for a report without the configuration)
//   7        as 6, and a ticket's priority class, when it   the columns added (no class,
//            was first overtaken (the fairness rule), the    never overtaken, no worker,
//            worker it chose and when it was put aside as    not missed)
//            missed
//   8        as 7, and the day summaries of the report     the tables created; the store
//            (day_summaries, summary_state)                  makes the summaries from the
//                                                             events when it opens the database
//   9        as 8, and intake_tickets (the intake API's    the tables created
//            tickets by client and request key) and
//            webhook_outbox (the webhooks' events)
//   10       as 9, the day summaries' desk rows per        day_summaries made again with the
//            priority class (day_summaries.priority)        column, summary_state emptied: the
//                                                             store makes the summaries again
//                                                             from the events when it opens it
//
// Versions 1 to 4 were written before the number was kept (user_version 0): such a database is
// taken for version 1 when its events table has AUTOINCREMENT, else for version 2: the steps from
// 2 on leave what a later version has already as it is, so a database of 3 or 4 goes through
// them unharmed. A database without tables is made at kSchemaVersion at once. The tables and the
// steps are in Schema.cpp, with the members of SqliteStore that apply them.
#pragma once

namespace qserver {

// The schema version this server writes (above: what each version holds).
constexpr int kSchemaVersion = 10;

}  // namespace qserver
