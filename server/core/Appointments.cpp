// ServerCore's appointments (ServerCore.h): booked patients known before they arrive, kept in
// memory while booked, and their check-in by the booking code, which makes their ticket by the
// rule for booked patients (docs/operations.md, "Appointments and check-in").
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "base/Log.h"
#include "core/CoreInternals.h"
#include "core/ServerCore.h"
#include "wire/EventText.h"

namespace qserver {

// Rebuilds the booked appointments and their code index from the store. The tickets must be in
// memory already, or those of checked-in patients are not marked as booked.
void ServerCore::RestoreAppointments() {
    const time_t now = Now();
    for (AppointmentRow& row : m_store.OpenAppointments()) {
        if (row.state != "booked") {
            // Checked in: its open ticket shows that it is booked.
            Ticket* ticket = FindTicket(row.ticketId);
            // The uid must match as well: a ticket with the same id but another uid is not the one
            // this appointment got.
            if (ticket && ticket->uid == row.ticketUid) {
                ticket->bookedSlot = row.slotAt;
            }
        } else if (row.slotAt + kBookingCodeSeconds > now) {
            // The code is indexed before the row is moved from, as the move may leave row.code
            // empty.
            m_bookingCodes[row.code] = row.id;
            m_booked[row.id] = std::move(row);
        }
    }
    // Continues after the highest stored id, including those of appointments not loaded here.
    m_nextAppointment = m_store.LastAppointmentId() + 1;
}

// Books all the rows or none, and returns an empty string on success. On a refusal failed is the
// index of the offending row, or rows.size() when the reason is not one row's. The checks all come
// before the first change to the new bookings, so a refusal among them has nothing to undo.
std::string ServerCore::BookAppointments(std::vector<AppointmentRow>& rows, size_t& failed) {
    const time_t now = Now();
    failed = rows.size();
    // Codes past their time are forgotten here (their rows stay in the store, not checked in).
    for (auto it = m_booked.begin(); it != m_booked.end();) {
        // The same limit as in RestoreAppointments and CheckInBooking: a code whose time ends
        // exactly now is past. Doing this first lets such rows neither fill the maximum nor block
        // a code from being used again.
        if (it->second.slotAt + kBookingCodeSeconds <= now) {
            m_bookingCodes.erase(it->second.code);
            it = m_booked.erase(it);
        } else {
            ++it;
        }
    }
    if (m_booked.size() + rows.size() > kMaxBookedAppointments) {
        return "more than " + std::to_string(kMaxBookedAppointments) +
               " booked appointments would be kept";
    }
    std::set<std::string> codes;
    for (size_t i = 0; i < rows.size(); ++i) {
        const AppointmentRow& row = rows[i];
        failed = i;
        if (m_queues.count(row.queueId) == 0) {
            return "queue: no queue \"" + row.queueId + "\"";
        }
        const Refusal refusal = CheckRuleFields(row.queueId, row.priority, row.workerId);
        if (!refusal.field.empty()) {
            return refusal.field + ": " + refusal.message;
        }
        // The index finds a code that is already booked; insert's false finds one that occurs
        // twice within this batch.
        if (m_bookingCodes.count(row.code) != 0 || !codes.insert(row.code).second) {
            return "code: the booking code \"" + row.code + "\" is another booked appointment's";
        }
    }
    failed = rows.size();
    if (m_readOnly) {
        return "the server is read-only after repeated store failures";
    }
    BeginCommand();
    // The journal must see a value or an entry before it is changed, here and in the loop below.
    m_journal.KeepValue(m_nextAppointment);
    for (AppointmentRow& row : rows) {
        // Ids are consecutive: from 41, three rows get 41, 42 and 43, and 44 is next. They are
        // written into the caller's rows, and the fields below replace whatever the caller had set
        // there.
        row.id = m_nextAppointment++;
        row.state = "booked";
        row.createdAt = now;
        row.ticketUid = 0;
        row.ticketId.clear();
        row.checkedInAt = 0;
        m_journal.KeepEntry(m_booked, row.id);
        m_journal.KeepEntry(m_bookingCodes, row.code);
        m_booked[row.id] = row;
        m_bookingCodes[row.code] = row.id;
        Write().SaveAppointment(row);
    }
    // Success needs both the command's end and the commit. m_readOnly was false above, so finding
    // it true here means that this attempt changed it.
    if (!(EndCommand(-1, "") && CommitGroup())) {
        return m_readOnly ? "the server is read-only after repeated store failures"
                          : "the server could not store the appointments";
    }
    qserver::Log(LogLevel::Info, "appointments_booked")
        .Add("client", rows.empty() ? std::string() : rows.front().client)
        .Add("count", rows.size());
    return {};
}

// Returns false alike for an id that is not booked, which includes one already checked in, for a
// read-only server and for a failed store.
bool ServerCore::CancelAppointment(long long id) {
    const auto found = m_booked.find(id);
    if (found == m_booked.end() || m_readOnly) {
        return false;
    }
    BeginCommand();
    // A copy, as the map's entry is erased below while the row is still needed for its code and
    // for the store, which keeps it as cancelled.
    AppointmentRow row = found->second;
    row.state = "cancelled";
    m_journal.KeepEntry(m_booked, id);
    m_journal.KeepEntry(m_bookingCodes, row.code);
    m_bookingCodes.erase(row.code);
    m_booked.erase(id);
    Write().SaveAppointment(row);
    return EndCommand(-1, "") && CommitGroup();
}

// Turns a booking code into a ticket. The refusals run from the code through the queue and the
// caller to the time, and each leaves the appointment booked, so that the patient can try again.
void ServerCore::CheckInBooking(Request& request) {
    Session& session = *request.session;
    const std::string code = Value(request.text, "/BookingCode");
    const auto byCode = m_bookingCodes.find(code);
    const time_t now = Now();
    // The time is checked here too, because BookAppointments drops past codes only when it is next
    // called. The answer is the same as for an unknown code. at() relies on the two maps being
    // changed together.
    if (byCode == m_bookingCodes.end() ||
        m_booked.at(byCode->second).slotAt + kBookingCodeSeconds <= now) {
        SendError(request, SERVER_ERROR_BAD_ARGUMENT,
                  "no booked appointment has the code \"" + code + "\"");
        return;
    }
    AppointmentRow row = m_booked.at(byCode->second);
    // The queue was checked at booking, but the configuration may have changed since.
    if (m_queues.count(row.queueId) == 0) {
        SendError(request, SERVER_ERROR_BAD_ARGUMENT,
                  "the queue \"" + row.queueId + "\" of the appointment \"" + code +
                      "\" is no longer configured");
        return;
    }
    const std::vector<std::string>& kioskQueues =
        session.kiosk ? session.kiosk->queues : std::vector<std::string>{};
    // A kiosk with an empty list may check in for any queue; one with a list only for those on it.
    // Other callers must serve the queue.
    if (session.kiosk ? !kioskQueues.empty() && std::find(kioskQueues.begin(), kioskQueues.end(),
                                                          row.queueId) == kioskQueues.end()
                      : !Serves(session, row.queueId)) {
        SendError(request, SERVER_ERROR_BAD_ARGUMENT,
                  "this caller does not serve queue \"" + row.queueId + "\"");
        return;
    }
    const QueueConfig::CheckInWindow& window = m_queues.at(row.queueId).config->checkIn;
    // With a slot at 36000, 30 minutes early and 15 late, the window runs from 34200 to 36900, and
    // both ends still count as on time.
    const time_t opens = row.slotAt - static_cast<time_t>(window.earlyMinutes) * 60;
    const time_t closes = row.slotAt + static_cast<time_t>(window.lateMinutes) * 60;
    if (now < opens) {
        SendError(request, SERVER_ERROR_BAD_ARGUMENT,
                  "too early for the appointment of \"" + code +
                      "\": check in from the time in ComeBackAt",
                  "/ComeBackAt " + std::to_string(static_cast<long long>(opens)));
        return;
    }
    // Being late does not refuse the check-in; it changes the ticket's place and the recorded
    // state. Only the code's own time limit, checked above, ends it.
    const bool late = now > closes;
    TicketTraits traits;
    // A priority class or a worker that no longer fits the configuration is dropped, and the
    // patient still gets a ticket.
    traits.priorityClass = m_config->FindPriorityClass(row.priority) ? row.priority : "";
    const WorkerConfig* doctor =
        row.workerId.empty() ? nullptr : m_config->FindWorker(row.workerId);
    traits.chosenWorker = doctor && doctor->CallsFrom(row.queueId) ? row.workerId : "";
    // With the slot at 36000, arriving at 35000 gives 35000, and arriving at 36600 within the
    // window gives 36000, so a small delay costs nothing. A late arrival gets 0, no place from the
    // booking.
    traits.placeAt = late ? 0 : std::min(now, row.slotAt);
    traits.bookedSlot = row.slotAt;
    int errorCode = 0;
    std::string message;
    // The ticket is made before the appointment is touched: if it is refused, the booking and its
    // code remain.
    Ticket* ticket = NewTicket(row.queueId, row.name, "", errorCode, message, traits);
    if (!ticket) {
        SendError(request, errorCode, message);
        return;
    }
    row.state = late ? "late" : "onTime";
    row.ticketUid = ticket->uid;
    row.ticketId = ticket->id;
    row.checkedInAt = now;
    // Row is a copy, so its code and id stay usable after both entries are erased. Removing the
    // code here is what keeps it from making a second ticket.
    m_journal.KeepEntry(m_booked, row.id);
    m_journal.KeepEntry(m_bookingCodes, row.code);
    m_bookingCodes.erase(row.code);
    m_booked.erase(row.id);
    Write().SaveAppointment(row);
    // The minutes are negative before the slot and rounded towards zero: 1000 seconds early is
    // logged as -16.
    qserver::Log(LogLevel::Info, "appointment_checked_in")
        .Add("appointment", row.id)
        .Add("ticket", ticket->id)
        .Add("queue", row.queueId)
        .Add("state", row.state)
        .Add("minutes_from_slot", static_cast<long long>((now - row.slotAt) / 60));
    SendTo(session, TicketAnswer(*ticket) + (late ? "/Late 1" : ""));
}

}  // namespace qserver
