/*
 * Plays a scripted clinic morning against a real queue server process and checks each step, so
 * that a run is both a demonstration and a test. One path of control leads from start-up and
 * log-in through the morning to the log-off and the server's report; a check that fails throws,
 * which skips the remaining steps and goes to the cleanup. Steps wait by running the desk
 * connection until a condition holds, while the desk windows record what arrives and the observer
 * methods print it. The checks read that recorded state, not the log. The first desk is the hall
 * display, whose mirrored tables show how the queues stand.
 */
#include "Script.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "DeskConnection.h"
#include "DeskWindow.h"
#include "HardwareCaller.h"
#include "MirroredList.h"
#include "ServerProcess.h"
#include "Terminal.h"

namespace {

// Limit for a step that needs just an answer from the server; Start also gives it to the
// connection as its time to come up.
constexpr int kStepTimeoutMs = 4000;
// Longer limit for waits on randomly arriving patients, chosen in ExpectSoon.
constexpr int kArrivalTimeoutMs = 20000;
// Goes to the link keeper as the period of the callers' timers. Pause waits for three periods and
// NoShow relies on the timer to call the next client, so a larger value must still fit within
// kStepTimeoutMs.
constexpr UINT kCallTimerMs = 800;
// One second of the run stands for one minute of the clinic's morning, which begins at 08:00.
constexpr int kMorningStartMinutes = 8 * 60;

// One desk as the script sees it: its fixed identity, its window, and a tally of its own services
// that PrintReport compares with the server's report.
struct Desk {
    Desk(const char* address, const char* user, const char* callName, bool isVirtual)
        : address(address), user(user), callName(callName), isVirtual(isVirtual) {}

