// board::HallDisplay: one hall display of the configuration, hosted as the protocol intends: a
// virtual caller logged in at the display's desk, which watches the display's queues, and a main
// LED display on its list, attached to the rooms, whose text the library composes for every call
// exactly as for a hardware hall board. The display turns what its caller hears into the board's
// state: the calls (queued by a CallSchedule), the waiting counts, the rooms' pauses.
//
// The caller is kept by the board's link keeper (session/LinkKeeper.h): the display registers its
// desk there (address, virtual flag, its LED display, itself as the host window), and the keeper
// makes a fresh caller on every connection and resumes the display's log-in with its token. The
// display logs in with the password when the link comes up without a session to resume, and when
// the keeper says the resume was refused (LINK_PASSWORD_NEEDED). A takeover of the display's
// worker by another desk (12010) is logged; the display logs in again at the next connection,
// not at once, so that two boards configured alike do not take the worker from each other in a
// loop. A log-in refused because the display's address is logged in on another connection
// (12004: another board shows the same display, or this board's last connection is not yet gone
// at the server) is tried again after a wait, kBusyFirstMs doubling up to kBusyMaxMs, each
// logged with its reason, rather than at once on the fresh caller the refusal brings.
//
// Everything runs on the loop thread.
//
// Lifetime: the keeper owns the desk and its callers; the display owns the LED display on their
// list and is their host window, so the keeper must be destroyed before the display.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "CallSchedule.h"
#include "Text.h"
#include "varnet.h"

namespace board {

struct DisplaySettings {
    std::string id;       // the name in the board's address (/board/<id>)
    std::string title;    // shown on the page; empty: the id
    std::string address;  // the physical address of the display's desk
    std::string workerId;
    std::string password;            // of the display's worker; read from a file or environment
    std::vector<std::string> rooms;  // the desks whose calls it shows; empty: every calling desk
    // The LED display's template lines (MediaTextShow.h): placeholders and "`color`" suffixes.
    std::vector<std::string> led = {"%ClientId%`color`255", "%AimWnd%`color`65535"};
    std::string ledAddress = "90";
    std::string nameMasking;  // empty: the board's
};

struct QueueCount {
    std::string id;
    std::string name;
    uint32_t waiting = 0;
    bool closed = false;
};

class HallDisplay : public CWnd {
public:
    class Observer {
    public:
        virtual ~Observer() = default;
        // A call was heard (it waits in the schedule).
        virtual void OnCallHeard(HallDisplay& display, const Call& call) = 0;
        // Counts, queues, pauses or the log-in changed.
        virtual void OnChanged(HallDisplay& display) = 0;
        // A called patient's visit closed: outcome "ended" (served), "hungup" (did not come) or
        // "passed" (the room called the next one without saying), from the server's
        // "ClientDone" (an older server sends none).
        virtual void OnVisitClosed(HallDisplay& display, const std::string& ticket,
                                   const std::string& outcome) = 0;
    };

    static constexpr uint32_t kBusyFirstMs = 2000;
    static constexpr uint32_t kBusyMaxMs = 60000;

    // Registers the display's desk with keeper.
    HallDisplay(DisplaySettings settings, CLinkKeeper& keeper, size_t lastN, uint32_t minDisplayMs,
                NameMasking masking, Observer& observer);
    ~HallDisplay() override;

    const DisplaySettings& Settings() const { return m_settings; }
    // The password read again (a reload): the next log-in with the password uses it.
    void SetPassword(std::string password) { m_settings.password = std::move(password); }
    // Log-ins of the display refused by the server, since the start.
    uint64_t LoginFailures() const { return m_loginFailures; }
    // Logs the display's worker in with the password, unless the desk has no caller or its
    // session is logged in or on its way (a log-in or a resume). Called when the link comes up.
    void LogIn();
    // The link went down: the caller was told; the state says so.
    void LinkDown();
    // Logged in and receiving.
    bool IsLive() const { return m_live; }

    CallSchedule& Schedule() { return m_schedule; }
    // The queues the display serves, in the caller's order.
    std::vector<QueueCount> Queues();
    // Desk addresses whose caller is paused now.
    const std::set<std::string>& PausedRooms() const { return m_paused; }
    // What the room at the desk address is doing, as the server's "DeskState" said last:
    // "serving", "idle", "paused" or "closed" (logged off, or a desk the server's whole list
    // does not hold: removed). From a server that sends no "DeskState" (an older one): "paused"
    // after its "PauseState", else "serving".
    std::string RoomState(const std::string& address) const;
    // The name (UTF-8, unmasked) the display last saw for a ticket; empty when unknown.
    std::string NameOf(const std::string& ticket) const;
    // The same as the display shows it (masked).
    std::string ShownName(const std::string& ticket) const;
    // The tickets the desk at address will call next, in that order, as the server's "Prepare"
    // said last (a server with nextToPrepare); empty when it said none.
    std::vector<std::string> PrepareOf(const std::string& address) const;
    // The missed patients of the display's queues (the server's "Missed"), oldest first by queue.
    std::vector<std::string> Missed() const;
    // Every ticket waiting in the queues the display watches, in one pass over their lists:
    // visit(the ticket's id and its queue's as the desks write them, its position, 0: next).
    // Nothing while the display is not live.
    void ForEachWaiting(const std::function<void(const CString& ticket, const CString& queueId,
                                                 size_t position)>& visit);
    // The caller now; null while the link is down.
    CCaller* Caller() const { return m_desk->Caller(); }

    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    void OnLinkEvent(WPARAM code, const LinkEvent& event);
    void OnCallerEvent(WPARAM code, CCaller& caller);
    void OnRawText(const CString& raw);
    void OnDeskState(const CString& raw);
    // After a 12004: the next log-in after the next wait.
    void WaitWhileBusy();
    void OnMedia(CMediaMsg* media);
    void RememberNames();

    DisplaySettings m_settings;
    CLinkKeeper& m_keeper;
    NameMasking m_masking;
    Observer& m_observer;
    CallSchedule m_schedule;
    CMediaTextShow m_led;
    CKeptCaller* m_desk = nullptr;  // the keeper's
    bool m_live = false;
    bool m_loggingIn = false;
    uint64_t m_loginFailures = 0;
    uint32_t m_busyWaitMs = 0;  // the wait after the last 12004; 0 after a log-in
    UINT m_busyTimer = 0;
    std::set<std::string> m_paused;
    std::map<std::string, std::vector<std::string>> m_prepare;  // by desk address
    std::map<std::string, std::vector<std::string>> m_missed;   // by queue id
    // The desks' states by address, from the server's "DeskState"; m_deskStatesKnown once one came.
    std::map<std::string, std::string> m_deskStates;
    bool m_deskStatesKnown = false;
    // The "Sound" whose announcement the library composes next.
    struct Heard {
        std::string ticket, queueId, address, room, priority;
        bool booked = false;
    };
    bool m_heard = false;
    Heard m_lastSound;
    // Names of the tickets seen in the queues, bounded: the oldest are forgotten first.
    std::map<std::string, std::string> m_names;
    std::deque<std::string> m_nameOrder;
};

}  // namespace board
