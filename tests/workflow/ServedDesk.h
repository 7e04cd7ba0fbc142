// ServedDesk: the caller "0101" of a desk in a fixed time zone (UTC+8) at a fixed time
// (2009-05-20 14:03:07 local, kDeskNow), in one of three link states:
//   Connected:    on a real TCP connection, worker 1001 ("Doctor Li") logged in at the desk
//                 "Room 1" (LED address 7) whose own queue is 3;
//   NotConnected: the same worker and desk, but the caller has no socket;
//   Withheld:     connected with the auto-login flag set and no worker logged in.
// The queues 3 ("Internal") and 5 ("Surgery") are known in every state. The window's records and
// the texts sent during the set-up are discarded. Used by the workflow and evaluation suites.
#pragma once

#include <memory>
#include <vector>

#include "support/CallerHarness.h"

constexpr time_t kDeskNow = 1242799387;  // 2009-05-20 14:03:07 at UTC+8
constexpr const char* kDeskRecord = "/Name Room 1/LcdAddr 7/ScoreAddr 9/QueueIds 3";
constexpr const char* kWorkerRecord = "/Id 1001/Name Doctor Li/Password pw/QueueIds 5";
constexpr const char* kQueuesEvent =
    "/Data Queues/`QueueData`/Id 3/Name Internal`qData`/Id 5/Name Surgery";

enum class Link { Connected, NotConnected, Withheld };

class ServedDesk {
public:
    explicit ServedDesk(Link link = Link::Connected) {
        if (link == Link::NotConnected) {
            m_ownWindow = std::make_unique<RecordingWindow>();
            window = m_ownWindow.get();
            caller = new CCaller(window, "0101");
            m_ownCaller = true;
            Feed(LoginEvent(kDeskRecord, kWorkerRecord));
        } else {
            caller = harness.AddCaller("0101", &window);
            if (link == Link::Connected) {
                harness.LogIn("0101", kDeskRecord, kWorkerRecord);
            } else {
                caller->SetAutoLogin(TRUE);
            }
        }
        Feed(kQueuesEvent);
        Sent();
        window->Clear();
    }
    ~ServedDesk() {
        if (m_ownCaller) {
            caller->Release();
        }
    }
    ServedDesk(const ServedDesk&) = delete;
    ServedDesk& operator=(const ServedDesk&) = delete;

    // The server's event, handed to the caller as the connection hands it.
    void Feed(const CString& event) { caller->OnData(event); }

    // The server transfers the client (its record's "/Id" is id, escaped, its last queue
    // lastQueueId) from queue 3 into the worker's list at pos; the caller announces it.
    void ClientArrives(const CString& id, const CString& lastQueueId = "3", int pos = -1) {
        Feed(
            FormatString("/Data TransferItem/OldQueueId 3/NewQueueId %s/NewPos %d/QClientsCount "
                         "4`QClientData`/Id %s/Name Client/LastQueueId %s",
                         EscapeValue(caller->GetId()).GetString(), pos, EscapeValue(id).GetString(),
                         lastQueueId.GetString()));
    }

    // Every text that reached the server since the last call, as on the wire.
    std::vector<CString> Sent() {
        harness.Pump(0);
        return harness.peer().ReadAll(50);
    }

    ScopedTimeZone timeZone{"CST-8"};
    ScopedClock clock{kDeskNow};
    ScopedSleeper sleeper;
    CallerHarness harness{CallerHarness::Transport::Loopback};
    RecordingWindow* window = nullptr;
    CCaller* caller = nullptr;

private:
    std::unique_ptr<RecordingWindow> m_ownWindow;
    bool m_ownCaller = false;
};
