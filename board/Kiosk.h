// board::Kiosk: the ticket kiosk of the board. A patient's press takes a ticket from the queue
// server with the kiosk's credentials ("KioskLogin" once per connection, then "AddClient"), on the
// link the board's keeper holds: the kiosk's address is no caller, so it sends on the keeper's
// socket with its own id as the routing address, and the keeper's hook for texts that reach no
// caller hands it the answers (OnText); every
// ticket gets a status record under an unguessable id (128 random bits from getrandom, never the
// ticket number), which follows the patient: waiting (position, estimate), called (the room),
// done.
//
// The kiosk devices: a ticket is taken only for a device of the settings, which proves itself with
// its token (Device, compared in constant time); each device has its own rate limit
// (ticketsPerMinute), which nobody else can spend. At most kMaxRecords status records are kept,
// the oldest dropped first, and a record is forgotten recordHours after its ticket was taken.
//
// A ticket the server gave is handed, once its number is known, to the Issued callback with the
// device that took it (the board prints it at the device's printer, and tells the record how
// that went: Printed).
//
// Following the tickets costs one pass over the source display's waiting lists per change of
// them (Follow), whatever the number of records.
//
// Everything runs on the loop thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "HallDisplay.h"
#include "TicketPrinter.h"

namespace board {

// One kiosk device (the browser of a kiosk terminal): its name and the token its page sends, and
// the printer beside it, if any.
struct KioskDevice {
    std::string name;
    std::string token;  // read from a file or the environment
    PrinterSettings printer;
};

struct KioskSettings {
    std::string id;       // the kiosk's id in the server's configuration; empty: no kiosk
    std::string secret;   // read from a file or the environment
    std::string display;  // the display whose queues the kiosk offers; empty: the first
    std::vector<KioskDevice> devices;
    unsigned ticketsPerMinute = 10;  // per device
    unsigned minutesPerTicket = 5;   // the estimate before any call was seen
    unsigned recordHours = 12;
    // The room (or waiting area) a printed ticket of each queue names, by queue id.
    std::map<std::string, std::string> rooms;
};

struct TicketStatus {
    std::string state;  // "pending", "waiting", "called", "done", "failed"
    std::string ticket;
    std::string queueId;
    std::string queueName;
    size_t ahead = 0;
    unsigned waitMinutes = 0;
    std::string room;
    // For "done": how the visit closed, as the server said: "served", "hungup" (the patient did
    // not come when called), "passed" (the room called the next one without saying); empty when
    // the server did not say (an older one: the room called its next patient).
    std::string outcome;
    std::string message;  // for "failed": why, as a sentence
    // A booked patient's ticket (a check-in by the booking code): booked, and late when past the
    // queue's window (queued as a walk-in). A check-in refused: reason "early" (comeBackAt, the
    // time in seconds since 1970 the window opens) or "unknown" (no booking with the code).
    bool booked = false;
    bool late = false;
    std::string reason;
    long long comeBackAt = 0;
    // Whether the ticket was printed at the kiosk device that took it: none while it is being
    // printed, and for a device without a printer; when not, printProblem says so to the patient.
    std::optional<bool> printed;
    std::string printProblem;
};

class Kiosk {
public:
    using Changed = std::function<void(const std::string& recordId, const TicketStatus& status)>;
    // A ticket the server gave for a press on device: called once, when its number is known.
    using Issued = std::function<void(const std::string& recordId, const KioskDevice& device,
                                      const TicketStatus& status)>;

    // keeper: the board's, which outlives the kiosk.
    Kiosk(KioskSettings settings, CLinkKeeper& keeper, Changed changed);

    bool Enabled() const { return !m_settings.id.empty(); }
    const KioskSettings& Settings() const { return m_settings; }
    // The devices and their tokens read again (a reload): a press is checked against these from
    // now on; a device keeps its ticket rate by its name.
    void SetDevices(std::vector<KioskDevice> devices) { m_settings.devices = std::move(devices); }
    void OnIssued(Issued issued) { m_issued = std::move(issued); }
    // The ticket was printed, or not (problem: the sentence for the patient).
    void Printed(const std::string& recordId, bool printed, const std::string& problem);
    // The display whose queues it offers.
    void SetSource(HallDisplay* display) { m_source = display; }
    HallDisplay* Source() const { return m_source; }

    // Sends the kiosk's log-in on a new connection.
    void LinkUp();
    void LinkDown();
    // A text for the kiosk's address, as the keeper's hook gives it.
    void OnText(const CString& payload);

    struct Taken {
        int status = 200;     // the HTTP status for the page
        std::string record;   // the status record's id when taken
        std::string message;  // why not, as a sentence for the patient
    };
    // The device whose token this is; null for any other text. The time taken does not depend
    // on which device, if any, matches, nor on how much of a token is right.
    const KioskDevice* Device(const std::string& token) const;
    // Takes a ticket in queueId for a press on device (one of Settings().devices) at nowMs.
    Taken Take(const std::string& queueId, const KioskDevice& device, int64_t nowMs);
    // Checks a booked patient in by the booking code typed or scanned on device ("CheckIn"): a
    // record as Take's, its ticket from the server's answer, or failed with the reason.
    Taken CheckIn(const std::string& code, const KioskDevice& device, int64_t nowMs);

    // The record, null when unknown.
    const TicketStatus* Find(const std::string& recordId) const;
    // Follows every open record after the source display changed; a call heard by the source.
    void Follow();
    void Called(const Call& call, int64_t nowMs);
    // The server closed the ticket's visit with outcome ("ended", "hungup", "passed").
    void Closed(const std::string& ticket, const std::string& outcome);

private:
    struct Record {
        TicketStatus status;
        int64_t takenAtMs = 0;
        std::string device;    // the name of the device that took it
        bool checkIn = false;  // a check-in by booking code, not a press for a queue
    };
    struct Bucket {
        double tokens = 0;
        int64_t atMs = 0;
    };
    // Whether the keeper's link is up, so that a text can be sent.
    bool LinkUpNow() const;
    // Sends text for the kiosk's address; nothing when the link is down.
    void Send(const CString& text);
    bool Allow(Bucket& bucket, double perMinute, int64_t nowMs, unsigned& retrySeconds);
    unsigned Estimate(const std::string& queueId, size_t ahead) const;
    // Why no press can be sent now: no kiosk, no link, refused by the server (status 200: it
    // can); and why none of device (its rate, which this counts).
    Taken Unreachable() const;
    Taken Throttled(const KioskDevice& device, int64_t nowMs);
    // A new pending record for device, its command sent; its id.
    std::string Open(Record record, const CString& command, int64_t nowMs);
    std::string QueueName(const std::string& queueId) const;
    void Update(const std::string& id, Record& record, const std::string& queueId, size_t position);
    void Expire(int64_t nowMs);

    KioskSettings m_settings;
    CLinkKeeper& m_keeper;
    Changed m_changed;
    Issued m_issued;
    HallDisplay* m_source = nullptr;
    bool m_loggedIn = false;             // answered (or the server has no kiosk log-in)
    bool m_refused = false;              // the server refused the kiosk's secret
    std::deque<std::string> m_awaiting;  // records whose "Ticket" answer is due, in order
    std::map<std::string, Record> m_records;
    std::deque<std::string> m_order;
    std::map<std::string, Bucket> m_devices;  // by device name
    // The times of the last calls per queue, for the estimate.
    std::map<std::string, std::deque<int64_t>> m_callTimes;
};

// 32 lowercase hex characters of 128 bits from getrandom.
std::string RandomId();

}  // namespace board