    // The three texts are kept as pointers, not copied, so they must outlive the desk; Start
    // passes string literals.
    const char* address;
    const char* user;
    // The words that the voice text of this desk's calls must contain. It is empty for the hall
    // display, which makes no calls in the script.
    const char* callName;
    bool isVirtual;
    // Held by pointer so that the window keeps its address when the vector of desks grows; other
    // objects are given that address.
    std::unique_ptr<CDeskWindow> window;
    // Raised by End alone. A client who is transferred during the service is not counted.
    int served = 0;
    std::vector<int> scores;
    // Set by End and read by Score, because the client has left the desk's current list by the
    // time the score is given.
    std::string lastServed;
};

// A step that did not do what it should; the run ends with its text.
class StepFailed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Expects a format with one conversion for a double. The result is cut to 31 characters; "%.2f"
// with 4.5 gives "4.50".
std::string Format(const char* format, double value) {
    char text[32];
    std::snprintf(text, sizeof(text), format, value);
    return text;
}

// Strips spaces only, not tabs or line ends. A text of nothing but spaces must be caught first,
// because substr would throw on npos. For "  9 " the first and last positions are both 2, so one
// character is taken, "9".
std::string Trim(const std::string& text) {
    const size_t first = text.find_first_not_of(' ');
    return first == std::string::npos ? std::string()
                                      : text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// Declares the connection before the desks, so the desks are destroyed first. Run therefore closes
// the connection itself while the windows still exist.
class Script : public DeskObserver {
public:
    explicit Script(const ScriptOptions& options) : m_options(options) {}
    int Run();

    void OnCallerEvent(CDeskWindow& desk, WPARAM code) override;
    void OnAnnouncement(CDeskWindow& desk, const CMediaMsg& media,
                        const std::string& origin) override;
    void OnQueueState(CDeskWindow& desk, CCaller::CAttachQueuePtr* queue) override;
    void OnTalk(CDeskWindow& desk, WPARAM code, const std::string& text) override;
    void OnDisconnected(CDeskWindow& desk) override;
    void OnDevice(CDeskWindow& desk, const std::string& received) override;
    void OnSession(CDeskWindow& desk, WPARAM code, const LinkEvent& event) override;

private:
    void OnLink(WPARAM code, const LinkEvent& event);
    void RestartServer();
    std::vector<std::string> ServerArgs() const;
    void Morning();
    void Start();
    void LogIn();
    void Finish();
    void PrintReport();

    std::string CallNext(Desk& desk, DWORD minWaiting = 1);
    void Begin(Desk& desk);
    void End(Desk& desk, const char* nextQueue);
    void Score(Desk& desk, int score);
    void CallAgain(Desk& desk);
    void Transfer(Desk& desk, const char* queueId);
    void Pause(Desk& desk);
    void ToggleQueue(Desk& desk, const char* queueId);
    void NoShow(Desk& desk);

    void Expect(bool ok, const std::string& what);
    void ExpectSoon(const std::function<bool()>& done, const std::string& what);
    void CheckTables();
    void PrintTables();
    bool HallShows(const char* queueId, const std::string& clientId, bool atTail = false);
    void Say(const std::string& line);
    void StartBoard();
    std::string Name(CDeskWindow& desk) const;
    std::string Bold(const std::string& text) const;
    CCaller& CallerOf(Desk& desk);
    std::string ClientText(CCaller& caller);

    // A reference, so the options must outlive the script.
    const ScriptOptions& m_options;
    // The zero point of the clock that Say prints, taken when the script is constructed.
    std::chrono::steady_clock::time_point m_started = std::chrono::steady_clock::now();
    std::string m_database;
    std::string m_directory;
    CServerProcess m_server;
    CServerProcess m_board;
    // Stays empty when no board was started; Run then does not wait for Enter, even with the stay
    // option.
    std::string m_boardUrl;
    CDeskConnection m_connection;
    // The order is fixed: index 0 is the hall display, then Room 1, Room 3 and Room 4. Morning and
    // the table checks address desks by index.
    std::vector<Desk> m_desks;
    std::unique_ptr<CHardwareCaller> m_device;
    // One board shared by all desk windows, each of which is handed its address in Start.
    CMediaTextShow m_hallBoard;
    CString m_pauseText = "Paused";  // in the sample clinic's language, as its words are
    // 0 until the first start has reported its port, then unchanged for the rest of the run.
    int m_serverPort = 0;
    // Every desk is logged off and the server is ending: the link is not kept any more.
    bool m_ending = false;
};

// Returns 0 when every step passed and 1 when a check failed. A step must fail with StepFailed,
// the type caught here, to reach the cleanup below.
int Script::Run() {
    int status = 0;
    try {
        Start();
        LogIn();
        Morning();
        if (m_options.stay && !m_boardUrl.empty()) {
            Say("the hall board stays at " + m_boardUrl + "; press Enter to end the morning");
            std::fflush(stdout);
            std::getchar();
        }
        Finish();
        PrintReport();
    } catch (const StepFailed& failure) {
        // Flushed first so that the log lines come before the failure message when both streams go
        // to the same terminal.
        std::fflush(stdout);
        std::fprintf(stderr, "varnet-desk: the demo FAILED: %s\n", failure.what());
        status = 1;
    }
    // After a full run Finish has already closed and stopped these; the calls here are for a run
    // that a failed check cut short. The connection goes before the server, so that the desks do
    // not see the stop as a lost link to be restored.
    m_connection.Close();  // the keeper releases every caller
    m_board.Stop(3000);
    m_server.Stop(3000);
    // The files go before the directory because rmdir removes only an empty one. The results are
    // not checked: the two board files exist only if a board was started.
    unlink((m_directory + "/board.json").c_str());
    unlink((m_directory + "/board.pw").c_str());
    unlink(m_database.c_str());
    rmdir(m_directory.c_str());
    return status;
}

void Script::Start() {
    // mkdtemp replaces the six X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char directory[] = "/tmp/varnet-demo-XXXXXX";
    Expect(mkdtemp(directory) != nullptr, "a temporary directory for the server's database");
    m_directory = directory;
    m_database = m_directory + "/clinic.db";
    std::string error;
    Expect(m_server.Start(m_options.serverPath, ServerArgs(), 10000, error),
           "the queue server starts: " + error);
    // Must be stored before any restart, since ServerArgs builds the listening address from it.
    // During the first start it was still 0, which leaves the choice of port to the system.
    m_serverPort = m_server.Port();
    std::printf(
        "%s\n",
        Bold("A clinic morning at Varnet General (sample clinic of varnet-qserver)").c_str());
    std::printf(
        "One second of this run stands for one minute of the morning; the report's times "
        "are seconds of the run.\n");
    Say("the queue server listens on 127.0.0.1:" + std::to_string(m_server.Port()) +
        ", patients arrive at random (seed:rate " + m_options.arrivals + " per minute)");
    StartBoard();

    // All desks are added before any window is made, and their order must match the labels array
    // below.
    m_desks.emplace_back("0900", "9001", "", true);
    m_desks.emplace_back("0101", "1001", "Consulting room one", false);
    m_desks.emplace_back("0103", "1003", "Consulting room three", false);
    m_desks.emplace_back("0104", "1004", "Consulting room four", false);
    // The link keeper reconnects the desks and logs their workers in again after a restart of
    // the server; it also drives the call timer of every caller.
    LinkKeeperSettings settings;
    settings.servers.push_back(ServerAddress{"127.0.0.1", static_cast<UINT>(m_serverPort)});
    settings.backoff = {100, 1000, 2.0, 0.2};
    settings.connectTimeoutMs = 2000;
    settings.answerTimeoutMs = 3000;
    // Without the call timer a desk would neither repeat a call nor move on from an absent client,
    // and NoShow would time out.
    settings.callTimerMs = kCallTimerMs;
    m_connection.Configure(settings);
    // Installed before the connection starts, so that the first link events already reach OnLink.
    m_connection.SetLinkHandler(
        [this](WPARAM code, const LinkEvent& event) { OnLink(code, event); });
    const char* labels[] = {"Hall", "Room 1", "Room 3", "Room 4"};
    // Each window keeps a reference to this script as its observer, so the script must outlive the
    // windows.
    for (size_t i = 0; i < m_desks.size(); ++i) {
        m_desks[i].window = std::make_unique<CDeskWindow>(labels[i], *this);
        // The hall's board shows every room's call: the ticket in red, the room in yellow.
        m_desks[i].window->Attach(m_connection, m_desks[i].address, m_desks[i].isVirtual,
                                  {&m_hallBoard},
                                  [this](CCaller& caller) { caller.SetPauseMsg(m_pauseText); });
        m_hallBoard.GetAttachOperatersArray().Add(m_desks[i].address);
    }
    // Only the hall display gets mirrored list controls. CheckTables and HallShows depend on them,
    // and without this call CheckTables would fail at its first queue.
    m_desks[0].window->SetWantTables(true);
    m_hallBoard.SetLedAddr("90");
    // The number after the color mark is a Windows color value with red in the lowest byte: 255 is
    // 0x0000FF, red; 65280 is 0x00FF00, green; 65535 is 0x00FFFF, red and green together, yellow.
    m_hallBoard.GetTextArray().Add("%ClientId%`color`255");
    m_hallBoard.GetTextArray().Add(FromUtf8("→`color`65280"));
    m_hallBoard.GetTextArray().Add("%AimWnd%`color`65535");

    // Takes the raw address of Room 1's window, so it can be made only after the loop above has
    // created the windows.
    m_device = std::make_unique<CHardwareCaller>(m_desks[1].window.get(), m_desks[1].address);
    Expect(m_device->Open(error), "a pseudo-terminal for the hardware caller of Room 1: " + error);
    m_desks[1].window->SetDevice(m_device.get());
    Say("Room 1's keypad caller is on " + m_device->DevicePath());

    // Comes last, when every desk is attached and the board, the handler and the keypad caller are
    // in place, so that nothing arriving on connection finds them half set up.
    Expect(m_connection.Start(kStepTimeoutMs, error), "the desks connect: " + error);
}

std::vector<std::string> Script::ServerArgs() const {
    // A restart listens on the port of the first start: the desks know only that address.
    return {"--listen", "127.0.0.1:" + std::to_string(m_serverPort), "--db", m_database,
            "--arrivals", m_options.arrivals,
            // The server's log of every log-in and call would run through the demo's own.
            "--log-level", "warn"};
}

// Logs the desks in one after another, the hall first, then waits until there are enough patients
// for the script's first calls.
void Script::LogIn() {
    for (Desk& desk : m_desks) {
        // The mark is taken before the request, so that an answer arriving at any point after it
        // is counted. The other steps take their marks in the same way.
        const size_t mark = desk.window->Events().size();
        const std::string password = std::string("demo") + desk.user;
        // The returned reference is not needed; the call is made for its check that the desk has a
        // caller at all.
        CallerOf(desk);
        desk.window->LogIn(desk.user, password, desk.isVirtual ? "Display" : "Doctor");
        // Both events are awaited because the waiting counts and the hall's tables need the queue
        // list, not just the accepted log-in.
        ExpectSoon(
            [&] {
                return desk.window->HasEventSince(mark, CALLER_EVENT_LOGIN) &&
                       desk.window->HasEventSince(mark, CALLER_EVENT_QUEUES);
            },
            desk.window->Label() + " logs in and gets its queue list");
        Expect(CallerOf(desk).IsLogin() != 0, desk.window->Label() + " is logged in");
    }
    // The word "arrive" in the description gives this wait the 20 second limit; see ExpectSoon.
    ExpectSoon(
        [this] {
            DWORD total = 0;
            for (Desk& desk : m_desks) {
                const DWORD waiting = CallerOf(desk).GetWaitingCount();
                // 0xFFFFFFFF stands for a count that is not known yet. It has to be excluded by
                // name, since as an unsigned number it would pass for a very long queue.
                if (!desk.isVirtual && (waiting == 0 || waiting == 0xFFFFFFFF)) {
                    return false;
                }
                // Takes the total from the hall display alone, whichever place it has in the loop.
                // With 9 waiting in the hall and 3 at each room the total is 9, not 18, because
                // the rooms' counts are not added to it.
                total = desk.isVirtual ? waiting : total;
            }
            return total >= 8;
        },
        "the first patients arrive in every queue");
    CheckTables();
    Say("the waiting room fills up:");
    PrintTables();
}

// The steps build on each other: a client is called, begun, ended and then scored, in that order.
// The tallies at the end are Room 1 with 3 served and scores 5, 4, 5; Room 3 with 2 served and
// scores 4, 3; Room 4 with 2 served and scores 5, 4. Adding or removing a step changes what
// PrintReport expects, with no constant to update.
void Script::Morning() {
    Desk& room1 = m_desks[1];
    Desk& room3 = m_desks[2];
    Desk& room4 = m_desks[3];

    CallNext(room1);
    CallAgain(room1);
    Begin(room1);
    CallNext(room3);
    Begin(room3);
    CDeskConnection::RunFor(600);
    Say("Dr. Wang sends " + terminal::Utf8(CallerOf(room1).GetCurClientId()) + " on to Surgery");
    End(room1, "02");
    Score(room1, 5);
    End(room3, "");
    Score(room3, 4);

    CallNext(room4);
    Begin(room4);
    Say("the patient in Room 4 belongs to Internal medicine: Dr. Chen transfers them");
    // Takes the place of End for this client, so no score follows and Room 4's tally stays at 0
    // here.
    Transfer(room4, "01");
    PrintTables();

    CallNext(room4);
    Begin(room4);
    CallNext(room1);
    Begin(room1);
    // Placed here because Rooms 1 and 4 each have a client in service, which is the state the
    // restart must preserve; Room 3 has none and covers the empty case.
    RestartServer();
    CDeskConnection::RunFor(700);
    End(room4, "");
    Score(room4, 5);
    End(room1, "");
    Score(room1, 4);

    // Called twice so that the queue is closed and then opened again, leaving it as it was for the
    // steps that follow.
    ToggleQueue(room1, "03");
    ToggleQueue(room1, "03");

    NoShow(room3);
    // NoShow ends with the next client called but not begun, so the service can start here without
    // another CallNext.
    Begin(room3);
    CDeskConnection::RunFor(500);
    End(room3, "");
    Score(room3, 3);

    Pause(room4);
    // This call also ends Room 4's break, which CallNext notices and checks at the hall display.
    CallNext(room4);
    Begin(room4);
    CallNext(room1);
    Begin(room1);
    CDeskConnection::RunFor(600);
    End(room4, "");
    Score(room4, 4);
    End(room1, "");
    Score(room1, 5);
    Say("the morning ends:");
    PrintTables();
}

// The hall board of varnet-board, at the sample clinic's second display desk (the desk demo's own
// hall display is at the first), with its password in a file of the run's directory.
void Script::StartBoard() {
    // The board is optional; without a path m_boardUrl stays empty.
    if (m_options.boardPath.empty()) {
        return;
    }
    const std::string config = m_directory + "/board.json";
    // Both streams are temporaries, closed at the end of their statements, so the files are
    // complete on disk before the board process starts. The configuration names the password file
    // without a directory, and both are written to the same one.
    std::ofstream(m_directory + "/board.pw") << "demo9002\n";
    std::ofstream(config)
        << R"({"clinicName": "Varnet General", "codePage": 936, "minDisplaySeconds": 3,)"
        << R"( "displays": [{"id": "hall", "title": "Main hall", "address": "0901",)"
        << R"( "workerId": "9002", "passwordFile": "board.pw"}]})";
    std::string error;
    // Port 0 lets the system pick a free port, which is read back below to build the address of
    // the page.
    Expect(m_board.Start(m_options.boardPath,
                         {"--config", config, "--server",
                          "127.0.0.1:" + std::to_string(m_server.Port()), "--bind", "127.0.0.1:0"},
                         10000, error),
           "the hall board starts: " + error);
    m_boardUrl = "http://127.0.0.1:" + std::to_string(m_board.Port()) + "/board/hall";
    Say("the hall board shows the rooms' calls at " + m_boardUrl);
}

// The server goes down and comes back on the same database while two rooms serve patients: every
// desk is logged in again by its resume token, the rooms keep their patients, the hall its tables.
void Script::RestartServer() {
    // Taken while the callers still exist, since they are gone once the link drops. The hall
    // display and a room without a client get an empty id.
    std::map<std::string, std::string> serving;
    for (Desk& desk : m_desks) {
        serving[desk.window->Label()] = terminal::Utf8(CallerOf(desk).GetCurClientId());
    }
    // Counts of session codes so far, one per desk in the order of m_desks. Without them the
    // log-in of the morning's start would satisfy the wait below at once.
    std::vector<size_t> marks;
    for (Desk& desk : m_desks) {
        marks.push_back(desk.window->Sessions().size());
    }
    Say("the queue server is restarted while " + serving["Room 1"] + " is with Dr. Wang and " +
        serving["Room 4"] + " with Dr. Chen");
    const int status = m_server.Stop(5000);
    Expect(status == 0, "the queue server stops cleanly (status " + std::to_string(status) + ")");
    std::string error;
    Expect(m_server.Start(m_options.serverPath, ServerArgs(), 10000, error),
           "the queue server starts again on port " + std::to_string(m_serverPort) + ": " + error);
    // Read after Start has returned, so the time reported is that of reconnecting and logging in,
    // without the server's own start.
    const auto restarted = std::chrono::steady_clock::now();
    ExpectSoon(
        [&] {
            for (size_t i = 0; i < m_desks.size(); ++i) {
                CDeskWindow& window = *m_desks[i].window;
                // Asks the window for its caller directly instead of through CallerOf: the caller
                // is null while the link is down, and CallerOf would end the run where this wait
                // should just go on.
                if (!window.HasSessionSince(marks[i], LINK_LOGGED_IN) ||
                    window.Caller() == nullptr || window.Caller()->IsLogin() == 0) {
                    return false;
                }
            }
            return true;
        },
        "every desk is logged in again after the restart");
    for (Desk& desk : m_desks) {
        Expect(desk.window->Kept()->GetSession() == CKeptCaller::Session::LoggedIn,
               desk.window->Label() + " resumed its session");
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - restarted)
                          .count();
    Say("every desk is logged in again " + std::to_string(took) +
        " ms after the server came back; nobody typed a password");
    for (Desk& desk : m_desks) {
        const std::string& id = serving[desk.window->Label()];
        // For a desk that had nobody, the saved id is empty and the wait requires that it still
        // has nobody.
        ExpectSoon([&] { return terminal::Utf8(CallerOf(desk).GetCurClientId()) == id; },
                   desk.window->Label() + " still has " + (id.empty() ? "nobody" : id) +
                       " as its current client");
        if (!id.empty()) {
            // The same bit that Begin waits for: it is set while the client is being served.
            Expect((CallerOf(desk).GetCurClient()->GetState() & 0x2) != 0,
                   desk.window->Label() + " is still serving " + id);
            // The null queue means any queue: a client in service must not have been put back into
            // a waiting list by the restart.
            Expect(!HallShows(nullptr, id), id + " waits in no queue");
        }
    }
    // CheckTables goes through the attached queues and would have nothing to compare while that
    // list is empty, so the tables are awaited first.
    ExpectSoon(
        [this] {
            CCaller& hall = CallerOf(m_desks[0]);
            return !hall.GetAttachQueuePtrs().IsEmpty() && hall.GetWaitingCount() != 0xFFFFFFFF;
        },
        "the hall display has its queue tables again");
    CheckTables();
    PrintTables();
}

// Ends the run in a fixed order: board, desks, server, connection. The desks go in reverse, Room 4
// first and the hall display at the end.
void Script::Finish() {
    m_board.Stop(3000);  // before the server, which it would try to reach again
    // The hall display logs off last: it watches the rooms to the end.
    for (auto it = m_desks.rbegin(); it != m_desks.rend(); ++it) {
        Desk& desk = *it;
        const size_t mark = desk.window->Events().size();
        Say(Name(*desk.window) + " logs off");
        desk.window->LogOff();
        // Not a wait: the event of the release must already have been recorded when LogOff
        // returns.
        Expect(desk.window->HasEventSince(mark, CALLER_EVENT_RELEASED),
               desk.window->Label() + " logs off");
        // The hall display must have a caller immediately after its log-off, while a room may be
        // without one for a moment until the keeper has made it.
        if (desk.isVirtual) {
            Expect(desk.window->Caller() != nullptr && CallerOf(desk).IsLogin() == 0,
                   "the hall display stays, logged off");
        } else {
            // The keeper gives the desk a fresh caller, with nobody logged in.
            ExpectSoon([&] { return desk.window->Caller() != nullptr; },
                       desk.window->Label() + " gets a fresh caller");
            Expect(CallerOf(desk).IsLogin() == 0, desk.window->Label() + " is logged off");
        }
        // A token left over would let the keeper log the worker in again on the next connection.
        Expect(!desk.window->Kept()->CanResume(), desk.window->Label() + " keeps no resume token");
    }
    // Must be set before the server stops. OnLink then closes the connection on the loss, which
    // the wait below relies on; otherwise the keeper would start to reconnect.
    m_ending = true;
    const int status = m_server.Stop(5000);
    Expect(status == 0, "the queue server ends cleanly (status " + std::to_string(status) + ")");
    ExpectSoon([this] { return !m_connection.IsUp(); }, "the connection closes");
    Expect(m_desks[0].window->Disconnected(), "the hall display is told of the disconnection");
    m_connection.Close();
    for (Desk& desk : m_desks) {
        // Closing the connection releases the callers, so a window that still returned one would
        // hold a caller the keeper no longer has.
        Expect(desk.window->Caller() == nullptr, desk.window->Label() + " is released");
    }
}

// Runs the server program once more in its report mode on the run's database, after the server has
// ended, and compares each worker's row with the desk's own tally.
void Script::PrintReport() {
    const RunResult ran = CServerProcess::Run(m_options.serverPath, {"report", "--db", m_database});
    // Passed on before the status is checked, so that the program's own explanation is visible
    // when the check fails.
    std::fputs(ran.err.c_str(), stderr);
    Expect(ran.status == 0, "varnet-qserver report runs");
    const std::string& report = ran.out;
    std::printf("\n%s\n%s", Bold("The server's report").c_str(), report.c_str());
    // The per worker table must show every service and score of the script.
    std::istringstream lines(report);
    std::string line;
    // The first two lines are not worker rows and are skipped; the table ends at the first empty
    // line.
    std::getline(lines, line);
    std::getline(lines, line);
    std::map<std::string, std::string> rows;
    while (std::getline(lines, line) && !line.empty()) {
        // The first 8 columns hold the worker's id, padded with spaces, so "1001    " becomes the
        // key "1001".
        rows[Trim(line.substr(0, 8))] = line;
    }
    for (Desk& desk : m_desks) {
        if (desk.isVirtual) {
            continue;
        }
        // A worker missing from the report gives an empty row here instead of an error; the length
        // check below then fails and the message shows the empty text.
        const std::string& row = rows[desk.user];
        double sum = 0;
        for (int score : desk.scores) {
            sum += score;
        }
        const std::string served = std::to_string(desk.served);
        // Rounded to two places to match the report's text. Room 1's scores 5, 4 and 5 sum to 14,
        // and 14 / 3 gives "4.67".
        const std::string mean = Format("%.2f", sum / static_cast<double>(desk.scores.size()));
        // The count is read from the 6 columns starting at 30 and the mean from the last space to
        // the end of the row. The length test comes first because substr throws when its start
        // lies beyond the text. A change in the report's column widths has to be followed here.
        Expect(row.size() > 36 && Trim(row.substr(30, 6)) == served &&
                   Trim(row.substr(row.find_last_of(' '))) == mean,
               std::string("the report shows worker ") + desk.user + " with " + served +
                   " served and a mean score of " + mean + " (it shows \"" + row + "\")");
    }
    std::printf("\nEvery step did what it should.\n");
}

// Calls the desk's next client and returns the client's id, after checking the announcement at the
// desk and at the hall. NoShow asks for 2 waiting, so that somebody is left for the timer to call.
std::string Script::CallNext(Desk& desk, DWORD minWaiting) {
    CCaller& caller = CallerOf(desk);
    ExpectSoon(
        [&] {
            // The unknown count is tested separately, because 4294967295 would satisfy any
            // minimum.
            const DWORD waiting = CallerOf(desk).GetWaitingCount();
            return waiting != 0xFFFFFFFF && waiting >= minWaiting;
        },
        desk.window->Label() + " has somebody waiting");
    Desk& hall = m_desks[0];
    const size_t mark = desk.window->Events().size();
    const int hallHeard = hall.window->Announcements();
    // Read before the call, which ends the pause; afterwards the flag would no longer tell that
    // there had been one.
    const bool paused = (caller.GetState() & CALLER_PAUSED) != 0;
    const size_t hallMark = hall.window->Events().size();
    caller.Call("", "", TRUE);
    ExpectSoon([&] { return desk.window->HasEventSince(mark, CALLER_EVENT_CLIENT_ADDED); },
               desk.window->Label() + " announces its next client");
    const std::string id = terminal::Utf8(caller.GetCurClientId());
    Expect(!id.empty(), desk.window->Label() + " has a current client");
    // Checked without waiting: the transfer event must have come no later than the event that the
    // client was added.
    Expect(desk.window->HasEventSince(mark, CALLER_EVENT_TRANSFER),
           "the client came to " + desk.window->Label() + " by a transfer");
    Expect(terminal::VoiceText(desk.window->LastAnnouncement()).find(desk.callName) !=
               std::string::npos,
           "the announcement sends the client to " + std::string(desk.callName));
    // The hall display gets its own notification of the call, which may come after the desk's, so
    // it is awaited separately.
    ExpectSoon([&] { return hall.window->Announcements() > hallHeard; },
               "the hall display announces the call");
    ExpectSoon([&] { return !HallShows(nullptr, id); },
               "the called client leaves the hall's queue tables");
    if (paused) {
        ExpectSoon(
            [&] {
                // Needs both a new event and the cleared flag, since the flag alone does not show
                // that the hall display was told anything.
                return hall.window->HasEventSince(hallMark, CALLER_EVENT_PAUSE_STATE) &&
                       (CallerOf(hall).GetState() & CALLER_SERVER_PAUSE) == 0;
            },
            "the hall display learns that the pause ended");
        // Names Room 4 outright because it is the one desk that Morning pauses.
        Say("the hall display shows Room 4 at work again");
    }
    CheckTables();
    return id;
}

void Script::Begin(Desk& desk) {
    CCaller& caller = CallerOf(desk);
    Expect(caller.BeginDealwith() == RESULT_OK, desk.window->Label() + " begins the service");
    // The accepted request is not enough: the client's state bit changes with the server's answer,
    // and the current client may be null while waiting.
    ExpectSoon([&] { return caller.GetCurClient() && (caller.GetCurClient()->GetState() & 0x2); },
               "the server marks the client of " + desk.window->Label() + " in service");
    Say(Name(*desk.window) + " begins with " + ClientText(caller));
}

// Ends the service begun by Begin. nextQueue must not be null, since its first character is read;
// an empty text means that the client goes home instead of to another queue.
void Script::End(Desk& desk, const char* nextQueue) {
    CCaller& caller = CallerOf(desk);
    // Copied before the service ends, because the client then leaves the desk and the id is still
    // needed for the checks and the log.
    const CString id = caller.GetCurClientId();
    Expect(caller.EndDealWith(nextQueue) == RESULT_OK,
           desk.window->Label() + " ends the service it began");
    const CCaller::CServiceRecord* record = caller.GetServiceRecord();
    // An end time equal to NotEndedTime would mean that the record is still open.
    Expect(record->clientId == id && record->endTime != CCaller::NotEndedTime(),
           "the service record of " + desk.window->Label() + " holds the service");
    ExpectSoon([&] { return caller.GetQClient(id) == nullptr; },
               "the served client leaves " + desk.window->Label() + "'s current list");
    Say(Name(*desk.window) + " has served " + terminal::Utf8(id) +
        (*nextQueue != '\0' ? std::string(", who now waits in queue ") + nextQueue : ""));
    if (*nextQueue != '\0') {
        ExpectSoon([&] { return HallShows(nextQueue, terminal::Utf8(id), true); },
                   "the hall shows the client at the tail of queue " + std::string(nextQueue));
    }
    // Counted only after the checks above have passed; PrintReport later expects the same number
    // from the server.
    ++desk.served;
    desk.lastServed = terminal::Utf8(id);
    CheckTables();
}

// Must follow End, which names the client being scored. It first sets up an evaluation terminal
// with the desk's worker on duty, then sends the score through the desk's caller.
void Script::Score(Desk& desk, int score) {
    CCaller& caller = CallerOf(desk);
    // The evaluation terminal of the desk finds the worker on duty in its configuration.
    CScoreObj terminalConfig;
    terminalConfig.SetAddr(caller.GetScoreAddr());
    terminalConfig.SetWndName(caller.GetWndName());
    auto* worker = new CScoreObj::CScoreWorker;
    worker->Id = caller.GetId();
    worker->Name = caller.GetUserNameA();
    const CTime now = CTime::GetCurrentTime();
    // One slice from minute 0 with a length of 1440 on today's weekday, so the worker is on duty
    // at whatever time the run takes place.
    auto* slice = new CScoreObj::CTimeSlice;
    slice->Start = 0;
    slice->Length = 24 * 60;
    slice->WeekDay = now.GetDayOfWeek();
    worker->TimeSlices.AddTail(slice);
    terminalConfig.GetWorkers().AddTail(worker);
    CScoreObj terminal;
    // The configuration goes through its text form into a second object, so the check covers
    // writing, reading and finding the worker by time.
    Expect(terminal.FromString(terminalConfig.ToString()) == 0 &&
               terminal.GetWorkerId(now) == caller.GetId(),
           "the evaluation terminal of " + desk.window->Label() + " knows who is on duty");

    // Only the score is filled in here. The client and worker ids are set by the caller during
    // Score, which is why they can be checked afterwards.
    CCaller::CScoreData data;
    data.score = score;
    Expect(caller.Score(data) == RESULT_OK, desk.window->Label() + " sends the score");
    Expect(terminal::Utf8(data.clientId) == desk.lastServed && data.workerId == caller.GetId(),
           "the score is for " + desk.lastServed + " and " + terminal::Utf8(caller.GetId()));
    desk.scores.push_back(score);
    Say(desk.lastServed + " gives " + terminal::Utf8(terminal.GetWorkerName(now)) + " " +
        std::to_string(score) + " of 5 at evaluation terminal " +
        terminal::Utf8(terminal.GetAddr()));
}

// Needs a client who has been called but not yet begun, as after CallNext.
void Script::CallAgain(Desk& desk) {
    CCaller& caller = CallerOf(desk);
    const int heard = desk.window->Announcements();
    const int hallHeard = m_desks[0].window->Announcements();
    // Kept as a text of its own, since the window's last announcement is replaced by the repeat.
    const std::string voice = terminal::VoiceText(desk.window->LastAnnouncement());
    Say(Name(*desk.window) + " calls " + ClientText(caller) + " again");
    Expect(caller.CallAgain() == RESULT_OK, desk.window->Label() + " calls again");
    // Exactly one more announcement is expected, already there when CallAgain returns; the hall
    // display hears of it through the server and is waited for.
    Expect(desk.window->Announcements() == heard + 1 &&
               terminal::VoiceText(desk.window->LastAnnouncement()) == voice,
           "the call again repeats the announcement");
    ExpectSoon([&] { return m_desks[0].window->Announcements() > hallHeard; },
               "the hall display repeats the call");
}

// Moves the current client to another queue without ending the service through End. The desk's
// count of clients served and its last client served therefore stay as they were.
void Script::Transfer(Desk& desk, const char* queueId) {
    CCaller& caller = CallerOf(desk);
    // A copy, because the client is gone from the desk's list when the hall's table is searched
    // for the id.
    const CString id = caller.GetCurClientId();
    const size_t mark = desk.window->Events().size();
    caller.Transfer(queueId, "", 0xFFFFFFFF);
    ExpectSoon([&] { return caller.GetQClient(id) == nullptr; },
               "the transferred client leaves " + desk.window->Label() + "'s current list");
    Expect(desk.window->HasEventSince(mark, CALLER_EVENT_TRANSFER), "the transfer is reported");
    ExpectSoon(
        [&] { return HallShows(queueId, terminal::Utf8(id), true); },
        "the hall shows the transferred client at the tail of queue " + std::string(queueId));
    Say(terminal::Utf8(id) + " now waits in queue " + queueId);
    CheckTables();
}

void Script::Pause(Desk& desk) {
    CCaller& caller = CallerOf(desk);
    Desk& hall = m_desks[0];
    const int shown = desk.window->Announcements();
    const size_t mark = desk.window->Events().size();
    const size_t hallMark = hall.window->Events().size();
    Say(Name(*desk.window) + " takes a break");
    caller.Pause("", 0);
    const CPtrList& slices = desk.window->LastAnnouncement().GetShowSlices();
    // The count is tested before the first slice is fetched, so an empty list fails the check
    // instead of being read.
    Expect(desk.window->Announcements() == shown + 1 && slices.GetCount() == 1 &&
               static_cast<CMediaMsg::ShowSlice*>(slices.GetAt(slices.GetHeadPosition()))
                       ->text.GetPlainText() == m_pauseText,
           "the desk's board shows the pause text");
    // This flag is the caller's own pause; the hall display is checked below by another one, the
    // pause reported by the server.
    Expect((caller.GetState() & CALLER_PAUSED) != 0, "the caller is paused");
    ExpectSoon(
        [&] {
            return hall.window->HasEventSince(hallMark, CALLER_EVENT_PAUSE_STATE) &&
                   (CallerOf(hall).GetState() & CALLER_SERVER_PAUSE) != 0;
        },
        "the hall display learns of the pause");
    // Runs for 3 * 800 = 2400 ms, long enough for the call timer to have come round several times,
    // to show that it calls nobody during a pause.
    CDeskConnection::RunFor(static_cast<int>(3 * kCallTimerMs));
    Expect(!desk.window->HasEventSince(mark, CALLER_EVENT_CLIENT_ADDED),
           "nobody is called while the desk is paused");
}

// Switches the queue to the opposite state and waits until both the room and the hall display show
// it.
void Script::ToggleQueue(Desk& desk, const char* queueId) {
    CCaller& caller = CallerOf(desk);
    CQueue* queue = caller.GetQueue(queueId);
    Expect(queue != nullptr, desk.window->Label() + " serves queue " + queueId);
    // Bit 0x1 marks a closed queue, and closed holds the state wanted afterwards: an open queue
    // (0) gives 1, a closed one (1) gives 0. It is worked out before the change, as the same queue
    // object is updated later.
    const DWORD closed = (queue->GetState() & 0x1) ^ 0x1;
    const int changes = desk.window->QueueStateChanges();
    Say(Name(*desk.window) + (closed ? " closes" : " opens") + " queue " + queueId);
    caller.ChangeQueueState(queue);
    ExpectSoon(
        [&] {
            // The hall display has its own object for the queue, looked up again on each try
            // because it may be missing at that moment.
            CQueue* hallQueue = CallerOf(m_desks[0]).GetQueue(queueId);
            return desk.window->QueueStateChanges() > changes &&
                   (queue->GetState() & 0x1) == closed && hallQueue != nullptr &&
                   (hallQueue->GetState() & 0x1) == closed;
        },
        std::string("queue ") + queueId + (closed ? " is closed" : " is open") +
            " for the room and the hall");
    if (closed) {
        PrintTables();
    }
}

// Leaves the first client uncalled for service so that the desk's timer moves on by itself. On
// return the next client is current and waiting for Begin.
void Script::NoShow(Desk& desk) {
    CCaller& caller = CallerOf(desk);
    const std::string first = CallNext(desk, 2);
    // Taken after CallNext, so the event of the first client's own call does not count as the
    // timer's.
    const size_t mark = desk.window->Events().size();
    Say(first + " does not come: the desk's timer repeats the call, then calls the next client");
    // This wait has the 4000 ms limit, which is five periods of the 800 ms timer; the repeat and
    // the next call must both fit into it.
    ExpectSoon(
        [&] {
            return desk.window->HasEventSince(mark, CALLER_EVENT_CLIENT_ADDED) &&
                   terminal::Utf8(caller.GetCurClientId()) != first;
        },
        "the timer calls the next client");
    Expect(desk.window->EventsAfter(0, CALLER_EVENT_CLIENT_ADDED) >= 2, "two calls were made");
}

void Script::Expect(bool ok, const std::string& what) {
    if (!ok) {
        throw StepFailed(what);
    }
}

// Runs the connection until the condition holds or the time is up. The limit depends on the
// wording: a description containing "arrive" gets 20000 ms, any other 4000 ms, so rewording one
// can change its limit. The condition may be tried many times and should change nothing.
void Script::ExpectSoon(const std::function<bool()>& done, const std::string& what) {
    Expect(CDeskConnection::RunUntil(
               done, what.find("arrive") != std::string::npos ? kArrivalTimeoutMs : kStepTimeoutMs),
           what);
}

// The hall's tables mirror its queues: rows in step with the control, one row per client, in
// queue order.
void Script::CheckTables() {
    CPtrList& attached = CallerOf(m_desks[0]).GetAttachQueuePtrs();
    for (POSITION pos = attached.GetHeadPosition(); pos != nullptr;) {
        auto* queue = static_cast<CCaller::CAttachQueuePtr*>(attached.GetNext(pos));
        // Gives null for a queue without a list as well as for a list of another type; both fail
        // the next check.
        auto* list = dynamic_cast<CMirroredList*>(queue->GetList());
        Expect(list != nullptr, "every hall queue has its table");
        const std::string name = terminal::Utf8(queue->GetQueue().GetId());
        Expect(list->InStep(), "the table of queue " + name + " mirrors its list control");
        CPtrList& clients = queue->GetQueue().GetClientList();
        // Checked before the loop below, which uses the client's position as an index into the
        // rows.
        Expect(list->Rows().size() == static_cast<size_t>(clients.GetCount()),
               "the table of queue " + name + " has a row per waiting client");
        size_t row = 0;
        for (POSITION at = clients.GetHeadPosition(); at != nullptr; ++row) {
            auto* client = static_cast<CQClient*>(clients.GetNext(at));
            // Column 1 holds the client's id, so a row needs at least two cells before it is read.
            Expect(list->Rows()[row].size() > 1 &&
                       list->Rows()[row][1] == terminal::Utf8(client->GetId()),
                   "the table of queue " + name + " shows its clients in order");
        }
    }
}

// Looks for a client in the hall's tables: in one queue, or in all of them when queueId is null.
// With atTail the client must be in the last row; of 3 rows only index 2 qualifies, as 2 + 1 == 3.
// The answer is also false while the hall has no tables.
bool Script::HallShows(const char* queueId, const std::string& clientId, bool atTail) {
    CPtrList& attached = CallerOf(m_desks[0]).GetAttachQueuePtrs();
    for (POSITION pos = attached.GetHeadPosition(); pos != nullptr;) {
        auto* queue = static_cast<CCaller::CAttachQueuePtr*>(attached.GetNext(pos));
        auto* list = dynamic_cast<CMirroredList*>(queue->GetList());
        if (list == nullptr || (queueId != nullptr && queue->GetQueue().GetId() != queueId)) {
            continue;
        }
        const auto& rows = list->Rows();
        for (size_t row = 0; row < rows.size(); ++row) {
            if (rows[row].size() > 1 && rows[row][1] == clientId &&
                (!atTail || row + 1 == rows.size())) {
                return true;
            }
        }
    }
    return false;
}

void Script::PrintTables() {
    std::printf("%s", terminal::QueueTables(CallerOf(m_desks[0])).c_str());
}

// Prints a line with the morning's clock, counting each elapsed second as a minute. After 75
// seconds this is 480 + 75 = 555 minutes, shown as 09:15.
void Script::Say(const std::string& line) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::steady_clock::now() - m_started)
                             .count();
    const long minutes = kMorningStartMinutes + seconds;
    std::printf("[%02ld:%02ld] %s\n", minutes / 60, minutes % 60, line.c_str());
    // Keeps the log current when the output goes to a pipe, where it would otherwise be held back
    // in a buffer.
    std::fflush(stdout);
}

