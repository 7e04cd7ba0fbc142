#include "ServerClinic.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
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
constexpr int kAnswerTimeoutMs = 10000;
// The kiosk's caller: an address that is no desk's.
const char kKioskAddress[] = "5000";

std::string DeskAddress(int desk) {
    return std::to_string(5001 + desk);
}

std::string WorkerId(int desk) {
    return "W" + DeskAddress(desk);
}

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
            delete reinterpret_cast<CMediaMsg*>(lParam);
        } else if (message == NotifyCallerEvent) {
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
        answered = false;
        called.clear();
        errorCode = 0;
        errorText.clear();
    }

    const std::string& WorkerId() const { return m_workerId; }

    bool loggedIn = false;
    bool released = false;
    bool answered = false;
    std::string called;
    int errorCode = 0;
    std::string errorText;

private:
    void Take(const CString& text, std::string_view view) {
        const auto is = [&view](const char* kind) { return view.rfind(kind, 0) == 0; };
        if (is(" /Data Error")) {
            errorCode = GetIntValue(text, "/ErrorCode");
            errorText = GetStrValue(text, "/String").GetString();
            answered = true;
            if (m_workerId.empty() && m_clinic.m_answered < m_clinic.m_sent) {
                ++m_clinic.m_answered;  // a ticket refused
                m_clinic.Fail("a ticket was refused: " + errorText);
            }
        } else if (is(" /Data KioskLogin")) {
            answered = true;
        } else if (is(" /Data Ticket")) {
            m_clinic.m_numbers[GetStrValue(text, "/QClientId").GetString()] = m_clinic.m_answered++;
        } else if (is(" /Data TransferItem") && !m_workerId.empty() &&
                   std::string(GetStrValue(text, "/NewQueueId").GetString()) == m_workerId) {
            called = GetStrValue(text, "/QClientId").GetString();
            answered = true;
        }
    }

    ServerClinic& m_clinic;
    const std::string m_workerId;
};

struct ServerClinic::DeskCaller {
    DeskCaller(ServerClinic& clinic, std::string workerId) : window(clinic, std::move(workerId)) {}
    DeskWindow window;
    CCaller* caller = nullptr;  // null once released
    std::string current;        // the id of the desk's client; empty when none
};

// The callers of one connection; the socket deletes itself when the server closes it.
struct ServerClinic::Connection {
    CPtrList callers;
    std::vector<std::unique_ptr<DeskCaller>> owned;
    CCallerSocket* socket = nullptr;
};

ServerClinic::ServerClinic(const DayModel& model, ClinicLayout layout)
    : m_model(model), m_layout(std::move(layout)) {}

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

void ServerClinic::Fail(const std::string& what) {
    if (m_error.empty()) {
        m_error = what;
    }
}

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
        config.queues.push_back(
            {queue.id, queue.name.empty() ? "Queue " + queue.id : queue.name, "", ""});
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
    config.limits.ticketsPerQueuePerMinute = qserver::kMaxRate;
    const int perConnection = m_layout.desksPerConnection > 0 ? m_layout.desksPerConnection : desks;
    config.limits.callersPerConnection = static_cast<size_t>(perConnection) + 1;  // the kiosk
    config.limits.clients = 1000000;
    config.network.connectionsPerPeer = config.limits.connections;  // all from the loopback
    const std::string invalid = qserver::ValidateConfig(config);
    if (!invalid.empty()) {
        error = "the clinic made for the model is refused: " + invalid;
        return false;
    }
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
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--config", path};
    if (!m_layout.database.empty()) {
        args.insert(args.end(), {"--db", m_layout.database});
    }
    m_server = std::make_unique<CServerProcess>();
    m_server->SetErrorFile("/dev/null");
    const bool started = m_server->Start(serverPath, args, kAnswerTimeoutMs, error);
    unlink(path);
    if (!started) {
        m_server.reset();
        return false;
    }
    for (int i = 0; i < desks; ++i) {
        if (i % perConnection == 0) {
            m_connections.push_back(std::make_unique<Connection>());
        }
        m_desks.push_back(&AddCaller(*m_connections.back(), DeskAddress(i), WorkerId(i)));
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

long ServerClinic::Arrive(const std::string& queueId) {
    m_kiosk->caller->SendString(("/Cmd AddClient /QueueId " + queueId + " /Name Visitor").c_str());
    return m_sent++;
}

bool ServerClinic::Settle() {
    if (!RunUntil([this] { return m_answered >= m_sent; }, "the tickets")) {
        return false;
    }
    while (CEventLoop::Current().RunOnce(20) > 0) {
    }
    return true;
}

long ServerClinic::Call(int index) {
    DeskCaller& desk = *m_desks[index];
    if (!desk.current.empty()) {
        m_numbers.erase(desk.current);  // done with: its id may be given out again
        desk.current.clear();
    }
    desk.window.Expect();
    desk.caller->Call(CString(), CString(), TRUE);
    if (!RunUntil([&desk] { return desk.window.answered; }, "a call")) {
        return -1;
    }
    if (desk.window.called.empty()) {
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

void ServerClinic::Begin(int index) {
    m_desks[index]->caller->SendString("/Cmd BeginSrv");
}

void ServerClinic::SendOn(int index, const std::string& queueId) {
    m_desks[index]->current.clear();  // it waits again, under the same id
    m_desks[index]->caller->SendString(("/Cmd EndSrv /MinQueueId " + queueId).c_str());
}

}  // namespace sim
