#include "ServerClinic.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string_view>

#include "Config.h"
#include "Passwords.h"
#include "ServerCore.h"
#include "ServerProcess.h"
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

ServerClinic::ServerClinic(const DayModel& model)
    : m_model(model), m_callers(std::make_unique<CPtrList>()) {}

ServerClinic::~ServerClinic() {
    m_desks.push_back(std::move(m_kiosk));
    for (auto& desk : m_desks) {
        if (desk && desk->caller && !desk->window.released) {
            desk->caller->Release();
        }
    }
    delete m_socket;
    if (m_server) {
        m_server->Stop(3000);
    }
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
    config.kiosks.push_back({"K01", hash, {}, qserver::kMaxRate});
    config.limits.ticketsPerQueuePerMinute = qserver::kMaxRate;
    config.limits.callersPerConnection = static_cast<size_t>(desks) + 1;  // and the kiosk
    config.limits.clients = 1000000;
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
    m_server = std::make_unique<CServerProcess>();
    m_server->SetErrorFile("/dev/null");
    const bool started = m_server->Start(serverPath, {"--listen", "127.0.0.1:0", "--config", path},
                                         kAnswerTimeoutMs, error);
    unlink(path);
    if (!started) {
        m_server.reset();
        return false;
    }
    for (int i = 0; i < desks; ++i) {
        m_desks.push_back(std::make_unique<DeskCaller>(*this, WorkerId(i)));
        DeskCaller& desk = *m_desks.back();
        desk.caller = new CCaller(&desk.window, DeskAddress(i).c_str());
        desk.caller->SetDeferLoginPause(1);  // every desk logs in at once
        m_callers->AddTail(desk.caller);
    }
    m_kiosk = std::make_unique<DeskCaller>(*this, "");
    m_kiosk->caller = new CCaller(&m_kiosk->window, kKioskAddress);
    m_callers->AddTail(m_kiosk->caller);
    m_socket = new CCallerSocket(m_callers.get());
    if (!m_socket->Create() ||
        !m_socket->Connect("127.0.0.1", static_cast<UINT>(m_server->Port()))) {
        error = "cannot connect to the server";
        return false;
    }
    if (!RunUntil([this] { return m_socket->IsConnect() != 0; }, "the connection")) {
        error = m_error;
        return false;
    }
    for (int i = 0; i < desks; ++i) {
        m_desks[i]->caller->Login(WorkerId(i).c_str(), kPassword, "Doctor");
    }
    for (int i = 0; i < desks; ++i) {
        DeskWindow& window = m_desks[i]->window;
        if (!RunUntil([&window] { return window.loggedIn || window.released; },
                      "the log-in of desk " + DeskAddress(i)) ||
            window.released) {
            error = m_error.empty() ? "desk " + DeskAddress(i) + " could not log in" : m_error;
            return false;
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
        if (desk.window.errorCode != qserver::kErrorNobodyWaiting) {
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
