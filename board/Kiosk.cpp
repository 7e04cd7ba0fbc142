/*
 * Takes tickets and checks in bookings for self-service devices over the queue server's link, and
 * keeps a status record of each attempt for later lookup. Take and CheckIn test the link, the
 * request and the device's rate, then Open files a "pending" record, queues its id and sends the
 * command. OnText gives each ticket or refusal to the oldest id in that queue, so sends and
 * answers must keep the same order. From then on Follow moves the waiting records along, while
 * Called and Closed take them to "called" and "done". Changes to a filed record are reported
 * through m_changed.
 */
#include "Kiosk.h"

#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace board {

namespace {

// The cap on records held at once; Open drops the oldest beyond it, even if its keeping time has
// not run out.
constexpr size_t kMaxRecords = 5000;
// Ten call times give at most nine gaps for Estimate to average, so the estimate follows the
// queue's recent pace.
constexpr size_t kCallTimesKept = 10;

std::string Utf8(const CString& text) {
    return ValidUtf8(ToUtf8(text).GetString());
}

}  // namespace

// Gives 32 lower-case hex digits from 16 random bytes, high half first: a byte 0xA7 becomes "a7".
// Throws when the system gives no random bytes, so no record is ever filed under a partly filled
// id.
std::string RandomId() {
    unsigned char bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        // getrandom may return fewer bytes than asked, so the loop goes on from where the last
        // call stopped.
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n <= 0) {
            throw std::runtime_error("getrandom failed");
        }
        got += static_cast<size_t>(n);
    }
    static const char digits[] = "0123456789abcdef";
    std::string id;
    for (unsigned char byte : bytes) {
        id += digits[byte >> 4];
        id += digits[byte & 0xF];
    }
    return id;
}

Kiosk::Kiosk(KioskSettings settings, CLinkKeeper& keeper, Changed changed)
    : m_settings(std::move(settings)), m_keeper(keeper), m_changed(std::move(changed)) {}

bool Kiosk::LinkUpNow() const {
    return m_keeper.GetState() == CLinkKeeper::State::Connected && m_keeper.GetSocket() != nullptr;
}

// Without a link the text is dropped silently, not kept for later; Take and CheckIn therefore
// check the link before they open a record.
void Kiosk::Send(const CString& text) {
    if (LinkUpNow()) {
        m_keeper.GetSocket()->SendString(text, FromUtf8(m_settings.id.c_str()));
    }
}

// Must run on every new connection: an earlier answer, whether admission or refusal, says nothing
// about this one, so both flags are cleared before the log-in is sent.
void Kiosk::LinkUp() {
    if (!Enabled()) {
        return;
    }
    m_loggedIn = false;
    m_refused = false;
    Send("/Cmd KioskLogin /KioskId " + EscapeValue(FromUtf8(m_settings.id.c_str())) + " /Secret " +
         EscapeValue(FromUtf8(m_settings.secret.c_str())));
}

void Kiosk::LinkDown() {
    m_loggedIn = false;
    // Takes in flight get no answer on this connection.
    while (!m_awaiting.empty()) {
        auto it = m_records.find(m_awaiting.front());
        m_awaiting.pop_front();
        // The id may outlive its record, which Open can evict while the answer is still due; such
        // ids are just dropped.
        if (it != m_records.end() && it->second.status.state == "pending") {
            it->second.status.state = "failed";
            it->second.status.message =
                "The connection to the queue server was lost; please take a ticket again.";
            m_changed(it->first, it->second.status);
        }
    }
}

