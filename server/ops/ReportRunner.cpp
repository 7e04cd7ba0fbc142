/*
 * Makes each accepted report on its own thread and passes the finished response back to the loop.
 * Run refuses a request or registers a job, sets its timer and starts the thread; Make opens the
 * store, has Read count and render, then queues the job's id and wakes the loop, where Deliver
 * joins the thread and replies. TimeUp may answer first, and the late response is then dropped.
 * Thread and loop meet under two locks: the job's mutex for its store and abandoned flag, and
 * m_mutex for the list of finished ids.
 */
#include "ops/ReportRunner.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <utility>

#include "base/Log.h"
#include "platform/EventLoop.h"
#include "store/Store.h"
#include "store/postgres/PostgresStore.h"
#include "store/sqlite/SqliteStore.h"

namespace qserver {
namespace {

using Clock = std::chrono::steady_clock;

// How long a refused client is told to wait before it asks again.
const char* const kRetryAfterSeconds = "5";

http::Response Busy(int status, const std::string& text) {
    http::Response response = http::Response::Text(status, text);
    response.headers.emplace_back("Retry-After", kRetryAfterSeconds);
    return response;
}

// Text leaves the switch by break, so the return after it also covers a value outside the enum.
// CSV is built as plain text and only its content type is replaced.
http::Response ReportResponse(ReportFormat format, std::string body) {
    switch (format) {
        case ReportFormat::Html:
            return http::Response::Html(200, std::move(body));
        case ReportFormat::Json:
            return http::Response::Json(200, std::move(body));
        case ReportFormat::Csv: {
            http::Response response = http::Response::Text(200, std::move(body));
            response.contentType = "text/csv; charset=utf-8";
            return response;
        }
        case ReportFormat::Text:
            break;
    }
    return http::Response::Text(200, std::move(body));
}

}  // namespace

struct ReportRunner::Job {
    uint64_t id = 0;
    std::string client;
    ReportRange range;
    ReportFormat format = ReportFormat::Html;
    ReportWriting writing;
    // A copy of its own, as range and writing are: the thread goes on reading it after Run has
    // returned and the caller's object may have changed or gone.
    Config config;
    Clock::time_point started;
    Clock::time_point deadline;
    // Shared by the loop and the thread, under mutex.
    std::mutex mutex;
    Store* store = nullptr;  // while the thread reads it
    bool abandoned = false;
    // The thread's, read by the loop after the thread was joined.
    http::Response response;
    size_t rows = 0;
    // The loop's.
    http::Server::Reply reply;
    UINT timer = 0;
    // Set once TimeUp has replied, so that Deliver does not reply a second time.
    bool answered = false;
    std::thread thread;
};

ReportRunner::ReportRunner(CEventLoop& loop, const ReportsConfig& limits, std::string db,
                           std::string site)
    : m_loop(loop), m_limits(limits), m_db(std::move(db)), m_site(std::move(site)) {
    // Non-blocking on both sides: Deliver's read cannot stall the loop when the counter is zero,
    // and Make's write cannot stall a thread that holds m_mutex when it is full.
    m_wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_wake < 0) {
        throw std::runtime_error("the report runner cannot get an eventfd");
    }
    m_watch = m_loop.WatchDescriptor(m_wake, [this] { Deliver(); });
    // The destructor does not run for a constructor that throws, so the descriptor has to be
    // closed here.
    if (m_watch == 0) {
        ::close(m_wake);
        throw std::runtime_error("the report runner cannot watch its eventfd");
    }
}

ReportRunner::~ReportRunner() {
    // All jobs are interrupted before the first join, so the threads wind down side by side and
    // the waits do not add up.
    for (auto& [id, job] : m_jobs) {
        m_loop.KillTimer(job->timer);
        Abandon(*job);
    }
    // The threads still use m_mutex, m_finished and m_wake at their end, so they are joined before
    // the eventfd is closed.
    for (auto& [id, job] : m_jobs) {
        job->thread.join();
    }
    m_loop.UnwatchDescriptor(m_watch);
    ::close(m_wake);
}

