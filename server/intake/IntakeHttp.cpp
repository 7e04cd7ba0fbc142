#include "intake/IntakeHttp.h"

#include <strings.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <vector>

#include "auth/Sha256.h"
#include "base/Log.h"
#include "config/Config.h"
#include "core/ServerCore.h"
#include "intake/Rfc3339.h"
#include "platform/Time.h"
#include "store/Store.h"

namespace qserver {
namespace {

constexpr const char* kTickets = "/intake/v1/tickets";
constexpr const char* kAppointments = "/intake/v1/appointments";
constexpr const char* kImports = "/intake/v1/appointment-imports";
// A booking code as a kiosk's scanner or keypad gives it.
constexpr size_t kMaxCodeBytes = 32;
// A CSV file's rows (a day's bookings of a large clinic), and the problems one answer names.
constexpr size_t kMaxImportRows = 5000;
constexpr size_t kMaxProblemsNamed = 100;
// A name as the desks' ticket command takes one (the core's bound).
constexpr size_t kMaxNameBytes = 64;
constexpr size_t kMaxRequestKeyBytes = 128;

// A few client systems, each with a few connections; a request arrives whole within seconds.
http::Server::Limits IntakeLimits() {
    http::Server::Limits limits;
    limits.maxConnections = 128;
    limits.maxConnectionsPerAddress = 16;
    limits.requestTimeoutSeconds = 5;
    limits.idleTimeoutSeconds = 60;
    limits.maxStreams = 0;
    limits.maxBodyBytes = 512 * 1024;  // a CSV file of appointments; a JSON body stays small
    return limits;
}

http::Response Error(int status, const std::string& field, const std::string& message) {
    nlohmann::json error = {{"status", status}, {"message", message}};
    if (!field.empty()) {
        error["field"] = field;
    }
    return http::Response::Json(status, nlohmann::json{{"error", error}}.dump() + "\n");
}

// A refusal of the request's body, naming its field.
struct Malformed {
    std::string field;
    std::string message;
};

// Why a request key cannot be one (empty when it can): printable ASCII, 1 to 128 bytes.
std::string KeyProblem(const std::string& key) {
    if (key.empty() || key.size() > kMaxRequestKeyBytes) {
        return "expected 1 to " + std::to_string(kMaxRequestKeyBytes) + " characters";
    }
    const bool printable =
        std::all_of(key.begin(), key.end(), [](char ch) { return ch > 0x20 && ch < 0x7f; });
    return printable ? std::string() : "expected printable ASCII characters without spaces";
}

std::string NameProblem(const std::string& name) {
    if (name.empty() || name.size() > kMaxNameBytes) {
        return "expected 1 to " + std::to_string(kMaxNameBytes) + " bytes of UTF-8";
    }
    const bool clean = std::none_of(name.begin(), name.end(), [](char ch) {
        return ch == '`' || (static_cast<unsigned char>(ch) < 0x20) || ch == 0x7f;
    });
    return clean ? std::string() : "expected no backtick and no control character";
}

// The members of a registration, read from the body; a Malformed is thrown for the first field
// that is wrong.
struct Registration {
    std::string name;
    std::string queue;
    std::string requestKey;
    std::string priority;  // empty: none
    std::string worker;    // empty: none
};

std::string StringMember(const nlohmann::json& body, const char* key, bool required) {
    const auto member = body.find(key);
    if (member == body.end()) {
        if (required) {
            throw Malformed{key, "required"};
        }
        return {};
    }
    if (!member->is_string()) {
        throw Malformed{key, "expected a string"};
    }
    return member->get<std::string>();
}

// The body as a JSON object whose members are all among known; a Malformed otherwise.
nlohmann::json ReadBody(const http::Request& request, const std::vector<std::string>& known,
                        const char* what) {
    nlohmann::json body;
    try {
        body = nlohmann::json::parse(request.body);
    } catch (const nlohmann::json::parse_error& e) {
        const std::string what = e.what();
        const size_t bracket = what.find("] ");
        throw Malformed{
            "body",
            "not JSON: " + (bracket == std::string::npos ? what : what.substr(bracket + 2))};
    }
    if (!body.is_object()) {
        throw Malformed{"body", "expected a JSON object"};
    }
    for (const auto& member : body.items()) {
        if (std::find(known.begin(), known.end(), member.key()) == known.end()) {
            std::string names;
            for (const std::string& name : known) {
                names += (names.empty() ? "" : ", ") + name;
            }
            throw Malformed{member.key(),
                            std::string("not a member of ") + what + " (" + names + ")"};
        }
    }
    return body;
}

// The request key of a body (its requestId) or of the Idempotency-Key header; a Malformed when
// it has none, two that differ, or one that cannot be a key.
std::string RequestKey(const http::Request& request, const nlohmann::json& body, const char* what) {
    const std::string requestId = StringMember(body, "requestId", false);
    const std::string header = request.Header("idempotency-key");
    if (requestId.empty() && header.empty()) {
        throw Malformed{"requestId", std::string("required (or the Idempotency-Key header): a "
                                                 "retried request must find the ") +
                                         what + " it made"};
    }
    if (!requestId.empty() && !header.empty() && requestId != header) {
        throw Malformed{"requestId", "differs from the Idempotency-Key header"};
    }
    const std::string key = requestId.empty() ? header : requestId;
    const std::string keyProblem = KeyProblem(key);
    if (!keyProblem.empty()) {
        throw Malformed{requestId.empty() ? "Idempotency-Key" : "requestId", keyProblem};
    }
    return key;
}

Registration ReadRegistration(const http::Request& request) {
    const nlohmann::json body =
        ReadBody(request, {"name", "queue", "requestId", "priority", "worker"}, "a registration");
    Registration registration;
    registration.name = StringMember(body, "name", true);
    const std::string nameProblem = NameProblem(registration.name);
    if (!nameProblem.empty()) {
        throw Malformed{"name", nameProblem};
    }
    registration.queue = StringMember(body, "queue", true);
    if (registration.queue.empty()) {
        throw Malformed{"queue", "expected the id of a queue"};
    }
    registration.priority = StringMember(body, "priority", false);
    registration.worker = StringMember(body, "worker", false);
    registration.requestKey = RequestKey(request, body, "ticket");
    return registration;
}

// The ticket's uid from the path's id: decimal digits; 0 when it is none.
long long UidOf(const std::string& id) {
    if (id.empty() || id.size() > 18 ||
        !std::all_of(id.begin(), id.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
        return 0;
    }
    return std::stoll(id);
}

// The state of a closed ticket, by the last event of its history.
const char* ClosedState(const std::optional<TicketEvent>& last) {
    const std::string kind = last ? last->kind : "";
    if (kind == "ended") {
        return "served";
    }
    if (kind == "hungup") {
        return "missed";
    }
    if (kind == "cancelled") {
        return "cancelled";
    }
    if (kind == "expired") {
        return "expired";
    }
    return "closed";
}

// Why a booking code cannot be one (empty when it can): 1 to 32 letters, digits, "-" and "_".
std::string CodeProblem(const std::string& code) {
    const bool fits =
        !code.empty() && code.size() <= kMaxCodeBytes &&
        std::all_of(code.begin(), code.end(), [](char ch) {
            return std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_';
        });
    return fits ? std::string()
                : "expected 1 to " + std::to_string(kMaxCodeBytes) +
                      " letters, digits, \"-\" and \"_\"";
}

// A slot's time: "YYYY-MM-DDTHH:MM[:SS[.fraction]]" (or a space for the T), then "Z", an offset
// "+HH:MM" or
// "-HH:MM", or nothing: the server's local time. False when text is no such time.
bool ParseSlot(const std::string& text, time_t& at) {
    struct tm parts {};
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, used = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%*1[T ]%2d:%2d%n", &year, &month, &day, &hour,
                    &minute, &used) != 5 ||
        used != 16) {
        return false;
    }
    size_t rest = 16;
    if (text.size() >= 19 && text[16] == ':' &&
        std::isdigit(static_cast<unsigned char>(text[17])) &&
        std::isdigit(static_cast<unsigned char>(text[18]))) {
        second = (text[17] - '0') * 10 + (text[18] - '0');
        rest = 19;
        // A fraction of the second is allowed, and dropped.
        if (rest + 1 < text.size() && text[rest] == '.' &&
            std::isdigit(static_cast<unsigned char>(text[rest + 1]))) {
            ++rest;
            while (rest < text.size() && std::isdigit(static_cast<unsigned char>(text[rest]))) {
                ++rest;
            }
        }
    }
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) {
        return false;
    }
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    const std::string zone = text.substr(rest);
    if (zone.empty()) {
        parts.tm_isdst = -1;
        at = mktime(&parts);
        return at != static_cast<time_t>(-1);
    }
    at = timegm(&parts);
    if (zone == "Z") {
        return true;
    }
    int offsetHours = 0, offsetMinutes = 0;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' ||
        std::sscanf(zone.c_str() + 1, "%2d:%2d", &offsetHours, &offsetMinutes) != 2 ||
        offsetHours > 23 || offsetMinutes > 59) {
        return false;
    }
    const time_t offset = (offsetHours * 60 + offsetMinutes) * 60;
    at -= zone[0] == '+' ? offset : -offset;
    return true;
}

