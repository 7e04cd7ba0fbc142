/*
 * Turns an HL7 ADT message into a queue ticket (A04) or its cancellation (A11) and answers with an
 * acknowledgement in either case. Handle parses the bytes and finds the configured sender, Answer
 * checks the message and passes it to Register or Cancel, and Handle then logs the outcome and
 * builds the reply. The steps report through AckContent, where a set refusal means the message was
 * not carried out. The sender and the visit key together tie a repeated registration or a later
 * cancellation to the stored ticket row, while the core holds the live ticket.
 */
#include "intake/Hl7Intake.h"

#include <algorithm>
#include <ctime>

#include "base/Log.h"
#include "config/Config.h"
#include "core/ServerCore.h"
#include "store/Store.h"

namespace qserver {
namespace {

constexpr size_t kMaxKeyBytes = 128;  // the store's request keys, as the intake API's

// The field and text are kept apart in the refusal and joined for the acknowledgement's text:
// "PID-5" and "required: the patient's name" become "PID-5: required: the patient's name". A fault
// that belongs to no field passes an empty one and gets no prefix.
hl7::AckContent Refused(hl7::AckCode code, const std::string& field, const std::string& text,
                        hl7::ErrorCode error) {
    hl7::AckContent content;
    content.code = code;
    content.text = field.empty() ? text : field + ": " + text;
    content.refusal = hl7::Refusal{{field, text}, error};
    return content;
}

hl7::AckContent Error(const std::string& field, const std::string& text, hl7::ErrorCode error) {
    return Refused(hl7::AckCode::Error, field, text, error);
}

// Sets only the text. The code stays at AckContent's default and refusal stays empty, which is
// what the callers test.
hl7::AckContent Accepted(const std::string& text) {
    hl7::AckContent content;
    content.text = text;
    return content;
}

bool Ascii(const std::string& text) {
    // The cast matters where char is signed: a byte such as 0xE5 would be negative there and pass
    // as below 0x80.
    return std::all_of(text.begin(), text.end(),
                       [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
}

// PID-5: family and given name as the site shows a name (see Hl7Intake.h).
std::string PatientName(const hl7::Message& message) {
    const std::string family = message.Value("PID", 5, 1);
    const std::string given = message.Value("PID", 5, 2);
    // With one part missing the other stands alone. With both missing the result is empty, and
    // Register refuses it.
    if (family.empty() || given.empty()) {
        return family + given;
    }
    // "Smith" and "Anna" give "Anna Smith". If either part holds a non-ASCII byte, the family name
    // comes first with no space between.
    return Ascii(family) && Ascii(given) ? given + " " + family : family + given;
}

// The visit's key: PID-3 and PV1-19. Empty, with refusal the AE naming the field, when it cannot
// be one.
std::string VisitKey(const hl7::Message& message, hl7::AckContent& refusal) {
    const std::string patient = message.Value("PID", 3, 1);
    const std::string visit = message.Value("PV1", 19, 1);
    if (patient.empty()) {
        refusal =
            Error("PID-3", "required: the patient's id", hl7::ErrorCode::RequiredFieldMissing);
        return {};
    }
    if (visit.empty()) {
        refusal = Error("PV1-19", "required: the visit number, which the registration is known by",
                        hl7::ErrorCode::RequiredFieldMissing);
        return {};
    }
    const std::string key = patient + "^" + visit;
    // Accepts the characters 0x21 to 0x7E. A byte above ASCII fails one of the two comparisons
    // whether char is signed or not.
    const bool printable =
        std::all_of(key.begin(), key.end(), [](char ch) { return ch > 0x20 && ch < 0x7f; });
    // The ^ counts towards the limit: an id of 64 and a visit number of 63 characters make 128 and
    // pass, while 64 and 64 make 129 and are refused. For a key that is merely too long, the
    // longer part is named, and PID-3 when they are equal.
    if (!printable || key.size() > kMaxKeyBytes) {
        refusal = Error(printable && patient.size() < visit.size() ? "PV1-19" : "PID-3",
                        "the patient's id and the visit number, with a ^ between them, must be at "
                        "most 128 printable ASCII characters without spaces",
                        hl7::ErrorCode::DataTypeError);
        return {};
    }
    return key;
}

// Names the sender in the stored intake tickets, so the same visit key from two senders makes two
// separate registrations.
std::string ClientOf(const Hl7SenderConfig& sender) {
    return "hl7:" + sender.id;
}

}  // namespace

// Each message gets one log line and one acknowledgement, whatever became of it. The sender is
// looked up even when parsing failed, as long as there is a header, so that a faulty message can
// still be logged under its sender's id.
std::string Hl7Intake::Handle(const std::string& bytes, const std::string& peer) {
    hl7::Message message;
    hl7::Fault fault;
    const bool read = message.Parse(bytes, fault);
    const Hl7SenderConfig* sender =
        message.HasHeader() ? m_core.GetConfig().hl7.FindSender(message.Value("MSH", 3, 1),
                                                                message.Value("MSH", 4, 1))
                            : nullptr;
    const hl7::AckContent content = Answer(message, read, fault, sender);
    // The acknowledgement's own control id, separate from the one in MSH-10 of the message.
    const std::string control = NextControlId();
    // Shared by the two kinds of log line below, which differ only in how the Log is constructed.
    const auto fill = [&](Log& line) {
        line.Add("sender", sender != nullptr ? sender->id : std::string("-"))
            .AddPeer("peer", peer)
            .AddPeer("application", message.Value("MSH", 3, 1))
            .Add("type", message.Value("MSH", 9, 1) + "^" + message.Value("MSH", 9, 2))
            .AddPeer("control", message.Value("MSH", 10))
            .Add("ack", hl7::AckCodeText(content.code));
        if (content.refusal) {
            line.Add("field", content.refusal->fault.field)
                .Add("reason", content.refusal->fault.text);
        } else {
            line.Add("result", content.text);
        }
    };
    const LogLevel level = content.code == hl7::AckCode::Accepted ? LogLevel::Info : LogLevel::Warn;
    // A sender's every message is written; a stranger's at a bounded rate, as a flood would be.
    if (sender != nullptr) {
        Log line(level, "hl7_message");
        fill(line);
    } else {
        Log line(level, "hl7_message", Log::Bounded{});
        fill(line);
    }
    return hl7::BuildAck(message, content, control, time(nullptr));
}

// The order of the checks decides which refusal is sent: a malformed message from an unknown
// application is refused for its sender, not for its form. By the time Register or Cancel runs,
// the sender is known, the message was read whole and it has a control id.
hl7::AckContent Hl7Intake::Answer(const hl7::Message& message, bool read, const hl7::Fault& fault,
                                  const Hl7SenderConfig* sender) {
    using hl7::AckCode;
    using hl7::ErrorCode;
    if (!message.HasHeader()) {
        return Refused(AckCode::Rejected, fault.field, fault.text, ErrorCode::DataTypeError);
    }
    if (sender == nullptr) {
        return Refused(AckCode::Rejected, "MSH-3",
                       "the sending application \"" + message.Value("MSH", 3, 1) +
                           "\" of the facility \"" + message.Value("MSH", 4, 1) +
                           "\" is not a sender of this server (hl7.senders)",
                       ErrorCode::UnknownKeyIdentifier);
    }
    if (!read) {
        // A character set that is not read is an error of what the message holds; any other
        // fault of its form makes it no message.
        return Refused(fault.field == "MSH-18" ? AckCode::Error : AckCode::Rejected, fault.field,
                       fault.text, ErrorCode::DataTypeError);
    }
    // The acknowledgement refers to the message by this id, so without it the sender could not
    // match the reply to what it sent.
    if (message.Value("MSH", 10).empty()) {
        return Refused(AckCode::Rejected, "MSH-10", "required: the message control id",
                       ErrorCode::RequiredFieldMissing);
    }
    const std::string type = message.Value("MSH", 9, 1);
    const std::string event = message.Value("MSH", 9, 2);
    if (type != "ADT") {
        return Refused(AckCode::Rejected, "MSH-9",
                       "the message type \"" + type + "\" is not read here (expected ADT)",
                       ErrorCode::UnsupportedMessageType);
    }
    // Both events identify the visit by the same key, so an A11 finds what the sender's A04
    // stored.
    if (event == "A04") {
        return Register(message, *sender);
    }
    if (event == "A11") {
        return Cancel(message, *sender);
    }
    return Refused(AckCode::Rejected, "MSH-9",
                   "the event \"" + event + "\" is not read here (expected A04 or A11)",
                   ErrorCode::UnsupportedEventCode);
}

// All fields are checked before anything is stored or issued, so a refusal for a field leaves no
// ticket behind. A visit registered before is answered with its earlier ticket instead of a second
// one.
hl7::AckContent Hl7Intake::Register(const hl7::Message& message, const Hl7SenderConfig& sender) {
    using hl7::ErrorCode;
    hl7::AckContent refusal;
    const std::string key = VisitKey(message, refusal);
    // An empty key means VisitKey has filled refusal.
    if (key.empty()) {
        return refusal;
    }
    const std::string name = PatientName(message);
    if (name.empty()) {
        return Error("PID-5", "required: the patient's name", ErrorCode::RequiredFieldMissing);
    }
    // The core bounds the length and refuses a backtick; a line break (an \X0A\ escape) would
    // break the board's rows.
    if (std::any_of(name.begin(), name.end(),
                    [](char ch) { return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f; })) {
        return Error("PID-5", "the name holds a control character", ErrorCode::DataTypeError);
    }
    const std::string point = message.Value("PV1", 3, 1);
    if (point.empty()) {
        return Error("PV1-3", "required: the point of care", ErrorCode::RequiredFieldMissing);
    }
    const std::string queue = m_core.GetConfig().hl7.QueueOf(point);
    if (queue.empty()) {
        return Error("PV1-3", "the point of care \"" + point + "\" has no queue (hl7.pointsOfCare)",
                     ErrorCode::TableValueNotFound);
    }
    // An empty queue list allows this sender nothing, unlike a kiosk's empty list.
    if (std::find(sender.queues.begin(), sender.queues.end(), queue) == sender.queues.end()) {
        return Error("PV1-3",
                     "the sender " + sender.id + " may not register patients into the queue " +
                         queue + " of the point of care \"" + point + "\"",
                     ErrorCode::TableValueNotFound);
    }
    std::string worker;
    // Comes before the search for an earlier registration, so a repeated message has its doctor
    // checked again as well.
    const hl7::AckContent doctorRefused = ChosenWorker(message, queue, worker);
    if (doctorRefused.refusal) {
        return doctorRefused;
    }
    const std::string client = ClientOf(sender);
    // A sender that got no reply may send the same A04 again and receives the same ticket number.
    if (std::optional<IntakeTicketRow> earlier = m_store.IntakeTicketByKey(client, key)) {
        // The same visit with another queue or name is refused and not treated as an update; the
        // earlier ticket stays as it was.
        if (earlier->queueId != queue || earlier->name != name) {
            return Error("PV1-19",
                         "the visit was registered before with another patient or point of care "
                         "(ticket " +
                             earlier->ticketId + ")",
                         ErrorCode::DuplicateKeyIdentifier);
        }
        return Accepted("ticket " + earlier->ticketId + " in queue " + queue +
                        " (registered before)");
    }
    IntakeTicketRow row;
    row.client = client;
    row.requestKey = key;
    row.queueId = queue;
    row.name = name;
    row.at = time(nullptr);
    // The callback completes the row with the new ticket's uid and id and saves it through the
    // store it is handed. It holds row by reference, so it has to run before this method returns,
    // and the reply below reads row.ticketId from it.
    const ServerCore::IssuedTicket issued = m_core.IssueTicket(
        queue, name,
        [&row](Store& store, long long uid, const std::string& id) {
            row.uid = uid;
            row.ticketId = id;
            store.SaveIntakeTicket(row);
        },
        "", worker);
    // A uid of 0 marks a refused ticket. Other codes than a bad argument are reported without a
    // field, as an error of the server and not of the message.
    if (issued.uid == 0) {
        // The queue is the configuration's: a refused argument is the name.
        return issued.code == SERVER_ERROR_BAD_ARGUMENT
                   ? Error("PID-5", issued.refusal, ErrorCode::DataTypeError)
                   : Error("", "the server cannot take the patient now: " + issued.refusal,
                           ErrorCode::ApplicationInternalError);
    }
    return Accepted("ticket " + row.ticketId + " in queue " + queue);
}

// Without a refusal there are two outcomes: worker is empty when PV1-7 names no doctor, so the
// ticket is not tied to one, or it holds the id of a worker who passed the checks. After a refusal
// worker may already be set and must not be used.
hl7::AckContent Hl7Intake::ChosenWorker(const hl7::Message& message, const std::string& queue,
                                        std::string& worker) const {
    const std::string doctor = message.Value("PV1", 7, 1);
    if (doctor.empty()) {
        return {};
    }
    const Config& config = m_core.GetConfig();
    worker = config.hl7.WorkerOf(doctor);
    // WorkerOf only translates the doctor's id; whether the result is a configured worker is
    // decided here.
    if (!config.FindWorker(worker)) {
        return Error("PV1-7",
                     "the doctor \"" + doctor +
                         "\" is no worker here (not in hl7.doctors, and no worker has that id)",
                     hl7::ErrorCode::TableValueNotFound);
    }
    // The core applies its own rules for this queue and worker. The empty argument is the priority
    // class, which these messages do not give.
    const ServerCore::Refusal refusal = m_core.CheckRuleFields(queue, "", worker);
    if (!refusal.field.empty()) {
        return Error("PV1-7", "the doctor \"" + doctor + "\": " + refusal.message,
                     hl7::ErrorCode::TableValueNotFound);
    }
    return {};
}

hl7::AckContent Hl7Intake::Cancel(const hl7::Message& message, const Hl7SenderConfig& sender) {
    using hl7::ErrorCode;
    hl7::AckContent refusal;
    const std::string key = VisitKey(message, refusal);
    if (key.empty()) {
        return refusal;
    }
    // The search includes the sender, so one sender cannot cancel a visit that another registered.
    const std::optional<IntakeTicketRow> row = m_store.IntakeTicketByKey(ClientOf(sender), key);
    if (!row) {
        return Error("PV1-19",
                     "the sender " + sender.id + " registered no visit \"" +
                         message.Value("PV1", 19, 1) + "\" of the patient \"" +
                         message.Value("PID", 3, 1) + "\"",
                     ErrorCode::UnknownKeyIdentifier);
    }
    // A closed ticket is not cancelled again; its last event tells why it closed. If that was a
    // cancellation, a repeated A11 is accepted, so resending does no harm. After any other end the
    // sender gets an error with the kind of that event, or "no history" when none is stored.
    if (m_core.PlaceOf(row->uid, row->ticketId).state == ServerCore::TicketPlace::State::Closed) {
        const std::optional<TicketEvent> last = m_store.LastEventOf(row->uid);
        const std::string kind = last ? last->kind : "";
        if (kind == "cancelled") {
            return Accepted("ticket " + row->ticketId + " cancelled before");
        }
        return Error("PV1-19",
                     "the ticket " + row->ticketId + " of the visit is closed already (" +
                         (kind.empty() ? std::string("no history") : kind) + ")",
                     ErrorCode::ApplicationInternalError);
    }
    // A false result is reported as an error, so the sender does not take the visit for cancelled.
    if (!m_core.CancelTicket(row->uid, row->ticketId)) {
        return Error("", "the server could not store the cancellation",
                     ErrorCode::ApplicationInternalError);
    }
    return Accepted("ticket " + row->ticketId + " cancelled");
}

// The counter keeps apart replies made within one second: with m_sequence at 4 the next id ends in
// "-5" and the one after it in "-6". The time keeps ids distinct when the counter starts over in a
// later run.
std::string Hl7Intake::NextControlId() {
    return "VQ" + std::to_string(time(nullptr)) + "-" + std::to_string(++m_sequence);
}

}  // namespace qserver