// Answers are matched by order alone: nothing read from the payload says which request it belongs
// to. Each ticket, and each error to a request, must therefore take exactly one id off m_awaiting,
// or every later answer would land on the wrong record.
void Kiosk::OnText(const CString& payload) {
    const CString kind = GetStrValue(payload, "/Data");
    if (kind == "KioskLogin") {
        m_loggedIn = true;
        return;
    }
    if (kind == "Error") {
        const long code = std::strtol(GetStrValue(payload, "/ErrorCode").GetString(), nullptr, 10);
        const std::string sentence = Utf8(GetStrValue(payload, "/String"));
        if (!m_loggedIn && m_awaiting.empty()) {
            // The answer to the log-in. A server without kiosk log-ins (12001) takes tickets
            // without it.
            if (code == 12001) {
                m_loggedIn = true;
            } else {
                m_refused = true;
                std::fprintf(stderr,
                             "varnet-board: the kiosk %s was refused by the server (%ld): %s\n",
                             m_settings.id.c_str(), code, sentence.c_str());
            }
            return;
        }
        if (m_awaiting.empty()) {
            return;
        }
        auto it = m_records.find(m_awaiting.front());
        // Taken off before the record is looked up, so that an evicted record still uses up its
        // answer and the next one stays in step.
        m_awaiting.pop_front();
        if (it == m_records.end()) {
            return;
        }
        TicketStatus& failed = it->second.status;
        failed.state = "failed";
        failed.message = code == 12011 ? "This queue is full; please ask at the desk."
                         : code == 12015
                             ? "Too many tickets right now; please try again in a minute."
                             : "No ticket could be taken: " + sentence;
        // Only a check-in gets a reason. A time to come back means "early" whatever the code;
        // without one, 12009 means "unknown" and other codes leave the reason empty. A missing
        // time reads as 0.
        if (it->second.checkIn) {
            const CString comeBackAt = GetStrValue(payload, "/ComeBackAt");
            failed.comeBackAt = std::strtoll(comeBackAt.GetString(), nullptr, 10);
            failed.reason = !comeBackAt.IsEmpty() ? "early" : code == 12009 ? "unknown" : "";
        }
        m_changed(it->first, failed);
        return;
    }
    if (kind != "Ticket" || m_awaiting.empty()) {
        return;
    }
    auto it = m_records.find(m_awaiting.front());
    m_awaiting.pop_front();
    if (it == m_records.end()) {
        return;
    }
    TicketStatus& status = it->second.status;
    status.ticket = Utf8(GetStrValue(payload, "/QClientId"));
    status.queueId = Utf8(GetStrValue(payload, "/QueueId"));
    status.state = "waiting";
    status.booked = !GetStrValue(payload, "/Booked").IsEmpty();
    status.late = GetStrValue(payload, "/Late") == "1";
    // Take has filled in the name already; a check-in learns its queue only from this answer, so
    // the name is looked up now.
    if (status.queueName.empty()) {
        status.queueName = QueueName(status.queueId);
    }
    // A missing or negative position counts as 0, next in line, and never wraps to a huge unsigned
    // number.
    status.ahead = static_cast<size_t>(
        std::max(0L, std::strtol(GetStrValue(payload, "/Position").GetString(), nullptr, 10)));
    status.waitMinutes = Estimate(status.queueId, status.ahead);
    m_changed(it->first, status);
    // Runs after the record is complete, and only for the device that asked. The record id goes
    // along, and Printed expects that same id with the result.
    if (m_issued) {
        for (const KioskDevice& device : m_settings.devices) {
            if (device.name == it->second.device) {
                m_issued(it->first, device, status);
            }
        }
    }
}

void Kiosk::Printed(const std::string& recordId, bool printed, const std::string& problem) {
    auto it = m_records.find(recordId);
    if (it == m_records.end()) {
        return;  // forgotten meanwhile
    }
    it->second.status.printed = printed;
    it->second.status.printProblem = printed ? std::string() : problem;
    m_changed(it->first, it->second.status);
}

// Compares every byte of the longer text, whatever the first difference.
bool SameSecret(const std::string& a, const std::string& b) {
    const size_t length = std::max(a.size(), b.size());
    // A difference in length alone must count: the shorter text is read as padded with zero bytes,
    // so a text and the same text with a zero byte added would otherwise be equal.
    unsigned char difference = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        difference |= static_cast<unsigned char>(x ^ y);
    }
    return difference == 0;
}

const KioskDevice* Kiosk::Device(const std::string& token) const {
    const KioskDevice* found = nullptr;
    for (const KioskDevice& device : m_settings.devices) {
        // Every device is compared: the time tells nothing of which one matched.
        const bool same = SameSecret(device.token, token);
        // An empty token matches no device, even one configured without a token. The result points
        // into m_settings.
        found = same && !token.empty() ? &device : found;
    }
    return found;
}

// The checks shared by Take and CheckIn, which go on only at status 200. Passing also means that
// m_source is set, which Take relies on when it asks for the queues.
Kiosk::Taken Kiosk::Unreachable() const {
    if (!Enabled()) {
        return {404, "", "This board has no kiosk."};
    }
    if (!LinkUpNow() || m_source == nullptr || !m_source->IsLive()) {
        return {503, "", "The queue server cannot be reached; please ask at the desk."};
    }
    if (m_refused) {
        return {503, "", "This kiosk is not admitted by the queue server; please ask at the desk."};
    }
    return {};
}

Kiosk::Taken Kiosk::Throttled(const KioskDevice& device, int64_t nowMs) {
    unsigned retry = 0;
    // Each device name has its own bucket, made at its first request. The token is spent here,
    // before the server answers, so a request the server refuses counts too.
    if (!Allow(m_devices[device.name], m_settings.ticketsPerMinute, nowMs, retry)) {
        return {429, "",
                "Too many tickets in a short time; please try again in " + std::to_string(retry) +
                    " seconds."};
    }
    return {};
}