// Usable at any time: without a caller, as when the link is down, or with nobody logged in, the
// label stands alone.
std::string Script::Name(CDeskWindow& desk) const {
    CCaller* caller = desk.Caller();
    const std::string worker = caller != nullptr ? terminal::Utf8(caller->GetUserNameA()) : "";
    return Bold(desk.Label()) + (worker.empty() ? "" : " (" + worker + ")");
}

std::string Script::Bold(const std::string& text) const {
    return m_options.color ? "\033[1m" + text + "\033[0m" : text;
}

// Fetch the caller again after anything that can replace it, such as a log-off or a lost link; a
// reference kept from before is no longer valid then. With no caller this ends the run, also from
// inside a wait.
CCaller& Script::CallerOf(Desk& desk) {
    Expect(desk.window->Caller() != nullptr, desk.window->Label() + " still has its caller");
    return *desk.window->Caller();
}

std::string Script::ClientText(CCaller& caller) {
    CQClient* client = caller.GetCurClient();
    return client == nullptr
               ? std::string("nobody")
               : terminal::Utf8(client->GetId()) + " (" + terminal::Utf8(client->GetName()) + ")";
}

void Script::OnCallerEvent(CDeskWindow& desk, WPARAM code) {
    switch (code) {
        case CALLER_EVENT_LOGIN:
            Say(Name(desk) + " logged in at " + terminal::Utf8(desk.Caller()->GetWndName()));
            break;
        case CALLER_EVENT_ERROR:
            Say(Name(desk) + ": server error " + std::to_string(desk.LastError()) + " \"" +
                desk.LastErrorText() + "\"");
            break;
        case CALLER_EVENT_PAUSE_STATE:
            Say(Name(desk) + ": a room's pause state changed (" +
                ((desk.Caller()->GetState() & CALLER_SERVER_PAUSE) != 0 ? "paused" : "at work") +
                ")");
            break;
        case CALLER_EVENT_NO_CLIENT:
            Say(Name(desk) + ": nobody is waiting");
            break;
        case CALLER_EVENT_RELEASED:
            // During a log-off Finish has already printed a line, so only a release for another
            // reason is reported.
            if (!desk.LoggingOff()) {
                Say(Name(desk) + " is released");
            }
            break;
        default:
            break;
    }
}