// The records of a CSV text (RFC 4180: fields separated by commas, a field in double quotes may
// hold commas, line breaks and doubled quotes; lines end with CRLF or LF), each with the line it
// begins on. A Malformed names the line of a quote left open.
struct CsvRecord {
    size_t line;
    std::vector<std::string> cells;
};

std::vector<CsvRecord> ReadCsv(const std::string& text) {
    std::vector<CsvRecord> records;
    size_t at = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;  // a byte order mark
    size_t line = 1;
    while (at < text.size()) {
        CsvRecord record{line, {}};
        std::string cell;
        bool quoted = false;
        bool ended = false;
        while (!ended) {
            if (at >= text.size()) {
                if (quoted) {
                    throw Malformed{"body", "line " + std::to_string(record.line) +
                                                ": a quoted field is not closed"};
                }
                ended = true;
                break;
            }
            const char ch = text[at++];
            if (quoted) {
                if (ch == '"' && at < text.size() && text[at] == '"') {
                    cell += '"';
                    ++at;
                } else if (ch == '"') {
                    quoted = false;
                } else {
                    line += ch == '\n' ? 1 : 0;
                    cell += ch;
                }
            } else if (ch == '"' && cell.empty()) {
                quoted = true;
            } else if (ch == ',') {
                record.cells.push_back(std::move(cell));
                cell.clear();
            } else if (ch == '\n' || ch == '\r') {
                if (ch == '\r' && at < text.size() && text[at] == '\n') {
                    ++at;
                }
                ++line;
                ended = true;
            } else {
                cell += ch;
            }
        }
        record.cells.push_back(std::move(cell));
        if (record.cells.size() > 1 || !record.cells.front().empty()) {
            records.push_back(std::move(record));  // blank lines are none
        }
    }
    return records;
}

