/*
 * Plays a day model against a real server process. Start turns the model into a configuration,
 * launches the server, connects the callers and logs them in; it must succeed before anything else
 * is called. Arrive, CheckIn and SetTime then speak through the kiosk, and Call, Begin and SendOn
 * through a desk. Answers come in while the event loop runs, in RunUntil or Settle, and each
 * DeskWindow notes its own; tickets are known to the simulator by number and to the server by id,
 * with m_ids and m_numbers mapping between the two. The first failure stays in m_error.
 */
#include "ServerClinic.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "ServerProcess.h"
#include "auth/Passwords.h"
#include "config/Config.h"
#include "text/MessageText.h"
#include "varnet.h"

namespace sim {

namespace {

// Every simulated worker's password and the kiosk's secret: the server is the simulator's own,
// on a loopback port, for the length of a run.
const char kPassword[] = "simulated";
// The limit of each wait in RunUntil, and of the server's own start.
constexpr int kAnswerTimeoutMs = 10000;
// The kiosk's caller: an address that is no desk's.
const char kKioskAddress[] = "5000";

// Desk 0 is at 5001, one above the kiosk's address, and its worker is W5001.
std::string DeskAddress(int desk) {
    return std::to_string(5001 + desk);
}

std::string WorkerId(int desk) {
    return "W" + DeskAddress(desk);
}

// Display 0 is at 9001, clear of the desks' addresses for up to 4000 desks.
std::string DisplayAddress(size_t display) {
    return std::to_string(9001 + display);
}

}  // namespace

// The host window of one desk, or of the kiosk (no worker id): what the server last answered to
// it. The kiosk's tickets are numbered as their answers come.
class ServerClinic::DeskWindow : public CWnd {
public:
    DeskWindow(ServerClinic& clinic, std::string workerId)
        : m_clinic(clinic), m_workerId(std::move(workerId)) {}

    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        if (message == NotifyMedia) {
            // The message arrives as a bare pointer that this window has to free; the simulator
            // has no use for its content.
            delete reinterpret_cast<CMediaMsg*>(lParam);
        } else if (message == NotifyCallerEvent) {
            // Both flags latch: a later event does not clear them, nor does Expect. The arrival of
            // the queues counts as the log-in.
            loggedIn = loggedIn || wParam == CALLER_EVENT_QUEUES;
            released = released || wParam == CALLER_EVENT_RELEASED;
        } else if (message == NotifyRawText) {
            // A received event is shown as its payload: " /Data <kind>/<field> ...".
            const CString text(reinterpret_cast<const char*>(lParam), static_cast<int>(wParam));
            Take(text, std::string_view(text.GetString(), text.GetLength()));
        }
        return 0;
    }

    // Forgets the last answer before a command.
    void Expect() {
        // Has to run before the command is sent: with the last answer still standing, RunUntil
        // would return at once and the caller would read old results.
        answered = false;
        called.clear();
        errorCode = 0;
        errorText.clear();
    }

    const std::string& WorkerId() const { return m_workerId; }

    bool loggedIn = false;
    bool released = false;
    // What RunUntil waits for after a command; an error sets it too, so a refusal ends the wait
    // without running into the timeout.
    bool answered = false;
    // The id of the ticket the last call brought; still empty after a refusal, which is how Call
    // tells the two apart.
    std::string called;
    int errorCode = 0;
    std::string errorText;

private:
    void Take(const CString& text, std::string_view view) {
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix.
        const auto is = [&view](const char* kind) { return view.rfind(kind, 0) == 0; };
        if (is(" /Data Error")) {
            errorCode = GetIntValue(text, "/ErrorCode");
            errorText = GetStrValue(text, "/String").GetString();
            answered = true;
            // Only the kiosk has no worker id. While tickets are outstanding, an error there
            // counts as the answer to one of them and uses up its number; otherwise m_answered
            // would never reach m_sent and Settle would time out.
            if (m_workerId.empty() && m_clinic.m_answered < m_clinic.m_sent) {
                ++m_clinic.m_answered;  // a ticket refused
                m_clinic.Fail("a ticket was refused: " + errorText);
            }
        } else if (is(" /Data KioskLogin") || is(" /Data Clock")) {
            answered = true;
        } else if (is(" /Data Ticket")) {
            // A new ticket, or a missed one checked in again (its number kept).
            const std::string id = GetStrValue(text, "/QClientId").GetString();
            // Numbers follow the order of the answers, which matches the order of Arrive's
            // commands: after Arrive returned 0 and 1, the first new id becomes 0 and the second
            // 1. An id already known is a check-in and must not be counted, or every later number
            // would be off by one.
            if (m_clinic.m_numbers.count(id) == 0) {
                m_clinic.m_ids[m_clinic.m_answered] = id;
                m_clinic.m_numbers[id] = m_clinic.m_answered++;
            }
        } else if (is(" /Data TransferItem") && !m_workerId.empty() &&
                   std::string(GetStrValue(text, "/NewQueueId").GetString()) == m_workerId) {
            // Only a transfer to this window's own worker answers its call; one to another queue
            // or worker leaves the wait going.
            called = GetStrValue(text, "/QClientId").GetString();
            answered = true;
        }
    }