void Script::OnAnnouncement(CDeskWindow& desk, const CMediaMsg& media, const std::string& origin) {
    // No show slices marks the call timer's repeat, for which one line with the spoken text is
    // enough.
    if (media.GetShowSlices().IsEmpty()) {
        Say(Name(desk) + " repeats: " + terminal::VoiceText(media));
        return;
    }
    const std::string heading = origin.empty()
                                    ? Name(desk) + " announces:"
                                    : Name(desk) + " announces the call of " + origin + ":";
    Say(heading);
    // Say has already printed the heading with the time, so an empty one is passed and the first
    // character of the result is left out. The text must not be empty, or substr throws.
    std::printf("%s", terminal::Announcement("", media, m_options.color).substr(1).c_str());
}

void Script::OnQueueState(CDeskWindow& desk, CCaller::CAttachQueuePtr* queue) {
    // A change reaches the room and the hall display alike; reporting the hall's alone keeps it to
    // one line. A null queue has no title to show.
    if (queue != nullptr && desk.Caller() == m_desks[0].window->Caller()) {
        Say(Name(desk) + ": " + terminal::QueueTitle(queue->GetQueue()));
    }
}

void Script::OnTalk(CDeskWindow& desk, WPARAM code, const std::string& text) {
    Say(Name(desk) + ": " + terminal::TalkName(code) + " " + text);
}