// The state of an appointment as the API shows it: a booked one past its window is a no-show
// (its patient may still come, as a walk-in).
std::string ShownState(const AppointmentRow& row, const QueueConfig* queue, time_t now) {
    if (row.state == "booked" && queue &&
        now > row.slotAt + static_cast<time_t>(queue->checkIn.lateMinutes) * 60) {
        return "noShow";
    }
    return row.state;
}

}  // namespace

IntakeHttp::IntakeHttp(CEventLoop& loop, ServerCore& core, Store& store)
    : m_core(core), m_store(store), m_http(loop, IntakeLimits()) {
    const auto serve = [this](const http::Request& request) { return Serve(request); };
    m_http.Route("POST", kTickets, serve);
    m_http.Route("GET", std::string(kTickets) + "/*", serve);
    m_http.Route("DELETE", std::string(kTickets) + "/*", serve);
    m_http.Route("POST", kAppointments, serve);
    m_http.Route("GET", std::string(kAppointments) + "/*", serve);
    m_http.Route("DELETE", std::string(kAppointments) + "/*", serve);
    m_http.Route("POST", kImports, serve);
    m_http.SetNotFound([](const http::Request& request) {
        return Error(404, "", "no such resource: " + request.path);
    });
}

bool IntakeHttp::Start(const std::string& address, uint16_t port, std::string& error,
                       const http::TlsFiles& tls) {
    return m_http.Start(address, port, error, tls);
}