    ServerClinic& m_clinic;
    const std::string m_workerId;
};

// One party to the server, be it a desk, a display or the kiosk. Its caller is given the address
// of window, so the object must stay where it is; Connection therefore holds it by unique_ptr.
struct ServerClinic::DeskCaller {
    DeskCaller(ServerClinic& clinic, std::string workerId) : window(clinic, std::move(workerId)) {}
    DeskWindow window;
    CCaller* caller = nullptr;  // null once released
    std::string current;        // the id of the desk's client; empty when none
    bool begun = false;         // its service began
    bool keepsMissed = false;   // the desk's queue puts a client who did not come aside
};

// The callers of one connection; the socket deletes itself when the server closes it.
struct ServerClinic::Connection {
    // The list the socket is given; the objects that go with its callers are in owned.
    CPtrList callers;
    std::vector<std::unique_ptr<DeskCaller>> owned;
    CCallerSocket* socket = nullptr;
};

ServerClinic::ServerClinic(const DayModel& model, ClinicLayout layout)
    : m_model(model), m_layout(std::move(layout)) {}

// Takes things down in the reverse of Start's order: a connection's callers, then its socket, and
// the server process last. A caller whose window has seen the released event is not released
// again.
ServerClinic::~ServerClinic() {
    for (auto& connection : m_connections) {
        for (auto& desk : connection->owned) {
            if (desk->caller && !desk->window.released) {
                desk->caller->Release();
            }
        }
        delete connection->socket;
    }
    if (m_server) {
        m_server->Stop(3000);
    }
}

int ServerClinic::ServerPid() const {
    return m_server ? static_cast<int>(m_server->Pid()) : -1;
}

// An empty workerId makes the caller the kiosk's. The reference stays valid as more callers are
// added, since owned moves only its pointers; m_desks, m_displays and m_kiosk rely on that.
ServerClinic::DeskCaller& ServerClinic::AddCaller(Connection& connection,
                                                  const std::string& address,
                                                  const std::string& workerId) {
    connection.owned.push_back(std::make_unique<DeskCaller>(*this, workerId));
    DeskCaller& desk = *connection.owned.back();
    desk.caller = new CCaller(&desk.window, address.c_str());
    desk.caller->SetDeferLoginPause(1);  // every desk logs in at once
    connection.callers.AddTail(desk.caller);
    return desk;
}

// Keeps the first failure only, as later ones are often just its consequences.
void ServerClinic::Fail(const std::string& what) {
    if (m_error.empty()) {
        m_error = what;
    }
}

// Turns this thread's event loop until done holds. The condition is tested before the deadline, so
// one that already holds succeeds without a turn; a timeout is recorded through Fail.
bool ServerClinic::RunUntil(const std::function<bool()>& done, const std::string& what) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerTimeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            Fail("the server did not answer in time: " + what);
            return false;
        }
        CEventLoop::Current().RunOnce(100);
    }
    return true;
}