void ReportRunner::Run(const std::string& client, const ReportRange& range, ReportFormat format,
                       const ReportWriting& writing, const Config& config,
                       http::Server::Reply reply) {
    if (m_db.empty()) {
        reply(http::Response::Text(
            501,
            "This server keeps its database in memory (no --db): a report reads the database "
            "on a connection of its own, and a database in memory has no other.\n"));
        return;
    }
    for (const auto& [id, job] : m_jobs) {
        if (job->client == client) {
            Log(LogLevel::Warn, "report_refused", Log::Bounded{})
                .AddPeer("peer", client)
                .Add("reason", "one of the client's reports runs");
            reply(Busy(429, "A report of this address is being made; one at a time.\n"));
            return;
        }
    }
    // The map also holds abandoned jobs whose threads have not ended, and these count: with
    // running = 2, one live and one abandoned report refuse a third.
    if (m_jobs.size() >= m_limits.running) {
        Log(LogLevel::Warn, "report_refused", Log::Bounded{})
            .AddPeer("peer", client)
            .Add("reason", "reports.running reached");
        reply(Busy(503, "Reports are being made for others (reports.running = " +
                            std::to_string(m_limits.running) + " at once); try again shortly.\n"));
        return;
    }
    auto job = std::make_unique<Job>();
    // The reference stays good after the unique_ptr moves into the map, since only the pointer
    // moves and the Job keeps its address.
    Job& made = *job;
    made.id = m_nextId++;
    made.client = client;
    made.range = range;
    made.format = format;
    made.writing = writing;
    made.config = config;
    made.started = Clock::now();
    // Taken before the timer is set, so a read that TimeUp interrupts fails past the deadline and
    // Read words it as a time limit. A limit of 30 gives started + 30 s here and a timer of 30000
    // ms.
    made.deadline = made.started + std::chrono::seconds(m_limits.timeLimitSeconds);
    made.reply = std::move(reply);
    const uint64_t id = made.id;
    made.timer = m_loop.SetTimer(static_cast<UINT>(m_limits.timeLimitSeconds * 1000),
                                 [this, id] { TimeUp(id); });
    m_jobs.emplace(id, std::move(job));
    // Started last, when the other fields are filled in and the job is in the map. A thread that
    // finishes at once is still joined correctly: Deliver runs on this same loop thread, so not
    // before the handle is assigned here.
    made.thread = std::thread([this, &made] { Make(made); });
}

std::unique_ptr<Store> ReportRunner::Open(std::string& error) const {
    if (PostgresStore::IsConnectionString(m_db)) {
        auto store = std::make_unique<PostgresStore>(
            m_db, PostgresStore::ForReading{}, static_cast<int>(m_limits.timeLimitSeconds * 1000));
        if (!store->IsOpen()) {
            error = store->Error();
            return nullptr;
        }
        store->SetSite(m_site);
        return store;
    }
    auto store = std::make_unique<SqliteStore>(m_db, SqliteStore::ForReading{});
    if (!store->IsOpen()) {
        error = store->Error();
        return nullptr;
    }
    return store;
}

void ReportRunner::Make(Job& job) {
    std::string error;
    std::unique_ptr<Store> store = Open(error);
    if (!store) {
        job.response =
            http::Response::Text(500, "The report cannot open the database: " + error + "\n");
    } else {
        bool abandoned = false;
        {
            // Flag and pointer change hands under one lock, so one of two things happens: Abandon
            // came first and the read is skipped, or Abandon comes later, finds the store and
            // calls Interrupt on it.
            std::lock_guard<std::mutex> lock(job.mutex);
            abandoned = job.abandoned;
            job.store = store.get();
        }
        if (!abandoned) {
            job.response = Read(*store, job);
        }
        // Takes the pointer back before the store is destroyed below; otherwise Abandon could call
        // Interrupt on a dead object.
        std::lock_guard<std::mutex> lock(job.mutex);
        job.store = nullptr;
    }
    // The connection is closed before the job is reported as finished: Deliver joins this thread
    // on the loop, which would otherwise wait for the closing too.
    store.reset();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_finished.push_back(job.id);
    const uint64_t one = 1;
    // A full counter is still readable, which is all the wake-up needs.
    [[maybe_unused]] const ssize_t written = ::write(m_wake, &one, sizeof one);
}