http::Response IntakeHttp::Serve(const http::Request& request) {
    const std::string authorization = request.Header("authorization");
    const bool bearer =
        authorization.size() > 7 && strncasecmp(authorization.c_str(), "Bearer ", 7) == 0;
    const IntakeClientConfig* client = nullptr;
    if (bearer) {
        const std::string token = authorization.substr(7);
        for (const IntakeClientConfig& candidate : m_core.GetConfig().intake.clients) {
            if (Sha256Matches(token, candidate.tokenSha256)) {
                client = &candidate;
            }
        }
    }
    http::Response response;
    if (client) {
        response = Answer(request, *client);
    } else {
        response = Error(401, "Authorization",
                         authorization.empty() ? "send \"Authorization: Bearer TOKEN\" with the "
                                                 "token of the client system"
                                               : "not the token of a client system");
        response.headers.emplace_back(
            "WWW-Authenticate", authorization.empty()
                                    ? "Bearer realm=\"varnet-intake\""
                                    : "Bearer realm=\"varnet-intake\", error=\"invalid_token\"");
    }
    const LogLevel level = response.status < 400 ? LogLevel::Info : LogLevel::Warn;
    const auto fill = [&](Log& line) {
        line.Add("client", client ? client->id : std::string("-"))
            .AddPeer("peer", request.peer)
            .Add("method", request.method)
            .AddPeer("path", request.path)
            .Add("status", response.status);
    };
    // A client's every request is written; a stranger's at a bounded rate, as a flood would be.
    if (client) {
        Log line(level, "intake_request");
        fill(line);
    } else {
        Log line(level, "intake_request", Log::Bounded{});
        fill(line);
    }
    return response;
}

http::Response IntakeHttp::Answer(const http::Request& request, const IntakeClientConfig& client) {
    if (request.path == kImports) {
        return Import(request, client);
    }
    if (request.path.rfind(kAppointments, 0) == 0) {
        if (request.method == "POST") {
            return Book(request, client);
        }
        return request.method == "GET" ? ShowAppointment(client, request.rest)
                                       : CancelAppointment(client, request.rest);
    }
    if (request.method == "POST") {
        return Register(request, client);
    }
    return request.method == "GET" ? Show(client, request.rest) : Cancel(client, request.rest);
}

http::Response IntakeHttp::Register(const http::Request& request,
                                    const IntakeClientConfig& client) {
    Registration registration;
    try {
        registration = ReadRegistration(request);
    } catch (const Malformed& malformed) {
        return Error(400, malformed.field, malformed.field + ": " + malformed.message);
    }
    if (std::find(client.queues.begin(), client.queues.end(), registration.queue) ==
        client.queues.end()) {
        return Error(403, "queue",
                     "queue: client " + client.id + " may not register patients into queue \"" +
                         registration.queue + "\"");
    }
    if (const std::optional<http::Response> refused = RuleFieldsRefused(
            client, registration.queue, registration.priority, registration.worker)) {
        return *refused;
    }
    if (std::optional<IntakeTicketRow> earlier =
            m_store.IntakeTicketByKey(client.id, registration.requestKey)) {
        if (earlier->queueId != registration.queue || earlier->name != registration.name) {
            return Error(422, "requestId",
                         "requestId: \"" + registration.requestKey +
                             "\" was used before for another registration (ticket " +
                             std::to_string(earlier->uid) + ")");
        }
        http::Response replay = http::Response::Json(200, TicketJson(*earlier));
        replay.headers.emplace_back("Idempotency-Replayed", "true");
        return replay;
    }
    IntakeTicketRow row;
    row.client = client.id;
    row.requestKey = registration.requestKey;
    row.queueId = registration.queue;
    row.name = registration.name;
    row.at = time(nullptr);
    const ServerCore::IssuedTicket issued = m_core.IssueTicket(
        registration.queue, registration.name,
        [&row](Store& store, long long uid, const std::string& id) {
            row.uid = uid;
            row.ticketId = id;
            store.SaveIntakeTicket(row);
        },
        registration.priority, registration.worker);
    if (issued.uid == 0) {
        return issued.code == SERVER_ERROR_BAD_ARGUMENT ? Error(422, "queue", issued.refusal)
                                                        : Error(503, "", issued.refusal);
    }
    http::Response created = http::Response::Json(201, TicketJson(row));
    created.headers.emplace_back("Location", std::string(kTickets) + "/" + std::to_string(row.uid));
    return created;
}