// Meant for one call per object, since it adds to the lists of connections and desks. The callers
// are all made before the sockets, because each socket is given its finished list.
bool ServerClinic::Start(const std::string& serverPath, std::string& error) {
    const std::string hash = qserver::HashPassword(kPassword);
    if (hash.empty()) {
        error = "no password hash could be made";
        return false;
    }
    qserver::Config config;
    config.codePage = 65001;
    config.announcement = qserver::DefaultAnnouncement("en");
    int desks = 0;
    for (const QueueModel& queue : m_model.queues) {
        qserver::QueueConfig& made = config.queues.emplace_back();
        made.id = queue.id;
        made.name = queue.name.empty() ? "Queue " + queue.id : queue.name;
        made.fairness.interleave = static_cast<size_t>(queue.interleave);
        made.fairness.agingMinutes = static_cast<size_t>(queue.agingMinutes);
        // Non-zero only where the model has clients who return; keepsMissed is set below by the
        // same test, so that server and simulator agree on which queues put a client aside.
        made.missedReturnAfter = queue.returnShare > 0 ? static_cast<size_t>(queue.returnAfter) : 0;
        made.chosenWorkerMinutes = 1440;  // the desks stay logged in all day
        for (const ClassModel& priority : queue.classes) {
            // Queues may share a class: it is added once, with the rank given by the first queue
            // that names it.
            if (!config.FindPriorityClass(priority.id)) {
                config.priorityClasses.push_back(
                    {priority.id, priority.rank, {{"en", priority.id}}});
            }
        }
        // desks counts on across the queues: with queues of 2 and 3 desks the second has desks 2
        // to 4, at 5003 to 5005. Call, Begin and SendOn take these indices.
        for (int i = 0; i < queue.desks; ++i, ++desks) {
            config.desks.push_back(
                {DeskAddress(desks), "Desk " + std::to_string(desks + 1), "", "", "", {queue.id}});
            config.workers.push_back(
                {WorkerId(desks), "Worker " + std::to_string(desks + 1), hash, {queue.id}, {}});
        }
    }
    for (size_t i = 0; i < m_layout.displays.size(); ++i) {
        const std::string id = std::to_string(i + 1);
        config.desks.push_back({DisplayAddress(i), "Hall " + id, "", "", "", m_layout.displays[i]});
        config.workers.push_back(
            {"V" + DisplayAddress(i), "Display " + id, hash, m_layout.displays[i], {}});
    }
    config.kiosks.push_back({"K01", hash, {}, qserver::kMaxRate});
    // Runs after the queues, when the classes are complete, so that the kiosk may ask for each of
    // them.
    for (const qserver::PriorityClassConfig& priority : config.priorityClasses) {
        config.kiosks.back().priorityClasses.push_back(priority.id);
    }
    config.limits.ticketsPerQueuePerMinute = qserver::kMaxRate;
    // Without a figure in the layout all desks share one connection. With 25 desks and 10 per
    // connection there are three, of 10, 10 and 5, and the first also carries the kiosk.
    const int perConnection = m_layout.desksPerConnection > 0 ? m_layout.desksPerConnection : desks;
    config.limits.callersPerConnection = static_cast<size_t>(perConnection) + 1;  // the kiosk
    config.limits.clients = 1000000;
    config.network.connectionsPerPeer = config.limits.connections;  // all from the loopback
    const std::string invalid = qserver::ValidateConfig(config);
    if (!invalid.empty()) {
        error = "the clinic made for the model is refused: " + invalid;
        return false;
    }
    // A writable array, because mkstemp puts the name it chose in place of the X's.
    char path[] = "/tmp/varnet-sim-XXXXXX";
    const int fd = mkstemp(path);
    const std::string json = qserver::FormatConfig(config);
    const bool written =
        fd >= 0 && write(fd, json.data(), json.size()) == static_cast<ssize_t>(json.size());
    if (fd >= 0) {
        close(fd);
    }
    if (!written) {
        error = "cannot write the clinic's configuration to /tmp";
        unlink(path);
        return false;
    }
    // Port 0 lets the system pick a free port, so that runs side by side do not collide; Port()
    // gives the chosen one for the connections below.
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--config", path};
    if (m_layout.simulatedClock) {
        args.push_back("--simulated-clock");
    }
    if (!m_layout.database.empty()) {
        args.insert(args.end(), {"--db", m_layout.database});
    }
    m_server = std::make_unique<CServerProcess>();
    m_server->SetErrorFile("/dev/null");
    const bool started = m_server->Start(serverPath, args, kAnswerTimeoutMs, error);
    // Removed whether or not the start succeeded, so the server must have read its configuration
    // by the time Start returns.
    unlink(path);
    if (!started) {
        // Leaves no process object behind, so ServerPid answers -1 and the destructor has nothing
        // to stop.
        m_server.reset();
        return false;
    }
    for (int i = 0; i < desks; ++i) {
        if (i % perConnection == 0) {
            m_connections.push_back(std::make_unique<Connection>());
        }
        m_desks.push_back(&AddCaller(*m_connections.back(), DeskAddress(i), WorkerId(i)));
    }
    // Walks the queues in the order the configuration was made in, so that each desk index meets
    // its own queue.
    for (size_t q = 0, desk = 0; q < m_model.queues.size(); ++q) {
        for (int i = 0; i < m_model.queues[q].desks; ++i, ++desk) {
            m_desks[desk]->keepsMissed = m_model.queues[q].returnShare > 0;
        }
    }
    m_kiosk = &AddCaller(*m_connections.front(), kKioskAddress, "");
    for (size_t i = 0; i < m_layout.displays.size(); ++i) {
        m_connections.push_back(std::make_unique<Connection>());
        m_displays.push_back(
            &AddCaller(*m_connections.back(), DisplayAddress(i), "V" + DisplayAddress(i)));
        m_displays.back()->caller->SetVirtual(1);
    }
    for (auto& connection : m_connections) {
        connection->socket = new CCallerSocket(&connection->callers);
        if (!connection->socket->Create() ||
            !connection->socket->Connect("127.0.0.1", static_cast<UINT>(m_server->Port()))) {
            error = "cannot connect to the server";
            return false;
        }
        CCallerSocket* socket = connection->socket;
        if (!RunUntil([socket] { return socket->IsConnect() != 0; }, "a connection")) {
            error = m_error;
            return false;
        }
    }
    std::vector<DeskCaller*> workers = m_desks;
    workers.insert(workers.end(), m_displays.begin(), m_displays.end());
    // In waves: the server checks at most 32 passwords of one peer host at a time (LoginPolicy)
    // and refuses a log-in beyond.
    constexpr size_t kWave = 16;
    // A wave starts only when the one before has been answered in full, so at most 16 log-ins are
    // under way: 40 workers go as 16, 16 and 8.
    for (size_t first = 0; first < workers.size(); first += kWave) {
        const size_t end = std::min(workers.size(), first + kWave);
        for (size_t i = first; i < end; ++i) {
            workers[i]->caller->Login(workers[i]->window.WorkerId().c_str(), kPassword, "Doctor");
        }
        for (size_t i = first; i < end; ++i) {
            DeskWindow& window = workers[i]->window;
            if (!RunUntil([&window] { return window.loggedIn || window.released; },
                          "the log-in of " + window.WorkerId()) ||
                window.released) {
                // A timeout has left its text in m_error; a release ends the wait without one, so
                // the worker is named here.
                error = m_error.empty() ? window.WorkerId() + " could not log in" : m_error;
                return false;
            }
        }
    }
    DeskWindow& kiosk = m_kiosk->window;
    kiosk.Expect();
    m_kiosk->caller->SendString(CString("/Cmd KioskLogin /KioskId K01 /Secret ") + kPassword);
    if (!RunUntil([&kiosk] { return kiosk.answered; }, "the kiosk's log-in") ||
        kiosk.errorCode != 0) {
        error = m_error.empty() ? "the kiosk could not log in: " + kiosk.errorText : m_error;
        return false;
    }
    return true;
}

