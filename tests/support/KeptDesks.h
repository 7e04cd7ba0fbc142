// KeptDesks: doctors' desks and hall displays of the sample clinic, each on its own link keeper
// (CLinkKeeper) with the same list of server addresses, driven on the calling thread's event
// loop. The doctors call when idle, begin a called client and end a service after a set length,
// acting only on what their caller holds now, as a doctor acts on the screen; a desk whose session
// could not be resumed logs in with its password (counted). Every step checks that no ticket is
// held by two desks at once (a test failure naming both, and counted).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/LinkWindow.h"
#include "varnet.h"

// A doctor's desk or the hall display, with what it did.
struct KeptDesk {
    using Clock = std::chrono::steady_clock;
    const char* address;
    const char* user;
    bool isVirtual;
    LinkWindow window;
    std::unique_ptr<CLinkKeeper> keeper;
    CKeptCaller* kept = nullptr;  // the keeper's
    // A call waits for its answer (the client, or nobody waiting) before the next one: a call
    // ends the current client, and one whose answer is still on its way would be ended unseen.
    bool callPending = false;
    size_t callMark = 0;      // the window's messages when the call went out
    size_t callSessions = 0;  // the link notifications then: a resume answers it too
    Clock::time_point lastCall;
    std::string serving;  // the client whose service began
    Clock::time_point servingSince;
    int passwordLogIns = 0;

    // The id of the client the desk's caller holds now; empty when none (or no caller yet).
    std::string Current() const;
};

// The desks; they live (and their keepers stay linked) until this is destroyed.
class KeptDesks {
public:
    using Clock = std::chrono::steady_clock;
    // servers: the addresses every keeper tries in turn. serviceLength: how long a doctor serves.
    KeptDesks(std::vector<ServerAddress> servers, std::chrono::milliseconds serviceLength);

    // Adds a desk at address for user (the sample clinic's password "demo<user>") and starts its
    // keeper; not logged in yet.
    void Add(const char* address, const char* user, bool isVirtual);
    // Waits until every desk has its caller, then logs every desk in with its password; false
    // when that did not happen within timeoutMs.
    bool LogInAll(int timeoutMs);
    bool AllLoggedIn() const;
    // Link losses seen by all the keepers together.
    int LinksLost() const;
    int PasswordLogIns() const;
    int HeldTwice() const { return m_heldTwice; }
    const std::vector<std::unique_ptr<KeptDesk>>& Desks() const { return m_desks; }

    // From now on a service lasts this long (a service under way too).
    void SetServiceLength(std::chrono::milliseconds serviceLength) {
        m_serviceLength = serviceLength;
    }
    // One step of every doctor (see above).
    void Work();
    // Runs the loop (and the doctors) for ms milliseconds.
    void Run(int ms);
    // Runs the loop (and the doctors) until done() holds; false when it did not within ms.
    bool RunUntil(const std::function<bool()>& done, int ms);

private:
    static void LogInWithPassword(KeptDesk& desk);
    void CheckNoTicketHeldTwice();

    std::vector<ServerAddress> m_servers;
    std::chrono::milliseconds m_serviceLength;
    std::vector<std::unique_ptr<KeptDesk>> m_desks;
    int m_heldTwice = 0;
};
