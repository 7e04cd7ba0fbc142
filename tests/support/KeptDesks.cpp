/*
 * Plays a set of desks on one thread: Run and RunUntil alternate a short round of the event loop,
 * which delivers notifications, with Work, which looks at each doctor's caller and sends at most
 * one request for it. Add gives every desk its own keeper and window, and the window's link hook
 * logs the desk in again when a password is needed. The progress of a call or service is kept in
 * the KeptDesk between steps, while the client itself is read afresh from the caller every time.
 */
#include "support/KeptDesks.h"

#include <gtest/gtest.h>

#include <map>

std::string KeptDesk::Current() const {
    CCaller* caller = kept != nullptr ? kept->Caller() : nullptr;
    CQClient* current = caller != nullptr ? caller->GetCurClient() : nullptr;
    return current != nullptr ? current->GetId().Str() : std::string();
}

KeptDesks::KeptDesks(std::vector<ServerAddress> servers, std::chrono::milliseconds serviceLength)
    : m_servers(std::move(servers)), m_serviceLength(serviceLength) {}

void KeptDesks::Add(const char* address, const char* user, bool isVirtual) {
    auto desk = std::make_unique<KeptDesk>();
    desk->address = address;
    desk->user = user;
    desk->isVirtual = isVirtual;
    LinkKeeperSettings settings;
    settings.servers = m_servers;
    settings.backoff = {20, 250, 2.0, 0.3};
    settings.connectTimeoutMs = 1000;
    // A resume answered after this is taken for a stalled link: the keeper reconnects and
    // presents the token the server has just replaced, and the desk needs its password. On a
    // loaded machine (sanitizers, parallel tests) a restarted server's first answers take more
    // than half a second.
    settings.answerTimeoutMs = 1500;
    settings.keepAliveMs = 250;
    desk->keeper = std::make_unique<CLinkKeeper>(nullptr, settings);
    KeptCallerOptions options;
    options.phyAddr = address;
    // The options and the hook below keep pointers into the desk. It lives on the heap, so moving
    // its unique_ptr into m_desks leaves them valid.
    options.window = &desk->window;
    options.isVirtual = isVirtual;
    desk->kept = desk->keeper->AddCaller(options);
    KeptDesk* raw = desk.get();
    // The hook is set before Start() so that no link notification of the running keeper can miss
    // it.
    desk->window.onLink = [raw](const LinkRecord& record) {
        if (record.code == LINK_PASSWORD_NEEDED && raw->kept->Caller() != nullptr) {
            ++raw->passwordLogIns;
            LogInWithPassword(*raw);
        }
    };
    desk->keeper->Start();
    m_desks.push_back(std::move(desk));
}

void KeptDesks::LogInWithPassword(KeptDesk& desk) {
    const std::string password = std::string("demo") + desk.user;
    desk.keeper->Login(desk.kept, desk.user, password.c_str(),
                       desk.isVirtual ? "Display" : "Doctor");
}

// Logging in needs a caller on every desk, hence two waits in turn. Each gets the whole timeoutMs,
// so the call may last about twice that.
bool KeptDesks::LogInAll(int timeoutMs) {
    const bool callers = RunUntil(
        [&] {
            for (const auto& desk : m_desks) {
                if (desk->kept->Caller() == nullptr) {
                    return false;
                }
            }
            return true;
        },
        timeoutMs);
    if (!callers) {
        return false;
    }
    for (const auto& desk : m_desks) {
        LogInWithPassword(*desk);
    }
    return RunUntil([&] { return AllLoggedIn(); }, timeoutMs);
}

// Asks both the keeper's session and the caller itself; true when there are no desks.
bool KeptDesks::AllLoggedIn() const {
    for (const auto& desk : m_desks) {
        CCaller* caller = desk->kept->Caller();
        if (desk->kept->GetSession() != CKeptCaller::Session::LoggedIn || caller == nullptr ||
            caller->IsLogin() == 0) {
            return false;
        }
    }
    return true;
}

int KeptDesks::LinksLost() const {
    int lost = 0;
    for (const auto& desk : m_desks) {
        lost += desk->keeper->GetLinksLost();
    }
    return lost;
}

