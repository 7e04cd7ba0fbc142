// The report of a day (or of any stretch) of service, made from the store's ticket events and
// scores: per worker, per queue and per hour the clients who arrived, were served, or were closed
// without being served; the mean and 90th percentile of the wait (arrival in a queue to the call)
// and of the service (begin to end); the scores and how they spread.
//
// The figures are computed once (BuildReport: the model, Report) and written by one of four
// renderers of that model (text, CSV, JSON, HTML); no renderer computes a figure of its own.
// Times are clock times in the server's local time zone (the events keep seconds since the
// epoch; a day is the local calendar day, summer time included).
#pragma once

#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/Config.h"
#include "i18n/Language.h"
#include "store/DaySummary.h"
#include "store/Store.h"

namespace qserver {

// The stretch a report covers: [from, to) in seconds since the epoch; 0 leaves that end open.
struct ReportRange {
    time_t from = 0;
    time_t to = 0;
};

// Reads the --from and --to dates ("YYYY-MM-DD", a real calendar day, local time; either may be
// empty): from is the start of its day, to the end of its day (inclusive). false with a message
// naming the option and what is wrong (not a date, no such day, to before from).
bool ParseReportRange(const std::string& from, const std::string& to, ReportRange& range,
                      std::string& error);

struct Figures {
    size_t served = 0;
    ValueCounts waits;     // seconds, one per call
    ValueCounts services;  // seconds, one per served client
    std::vector<int> scores;
    size_t notServed = 0;  // closed without being served (a hang-up, a daily reset)
};

struct HourFigures {
    size_t arrivals = 0;  // tickets that joined a queue in the hour ("arrived" only)
    ValueCounts waits;    // the waits of the clients called in the hour, seconds
    size_t served = 0;
    size_t notServed = 0;
};

// The calls of a priority class's tickets, and how their visits ended: each counted under the
// class the ticket had at that event (TicketEvent::priorityClass).
struct ClassFigures {
    ValueCounts waits;  // seconds, one per call
    size_t served = 0;
    size_t missed = 0;  // called, did not come, put aside ("missed")
};

struct Report {
    ReportRange range;
    time_t first = 0;  // the first and the last event counted; 0 when none
    time_t last = 0;
    size_t arrivals = 0;
    size_t served = 0;
    size_t notServed = 0;
    std::map<std::string, Figures> byWorker;
    std::map<std::string, Figures> byQueue;
    std::map<time_t, HourFigures> byHour;  // by the local start of the hour; hours with events
    // By the class's id (config priorityClasses; empty: regular): the classes with a call, an
    // end or a missed patient in the range.
    std::map<std::string, ClassFigures> byClass;
    // Ends without a service, by the event that closed the ticket ("hungup", the daily reset's).
    std::map<std::string, size_t> notServedByKind;
    std::map<int, size_t> scoreCounts;  // how many times each score was given
    // The names the store keeps (Store::Names, read by RenderReport): what names a queue or
    // worker that the configuration given does not name (none given, or one removed from it).
    std::vector<NameRow> storedNames;
};

// A wait runs from the client's arrival in a queue (a ticket, a transfer, a return to the queue or
// a missed patient checked in again, "returned") to its call
// from that queue; a service from its begin to its end (0 when it ended without a begin). An
// event counts when it happened within range: an arrival in the hour it came, a wait and a call
// in the hour of the call, a service in the hour of its end; the events before the range serve
// only to measure a wait or a service that ends within it. "ended" closes a ticket served; any
// kind other than "arrived", "called", "begun", "transferred", "requeued" and "returned" closes it
// unserved ("missed": called, did not come, put aside; a return is then a new wait, not a new
// arrival).
Report BuildReport(const std::vector<TicketEvent>& events, const std::vector<ScoreRow>& scores,
                   const ReportRange& range = {});
// The same over the store's whole history, streamed from it (Store::ForEachEvent): the memory it
// takes is the report's figures and the tickets still open at the row read, not the history's.
Report BuildReport(Store& store);
// The report of the store over range: from the store's day summaries (Store::ForEachSummary)
// when it keeps them and range is whole local days (as ParseReportRange gives), else from the
// events. Both give the same report.
Report BuildReport(Store& store, const ReportRange& range);
// The report of summary rows (those of range's days, as Store::ForEachSummary hands them).
class SummaryReportBuilder {
public:
    explicit SummaryReportBuilder(const ReportRange& range) { m_report.range = range; }
    void Add(const SummaryRow& row);
    Report Take() { return std::move(m_report); }

private:
    Report m_report;
};

// What BuildReport does, for rows handed one at a time (the events in the order written, then
// the scores): a ticket's visit is forgotten when the ticket closes, so the builder holds only the
// tickets open at the row it reads.
class ReportBuilder {
public:
    explicit ReportBuilder(const ReportRange& range = {});
    void Add(const TicketEvent& event);
    void Add(const ScoreRow& score);
    // The report made so far; the builder starts empty again (over the same range).
    Report Take();

private:
    bool Within(time_t at) const { return at >= m_report.range.from && at < m_end; }