void Script::OnDisconnected(CDeskWindow& desk) {
    Say(Name(desk) + ": the connection to the server closed");
}

void Script::OnLink(WPARAM code, const LinkEvent& event) {
    if (m_ending) {
        // Nobody is logged in and the server was asked to end: the keeper is stopped at the loss
        // instead of reconnecting; what it had queued before (its first retry) is not news.
        if (code == LINK_LOST) {
            m_connection.Close();
        }
        return;
    }
    switch (code) {
        case LINK_LOST:
            Say(std::string("the connection to the server was lost") +
                (event.error != 0 ? std::string(" (") + std::strerror(event.error) + ")" : ""));
            break;
        case LINK_RETRYING:
            // Attempts are counted from 0 and delays are in milliseconds: attempt 0 with a delay
            // of 400 prints as "attempt 1, next in 0.4 s".
            Say("reconnecting (attempt " + std::to_string(event.attempt + 1) + ", next in " +
                Format("%.1f", event.delayMs / 1000.0) + " s)");
            break;
        case LINK_CONNECTED:
            // The first connection of the run follows no loss and is not reported.
            if (m_connection.Keeper().GetLinksLost() > 0) {
                Say("connected to the server again");
            }
            break;
        case LINK_GAVE_UP:
            Say("the desks gave up reconnecting");
            break;
        default:
            break;
    }
}

void Script::OnSession(CDeskWindow& desk, WPARAM code, const LinkEvent& event) {
    switch (code) {
        case LINK_LOGGED_IN:
            // A log-in with the password is already reported through the caller's login event, so
            // a line here would double it.
            if (event.resumed) {
                Say(Name(desk) + " is logged in again with its resume token");
            }
            break;
        case LINK_PASSWORD_NEEDED:
            Say(Name(desk) + " must log in with the password again" +
                (event.message.IsEmpty() ? "" : ": " + terminal::Utf8(event.message)));
            break;
        case LINK_TAKEN_OVER:
            Say(Name(desk) + " was taken over by another desk: " + terminal::Utf8(event.message));
            break;
        default:
            break;
    }
}

void Script::OnDevice(CDeskWindow& desk, const std::string& received) {
    Say("  " + desk.Label() + "'s keypad caller received " + received);
}

}  // namespace

// The script exists for this one statement and holds a reference to the options, which the caller
// owns. The result is 0 or 1, suitable as an exit status.
int RunScript(const ScriptOptions& options) {
    return Script(options).Run();
}
