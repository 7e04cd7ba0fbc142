// Hl7Intake: what the HL7 listener (Hl7Listener.h) does with each message, apart from the socket:
// ADT^A04 (an outpatient registered) gives the patient a ticket, ADT^A11 (the visit cancelled)
// cancels it, through the core's functions for the tickets of other systems (the same ones as
// the intake API's), and every message is answered with its acknowledgement (intake/hl7/Ack.h).
// docs/intake.md, "HL7", tells the exchange.
//
// Who may send: a sender of the configuration's hl7.senders, known by MSH-3 and MSH-4 (read from
// the core's configuration at every message, so that a reload applies at once); any other is
// answered AR naming MSH-3 and logged. The fields read:
//
//   PID-3   the patient's id (its first repetition's first component)
//   PID-5   the patient's name: family name and given name, joined without a space when either
//           holds a character beyond ASCII (张三), else as "given family"
//   PV1-3   the point of care (its first component), mapped to a queue by hl7.pointsOfCare; the
//           sender must be allowed that queue
//   PV1-7   the attending doctor (its first repetition's first component, the doctor's ID
//           number): the ticket's chosen worker (docs/operations.md, "Priority patients"). The
//           code is the worker of its entry in hl7.doctors; a code without an entry is taken as
//           the id of a worker itself. That worker must exist and call from the queue (the core's
//           CheckRuleFields), else AE naming PV1-7 (103, table value not found). Empty: no chosen
//           worker.
//   PV1-19  the visit number
//
// The visit (PID-3 and PV1-19) is the registration's key, kept with the ticket in the store as
// the intake's tickets are (the intake client "hl7:ID"): a message sent again (the same MSH-10,
// the same visit) gets the same ticket and AA again, also after a restart (its chosen worker is
// the first registration's: a message sent again changes nothing), and an A11 finds the ticket of
// its visit. A refusal is AE (what the message holds: a field missing, an unknown point
// of care, a doctor who does not call from its queue, an unreadable character set) or AR (the
// message itself: the sender, the type), with the field named in ERR.
//
// Thread: the core's (the loop's). Lifetime: core and store must outlive it.
#pragma once

#include <string>

#include "intake/hl7/Ack.h"
#include "intake/hl7/Message.h"

namespace qserver {

class ServerCore;
class Store;
struct Hl7SenderConfig;

class Hl7Intake {
public:
    Hl7Intake(ServerCore& core, Store& store) : m_core(core), m_store(store) {}

    // Handles one message (its bytes, unframed) from peer (an address): the acknowledgement's
    // bytes. Logs the message with its sender and the answer (hl7_message).
    std::string Handle(const std::string& bytes, const std::string& peer);

private:
    hl7::AckContent Answer(const hl7::Message& message, bool read, const hl7::Fault& fault,
                           const Hl7SenderConfig* sender);
    hl7::AckContent Register(const hl7::Message& message, const Hl7SenderConfig& sender);
    // PV1-7's chosen worker for a ticket of queue (see above): a refusal, else worker set (empty
    // when PV1-7 is).
    hl7::AckContent ChosenWorker(const hl7::Message& message, const std::string& queue,
                                 std::string& worker) const;
    hl7::AckContent Cancel(const hl7::Message& message, const Hl7SenderConfig& sender);
    std::string NextControlId();

    ServerCore& m_core;
    Store& m_store;
    unsigned long long m_sequence = 0;
};

}  // namespace qserver