    Report m_report;
    time_t m_end;
    TicketVisits m_visits;
};

double Mean(const ValueCounts& values);
// The nearest-rank 90th percentile; 0 for no values.
double Percentile90(const ValueCounts& values);

// How a ticket closed unserved, as a person reads it in language ("passed": "called, outcome not
// recorded"); a kind without a sentence of its own is shown as it is stored. JSON keeps the kinds.
std::string EndingLabel(const std::string& kind, i18n::Language language = i18n::Language::En);

enum class ReportFormat { Text, Csv, Json, Html };
// "text", "csv", "json" or "html"; false for anything else.
bool ParseReportFormat(const std::string& name, ReportFormat& format);

// How a report is written beside its format: the language of its words (titles, headings, the
// ways of ending unserved, the CSV's header row and sections; JSON keeps its keys and kinds), and
// whether a CSV begins with UTF-8's byte-order mark (without it a spreadsheet in a Chinese
// Windows reads the file in its ANSI code page, GBK, and garbles the names).
struct ReportWriting {
    i18n::Language language = i18n::Language::En;
    bool csvBom = false;
};
// A site's: its configuration's language, the mark for zh-CN; csvBom, when given, in its place.
ReportWriting SiteWriting(const Config& config, std::optional<bool> csvBom = std::nullopt);

// The renderers. Names of queues and workers come from config when it is given and names them,
// else from the report's storedNames (else only ids).
//
// The table of priority classes (calls, mean and 90th percentile wait, served, missed per class,
// the regular patients first) is in every format where classes are in use: the configuration has
// some, or a ticket of the range had one; a class is named in the site's language (else in the
// other one it has), the regular patients in the report's.
//
// Text: tables for the terminal ("Per worker", "Per queue", "Per hour", ...), durations m:ss,
// columns measured in display columns (a Chinese character takes two), a name longer than its
// column cut at it.
std::string FormatReport(const Report& report, const Config* config,
                         const ReportWriting& writing = {});
// CSV (RFC 4180, CRLF): one header row and one row per worker, queue, hour, way of ending
// unserved, score and priority class; the "section" column says which, the last column
// ("missed") is a class's only. Seconds as numbers; a name that a
// spreadsheet would take for a formula (=, +, -, @ first) is written with a ' before it.
std::string FormatReportCsv(const Report& report, const Config* config,
                            const ReportWriting& writing = {});
// JSON: {"range", "first", "last", "arrivals", "served", "notServed", "workers", "queues",
// "hours", "notServedByKind", "scores", "classes"}; times as local "YYYY-MM-DDTHH:MM:SS" texts,
// durations in seconds; "classes" empty where no classes are in use, a regular patients' entry
// with empty id and name.
std::string FormatReportJson(const Report& report, const Config* config);
// HTML: one self-contained page (inline CSS and SVG, no script, nothing fetched) with the tables
// and the charts: arrivals per hour, mean and 90th percentile wait per hour, served and mean wait
// per queue and per worker, the score distribution; readable on a screen and printable (print
// CSS: no background, charts kept whole on a page). A chart with nothing to show is not drawn:
// its caption says so.
std::string FormatReportHtml(const Report& report, const Config* config,
                             const ReportWriting& writing = {});
std::string FormatReport(const Report& report, const Config* config, ReportFormat format,
                         const ReportWriting& writing = {});

// The report of store over range in format: what `varnet-qserver report` prints, and what the
// operators' HTTP listener serves at /report, on the thread that owns store (a store is used by
// one thread). It reads the store only, but every event of the range: the listener makes it on a
// store connection and a thread of its own (ReportRunner.h), never on the loop. A failed read
// leaves the report short: the store's Error tells.
std::string RenderReport(Store& store, const ReportRange& range, const Config* config,
                         ReportFormat format, const ReportWriting& writing = {});

}  // namespace qserver
