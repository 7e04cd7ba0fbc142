#include "Tui.h"

#include <curses.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <deque>
#include <sstream>

#include "Connection.h"
#include "DeskWindow.h"
#include "MirroredList.h"
#include "Terminal.h"

namespace {

constexpr size_t kNoticesKept = 4;
constexpr size_t kErrorsKept = 3;
constexpr int kConnectTimeoutMs = 5000;
constexpr int kTableLines = 14;

const char* const kHelp[] = {
    "c call  a call again  b begin  e end  E end and send on  f fish one  h hang up",
    "t transfer  m move back  p pause  r remove  w wait list add  W wait list clear",
    "s queue state  S score  l log off  q quit",
};

bool HasProgram(const char* name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

class Tui : public DeskObserver {
public:
    explicit Tui(const TuiOptions& options)
        : m_options(options), m_window("Desk " + options.address, m_connection.Callers(), *this) {}
    int Run();

    void OnCallerEvent(CDeskWindow& desk, WPARAM code) override;
    void OnAnnouncement(CDeskWindow& desk, const CMediaMsg& media,
                        const std::string& origin) override;
    void OnQueueState(CDeskWindow& desk, CCaller::CAttachQueuePtr* queue) override;
    void OnTalk(CDeskWindow& desk, WPARAM code, const std::string& text) override;
    void OnDisconnected(CDeskWindow& desk) override;
    void OnDevice(CDeskWindow&, const std::string&) override {}

private:
    bool LogIn();
    void Command(int key);
    void Draw();
    // Draws the lines of text from row on, at most maxLines of them; returns the next row.
    int DrawLines(int row, const std::string& text, int maxLines);
    void DrawBoard(int row, const CMediaMsg::ShowSlice& slice);
    std::string Prompt(const std::string& question, bool echo);
    void Notice(const std::string& text);
    void Speak(const CMediaMsg& media);
    CCaller* Caller() { return m_window.Caller(); }

    const TuiOptions& m_options;
    CDeskConnection m_connection;
    CDeskWindow m_window;
    std::deque<std::string> m_notices;
    std::deque<std::string> m_errors;
    bool m_haveAnnouncement = false;
    CMediaMsg m_announcement;
    std::string m_announcementFrom;
    bool m_canSpeak = false;
};

int Tui::Run() {
    CCaller* caller = m_window.CreateCaller(m_options.address.c_str(), true);
    m_window.SetWantTables(true);
    std::string error;
    const TlsClientOptions tls{m_options.tlsCa, m_options.tlsName};
    if (!m_connection.Connect(m_options.host.c_str(), m_options.port, kConnectTimeoutMs, error,
                              m_options.tlsCa.empty() ? nullptr : &tls)) {
        std::fprintf(stderr, "varnet-desk: %s:%u: %s\n", m_options.host.c_str(), m_options.port,
                     error.c_str());
        if (m_window.Caller() != nullptr) {
            m_window.Caller()->Release();
        }
        return 1;
    }
    caller->SetPauseMsg(FromUtf8("暂停服务"));
    if (m_options.speak) {
        m_canSpeak = HasProgram("espeak-ng");
        signal(SIGCHLD, SIG_IGN);  // the speech processes are not waited for
        Notice(m_canSpeak ? "announcements are spoken with espeak-ng"
                          : "espeak-ng is not installed: announcements are not spoken");
    }

    std::setlocale(LC_ALL, "");
    initscr();
    cbreak();
    noecho();
    keypad(stdscr, TRUE);
    if (has_colors()) {
        start_color();
        use_default_colors();
        for (short color = 0; color < 8; ++color) {
            init_pair(static_cast<short>(color + 1), color, -1);
        }
    }
    int status = 0;
    bool running = LogIn();
    while (running && Caller() != nullptr) {
        Draw();
        pollfd watch[2] = {{STDIN_FILENO, POLLIN, 0},
                           {CEventLoop::Current().GetPollFd(), POLLIN, 0}};
        poll(watch, 2, 250);
        CEventLoop::Current().RunOnce(0);
        if ((watch[0].revents & POLLIN) != 0) {
            const int key = getch();
            if (key == 'q') {
                running = false;
            } else if (key == 'l') {
                m_window.LogOff();
                running = Caller() != nullptr && LogIn();
            } else {
                Command(key);
            }
        }
        if (!m_connection.IsOpen()) {
            status = 1;
            running = false;
        }
    }
    endwin();
    if (Caller() != nullptr && Caller()->IsLogin()) {
        m_window.LogOff();
    }
    m_connection.Close();
    if (Caller() != nullptr) {
        Caller()->Release();
    }
    if (status != 0) {
        std::fprintf(stderr, "varnet-desk: the connection to the server closed\n");
    }
    return status;
}

// Asks for the password until the server accepts the log-in; false when the user gives up (an
// empty password) or the connection is gone.
bool Tui::LogIn() {
    while (m_connection.IsOpen() && Caller() != nullptr) {
        Draw();
        const std::string password =
            Prompt("Password for " + m_options.user + " (empty: quit): ", false);
        if (password.empty()) {
            return false;
        }
        const size_t mark = m_window.Events().size();
        Caller()->Login(m_options.user.c_str(), password.c_str(), "Doctor");
        CDeskConnection::RunUntil(
            [&] {
                return m_window.HasEventSince(mark, CALLER_EVENT_QUEUES) ||
                       m_window.HasEventSince(mark, CALLER_EVENT_ERROR) || !m_connection.IsOpen();
            },
            kConnectTimeoutMs);
        if (Caller() != nullptr && Caller()->IsLogin()) {
            return true;
        }
    }
    return false;
}

void Tui::Command(int key) {
    CCaller& caller = *Caller();
    switch (key) {
        case 'c':
            caller.Call("", "", TRUE);
            break;
        case 'a':
            caller.CallAgain();
            break;
        case 'b':
            caller.BeginDealwith();
            break;
        case 'e':
            caller.EndDealWith("");
            break;
        case 'E':
            caller.EndDealWith(Prompt("Send on to queue: ", true).c_str());
            break;
        case 'f':
            caller.FishOne();
            break;
        case 'h':
            caller.HandUp("");
            break;
        case 't': {
            const std::string queue = Prompt("Transfer to queue (or worker): ", true);
            caller.Transfer(queue.c_str(), "", 0xFFFFFFFF);
            break;
        }
        case 'm':
            caller.MoveBack(nullptr, 0);
            break;
        case 'p':
            caller.Pause("", 0);
            break;
        case 'r':
            caller.RemoveOne(TRUE);
            break;
        case 'w':
            caller.AddWait("");
            break;
        case 'W':
            caller.ClearWaitClient();
            break;
        case 's': {
            const std::string queue = Prompt("Open or close queue: ", true);
            if (caller.ChangeQueueState(caller.GetQueue(queue.c_str())) != RESULT_OK) {
                Notice("no queue " + queue);
            }
            break;
        }
        case 'S': {
            CCaller::CScoreData data;
            data.score = std::atoi(Prompt("Score (1-5): ", true).c_str());
            caller.Score(data);
            caller.SetEva(TRUE);
            Notice("score " + std::to_string(data.score) + " sent for " +
                   (data.clientId.IsEmpty() ? std::string("the desk")
                                            : terminal::Utf8(data.clientId)));
            break;
        }
        default:
            break;
    }
}

std::string Tui::Prompt(const std::string& question, bool echoInput) {
    const int row = LINES - 1;
    move(row, 0);
    clrtoeol();
    attron(A_BOLD);
    addstr(question.c_str());
    attroff(A_BOLD);
    if (echoInput) {
        echo();
    }
    char answer[128] = {};
    getnstr(answer, sizeof(answer) - 1);
    noecho();
    move(row, 0);
    clrtoeol();
    return answer;
}

int Tui::DrawLines(int row, const std::string& text, int maxLines) {
    std::istringstream lines(text);
    std::string line;
    const int last = std::min(row + maxLines, LINES - 5);
    while (std::getline(lines, line) && row < last) {
        mvaddstr(row++, 0, line.c_str());
    }
    return row;
}

void Tui::DrawBoard(int row, const CMediaMsg::ShowSlice& slice) {
    mvaddstr(row, 4, ("LED " + terminal::Utf8(slice.ledAddress) + ": ").c_str());
    for (int i = 0; i < slice.text.GetStringCount(); ++i) {
        const CColorString::Piece& piece = slice.text.GetPiece(i);
        const int color = terminal::ColorIndex(piece.color);
        const attr_t attributes =
            color >= 0 && has_colors() ? COLOR_PAIR(color + 1) | A_BOLD : A_BOLD;
        attron(attributes);
        addstr(terminal::Utf8(piece.text).c_str());
        attroff(attributes);
    }
}

void Tui::Draw() {
    erase();
    CCaller* caller = Caller();
    int row = 0;
    attron(A_REVERSE);
    std::string title = "Varnet desk " + m_options.address;
    if (caller != nullptr && caller->IsLogin()) {
        const DWORD waiting = caller->GetWaitingCount();
        title += " | " + terminal::Utf8(caller->GetUserNameA()) + " (" +
                 terminal::Utf8(caller->GetId()) + ") at " + terminal::Utf8(caller->GetWndName()) +
                 " | waiting: " + (waiting == 0xFFFFFFFF ? "?" : std::to_string(waiting)) +
                 ((caller->GetState() & CALLER_PAUSED) != 0 ? " | paused" : "");
    } else {
        title += " | not logged in";
    }
    mvaddstr(row++, 0, terminal::Fit(title, COLS).c_str());
    attroff(A_REVERSE);
    if (caller != nullptr && caller->IsLogin()) {
        row = DrawLines(row + 1, terminal::QueueTables(*caller), kTableLines);
        std::string current = "Current:";
        CPtrList& clients = caller->GetCurClients();
        for (POSITION pos = clients.GetHeadPosition(); pos != nullptr;) {
            auto* client = static_cast<CQClient*>(clients.GetNext(pos));
            current += " " + terminal::Utf8(client->GetId()) + " " +
                       terminal::Utf8(client->GetName()) +
                       ((client->GetState() & 0x2) != 0 ? " [in service]" : " [called]");
        }
        if (clients.IsEmpty()) {
            current += " none";
        }
        mvaddstr(++row, 0, current.c_str());
        std::string done = "Done:";
        for (DWORD i = 0; i < 6; ++i) {
            if (CQClient* client = caller->GetLastDoneClient(i)) {
                done += " " + terminal::Utf8(client->GetId());
            }
        }
        mvaddstr(++row, 0, done.c_str());
        if (m_haveAnnouncement) {
            mvaddstr(++row, 0,
                     ("Last announcement" +
                      (m_announcementFrom.empty() ? "" : " (call of " + m_announcementFrom + ")") +
                      ": " + terminal::VoiceText(m_announcement))
                         .c_str());
            const CPtrList& slices = m_announcement.GetShowSlices();
            for (POSITION pos = slices.GetHeadPosition(); pos != nullptr;) {
                DrawBoard(++row, *static_cast<const CMediaMsg::ShowSlice*>(slices.GetNext(pos)));
            }
        }
        ++row;
    }
    for (const std::string& notice : m_notices) {
        mvaddstr(++row, 0, notice.c_str());
    }
    for (const std::string& error : m_errors) {
        attron(A_BOLD);
        mvaddstr(++row, 0, error.c_str());
        attroff(A_BOLD);
    }
    for (int i = 0; i < 3; ++i) {
        mvaddstr(LINES - 4 + i, 0, kHelp[i]);
    }
    refresh();
}

void Tui::Notice(const std::string& text) {
    if (m_notices.size() == kNoticesKept) {
        m_notices.pop_front();
    }
    m_notices.push_back(text);
}

void Tui::Speak(const CMediaMsg& media) {
    const std::string voice = terminal::VoiceText(media);
    if (!m_canSpeak || voice.empty()) {
        return;
    }
    if (fork() == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execlp("espeak-ng", "espeak-ng", "-v", "cmn", voice.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
}

void Tui::OnCallerEvent(CDeskWindow& desk, WPARAM code) {
    switch (code) {
        case CALLER_EVENT_ERROR: {
            if (m_errors.size() == kErrorsKept) {
                m_errors.pop_front();
            }
            m_errors.push_back("Error " + std::to_string(desk.LastError()) + ": " +
                               desk.LastErrorText());
            break;
        }
        case CALLER_EVENT_LOGIN:
            m_errors.clear();
            Notice("logged in");
            break;
        case CALLER_EVENT_PAUSE_STATE:
            Notice(std::string("a desk of these queues is ") +
                   ((desk.Caller()->GetState() & CALLER_SERVER_PAUSE) != 0 ? "paused" : "at work"));
            break;
        case CALLER_EVENT_RELEASED:
            Notice("logged off");
            m_haveAnnouncement = false;
            break;
        default:
            break;
    }
}

void Tui::OnAnnouncement(CDeskWindow&, const CMediaMsg& media, const std::string& origin) {
    if (media.GetShowSlices().IsEmpty() && m_haveAnnouncement && origin.empty()) {
        Speak(media);  // a repeat of the call: the board stays as it is
        return;
    }
    m_haveAnnouncement = true;
    m_announcement = media;
    m_announcementFrom = origin;
    Speak(media);
}

void Tui::OnQueueState(CDeskWindow&, CCaller::CAttachQueuePtr* queue) {
    if (queue != nullptr) {
        Notice("queue " + terminal::QueueTitle(queue->GetQueue()));
    }
}

void Tui::OnTalk(CDeskWindow&, WPARAM code, const std::string& text) {
    Notice(terminal::TalkName(code) + ": " + text);
}

void Tui::OnDisconnected(CDeskWindow&) {
    Notice("the connection to the server closed");
}

}  // namespace

int RunTui(const TuiOptions& options) {
    return Tui(options).Run();
}