std::optional<http::Response> IntakeHttp::RuleFieldsRefused(const IntakeClientConfig& client,
                                                            const std::string& queue,
                                                            const std::string& priority,
                                                            const std::string& worker) {
    const std::optional<Problem> problem = RuleProblem(client, queue, priority, worker);
    if (!problem) {
        return std::nullopt;
    }
    return Error(problem->status, problem->field, problem->field + ": " + problem->message);
}

std::optional<IntakeHttp::Problem> IntakeHttp::RuleProblem(const IntakeClientConfig& client,
                                                           const std::string& queue,
                                                           const std::string& priority,
                                                           const std::string& worker) {
    const ServerCore::Refusal refusal = m_core.CheckRuleFields(queue, priority, worker);
    if (!refusal.field.empty()) {
        return Problem{422, refusal.field, refusal.message};
    }
    if (!priority.empty() && std::find(client.priorityClasses.begin(), client.priorityClasses.end(),
                                       priority) == client.priorityClasses.end()) {
        return Problem{403, "priority",
                       "client " + client.id + " may not give the priority class \"" + priority +
                           "\" (intake.clients[].priorityClasses)"};
    }
    return std::nullopt;
}

std::vector<IntakeHttp::Problem> IntakeHttp::CheckBooking(
    const IntakeClientConfig& client, const std::map<std::string, std::string>& fields,
    AppointmentRow& row) {
    std::vector<Problem> problems;
    const auto field = [&fields](const char* name) {
        const auto found = fields.find(name);
        return found == fields.end() ? std::string() : found->second;
    };
    const auto refuse = [&problems](int status, const char* name, std::string message) {
        problems.push_back({status, name, std::move(message)});
    };
    row.client = client.id;
    row.requestKey = field("requestId");
    row.code = field("code");
    row.name = field("name");
    row.queueId = field("queue");
    row.workerId = field("worker");
    row.priority = field("priority");
    const std::string keyProblem = KeyProblem(row.requestKey);
    if (!keyProblem.empty()) {
        refuse(400, "requestId", keyProblem);
    }
    const std::string codeProblem = CodeProblem(row.code);
    if (!codeProblem.empty()) {
        refuse(400, "code", codeProblem);
    }
    const std::string nameProblem = NameProblem(row.name);
    if (!nameProblem.empty() || !CheckText(row.name, 65001).empty()) {
        refuse(400, "name", nameProblem.empty() ? "expected UTF-8" : nameProblem);
    }
    if (!ParseSlot(field("slot"), row.slotAt)) {
        refuse(400, "slot",
               "expected a time such as 2027-01-04T09:30:00+08:00 (no zone: the server's local "
               "time)");
    }
    if (row.queueId.empty()) {
        refuse(400, "queue", "expected the id of a queue");
    } else if (std::find(client.queues.begin(), client.queues.end(), row.queueId) ==
               client.queues.end()) {
        refuse(403, "queue",
               "client " + client.id + " may not book patients into queue \"" + row.queueId + "\"");
    } else if (const std::optional<Problem> rule =
                   RuleProblem(client, row.queueId, row.priority, row.workerId)) {
        problems.push_back(*rule);
    }
    return problems;
}