int KeptDesks::PasswordLogIns() const {
    int logIns = 0;
    for (const auto& desk : m_desks) {
        logIns += desk->passwordLogIns;
    }
    return logIns;
}

void KeptDesks::Work() {
    // One time is taken for the whole step, so all desks are measured against the same moment.
    const auto now = Clock::now();
    for (const auto& desk : m_desks) {
        CCaller* caller = desk->kept->Caller();
        if (desk->isVirtual || caller == nullptr || caller->IsLogin() == 0 ||
            desk->kept->GetSession() != CKeptCaller::Session::LoggedIn) {
            continue;
        }
        CQClient* current = caller->GetCurClient();
        if (desk->callPending) {
            // A call counts as answered by a current client, by a link notification newer than the
            // call, or by an error event recorded after callMark. Clearing the window's received
            // list while a call is pending would hide such an event, since callMark is an index
            // into it. After 3 seconds without an answer the call is given up and another may go
            // out.
            bool answered = current != nullptr || desk->window.links.size() > desk->callSessions;
            for (size_t i = desk->callMark; i < desk->window.received.size() && !answered; ++i) {
                const Notification& n = desk->window.received[i];
                answered = n.message == NotifyCallerEvent && n.wParam == CALLER_EVENT_ERROR;
            }
            desk->callPending = !answered && now - desk->lastCall < std::chrono::seconds(3);
        }
        if (current == nullptr) {
            // Calls of one desk are more than 60 ms apart, so a desk with nobody waiting does not
            // call on every round of the loop. The marks are taken before Call() so that an answer
            // arriving during it still counts.
            if (!desk->callPending && now - desk->lastCall > std::chrono::milliseconds(60)) {
                desk->lastCall = now;
                desk->callPending = true;
                desk->callMark = desk->window.received.size();
                desk->callSessions = desk->window.links.size();
                caller->Call("", "", TRUE);
            }
            continue;
        }
        const std::string id = current->GetId().Str();
        if ((current->GetState() & 0x2) == 0) {
            // The begin is sent once for a client and again only if the state has not changed
            // after a second: sent at 0 ms, it is repeated at the first step past 1000 ms.
            if (desk->serving != id || now - desk->servingSince > std::chrono::seconds(1)) {
                desk->serving = id;
                desk->servingSince = now;
                caller->BeginDealwith();
            }
            continue;
        }
        if (desk->serving != id) {
            desk->serving = id;  // in service already (resumed)
            desk->servingSince = now;
        }
        if (now - desk->servingSince >= m_serviceLength) {
            // With a service length of 200 ms and an end sent at 5000, servingSince becomes 6000,
            // so the same client is not ended again before 6200. A new client resets it through
            // the id check above.
            desk->servingSince = now + std::chrono::seconds(1);  // one end per service
            caller->EndDealWith("");
        }
    }
    CheckNoTicketHeldTwice();
}

// Maps each client id to the first desk found holding it. emplace leaves an existing entry alone,
// so a failed insert means a second holder and at->second names the first. Displays are left out.
// The check runs at every step, so a ticket that stays held twice is counted again each time.
void KeptDesks::CheckNoTicketHeldTwice() {
    std::map<std::string, std::string> holders;
    for (const auto& desk : m_desks) {
        CCaller* caller = desk->kept->Caller();
        if (desk->isVirtual || caller == nullptr) {
            continue;
        }
        CPtrList& clients = caller->GetCurClients();
        for (POSITION pos = clients.GetHeadPosition(); pos != nullptr;) {
            const std::string id = static_cast<CQClient*>(clients.GetNext(pos))->GetId().Str();
            const auto [at, fresh] = holders.emplace(id, desk->address);
            if (!fresh) {
                ++m_heldTwice;
                ADD_FAILURE() << id << " is held by desks " << at->second << " and "
                              << desk->address;
            }
        }
    }
}

void KeptDesks::Run(int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
        CEventLoop::Current().RunOnce(5);
        Work();
    }
}

// The condition is tested before the time and before any step, so one that already holds returns
// true even with ms at 0.
bool KeptDesks::RunUntil(const std::function<bool()>& done, int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (Clock::now() > end) {
            return false;
        }
        CEventLoop::Current().RunOnce(5);
        Work();
    }
    return true;
}
