// ReportRunner: the reports of the operators' /report, each made on a thread of its own with a
// database connection of its own, so that no report, however large, holds up the loop (every
// desk's command) or the server's own connection to the database (on PostgreSQL the lease's,
// which does nothing but the lease and the commits).
//
// Where a report reads: an SQLite file through a read-only connection of its own
// (SqliteStore::ForReading on the same file; WAL mode lets it read beside the server's writes),
// or the PostgreSQL database through a read-only connection of its own (PostgresStore::ForReading,
// the site's rows, the time limit as its statement_timeout). A server whose database is in memory
// (no --db) has no second connection to give: its reports are refused (501), never made on the
// loop.
//
// Bounds (the configuration's "reports" block, config/Config.h): one report at a time per client
// address (429 past it) and reports.running at once in all (503 past it), both with Retry-After;
// a report not made within reports.timeLimitSeconds is abandoned, its read interrupted
// (Store::Interrupt: SQLite stops at its next step, PostgreSQL's statement at the connection's
// statement_timeout, the same time limit), and answered 503; a report that would read more than
// reports.maxRows rows is refused (422) before it reads them (Store::CountReportRows). An abandoned
// report keeps its places until its thread has ended.
//
// Handing back, as HashPool does: the thread puts its job on a mutex-guarded list and writes an
// eventfd that the loop watches; the loop then gives the response to the request's reply and logs
// one line per report (event=report).
//
// Thread: made, used and destroyed on its loop's thread, which must outlive it; the loop never
// waits for a report's thread but when the runner is destroyed. Destroying it interrupts the
// reports still running and waits for their threads (on SQLite at once, but for a database
// still being opened, its quick check; on PostgreSQL for the statement running, which
// statement_timeout bounds by the time limit); their replies are never called.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/Config.h"
#include "http/HttpServer.h"
#include "ops/Report.h"
#include "platform/Types.h"

class CEventLoop;

namespace qserver {

class ReportRunner {
public:
    // db: the server's --db (an SQLite file, a PostgreSQL connection string, or empty: in
    // memory); site: the site whose rows a PostgreSQL report reads. Throws std::runtime_error
    // when the system gives no eventfd or watch.
    ReportRunner(CEventLoop& loop, const ReportsConfig& limits, std::string db, std::string site);
    ~ReportRunner();
    ReportRunner(const ReportRunner&) = delete;
    ReportRunner& operator=(const ReportRunner&) = delete;

    // Makes the report of range in format, written as writing says, for client (its address),
    // with the names of config; reply gets the response on the loop's thread, at once when the
    // report is refused.
    void Run(const std::string& client, const ReportRange& range, ReportFormat format,
             const ReportWriting& writing, const Config& config, http::Server::Reply reply);
    // Reports whose threads run now (the abandoned ones among them).
    size_t Running() const { return m_jobs.size(); }

private:
    struct Job;

    // The thread's work: the store opened, the rows counted, the report made.
    void Make(Job& job);
    http::Response Read(Store& store, Job& job);
    std::unique_ptr<Store> Open(std::string& error) const;
    // The loop's: a job's time is up; finished jobs handed back.
    void TimeUp(uint64_t id);
    void Deliver();
    // Interrupts the job's read, now or as soon as its store is open.
    static void Abandon(Job& job);
    http::Response TimeLimitResponse() const;

    CEventLoop& m_loop;
    const ReportsConfig m_limits;
    const std::string m_db;
    const std::string m_site;
    uint64_t m_nextId = 1;
    std::map<uint64_t, std::unique_ptr<Job>> m_jobs;  // the loop's: every thread not yet joined
    std::mutex m_mutex;
    std::vector<uint64_t> m_finished;  // guarded by m_mutex: jobs whose thread is done
    int m_wake = -1;                   // eventfd: readable while finished jobs wait
    UINT m_watch = 0;
};

}  // namespace qserver