http::Response IntakeHttp::Book(const http::Request& request, const IntakeClientConfig& client) {
    std::map<std::string, std::string> fields;
    try {
        const nlohmann::json body =
            ReadBody(request, {"requestId", "code", "name", "queue", "slot", "worker", "priority"},
                     "an appointment");
        for (const char* name : {"code", "name", "queue", "slot"}) {
            fields[name] = StringMember(body, name, true);
        }
        for (const char* name : {"worker", "priority"}) {
            fields[name] = StringMember(body, name, false);
        }
        fields["requestId"] = RequestKey(request, body, "appointment");
    } catch (const Malformed& malformed) {
        return Error(400, malformed.field, malformed.field + ": " + malformed.message);
    }
    AppointmentRow row;
    const std::vector<Problem> problems = CheckBooking(client, fields, row);
    if (!problems.empty()) {
        // The first of the worst: a malformed field before a refused one.
        const Problem& first = *std::min_element(
            problems.begin(), problems.end(),
            [](const Problem& a, const Problem& b) { return a.status < b.status; });
        return Error(first.status, first.field, first.field + ": " + first.message);
    }
    if (std::optional<AppointmentRow> earlier =
            m_store.AppointmentByKey(client.id, row.requestKey)) {
        if (!SameBooking(*earlier, row)) {
            return Error(422, "requestId",
                         "requestId: \"" + row.requestKey +
                             "\" was used before for another appointment (appointment " +
                             std::to_string(earlier->id) + ")");
        }
        http::Response replay = http::Response::Json(200, AppointmentJson(*earlier));
        replay.headers.emplace_back("Idempotency-Replayed", "true");
        return replay;
    }
    std::vector<AppointmentRow> rows{row};
    size_t failed = 0;
    const std::string refusal = m_core.BookAppointments(rows, failed);
    if (!refusal.empty()) {
        return failed < rows.size() ? Error(422, refusal.substr(0, refusal.find(':')), refusal)
                                    : Error(503, "", refusal);
    }
    http::Response created = http::Response::Json(201, AppointmentJson(rows.front()));
    created.headers.emplace_back("Location",
                                 std::string(kAppointments) + "/" + std::to_string(rows[0].id));
    return created;
}

bool IntakeHttp::SameBooking(const AppointmentRow& a, const AppointmentRow& b) {
    return a.code == b.code && a.name == b.name && a.queueId == b.queueId && a.slotAt == b.slotAt &&
           a.workerId == b.workerId && a.priority == b.priority;
}