// Returns at once with the ticket's number, the count of those sent before it; the server's id for
// it comes later, by way of Settle. An empty classId or a negative chosenDesk leaves that field
// out.
long ServerClinic::Arrive(const std::string& queueId, const std::string& classId, int chosenDesk) {
    std::string command = "/Cmd AddClient /QueueId " + queueId + " /Name Visitor";
    if (!classId.empty()) {
        command += " /Priority " + classId;
    }
    if (chosenDesk >= 0) {
        command += " /Worker " + WorkerId(chosenDesk);
    }
    m_kiosk->caller->SendString(command.c_str());
    return m_sent++;
}

// Sets the server's clock to minutes into the model's day. A smaller value than the last one
// starts another day, so the time sent never runs backwards.
void ServerClinic::SetTime(double minutes) {
    if (!m_layout.simulatedClock) {
        return;
    }
    if (m_dayStart == 0) {
        m_dayStart = std::time(nullptr) + 60;  // after the server's own start
    } else if (minutes < m_lastMinutes) {
        // If the last day ended at minute 480, the next starts at minute 540 of it; m_lastSet
        // still holds the old day's last time here.
        m_dayStart = m_lastSet + 3600;  // a new day, an hour after the last one's end
    }
    m_lastMinutes = minutes;
    const time_t at = m_dayStart + static_cast<time_t>(std::llround(minutes * 60));
    // The clock has whole seconds: minutes 1.001 and 1.002 both round to second 60, and the second
    // call sends nothing.
    if (at == m_lastSet) {
        return;
    }
    m_lastSet = at;
    DeskWindow& kiosk = m_kiosk->window;
    kiosk.Expect();
    m_kiosk->caller->SendString(("/Cmd Clock /At " + std::to_string(at)).c_str());
    // One connection keeps the order of its texts; on several, a desk's command could pass it.
    if (m_connections.size() > 1) {
        RunUntil([&kiosk] { return kiosk.answered; }, "the clock");
    }
}

