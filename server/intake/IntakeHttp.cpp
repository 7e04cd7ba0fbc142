/*
 * Lets client systems register, look up and cancel tickets over HTTP, each client known by its
 * bearer token. Serve finds the client and logs the request, and Answer passes it to Register,
 * Show or Cancel by its method. The store holds which client made a ticket and under which request
 * key, which is how a retry finds its ticket and how one client's tickets stay apart from
 * another's. A ticket's present state is not kept here: TicketJson asks the core for it at each
 * answer, and the store's last event once the ticket is closed.
 */
#include "intake/IntakeHttp.h"

#include <strings.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <ctime>

#include "auth/Sha256.h"
#include "base/Log.h"
#include "config/Config.h"
#include "core/ServerCore.h"
#include "intake/Rfc3339.h"
#include "store/Store.h"

namespace qserver {
namespace {

constexpr const char* kTickets = "/intake/v1/tickets";
// A name as the desks' ticket command takes one (the core's bound).
constexpr size_t kMaxNameBytes = 64;
constexpr size_t kMaxRequestKeyBytes = 128;

// A few client systems, each with a few connections; a request arrives whole within seconds.
http::Server::Limits IntakeLimits() {
    // One address may hold 16 of the 128 connections, so it takes eight addresses at their limit
    // to fill the server.
    http::Server::Limits limits;
    limits.maxConnections = 128;
    limits.maxConnectionsPerAddress = 16;
    limits.requestTimeoutSeconds = 5;
    limits.idleTimeoutSeconds = 60;
    limits.maxStreams = 0;
    return limits;
}

// Builds the body shared by the refusals: an "error" object with status and message, and with
// "field" only when one is to blame. Errors such as the 503s pass an empty field.
http::Response Error(int status, const std::string& field, const std::string& message) {
    nlohmann::json error = {{"status", status}, {"message", message}};
    if (!field.empty()) {
        error["field"] = field;
    }
    return http::Response::Json(status, nlohmann::json{{"error", error}}.dump() + "\n");
}

// A refusal of the request's body, naming its field.
struct Malformed {
    // What the client sees as error.field: a member's name, "body" for the whole document, or
    // "Idempotency-Key" when the header is at fault.
    std::string field;
    std::string message;
};

// Why a request key cannot be one (empty when it can): printable ASCII, 1 to 128 bytes.
std::string KeyProblem(const std::string& key) {
    if (key.empty() || key.size() > kMaxRequestKeyBytes) {
        return "expected 1 to " + std::to_string(kMaxRequestKeyBytes) + " characters";
    }
    // Bytes from 0x80 up fail whether char is signed or not: they are either negative, so below
    // 0x20, or above 0x7f.
    const bool printable =
        std::all_of(key.begin(), key.end(), [](char ch) { return ch > 0x20 && ch < 0x7f; });
    return printable ? std::string() : "expected printable ASCII characters without spaces";
}

// The limit counts bytes, not characters: of characters that take three bytes each, 21 fit (63
// bytes) and 22 do not.
std::string NameProblem(const std::string& name) {
    if (name.empty() || name.size() > kMaxNameBytes) {
        return "expected 1 to " + std::to_string(kMaxNameBytes) + " bytes of UTF-8";
    }
    // The cast keeps the bytes of non-ASCII characters, negative where char is signed, from
    // passing as control characters below 0x20.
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
};

// An absent optional member and an empty string both come back as "". A member set to null is
// present but not a string, so it is refused even when optional.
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

// Turns the body and the Idempotency-Key header into a checked registration. Checks stop at the
// first problem, so a client with several mistakes learns of them one request at a time.
Registration ReadRegistration(const http::Request& request) {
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
        const std::string& key = member.key();
        if (key == "priority" || key == "worker") {
            throw Malformed{
                key, "this server's queues have no " +
                         std::string(key == "priority" ? "priority classes" : "chosen workers") +
                         " (docs/intake.md)"};
        }
        // An unknown member is refused instead of ignored, so a misspelling such as "requestID" is
        // named to the client rather than reported as a missing key.
        if (key != "name" && key != "queue" && key != "requestId") {
            throw Malformed{key, "not a member of a registration (name, queue, requestId)"};
        }
    }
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
    const std::string requestId = StringMember(body, "requestId", false);
    const std::string header = request.Header("idempotency-key");
    // The key may come from the body, from the header, or from both when they are equal; an empty
    // requestId counts as absent. Without a key a retry could not be told from a second patient of
    // the same name.
    if (requestId.empty() && header.empty()) {
        throw Malformed{"requestId",
                        "required (or the Idempotency-Key header): a retried request must find "
                        "the ticket it made"};
    }
    if (!requestId.empty() && !header.empty() && requestId != header) {
        throw Malformed{"requestId", "differs from the Idempotency-Key header"};
    }
    registration.requestKey = requestId.empty() ? header : requestId;
    const std::string keyProblem = KeyProblem(registration.requestKey);
    if (!keyProblem.empty()) {
        // Blames the place the key came from, so the client knows whether to correct its body or
        // its header.
        throw Malformed{requestId.empty() ? "Idempotency-Key" : "requestId", keyProblem};
    }
    return registration;
}

// The ticket's uid from the path's id: decimal digits; 0 when it is none.
long long UidOf(const std::string& id) {
    // Eighteen digits at most, so stoll cannot overflow: 999999999999999999 is below the largest
    // long long, which has 19 digits. Leading zeros are accepted, so "0042" gives 42.
    if (id.empty() || id.size() > 18 ||
        !std::all_of(id.begin(), id.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
        return 0;
    }
    return std::stoll(id);
}

// The state of a closed ticket, by the last event of its history.
const char* ClosedState(const std::optional<TicketEvent>& last) {
    // Without an event the kind is empty and falls through to "closed", as does a kind not listed
    // here. The results are the words clients see, both in a ticket's "state" and in the 409 of
    // Cancel.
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

}  // namespace

IntakeHttp::IntakeHttp(CEventLoop& loop, ServerCore& core, Store& store)
    : m_core(core), m_store(store), m_http(loop, IntakeLimits()) {
    const auto serve = [this](const http::Request& request) { return Serve(request); };
    m_http.Route("POST", kTickets, serve);
    m_http.Route("GET", std::string(kTickets) + "/*", serve);
    m_http.Route("DELETE", std::string(kTickets) + "/*", serve);
    // Paths outside the routes are answered without going through Serve: no token is asked for and
    // no intake_request line is written.
    m_http.SetNotFound([](const http::Request& request) {
        return Error(404, "", "no such resource: " + request.path);
    });
}

bool IntakeHttp::Start(const std::string& address, uint16_t port, std::string& error,
                       const http::TlsFiles& tls) {
    return m_http.Start(address, port, error, tls);
}

// Authenticates first and hands on only the requests of a known client; any other gets 401 before
// its body or ticket id is looked at. Both outcomes end in the same log line, with "-" for an
// unknown client.
http::Response IntakeHttp::Serve(const http::Request& request) {
    const std::string authorization = request.Header("authorization");
    // "Bearer " is 7 characters, so the header must be longer than that to hold a token. The
    // scheme is compared without regard to case.
    const bool bearer =
        authorization.size() > 7 && strncasecmp(authorization.c_str(), "Bearer ", 7) == 0;
    const IntakeClientConfig* client = nullptr;
    if (bearer) {
        const std::string token = authorization.substr(7);
        // The loop goes on after a match, so the number of comparisons does not tell which client
        // matched; were two clients to share a digest, the later one would be taken. The pointer
        // reaches into the core's configuration and is used only during this call.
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
        // A request without credentials gets the bare challenge; one whose credentials were
        // refused is also told invalid_token.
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
    if (request.method == "POST") {
        return Register(request, client);
    }
    // Only POST, GET and DELETE are routed to Serve, so what is neither POST nor GET here is a
    // DELETE. A newly routed method would need its own branch, or it would cancel tickets.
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
    // Tested before the key is looked up, so a client that has lost its right to a queue gets 403
    // even when it repeats an earlier registration.
    if (std::find(client.queues.begin(), client.queues.end(), registration.queue) ==
        client.queues.end()) {
        return Error(403, "queue",
                     "queue: client " + client.id + " may not register patients into queue \"" +
                         registration.queue + "\"");
    }
    // Keys are looked up per client, so two clients may use the same key without meeting each
    // other's tickets.
    if (std::optional<IntakeTicketRow> earlier =
            m_store.IntakeTicketByKey(client.id, registration.requestKey)) {
        // A retry must repeat the same name and queue. The same key with another name is a second
        // registration, and answering with the first patient's ticket would hide that.
        if (earlier->queueId != registration.queue || earlier->name != registration.name) {
            return Error(422, "requestId",
                         "requestId: \"" + registration.requestKey +
                             "\" was used before for another registration (ticket " +
                             std::to_string(earlier->uid) + ")");
        }
        // The replay shows the ticket as it stands now, not as it was first answered: it may
        // already be "called" or "served". Status 200 instead of 201 tells that nothing was
        // created.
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
    // The uid and the number exist only once the core issues the ticket, so the callback completes
    // the row with them and saves it. It captures row by reference because the answer below is
    // built from the same row.
    const ServerCore::IssuedTicket issued =
        m_core.IssueTicket(registration.queue, registration.name,
                           [&row](Store& store, long long uid, const std::string& id) {
                               row.uid = uid;
                               row.ticketId = id;
                               store.SaveIntakeTicket(row);
                           });
    // A uid of 0 means that no ticket was issued. A bad argument is the request's fault (422); any
    // other refusal is the server's (503), which the client may retry with the same key.
    if (issued.uid == 0) {
        return issued.code == SERVER_ERROR_BAD_ARGUMENT ? Error(422, "queue", issued.refusal)
                                                        : Error(503, "", issued.refusal);
    }
    http::Response created = http::Response::Json(201, TicketJson(row));
    created.headers.emplace_back("Location", std::string(kTickets) + "/" + std::to_string(row.uid));
    return created;
}

// Another client's ticket comes back as none, exactly like an unknown or malformed id, so the 404
// of Show and Cancel does not reveal that it exists.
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

// Cancelling can be repeated: a second DELETE of a cancelled ticket gets 200 again, while one
// closed in another way, such as "served", gets 409 with that state.
http::Response IntakeHttp::Cancel(const IntakeClientConfig& client, const std::string& id) {
    const std::optional<IntakeTicketRow> row = OwnTicket(client, id);
    if (!row) {
        return Error(404, "id", "id: client " + client.id + " registered no ticket \"" + id + "\"");
    }
    // Closed tickets are sorted out before CancelTicket is called, because a false from it is
    // reported below as a failure to store.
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

// Describes a ticket from its stored row and its present place in the core. The uid is written as
// a string of digits, the form that UidOf reads back from the path.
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
            // While the ticket waits, the queue it is in now replaces the one it was registered
            // into; in the other states the registered queue stays.
            ticket["queue"] = place.queueId;
            ticket["position"] = place.position;
            break;
        case State::Called:
        case State::InService:
            ticket["state"] = place.state == State::Called ? "called" : "serving";
            ticket["worker"] = place.workerId;
            break;
        case State::Closed:
            // The core's place says only that the ticket is closed; how it ended comes from the
            // last event in the store.
            ticket["state"] = ClosedState(m_store.LastEventOf(row.uid));
            break;
    }
    return ticket.dump() + "\n";
}

}  // namespace qserver