http::Response IntakeHttp::Import(const http::Request& request, const IntakeClientConfig& client) {
    const std::string type = request.Header("content-type");
    if (type.rfind("text/csv", 0) != 0) {
        return Error(400, "Content-Type",
                     "Content-Type: expected text/csv (UTF-8, a header row; docs/intake.md)");
    }
    std::vector<CsvRecord> records;
    try {
        records = ReadCsv(request.body);
    } catch (const Malformed& malformed) {
        return Error(400, malformed.field, malformed.message);
    }
    if (!CheckText(request.body, 65001).empty()) {
        return Error(400, "body", "body: expected UTF-8 text");
    }
    if (records.empty()) {
        return Error(400, "body", "body: expected a header row");
    }
    if (records.size() - 1 > kMaxImportRows) {
        return Error(
            400, "body",
            "body: more than " + std::to_string(kMaxImportRows) + " appointments in one file");
    }
    nlohmann::json named = nlohmann::json::array();
    size_t problems = 0;
    const auto problem = [&](size_t line, const std::string& column, const std::string& message) {
        ++problems;
        if (named.size() < kMaxProblemsNamed) {
            named.push_back({{"line", line}, {"column", column}, {"message", message}});
        }
    };
    // The header: the columns by name, in any order; worker and priority may be missing.
    const std::vector<std::string>& header = records.front().cells;
    const std::vector<std::string> known = {"requestId", "code",   "name",    "queue",
                                            "slot",      "worker", "priority"};
    for (const std::string& column : header) {
        if (std::find(known.begin(), known.end(), column) == known.end() ||
            std::count(header.begin(), header.end(), column) > 1) {
            problem(records.front().line, column,
                    "not a column of appointments, or named twice (requestId, code, name, "
                    "queue, slot, worker, priority)");
        }
    }
    for (const char* required : {"requestId", "code", "name", "queue", "slot"}) {
        if (std::find(header.begin(), header.end(), required) == header.end()) {
            problem(records.front().line, required, "a required column is missing");
        }
    }
    // The rows are not read after a problem of the header: each would repeat it.
    const size_t headerProblems = problems;
    std::vector<AppointmentRow> rows;
    std::vector<size_t> lines;
    size_t unchanged = 0;
    std::set<std::string> keys;
    std::set<std::string> codes;
    for (size_t r = 1; headerProblems == 0 && r < records.size(); ++r) {
        const CsvRecord& record = records[r];
        if (record.cells.size() != header.size()) {
            problem(record.line, "",
                    "expected " + std::to_string(header.size()) + " fields, found " +
                        std::to_string(record.cells.size()));
            continue;
        }
        std::map<std::string, std::string> fields;
        for (size_t c = 0; c < header.size(); ++c) {
            fields[header[c]] = record.cells[c];
        }
        AppointmentRow row;
        for (const Problem& wrong : CheckBooking(client, fields, row)) {
            problem(record.line, wrong.field, wrong.message);
        }
        if (!keys.insert(row.requestKey).second) {
            problem(record.line, "requestId", "used by an earlier row of the file");
        }
        if (!codes.insert(row.code).second) {
            problem(record.line, "code", "used by an earlier row of the file");
        }
        if (std::optional<AppointmentRow> earlier =
                m_store.AppointmentByKey(client.id, row.requestKey)) {
            if (SameBooking(*earlier, row)) {
                ++unchanged;  // imported before: the same file again makes nothing twice
                continue;
            }
            problem(record.line, "requestId",
                    "used before for another appointment (appointment " +
                        std::to_string(earlier->id) + ")");
        }
        rows.push_back(row);
        lines.push_back(record.line);
    }
    if (problems == 0 && !rows.empty()) {
        size_t failed = 0;
        const std::string refusal = m_core.BookAppointments(rows, failed);
        if (!refusal.empty() && failed >= rows.size()) {
            return Error(503, "", refusal);
        }
        if (!refusal.empty()) {
            const size_t colon = refusal.find(':');
            problem(lines[failed], refusal.substr(0, colon),
                    colon == std::string::npos ? refusal : refusal.substr(colon + 2));
        }
    }
    if (problems > 0) {
        nlohmann::json error = {{"status", 400},
                                {"field", "body"},
                                {"message", "body: " + std::to_string(problems) +
                                                " problems in the file; nothing was imported"},
                                {"problems", named}};
        return http::Response::Json(400, nlohmann::json{{"error", error}}.dump() + "\n");
    }
    nlohmann::json ids = nlohmann::json::array();
    for (const AppointmentRow& row : rows) {
        ids.push_back(std::to_string(row.id));
    }
    return http::Response::Json(
        rows.empty() ? 200 : 201,
        nlohmann::json{{"imported", rows.size()}, {"unchanged", unchanged}, {"ids", ids}}.dump() +
            "\n");
}

std::optional<AppointmentRow> IntakeHttp::OwnAppointment(const IntakeClientConfig& client,
                                                         const std::string& id) {
    const long long number = UidOf(id);
    std::optional<AppointmentRow> row;
    if (number != 0) {
        row = m_store.AppointmentById(number);
    }
    if (row && row->client != client.id) {
        row.reset();
    }
    return row;
}

http::Response IntakeHttp::ShowAppointment(const IntakeClientConfig& client,
                                           const std::string& id) {
    const std::optional<AppointmentRow> row = OwnAppointment(client, id);
    return row ? http::Response::Json(200, AppointmentJson(*row))
               : Error(404, "id",
                       "id: client " + client.id + " booked no appointment \"" + id + "\"");
}