// Files the record, then sends its command. The caller gets the id at once, while the status stays
// "pending" until OnText or LinkDown settles it.
std::string Kiosk::Open(Record record, const CString& command, int64_t nowMs) {
    Expire(nowMs);
    record.takenAtMs = nowMs;
    record.status.state = "pending";
    const std::string id = RandomId();
    m_records[id] = std::move(record);
    m_order.push_back(id);
    // Only the record and its place in m_order go; an id still in m_awaiting stays there to absorb
    // its answer.
    while (m_order.size() > kMaxRecords) {
        m_records.erase(m_order.front());
        m_order.pop_front();
    }
    // Queued right before the send, so m_awaiting holds the ids in the order the server receives
    // the commands.
    m_awaiting.push_back(id);
    Send(command);
    return id;
}

std::string Kiosk::QueueName(const std::string& queueId) const {
    for (const QueueCount& q : m_source->Queues()) {
        if (q.id == queueId) {
            return q.name;
        }
    }
    return {};
}

Kiosk::Taken Kiosk::Take(const std::string& queueId, const KioskDevice& device, int64_t nowMs) {
    const Taken unreachable = Unreachable();
    if (unreachable.status != 200) {
        return unreachable;
    }
    const QueueCount* queue = nullptr;
    // The copy is kept in a local because queue points into it until the record is filled.
    std::vector<QueueCount> queues = m_source->Queues();
    for (const QueueCount& q : queues) {
        if (q.id == queueId) {
            queue = &q;
        }
    }
    if (queue == nullptr) {
        return {404, "", "There is no such queue."};
    }
    if (queue->closed) {
        return {409, "", queue->name + " is closed now; no tickets are given."};
    }
    // Checked last, so that asking for an unknown or closed queue costs the device none of its
    // allowance.
    const Taken throttled = Throttled(device, nowMs);
    if (throttled.status != 200) {
        return throttled;
    }
    Record record;
    record.device = device.name;
    record.status.queueId = queueId;
    record.status.queueName = queue->name;
    return {200,
            Open(std::move(record),
                 "/Cmd AddClient /QueueId " + EscapeValue(FromUtf8(queueId.c_str())) + " /Name ",
                 nowMs),
            ""};
}

Kiosk::Taken Kiosk::CheckIn(const std::string& code, const KioskDevice& device, int64_t nowMs) {
    // A code as the intake books it: 1 to 32 letters, digits, "-" and "_".
    const bool fits =
        !code.empty() && code.size() <= 32 && std::all_of(code.begin(), code.end(), [](char ch) {
            // The cast matters: isalnum is undefined for negative values, which a plain char can
            // hold for bytes above 127.
            return std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_';
        });
    if (!fits) {
        return {400, "", "This is not a booking code."};
    }
    const Taken unreachable = Unreachable();
    if (unreachable.status != 200) {
        return unreachable;
    }
    const Taken throttled = Throttled(device, nowMs);
    if (throttled.status != 200) {
        return throttled;
    }
    Record record;
    record.device = device.name;
    record.checkIn = true;
    // The code goes in unescaped; the check above has already ruled out spaces and slashes, which
    // could start another parameter.
    return {200,
            Open(std::move(record), CString("/Cmd CheckIn /BookingCode ") + FromUtf8(code.c_str()),
                 nowMs),
            ""};
}

// Null for an unknown or forgotten id. The pointer leads into m_records, so don't keep it past a
// later Take or CheckIn, which may erase the record.
const TicketStatus* Kiosk::Find(const std::string& recordId) const {
    auto it = m_records.find(recordId);
    return it == m_records.end() ? nullptr : &it->second.status;
}

void Kiosk::Follow() {
    if (m_source == nullptr) {
        return;
    }
    // The records a change of the lists can move, by their ticket as the desks write it.
    std::unordered_multimap<std::string, std::pair<const std::string*, Record*>> open;
    for (auto& [id, record] : m_records) {
        const TicketStatus& status = record.status;
        // "done" is included because a patient can be sent back into a queue after a visit.
        // Pending and failed records have no ticket to follow.
        if ((status.state == "waiting" || status.state == "called" || status.state == "done") &&
            !status.ticket.empty()) {
            open.emplace(FromUtf8(status.ticket.c_str()).Str(), std::make_pair(&id, &record));
        }
    }
    if (open.empty()) {
        return;
    }
    // A record whose ticket waits in none is called (a Sound tells the room) or gone: it stays.
    m_source->ForEachWaiting([&](const CString& ticket, const CString& queueId, size_t position) {
        const auto [first, last] = open.equal_range(ticket.Str());
        for (auto it = first; it != last; ++it) {
            Update(*it->second.first, *it->second.second, Utf8(queueId), position);
        }
    });
}