// Works for tickets still in m_ids, which Call keeps for a client put aside as missed. It does not
// wait, and the answer is not counted in m_answered.
void ServerClinic::CheckIn(long ticket) {
    const auto id = m_ids.find(ticket);
    if (id == m_ids.end()) {
        Fail("a ticket checked in again was never issued");
        return;
    }
    m_kiosk->caller->SendString(("/Cmd CheckIn /QClientId " + id->second).c_str());
}

// Waits until each ticket sent is issued or refused, then turns the loop until a turn has nothing
// more, which also takes in what is not counted, such as the answer to a check-in.
bool ServerClinic::Settle() {
    if (!RunUntil([this] { return m_answered >= m_sent; }, "the tickets")) {
        return false;
    }
    while (CEventLoop::Current().RunOnce(20) > 0) {
    }
    return true;
}

// Ends with the desk's last client and calls the next, giving the ticket's number. It gives -1
// when nobody waits, which is no failure, and also on a failure, which is then in m_error.
long ServerClinic::Call(int index) {
    DeskCaller& desk = *m_desks[index];
    if (!desk.current.empty()) {
        // Done with, unless put aside as missed (it may be checked in again under its id): its
        // id may be given out again.
        if (desk.begun || !desk.keepsMissed) {
            // Both entries have to go: if the server gives the id out again, Take must see it as
            // new and number it. The entry in m_ids goes first, because its key is read through
            // the iterator erased next.
            const auto number = m_numbers.find(desk.current);
            if (number != m_numbers.end()) {
                m_ids.erase(number->second);
                m_numbers.erase(number);
            }
        }
        desk.current.clear();
    }
    desk.begun = false;
    desk.window.Expect();
    desk.caller->Call(CString(), CString(), TRUE);
    if (!RunUntil([&desk] { return desk.window.answered; }, "a call")) {
        return -1;
    }
    if (desk.window.called.empty()) {
        // An empty queue is an ordinary answer of the day; any other refusal is recorded.
        if (desk.window.errorCode != SERVER_ERROR_NOBODY_WAITING) {
            Fail("a call was refused: " + desk.window.errorText);
        }
        return -1;
    }
    const auto number = m_numbers.find(desk.window.called);
    if (number == m_numbers.end()) {
        Fail("the server called " + desk.window.called + ", a ticket it never issued");
        return -1;
    }
    desk.current = desk.window.called;
    return number->second;
}

// Marks the client as having come, so that the next Call forgets the ticket even in a queue that
// puts missed clients aside.
void ServerClinic::Begin(int index) {
    m_desks[index]->begun = true;
    m_desks[index]->caller->SendString("/Cmd BeginSrv");
}

// With current cleared, the next Call at this desk leaves the ticket's entries in both maps, and
// the desk that calls it later gets the same number.
void ServerClinic::SendOn(int index, const std::string& queueId) {
    m_desks[index]->current.clear();  // it waits again, under the same id
    m_desks[index]->caller->SendString(("/Cmd EndSrv /MinQueueId " + queueId).c_str());
}

}  // namespace sim
