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
// loop.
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
    };

    // Registers the display's desk with keeper.
    HallDisplay(DisplaySettings settings, CLinkKeeper& keeper, size_t lastN, uint32_t minDisplayMs,
                NameMasking masking, Observer& observer);

    const DisplaySettings& Settings() const { return m_settings; }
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
    // The name (UTF-8, unmasked) the display last saw for a ticket; empty when unknown.
    std::string NameOf(const std::string& ticket) const;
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
    std::set<std::string> m_paused;
    // The "Sound" whose announcement the library composes next.
    struct Heard {
        std::string ticket, queueId, address, room;
    };
    bool m_heard = false;
    Heard m_lastSound;
    // Names of the tickets seen in the queues, bounded: the oldest are forgotten first.
    std::map<std::string, std::string> m_names;
    std::deque<std::string> m_nameOrder;
};

}  // namespace board