http::Response IntakeHttp::CancelAppointment(const IntakeClientConfig& client,
                                             const std::string& id) {
    std::optional<AppointmentRow> row = OwnAppointment(client, id);
    if (!row) {
        return Error(404, "id",
                     "id: client " + client.id + " booked no appointment \"" + id + "\"");
    }
    if (row->state == "cancelled") {
        return http::Response::Json(200, AppointmentJson(*row));
    }
    if (row->state != "booked") {
        return Error(409, "id",
                     "id: appointment " + id +
                         " is checked in already (cancel its ticket: /intake/v1/tickets)");
    }
    if (!m_core.CancelAppointment(row->id)) {
        return Error(503, "", "the server could not store the cancellation");
    }
    row->state = "cancelled";
    return http::Response::Json(200, AppointmentJson(*row));
}

std::string IntakeHttp::AppointmentJson(const AppointmentRow& row) {
    nlohmann::json appointment = {
        {"id", std::to_string(row.id)},
        {"requestId", row.requestKey},
        {"code", row.code},
        {"name", row.name},
        {"queue", row.queueId},
        {"slot", Rfc3339(row.slotAt)},
        {"createdAt", Rfc3339(row.createdAt)},
        {"state", ShownState(row, m_core.GetConfig().FindQueue(row.queueId),
                             CTime::GetCurrentTime().GetTime())}};
    if (!row.workerId.empty()) {
        appointment["worker"] = row.workerId;
    }
    if (!row.priority.empty()) {
        appointment["priority"] = row.priority;
    }
    if (row.ticketUid != 0) {
        appointment["checkedInAt"] = Rfc3339(row.checkedInAt);
        appointment["ticket"] = {{"id", std::to_string(row.ticketUid)}, {"number", row.ticketId}};
    }
    return appointment.dump() + "\n";
}

std::optional<IntakeTicketRow> IntakeHttp::OwnTicket(const IntakeClientConfig& client,
                                                     const std::string& id) {
    const long long uid = UidOf(id);
    std::optional<IntakeTicketRow> row;
    if (uid != 0) {
        row = m_store.IntakeTicketByUid(uid);
    }
    if (row && row->client != client.id) {
        row.reset();
    }
    return row;
}

http::Response IntakeHttp::Show(const IntakeClientConfig& client, const std::string& id) {
    const std::optional<IntakeTicketRow> row = OwnTicket(client, id);
    return row ? http::Response::Json(200, TicketJson(*row))
               : Error(404, "id",
                       "id: client " + client.id + " registered no ticket \"" + id + "\"");
}

http::Response IntakeHttp::Cancel(const IntakeClientConfig& client, const std::string& id) {
    const std::optional<IntakeTicketRow> row = OwnTicket(client, id);
    if (!row) {
        return Error(404, "id", "id: client " + client.id + " registered no ticket \"" + id + "\"");
    }
    if (m_core.PlaceOf(row->uid, row->ticketId).state == ServerCore::TicketPlace::State::Closed) {
        const std::string state = ClosedState(m_store.LastEventOf(row->uid));
        return state == "cancelled"
                   ? http::Response::Json(200, TicketJson(*row))
                   : Error(409, "id", "id: ticket " + id + " is closed already (" + state + ")");
    }
    if (!m_core.CancelTicket(row->uid, row->ticketId)) {
        return Error(503, "", "the server could not store the cancellation");
    }
    return http::Response::Json(200, TicketJson(*row));
}

std::string IntakeHttp::TicketJson(const IntakeTicketRow& row) {
    using State = ServerCore::TicketPlace::State;
    const ServerCore::TicketPlace place = m_core.PlaceOf(row.uid, row.ticketId);
    nlohmann::json ticket = {{"id", std::to_string(row.uid)},
                             {"number", row.ticketId},
                             {"name", row.name},
                             {"queue", row.queueId},
                             {"requestId", row.requestKey},
                             {"createdAt", Rfc3339(row.at)}};
    switch (place.state) {
        case State::Waiting:
            ticket["state"] = "waiting";
            ticket["queue"] = place.queueId;
            ticket["position"] = place.position;
            break;
        case State::Called:
        case State::InService:
            ticket["state"] = place.state == State::Called ? "called" : "serving";
            ticket["worker"] = place.workerId;
            break;
        case State::Closed:
            ticket["state"] = ClosedState(m_store.LastEventOf(row.uid));
            break;
    }
    return ticket.dump() + "\n";
}

}  // namespace qserver