void Kiosk::Called(const Call& call, int64_t nowMs) {
    std::deque<int64_t>& times = m_callTimes[call.queueId];
    // A repeated call is no new patient; counting it would shorten the average gap and make the
    // estimates too low.
    if (!call.again) {
        times.push_back(nowMs);
        if (times.size() > kCallTimesKept) {
            times.pop_front();
        }
    }
    for (auto& [id, record] : m_records) {
        TicketStatus& status = record.status;
        // A new call also finishes whoever was last called to the same room: when room 3 calls B,
        // A's record there turns from "called" to "done". A repeated call finishes nobody.
        if (status.ticket == call.ticket) {
            status.state = "called";
            status.room = call.room;
            status.ahead = 0;
            m_changed(id, status);
        } else if (status.state == "called" && status.room == call.room && !call.again) {
            // The room has called the next patient: this one's visit there is over.
            status.state = "done";
            m_changed(id, status);
        }
    }
}

void Kiosk::Closed(const std::string& ticket, const std::string& outcome) {
    for (auto& [id, record] : m_records) {
        TicketStatus& status = record.status;
        // "done" is accepted too, since the room's next call may have set it before the outcome
        // arrives; the outcome is then filled in.
        if (status.ticket == ticket &&
            (status.state == "called" || status.state == "waiting" || status.state == "done")) {
            status.state = "done";
            status.outcome = outcome == "ended" ? "served" : outcome;
            status.ahead = 0;
            m_changed(id, status);
        }
    }
}

void Kiosk::Update(const std::string& id, Record& record, const std::string& queueId,
                   size_t position) {
    TicketStatus& status = record.status;
    const unsigned estimate = Estimate(queueId, position);
    // Nothing is reported when nothing moved, so Follow can run over unchanged lists without a
    // burst of notices.
    if (status.state == "waiting" && status.queueId == queueId && status.ahead == position &&
        status.waitMinutes == estimate) {
        return;
    }
    if (status.queueId != queueId) {
        for (const QueueCount& q : m_source->Queues()) {
            if (q.id == queueId) {
                status.queueName = q.name;
            }
        }
    }
    status.state = "waiting";  // also after a transfer from a room back into a queue
    status.outcome.clear();
    status.queueId = queueId;
    status.ahead = position;
    status.waitMinutes = estimate;
    status.room.clear();
    m_changed(id, status);
}

// Estimates the minutes until the ticket's own call, hence ahead + 1, rounded to the nearest
// minute. Ten calls spread over 27 minutes make nine gaps of 3 minutes, so with 4 ahead the result
// is 15. With fewer than two calls noted for the queue, the configured minutes per ticket apply.
unsigned Kiosk::Estimate(const std::string& queueId, size_t ahead) const {
    double minutesPerTicket = m_settings.minutesPerTicket;
    auto it = m_callTimes.find(queueId);
    if (it != m_callTimes.end() && it->second.size() >= 2) {
        const double spanMs = static_cast<double>(it->second.back() - it->second.front());
        minutesPerTicket = spanMs / 60000.0 / static_cast<double>(it->second.size() - 1);
    }
    return static_cast<unsigned>(minutesPerTicket * static_cast<double>(ahead + 1) + 0.5);
}

// A token bucket: it starts full, refills evenly and never holds more than perMinute, so a quiet
// device can take that many at once. At 6 a minute a token returns every 10 seconds.
bool Kiosk::Allow(Bucket& bucket, double perMinute, int64_t nowMs, unsigned& retrySeconds) {
    if (bucket.atMs == 0) {
        bucket.tokens = perMinute;
        bucket.atMs = nowMs;
    }
    bucket.tokens =
        std::min(perMinute, bucket.tokens + (nowMs - bucket.atMs) * perMinute / 60000.0);
    bucket.atMs = nowMs;
    if (bucket.tokens < 1.0) {
        // The time until one whole token is there, plus a second so that a retry is not too early:
        // with 0.4 left at 6 a minute, 6 + 1 = 7 seconds.
        retrySeconds = static_cast<unsigned>((1.0 - bucket.tokens) * 60.0 / perMinute) + 1;
        return false;
    }
    bucket.tokens -= 1.0;
    return true;
}

void Kiosk::Expire(int64_t nowMs) {
    // Widened before multiplying, since 600 hours in milliseconds would already overflow 32 bits.
    const int64_t keepMs = static_cast<int64_t>(m_settings.recordHours) * 3600 * 1000;
    while (!m_order.empty()) {
        auto it = m_records.find(m_order.front());
        // m_order runs from oldest to newest, so the first record still young enough ends the
        // search.
        if (it != m_records.end() && nowMs - it->second.takenAtMs < keepMs) {
            break;
        }
        if (it != m_records.end()) {
            m_records.erase(it);
        }
        m_order.pop_front();
    }
}

}  // namespace board