http::Response ReportRunner::Read(Store& store, Job& job) {
    // A read that failed past the deadline was interrupted (or ended by statement_timeout).
    auto failed = [this, &store, &job] {
        return Clock::now() >= job.deadline
                   ? TimeLimitResponse()
                   : http::Response::Text(
                         500, "The report could not read the database: " + store.Error() + "\n");
    };
    job.rows = store.CountReportRows(job.range.from, job.range.to);
    if (!store.Error().empty()) {
        return failed();
    }
    // The limit itself is allowed: with maxRows = 1000, 1000 rows are rendered and 1001 are
    // refused.
    if (job.rows > m_limits.maxRows) {
        return http::Response::Text(
            422, "The report would read " + std::to_string(job.rows) +
                     " rows of events and scores, more than reports.maxRows = " +
                     std::to_string(m_limits.maxRows) +
                     ": ask for fewer days (from, to), or raise reports.maxRows in the "
                     "configuration.\n");
    }
    std::string body = RenderReport(store, job.range, &job.config, job.format, job.writing);
    // RenderReport returns only a string, so a failed read shows in the store's error alone. The
    // check keeps a body cut short from going out as a 200.
    if (!store.Error().empty()) {
        return failed();
    }
    return ReportResponse(job.format, std::move(body));
}

http::Response ReportRunner::TimeLimitResponse() const {
    return http::Response::Text(
        503, "The report was not made within reports.timeLimitSeconds = " +
                 std::to_string(m_limits.timeLimitSeconds) +
                 " s and was abandoned: ask for fewer days (from, to), or raise the limit in the "
                 "configuration.\n");
}

// Callable from the loop while the thread works. With no store set, because it is still being
// opened or already done with, only the flag is left behind.
void ReportRunner::Abandon(Job& job) {
    std::lock_guard<std::mutex> lock(job.mutex);
    job.abandoned = true;
    if (job.store != nullptr) {
        job.store->Interrupt();
    }
}

void ReportRunner::TimeUp(uint64_t id) {
    const auto found = m_jobs.find(id);
    if (found == m_jobs.end()) {
        return;
    }
    Job& job = *found->second;
    m_loop.KillTimer(job.timer);
    job.timer = 0;
    Abandon(job);
    // The job stays in the map, since its thread still uses it; Deliver removes it once the thread
    // has reported.
    job.answered = true;
    Log(LogLevel::Warn, "report")
        .AddPeer("peer", job.client)
        .Add("status", 503LL)
        .Add("reason", "time limit")
        .Add("seconds", static_cast<long long>(m_limits.timeLimitSeconds));
    job.reply(TimeLimitResponse());
}

void ReportRunner::Deliver() {
    uint64_t counter = 0;
    // Reading sets the counter back to zero and must come before the swap. A job queued after the
    // swap then makes the descriptor readable again; in the reverse order its wake-up could be
    // swallowed. A job queued between the two is taken now and only causes one more call with an
    // empty list.
    [[maybe_unused]] const ssize_t got = ::read(m_wake, &counter, sizeof counter);
    std::vector<uint64_t> finished;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        finished.swap(m_finished);
    }
    for (const uint64_t id : finished) {
        const auto found = m_jobs.find(id);
        if (found == m_jobs.end()) {
            continue;
        }
        // Taken out of the map before the reply, so the client's place is already free when the
        // reply is called.
        std::unique_ptr<Job> job = std::move(found->second);
        m_jobs.erase(found);
        // The join also makes the thread's writes to response and rows visible here, which is why
        // they need no lock.
        job->thread.join();  // it has handed its job back: it ends now
        m_loop.KillTimer(job->timer);
        if (job->answered) {
            continue;
        }
        Log(LogLevel::Info, "report")
            .AddPeer("peer", job->client)
            .Add("status", static_cast<long long>(job->response.status))
            .Add("rows", static_cast<long long>(job->rows))
            .Add("ms", static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  Clock::now() - job->started)
                                                  .count()));
        job->reply(std::move(job->response));
    }
}

}  // namespace qserver
