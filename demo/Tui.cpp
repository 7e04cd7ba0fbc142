/*
 * Runs the full-screen terminal of one desk: it connects to the queue server, asks for the
 * worker's password, draws the desk's state with curses and turns single keys into requests.
 * RunTui builds a Tui, whose Run prepares the link, the speaker and the screen and then loops over
 * log-in, Draw, waiting and Command. The server's news comes back through the observer callbacks
 * and OnLink, which store state and text in members; the next Draw puts them on the screen.
 * Prompts and waits for an answer run the same event loop inside a call, so the caller, its
 * clients and the link can change before they return.
 */
#include "Tui.h"

#include <curses.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

#include "DeskConnection.h"
#include "DeskWindow.h"
#include "MirroredList.h"
#include "Speaker.h"
#include "Terminal.h"
#include "i18n/Catalog.h"
#include "platform/HostPort.h"
#include "speech/Sentence.h"
#include "speech/Voices.h"

namespace {

using Clock = std::chrono::steady_clock;

// Notice drops the oldest line before it adds one beyond this count, so the notices take at most
// four rows.
constexpr size_t kNoticesKept = 4;
constexpr size_t kErrorsKept = 3;
// An error line stays this long on the screen.
constexpr auto kErrorShown = std::chrono::seconds(20);
// Limits the first connection attempt in Run as well as each wait for an answer in WaitForAnswer.
constexpr int kAnswerTimeoutMs = 5000;
// The most rows the queue tables may take on the screen. Draw asks QueueTables for two fewer, 12,
// and lets DrawLines print up to 14.
constexpr int kTableLines = 14;
constexpr int kKeyEscape = 27;

using i18n::Translate;

// The time comes from the steady clock, so setting the system's clock neither hides an error early
// nor keeps it longer.
struct ErrorLine {
    std::string text;
    Clock::time_point shownAt;
};

// The members are built in the order they are declared and destroyed in reverse, so m_window,
// which Run attaches to m_connection, goes before the connection does. Keep that order when adding
// members.
class Tui : public DeskObserver {
public:
    // The options are kept by reference and must outlive the object. The window gets *this as its
    // observer while the members declared after it are not built yet.
    explicit Tui(const TuiOptions& options)
        : m_options(options), m_window("Desk " + options.address, *this) {}
    // Returns the exit code: 0 after quitting, 1 when the server's certificate is rejected at the
    // start, 2 when the server does not know the desk's address.
    int Run();

    void OnCallerEvent(CDeskWindow& desk, WPARAM code) override;
    void OnAnnouncement(CDeskWindow& desk, const CMediaMsg& media,
                        const std::string& origin) override;
    void OnQueueState(CDeskWindow& desk, CCaller::CAttachQueuePtr* queue) override;
    void OnTalk(CDeskWindow& desk, WPARAM code, const std::string& text) override;
    void OnDisconnected(CDeskWindow& desk) override;
    void OnDevice(CDeskWindow&, const std::string&) override {}
    void OnSession(CDeskWindow& desk, WPARAM code, const LinkEvent& event) override;

private:
    void OnLink(WPARAM code, const LinkEvent& event);
    // Asks for the password until the server accepts it; false when the user gives up (an empty
    // answer or Esc).
    bool LogIn();
    // Whether the server knows the desk's address; false (and the reason) when it said 12008.
    bool CheckDesk(std::string& why);
    bool Command(int key);
    void Draw();
    int DrawLines(int row, const std::string& text, int maxLines);
    void DrawBoard(int row, const CMediaMsg::ShowSlice& slice);
    // Reads a line at the bottom of the screen while the event loop runs; every key goes to the
    // line until Enter (the answer) or Esc (nullopt). Nothing typed reaches the command keys.
    std::optional<std::string> Prompt(const std::string& question, bool echo);
    // Asks y/n and takes the key itself, without Enter: true for y, false for n or Esc; other
    // keys are not an answer.
    bool Confirm(const std::string& question);
    // Shows question (and what was typed so far) on the bottom line, runs the event loop until a
    // key is pressed, and returns it.
    int AskKey(const std::string& question, const std::string& typed);
    void Pump(int waitMs);
    // True when done() holds or an error has arrived since mark, false after the timeout; true
    // alone does not mean that the request succeeded.
    bool WaitForAnswer(size_t mark, const std::function<bool()>& done);
    void Notice(const std::string& text);
    void Error(const std::string& text);
    std::string LinkLine() const;
    // Why the names on this screen may be garbled (the server's code page is not the desk's);
    // empty when nothing says so.
    std::string CodePageLine() const;
    CCaller* Caller() { return m_window.Caller(); }
    std::string ServedQueues();
    // The language of the screen: --language, else the site's from the server's last log-in
    // answer, else English.
    i18n::Language Lang() const;

    const TuiOptions& m_options;
    CDeskConnection m_connection;
    CDeskWindow m_window;
    std::unique_ptr<CSpeaker> m_speaker;
    bool m_mandarinTickets = false;  // the voice reads Mandarin: tickets as its speakers say them
    // Oldest first, and already translated: a line keeps the language it was written in, even when
    // Lang() changes later.
    std::deque<std::string> m_notices;
    std::deque<ErrorLine> m_errors;
    bool m_haveAnnouncement = false;
    // Holds something to show only while m_haveAnnouncement is set; the same goes for
    // m_announcementFrom.
    CMediaMsg m_announcement;
    // Empty for an announcement without an origin; otherwise Draw names this desk as the one that
    // called.
    std::string m_announcementFrom;
    bool m_wantLogin = true;  // the worker is to be asked for the password
    // The server ended the worker's session (12003 to a logged-in caller: the desk or the worker
    // was removed from its configuration); the main loop logs the caller off and asks again.
    bool m_loggedOffByServer = false;
    bool m_quit = false;
    // Printed to stderr once curses has given the terminal back.
    std::string m_quitReason;
    // The link as the last notifications told it.
    WPARAM m_link = 0;
    // The number from the last link event. LinkLine shows it as it is while connecting, and one
    // higher while waiting for the next try.
    int m_attempt = 0;
    UINT m_delayMs = 0;
    // A point in time and not a delay, so that each redraw can work out the seconds still left.
    Clock::time_point m_retryAt;
    // Clients this desk transferred away: they are not listed as done.
    std::set<std::string> m_transferred;
    // A transfer waiting for the server's confirmation: the client and where it goes.
    std::string m_transferId;
    std::string m_transferTo;
};

// Worked out anew at each call, because the server's language may become known only while the
// program runs. Text drawn before then can be English and turn into the site's language on a later
// redraw.
i18n::Language Tui::Lang() const {
    return m_options.language.value_or(m_window.ServerLanguage().value_or(i18n::Language::En));
}

// The connection and the desk check come before initscr, so a failure there can be printed to
// plain stderr and end the program without a screen to restore. Notices made in that time wait in
// m_notices until the first Draw.
int Tui::Run() {
    LinkKeeperSettings settings;
    settings.servers.push_back(ServerAddress{m_options.host.c_str(), m_options.port});
    settings.backoff = {500, 15000, 2.0, 0.2};
    // TLS is set up only when a CA is given; otherwise settings.tls keeps its default.
    if (!m_options.tlsCa.empty()) {
        settings.tls = TlsClientOptions{m_options.tlsCa, m_options.tlsName};
    }
    // Settings, link handler and window are all in place before Start, so that what happens during
    // the first attempt already reaches OnLink and the observer.
    m_connection.Configure(settings);
    m_connection.SetLinkHandler(
        [this](WPARAM code, const LinkEvent& event) { OnLink(code, event); });
    m_window.Attach(m_connection, m_options.address.c_str(), true, {},
                    // In the sample clinic's language, as its words are.
                    [](CCaller& caller) { caller.SetPauseMsg("Paused"); });
    m_window.SetWantTables(true);
    std::string error;
    // A failed start ends the program only for a rejected certificate. After any other failure the
    // desk check is skipped, as there is no link to ask over, and the screen opens with the reason
    // as a notice.
    if (!m_connection.Start(kAnswerTimeoutMs, error)) {
        if (m_connection.LastError() == EKEYREJECTED) {
            // A certificate the desk does not accept is a setting to mend, not a passing fault.
            m_connection.Close();
            std::fprintf(stderr, "varnet-desk: %s:%u: %s\n", HostForAddress(m_options.host).c_str(),
                         m_options.port, error.c_str());
            return 1;
        }
        // The keeper goes on trying; the screen shows it.
        Notice(HostForAddress(m_options.host) + ":" + std::to_string(m_options.port) + ": " +
               error);
    } else if (!CheckDesk(error)) {
        m_connection.Close();
        std::fprintf(stderr, "varnet-desk: %s\n", error.c_str());
        return 2;
    }
    if (m_options.speak) {
        const std::string voice = speech::VoiceNamed(m_options.voice);
        // Decided once from the resolved voice name, not from the option as typed; OnAnnouncement
        // then rewrites the ticket numbers for a Mandarin voice.
        m_mandarinTickets = speech::IsMandarin(voice);
        // The callback puts the reason on the screen as an error line; the desk goes on working
        // without speech.
        m_speaker = std::make_unique<CSpeaker>(
            "espeak-ng", std::vector<std::string>{"-v", voice}, [this](const std::string& why) {
                Error(Translate(Lang(), "announcements are not spoken: {why}", {{"why", why}}));
            });
        Notice(Translate(Lang(), "announcements are spoken with espeak-ng in the voice {voice}",
                         {{"voice", voice}}));
    }

    // Must come before initscr: curses takes the character encoding from the locale, and names
    // outside ASCII would be garbled without it.
    std::setlocale(LC_ALL, "");
    initscr();
    // cbreak hands over each key without waiting for Enter, which the command keys need. noecho
    // keeps the terminal from printing keys itself, above all those of the password. keypad turns
    // the sequences of special keys into single KEY_ codes.
    cbreak();
    noecho();
    keypad(stdscr, TRUE);
    set_escdelay(25);  // Esc cancels a prompt without a second's wait
    if (has_colors()) {
        start_color();
        // Lets -1 stand for the terminal's own background in init_pair below.
        use_default_colors();
        for (short color = 0; color < 8; ++color) {
            // Colour n gets pair n + 1, because curses reserves pair 0 for the default colours:
            // colour 0 is pair 1 and colour 7 is pair 8. DrawBoard adds the same 1 when it picks a
            // pair.
            init_pair(static_cast<short>(color + 1), color, -1);
        }
    }
    // Each pass settles a log-off forced by the server first, then a log-in that is due, and only
    // then draws and waits. Both of the first two steps start the pass again, so the caller
    // pointer is fetched anew after the event loop or a log-off may have replaced it.
    while (!m_quit) {
        CCaller* caller = Caller();
        if (m_loggedOffByServer) {
            // Out of the caller's notification: the log-off releases it and the keeper makes the
            // desk a fresh one, without the worker, its clients or its announcement.
            m_loggedOffByServer = false;
            if (caller != nullptr && caller->IsLogin()) {
                m_window.LogOff();
            }
            m_wantLogin = true;
            m_haveAnnouncement = false;
            // The ids of transferred clients belong to the session that ended; kept, they could
            // hide a client with the same id from the next worker's done list.
            m_transferred.clear();
            Notice(Translate(Lang(), "logged off by the server: log in again"));
            continue;
        }
        // The password is asked for only while the link is up and a caller exists. Until then the
        // loop falls through to Draw, whose title shows how the reconnecting goes.
        if (m_wantLogin && m_connection.IsUp() && caller != nullptr && !caller->IsLogin()) {
            if (!LogIn()) {
                m_quitReason = "quit without logging in";
                break;
            }
            continue;
        }
        Draw();
        // Wakes for a key or for the event loop, whichever is first. The limit of 250 ms redraws
        // the screen even when nothing happens, which keeps the countdown in LinkLine moving and
        // lets old error lines expire.
        pollfd watch[2] = {{STDIN_FILENO, POLLIN, 0},
                           {CEventLoop::Current().GetPollFd(), POLLIN, 0}};
        poll(watch, 2, 250);
        // Runs before the key is read, so the key is judged by the newest state of the link and
        // the caller.
        CEventLoop::Current().RunOnce(0);
        if ((watch[0].revents & POLLIN) != 0) {
            // Read only after poll has reported input, because getch would otherwise block and
            // hold up the event loop.
            const int key = getch();
            // Tested before the log-in check, so the user can quit while the server is away.
            if (key == 'q') {
                m_quitReason = "quit";
                break;
            }
            // Asks for the caller again instead of using the pointer from the top of the pass,
            // which the event loop may have made stale. Command relies on this check.
            if (Caller() == nullptr || !Caller()->IsLogin()) {
                Notice(Translate(Lang(), "not logged in: wait for the connection to come back"));
            } else if (key == 'l') {
                m_window.LogOff();
                Notice(Translate(Lang(), "logged off"));
                // Makes the next pass ask for the password again.
                m_wantLogin = true;
            } else if (!Command(key)) {
                Notice(Translate(Lang(), "unknown key (see the keys below)"));
            }
        }
    }
    // Gives the terminal back before the closing line goes to stderr; printed earlier, it would
    // land in the curses screen.
    endwin();
    const bool loggedIn = Caller() != nullptr && Caller()->IsLogin();
    // Remembered before logging off, since the closing message still needs it afterwards.
    if (loggedIn) {
        m_window.LogOff();
        CDeskConnection::RunFor(100);  // lets the log-off go out
    }
    m_connection.Close();
    std::fprintf(stderr, "varnet-desk: %s%s\n", m_quitReason.c_str(),
                 loggedIn ? " (logged off)" : "");
    return 0;
}

// Waits up to waitMs for the event loop's descriptor, then runs what is ready without blocking.
// Stdin is not watched, so keys pressed meanwhile stay queued for the next getch.
void Tui::Pump(int waitMs) {
    pollfd watch{CEventLoop::Current().GetPollFd(), POLLIN, 0};
    poll(&watch, 1, waitMs);
    CEventLoop::Current().RunOnce(0);
}

// Mark is the number of events counted before the request was sent; an error older than the
// request therefore cannot end the wait. The condition is tested before each pump, so an answer
// that is already there costs no delay.
bool Tui::WaitForAnswer(size_t mark, const std::function<bool()>& done) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kAnswerTimeoutMs);
    while (Clock::now() < deadline) {
        if (done() || m_window.HasEventSince(mark, CALLER_EVENT_ERROR)) {
            return true;
        }
        // Short steps, so that a condition no event announces is still noticed within about 50 ms.
        Pump(50);
    }
    return false;
}

// A log-in without a worker id is answered by the desk check alone: 12008 when the server has no
// desk with this address, and nothing when it has (it is a log-off then). A request that needs a
// log-in, sent right after it, is answered 12003: the answers come in order, so an error other
// than 12008 first means the desk is known. Neither counts as a failed log-in.
bool Tui::CheckDesk(std::string& why) {
    CCaller* caller = Caller();
    CCallerSocket* socket = m_connection.Keeper().GetSocket();
    // Without a caller or a socket there is nobody to ask; the check passes and the main loop
    // deals with the link.
    if (caller == nullptr || socket == nullptr) {
        return true;
    }
    // Both counts are taken before anything is sent, so that the answers can be told from earlier
    // events and errors.
    const size_t mark = m_window.Events().size();
    const size_t errors = m_window.Errors().size();
    m_window.LogIn("", "", "Doctor");
    socket->SendString(CString("/Cmd GetMessage /Style LoginInfo"), caller->GetPhyAddr());
    // A known desk is not confirmed by any event, so no condition can be given: the wait ends with
    // the first error or after the full timeout.
    WaitForAnswer(mark, [] { return false; });
    // The old count is the index of the first new error: with 2 errors before, Errors()[2] is the
    // one to look at, and the size test makes sure it exists. When no error came in time, the desk
    // is taken as known.
    if (m_window.Errors().size() > errors &&
        m_window.Errors()[errors] == static_cast<DWORD>(SERVER_ERROR_UNKNOWN_DESK)) {
        why = "the server at " + m_options.host + ":" + std::to_string(m_options.port) +
              " has no desk with the address " + m_options.address + " (" +
              m_window.LastErrorText() + "); check --address";
        return false;
    }
    // Removes the error line that the refused request itself left through OnCallerEvent, so the
    // first screen does not open with it.
    m_errors.clear();
    return true;
}

// Each refusal leads back to the prompt, with the reason shown by OnCallerEvent. A true result can
// also mean that the link went down, so callers must look at IsLogin and not at the result alone.
bool Tui::LogIn() {
    while (m_connection.IsUp() && Caller() != nullptr && !Caller()->IsLogin()) {
        Draw();
        const std::optional<std::string> password =
            Prompt(Translate(Lang(), "Password for {user} (Enter on an empty line: quit): ",
                             {{"user", m_options.user}}),
                   false);
        if (!password || password->empty()) {
            return false;
        }
        if (Caller() == nullptr) {
            continue;  // the link went down while the password was typed
        }
        // Taken just before the request, so that only the outcome of this attempt ends the wait,
        // not that of an earlier one.
        const size_t mark = m_window.Events().size();
        const size_t sessions = m_window.Sessions().size();
        m_window.LogIn(m_options.user, *password, "Doctor");
        // A lost link ends the wait too; otherwise the user would sit through the whole timeout
        // for an answer that cannot come.
        const bool answered = WaitForAnswer(mark, [&] {
            return m_window.HasSessionSince(sessions, LINK_LOGGED_IN) || !m_connection.IsUp();
        });
        if (!answered) {
            Error(Translate(Lang(), "no answer from the server to the log-in"));
        }
        // The caller's own state decides, as the wait also ends on an error. If it is not logged
        // in, the loop asks for the password again.
        if (Caller() != nullptr && Caller()->IsLogin()) {
            m_wantLogin = false;
            return true;
        }
    }
    return true;  // the link went down: the main loop shows it and asks again once it is back
}

// Joins the ids for the prompts: queues A and B give "A, B", and no queue gives the word for none.
// It uses Caller() without a test, so a caller must exist.
std::string Tui::ServedQueues() {
    std::string ids;
    CPtrList& queues = Caller()->GetQueues();
    for (POSITION pos = queues.GetHeadPosition(); pos != nullptr;) {
        ids += (ids.empty() ? "" : ", ") +
               terminal::Utf8(static_cast<CQueue*>(queues.GetNext(pos))->GetId());
    }
    return ids.empty() ? Translate(Lang(), "none") : ids;
}

// Needs a caller that exists and is logged in, which Run checks just before. True means that the
// key is known, even if the user cancelled or nothing was sent; false makes Run show the
// unknown-key notice.
bool Tui::Command(int key) {
    CCaller& caller = *Caller();
    CQClient* current = caller.GetCurClient();
    // A copy, so the id in the questions and notices stays the same while a prompt runs the event
    // loop.
    const std::string currentId = current != nullptr ? terminal::Utf8(current->GetId()) : "";
    switch (key) {
        case 'c':
            caller.Call("", "", TRUE);
            return true;
        case 'a':
            if (current == nullptr) {
                Notice(Translate(Lang(), "nobody to call again"));
            } else if (Confirm(Translate(Lang(), "Call {id} again? (y/n) ", {{"id", currentId}}))) {
                caller.CallAgain();
                Notice(Translate(Lang(), "{id} called again", {{"id", currentId}}));
            }
            return true;
        case 'b':
            caller.BeginDealwith();
            return true;
        case 'e':
            caller.EndDealWith("");
            return true;
        case 'E': {
            const auto queue = Prompt(
                Translate(Lang(), "Send the client on to queue id ({queues} ...; Esc: cancel): ",
                          {{"queues", ServedQueues()}}),
                true);
            // Esc gives no value and a bare Enter an empty one; in both cases nothing is sent and
            // the client stays.
            if (queue && !queue->empty()) {
                caller.EndDealWith(queue->c_str());
            }
            return true;
        }
        case 'f':
            caller.FishOne();
            return true;
        case 'h':
            caller.HandUp("");
            return true;
        case 't': {
            if (current == nullptr) {
                Notice(Translate(Lang(), "nobody to transfer: call a client first"));
                return true;
            }
            const auto aim =
                Prompt(Translate(Lang(), "Transfer {id} to queue id or worker id (Esc: cancel): ",
                                 {{"id", currentId}}),
                       true);
            if (!aim || aim->empty()) {
                return true;
            }
            if (!Confirm(Translate(Lang(), "Transfer {id} to {aim}? (y/n) ",
                                   {{"id", currentId}, {"aim", *aim}}))) {
                return true;
            }
            // Noted before the request goes out, so that the answer finds it. OnCallerEvent
            // reports the transfer once the client has left this desk, or drops the note when an
            // error comes.
            m_transferId = currentId;
            m_transferTo = *aim;
            caller.Transfer(aim->c_str(), "", 0xFFFFFFFF);
            return true;
        }
        case 'm':
            caller.MoveBack(nullptr, 0);
            return true;
        case 'p':
            // A pause finishes the current client: one who is only called must be dealt with
            // first, or they would be counted as served.
            if (current != nullptr && (current->GetState() & 0x2) == 0) {
                // Bit 0x2 of the state is the one Draw shows as "[in service]". A state of 0x1 has
                // it clear and stops here; 0x3 has it set and goes on to the pause, as does a desk
                // without a current client.
                Notice(Translate(Lang(),
                                 "{id} is called, not in service: begin (b), move back (m) or "
                                 "hang up (h) first, then pause",
                                 {{"id", currentId}}));
                return true;
            }
            caller.Pause("", 0);
            Notice(Translate(Lang(), "paused: the next call (c) ends the pause"));
            return true;
        case 'r':
            caller.RemoveOne(TRUE);
            return true;
        case 'w':
            caller.AddWait("");
            return true;
        case 'W':
            caller.ClearWaitClient();
            return true;
        case 's': {
            const auto queue =
                Prompt(Translate(Lang(), "Queue id to open or close ({queues}; Esc: cancel): ",
                                 {{"queues", ServedQueues()}}),
                       true);
            if (!queue || queue->empty()) {
                return true;
            }
            // Finds only queues this desk serves; for any other id the notice lists those it could
            // have been.
            CQueue* found = caller.GetQueue(queue->c_str());
            if (found == nullptr) {
                Notice(Translate(Lang(), "this desk serves no queue {queue} (it serves {queues})",
                                 {{"queue", *queue}, {"queues", ServedQueues()}}));
                return true;
            }
            // A clear bit 0x1 means the queue is open: state 0 asks whether to close it, state 1
            // whether to open it. The bit only picks the question, as ChangeQueueState is given
            // just the queue.
            const bool closing = (found->GetState() & 0x1) == 0;
            if (Confirm(
                    closing
                        ? Translate(Lang(), "Close queue {queue}? (y/n) ", {{"queue", *queue}})
                        : Translate(Lang(), "Open queue {queue}? (y/n) ", {{"queue", *queue}}))) {
                caller.ChangeQueueState(found);
            }
            return true;
        }
        case 'S': {
            const auto answer =
                Prompt(Translate(Lang(), "Score of the last client (1-5; Esc: cancel): "), true);
            if (!answer || answer->empty()) {
                return true;
            }
            // Text without a leading number becomes 0 and fails the range test below, so "abc"
            // sends nothing while "4" gives 4.
            const int score = std::atoi(answer->c_str());
            if (score < 1 || score > 5) {
                Notice(Translate(Lang(), "a score is 1 to 5; nothing sent"));
                return true;
            }
            CCaller::CScoreData data;
            data.score = score;
            caller.Score(data);
            caller.SetEva(TRUE);
            // Read after Score has run, since no client id is set here: an empty id words the
            // notice as a score for the desk.
            Notice(data.clientId.IsEmpty() ? Translate(Lang(), "score {score} sent for the desk",
                                                       {{"score", std::to_string(data.score)}})
                                           : Translate(Lang(), "score {score} sent for {id}",
                                                       {{"score", std::to_string(data.score)},
                                                        {"id", terminal::Utf8(data.clientId)}}));
            return true;
        }
        // A resized window and a read without a key are not mistakes of the user, so they must not
        // bring up the unknown-key notice. The next Draw uses the new size.
        case KEY_RESIZE:
        case ERR:
            return true;
        default:
            return false;
    }
}

// Redraws the whole screen on each pass, at least about every 250 ms, so calls, errors and the
// link state stay current behind an open question. The key is returned as curses gives it; Prompt
// and Confirm pass over ERR and KEY_RESIZE.
int Tui::AskKey(const std::string& question, const std::string& typed) {
    for (;;) {
        Draw();
        // Draw leaves this row free: its help text ends one row higher.
        const int row = LINES - 1;
        move(row, 0);
        clrtoeol();
        attron(A_BOLD);
        addstr(question.c_str());
        attroff(A_BOLD);
        addstr(typed.c_str());
        refresh();
        pollfd watch[2] = {{STDIN_FILENO, POLLIN, 0},
                           {CEventLoop::Current().GetPollFd(), POLLIN, 0}};
        poll(watch, 2, 250);
        CEventLoop::Current().RunOnce(0);
        if ((watch[0].revents & POLLIN) != 0) {
            return getch();
        }
    }
}

// Without echo only the question is shown, so a password appears neither as text nor by its
// length.
std::optional<std::string> Tui::Prompt(const std::string& question, bool echoInput) {
    std::string answer;
    for (;;) {
        const int key = AskKey(question, echoInput ? answer : std::string());
        // Enter can arrive as any of these, depending on the terminal and its mode.
        if (key == '\n' || key == '\r' || key == KEY_ENTER) {
            return answer;
        }
        if (key == kKeyEscape) {
            return std::nullopt;
        }
        // Terminals differ in what Backspace sends: the KEY_ code, 127 or 8.
        if (key == KEY_BACKSPACE || key == 127 || key == 8) {
            if (!answer.empty()) {
                answer.pop_back();
            }
        } else if (key >= 32 && key < 256 && answer.size() < 120) {
            // Values from 128 to 255 are bytes of characters outside ASCII: in UTF-8 an é comes as
            // 195 and then 169, and both are kept. Curses' special keys lie above that range and
            // are ignored, as is anything typed after 120 bytes.
            answer.push_back(static_cast<char>(key));
        }
    }
}

// Enter is not an answer, so a habitual Enter confirms nothing; the question stays until y, n or
// Esc.
bool Tui::Confirm(const std::string& question) {
    for (;;) {
        const int key = AskKey(question, "");
        if (key == 'y' || key == 'Y') {
            return true;
        }
        if (key == 'n' || key == 'N' || key == kKeyEscape) {
            return false;
        }
    }
}

// Returns the row after the last one printed, or row unchanged when there is no room or no text.
int Tui::DrawLines(int row, const std::string& text, int maxLines) {
    std::istringstream lines(text);
    std::string line;
    // The first row not to be used, kept clear of the help text that starts at LINES - 4. From row
    // 2 with 14 lines, a screen of 24 gives min(16, 19) = 16, so rows 2 to 15; a screen of 20
    // gives min(16, 15) = 15 and cuts one line off.
    const int last = std::min(row + maxLines, LINES - 5);
    while (std::getline(lines, line) && row < last) {
        mvaddstr(row++, 0, line.c_str());
    }
    return row;
}

void Tui::DrawBoard(int row, const CMediaMsg::ShowSlice& slice) {
    mvaddstr(row, 4,
             Translate(Lang(), "LED {address}: ", {{"address", terminal::Utf8(slice.ledAddress)}})
                 .c_str());
    // The pieces are added at the cursor, right after the label and each other, so the board's
    // text reads as one line in several colours.
    for (int i = 0; i < slice.text.GetStringCount(); ++i) {
        const CColorString::Piece& piece = slice.text.GetPiece(i);
        const int color = terminal::ColorIndex(piece.color);
        // A colour without an index, or a terminal without colours, falls back to bold alone, so
        // the text still stands out.
        const attr_t attributes =
            color >= 0 && has_colors() ? COLOR_PAIR(color + 1) | A_BOLD : A_BOLD;
        attron(attributes);
        addstr(terminal::Utf8(piece.text).c_str());
        attroff(attributes);
    }
}

// Adds a name for the two code pages known here; any other stays a bare number, such as "1252".
std::string CodePageName(int codePage) {
    return std::to_string(codePage) + (codePage == CP_GBK       ? " (GBK)"
                                       : codePage == CP_UTF8_MB ? " (UTF-8)"
                                                                : "");
}

// Two kinds of evidence count. A page named by the server that differs from the desk's is certain,
// and the line can say which one to start with. If the server named none (0), only text that could
// not be read hints at a mismatch. When both name the same page, unreadable text is not blamed on
// it.
std::string Tui::CodePageLine() const {
    const int desk = _getmbcp();
    const int server = m_window.ServerCodePage();
    if (server != 0 && server != desk) {
        return Translate(Lang(),
                         "code page mismatch: the server's names are in {server}, this desk "
                         "reads {desk}; start varnet-desk with --codepage {page}",
                         {{"server", CodePageName(server)},
                          {"desk", CodePageName(desk)},
                          {"page", std::to_string(server)}});
    }
    if (server == 0 && m_window.ReceivedInvalidText()) {
        return Translate(Lang(),
                         "code page mismatch: the server sent text that is not {desk}; start "
                         "varnet-desk with the --codepage of the server's \"codepage\"",
                         {{"desk", CodePageName(desk)}});
    }
    return "";
}

// Empty in each state not listed, so that Draw's title shows the worker or the missing log-in
// instead.
std::string Tui::LinkLine() const {
    switch (m_link) {
        case LINK_RETRYING: {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(m_retryAt - Clock::now())
                    .count();
            char seconds[16];
            // The time left turns negative once the retry is due but not yet reported, hence the
            // lower limit of 0. With 2340 ms left the text is "2.3".
            std::snprintf(seconds, sizeof seconds, "%.1f", std::max<long>(left, 0) / 1000.0);
            // While waiting, the number is that of the coming try: an event with attempt 2 shows
            // as attempt 3.
            return Translate(Lang(), "reconnecting (attempt {attempt}, next in {seconds} s)",
                             {{"attempt", std::to_string(m_attempt + 1)}, {"seconds", seconds}});
        }
        case LINK_CONNECTING:
            return Translate(Lang(), "reconnecting (attempt {attempt}, connecting now)",
                             {{"attempt", std::to_string(m_attempt)}});
        case LINK_GAVE_UP:
            return Translate(Lang(), "gave up reconnecting");
        default:
            return "";
    }
}

// Builds the whole screen from the current state on each call; refresh then sends the terminal
// only what changed, so frequent redraws cost little. The row counter moves down as parts are
// added, which lets optional parts such as the code page line or the boards push the rest lower.
void Tui::Draw() {
    erase();
    CCaller* caller = Caller();
    int row = 0;
    attron(A_REVERSE);
    std::string title =
        Translate(Lang(), "Varnet desk {address}", {{"address", m_options.address}});
    const std::string link = LinkLine();
    if (!link.empty()) {
        title += " | " + link;
    } else if (caller != nullptr && caller->IsLogin()) {
        // A count of 0xFFFFFFFF is shown as "?" and not as a number.
        const DWORD waiting = caller->GetWaitingCount();
        title +=
            " | " +
            Translate(Lang(), "{name} ({id}) at {desk}",
                      {{"name", terminal::Utf8(caller->GetUserNameA())},
                       {"id", terminal::Utf8(caller->GetId())},
                       {"desk", terminal::Utf8(caller->GetWndName())}}) +
            " | " +
            Translate(Lang(), "waiting: {count}",
                      {{"count", waiting == 0xFFFFFFFF ? "?" : std::to_string(waiting)}}) +
            ((caller->GetState() & CALLER_PAUSED) != 0 ? " | " + Translate(Lang(), "paused") : "");
    } else {
        title += " | " + Translate(Lang(), "not logged in");
    }
    mvaddstr(row++, 0, terminal::Fit(title, COLS).c_str());
    attroff(A_REVERSE);
    const std::string codePage = CodePageLine();
    if (!codePage.empty()) {
        attron(A_BOLD);
        mvaddstr(row++, 0, codePage.c_str());
        attroff(A_BOLD);
    }
    if (caller != nullptr && caller->IsLogin()) {
        row = DrawLines(row + 1, terminal::QueueTables(*caller, kTableLines - 2, Lang()),
                        kTableLines);
        std::string current = Translate(Lang(), "Current:");
        CPtrList& clients = caller->GetCurClients();
        for (POSITION pos = clients.GetHeadPosition(); pos != nullptr;) {
            auto* client = static_cast<CQClient*>(clients.GetNext(pos));
            const std::string id = terminal::Utf8(client->GetId());
            const std::string priority = m_window.PriorityOf(id);
            current += " " + id +
                       (priority.empty() ? std::string()
                                         : " " + Translate(Lang(), "[priority: {class}]",
                                                           {{"class", priority}})) +
                       " " + terminal::Utf8(client->GetName()) + " " +
                       ((client->GetState() & 0x2) != 0 ? Translate(Lang(), "[in service]")
                                                        : Translate(Lang(), "[called]"));
        }
        if (clients.IsEmpty()) {
            current += " " + Translate(Lang(), "none");
        }
        mvaddstr(++row, 0, current.c_str());
        std::string done = Translate(Lang(), "Done:");
        int shown = 0;
        // The index also moves past transferred clients, so they do not use up the six places:
        // with two of them among the first eight, the other six are shown. A null client ends the
        // list early.
        for (DWORD i = 0; shown < 6; ++i) {
            CQClient* client = caller->GetLastDoneClient(i);
            if (client == nullptr) {
                break;
            }
            const std::string id = terminal::Utf8(client->GetId());
            if (m_transferred.count(id) == 0) {
                done += " " + id;
                ++shown;
            }
        }
        mvaddstr(++row, 0, done.c_str());
        if (m_haveAnnouncement) {
            const std::string voice = terminal::VoiceText(m_announcement);
            mvaddstr(++row, 0,
                     (m_announcementFrom.empty()
                          ? Translate(Lang(), "Last announcement: {voice}", {{"voice", voice}})
                          : Translate(Lang(), "Last announcement (call of {desk}): {voice}",
                                      {{"desk", m_announcementFrom}, {"voice", voice}}))
                         .c_str());
            const CPtrList& slices = m_announcement.GetShowSlices();
            for (POSITION pos = slices.GetHeadPosition(); pos != nullptr;) {
                // One row for each board, below the spoken text.
                DrawBoard(++row, *static_cast<const CMediaMsg::ShowSlice*>(slices.GetNext(pos)));
            }
        }
        ++row;
    }
    for (const std::string& notice : m_notices) {
        mvaddstr(++row, 0, notice.c_str());
    }
    const auto now = Clock::now();
    // The lines are in order of time, so the loop can stop at the first one that is still young
    // enough. Errors expire only here, when the screen is drawn.
    while (!m_errors.empty() && now - m_errors.front().shownAt > kErrorShown) {
        m_errors.pop_front();
    }
    for (const ErrorLine& error : m_errors) {
        attron(A_BOLD);
        mvaddstr(++row, 0, error.text.c_str());
        attroff(A_BOLD);
    }
    const std::string help[] = {
        Translate(Lang(),
                  "c call  a call again  b begin  e end  E end and send on  f fish one  h hang up"),
        Translate(Lang(),
                  "t transfer  m move back  p pause  r remove  w wait list add  W wait list clear"),
        Translate(Lang(), "s open/close a queue  S score  l log off  q quit"),
    };
    for (int i = 0; i < 3; ++i) {
        // On a screen of 24 lines these are rows 20 to 22, which leaves row 23 to the question of
        // AskKey.
        mvaddstr(LINES - 4 + i, 0, help[i].c_str());
    }
    refresh();
}

// Only stores the text, so it may be called before curses starts and from within callbacks; the
// next Draw shows it.
void Tui::Notice(const std::string& text) {
    if (m_notices.size() == kNoticesKept) {
        m_notices.pop_front();
    }
    m_notices.push_back(text);
}

// Keeps the newest three lines like Notice does, but stamps each one so that Draw can remove it
// after its time.
void Tui::Error(const std::string& text) {
    if (m_errors.size() == kErrorsKept) {
        m_errors.pop_front();
    }
    m_errors.push_back(ErrorLine{text, Clock::now()});
}

// Keeps the state and attempt number for LinkLine on each event, then writes a line for those the
// user should read about.
void Tui::OnLink(WPARAM code, const LinkEvent& event) {
    m_link = code;
    m_attempt = event.attempt;
    switch (code) {
        case LINK_LOST:
            Notice(event.error != 0
                       ? Translate(Lang(), "the connection to the server was lost ({why})",
                                   {{"why", std::strerror(event.error)}})
                       : Translate(Lang(), "the connection to the server was lost"));
            break;
        case LINK_RETRYING:
            m_delayMs = event.delayMs;
            // Turns the delay into a fixed moment, from which LinkLine counts down.
            m_retryAt = Clock::now() + std::chrono::milliseconds(event.delayMs);
            // A certificate rejected while reconnecting is only reported here; the desk keeps
            // running, whereas Run ends the program when it happens at the start.
            if (event.error == EKEYREJECTED) {
                Error(Translate(Lang(), "the server's certificate is not accepted: {why}",
                                {{"why", terminal::Utf8(event.message)}}));
            } else if (!event.message.IsEmpty()) {
                Error(Translate(Lang(), "cannot connect: {why}",
                                {{"why", terminal::Utf8(event.message)}}));
            }
            break;
        case LINK_CONNECTED:
            // The first connection passes without a notice; only one that follows a loss is worth
            // telling.
            if (m_connection.Keeper().GetLinksLost() > 0) {
                Notice(Translate(Lang(), "connected to the server again"));
            }
            break;
        default:
            break;
    }
}

// Keeps m_wantLogin in step with the session. Setting it only asks the main loop for a prompt on a
// later pass, as no prompt can be run from inside a notification.
void Tui::OnSession(CDeskWindow&, WPARAM code, const LinkEvent& event) {
    switch (code) {
        case LINK_LOGGED_IN:
            m_wantLogin = false;
            // An ordinary log-in is already announced by OnCallerEvent; only a resumed session
            // gets this line.
            if (event.resumed) {
                Notice(Translate(Lang(), "logged in again (resumed, no password needed)"));
            }
            break;
        case LINK_PASSWORD_NEEDED:
            m_wantLogin = true;
            Notice(event.message.IsEmpty()
                       ? Translate(Lang(),
                                   "the session could not be resumed: log in with the password")
                       : Translate(Lang(),
                                   "the session could not be resumed ({why}): log in with the "
                                   "password",
                                   {{"why", terminal::Utf8(event.message)}}));
            break;
        case LINK_TAKEN_OVER:
            m_wantLogin = true;
            Error(Translate(Lang(),
                            "taken over by another desk: {why}; log in again to take the worker "
                            "back",
                            {{"why", terminal::Utf8(event.message)}}));
            break;
        default:
            break;
    }
}

void Tui::OnCallerEvent(CDeskWindow& desk, WPARAM code) {
    switch (code) {
        case CALLER_EVENT_ERROR:
            if (desk.LastError() == static_cast<DWORD>(SERVER_ERROR_SHUTDOWN)) {
                Error(Translate(Lang(),
                                "the server is shutting down ({why}); the desk reconnects when "
                                "it is back",
                                {{"why", desk.LastErrorText()}}));
            } else if (desk.LastError() != static_cast<DWORD>(SERVER_ERROR_LOGGED_IN_ELSEWHERE)) {
                // The error for a worker logged in elsewhere gets no line here, as OnSession has
                // its own for a takeover.
                Error(Translate(
                    Lang(), "Error {code}: {why}",
                    {{"code", std::to_string(desk.LastError())}, {"why", desk.LastErrorText()}}));
            }
            if (desk.LastError() == static_cast<DWORD>(SERVER_ERROR_NOT_LOGGED_IN) &&
                desk.Caller() != nullptr && desk.Caller()->IsLogin()) {
                // The check for a logged-in caller sets this apart from the same error during
                // CheckDesk, which provokes it on purpose while nobody is logged in.
                m_loggedOffByServer = true;
            }
            if (!m_transferId.empty()) {
                m_transferId.clear();  // the transfer was refused: the error says why
            }
            break;
        case CALLER_EVENT_LOGIN:
            // Errors from refused attempts no longer matter once the log-in has worked.
            m_errors.clear();
            Notice(Translate(Lang(), "logged in"));
            break;
        case CALLER_EVENT_TRANSFER:
            // Counts as done only when a transfer is pending and the client is no longer found at
            // this desk. Clearing the id afterwards keeps a later event from reporting the same
            // transfer twice.
            if (!m_transferId.empty() && desk.Caller() != nullptr &&
                desk.Caller()->GetQClient(m_transferId.c_str()) == nullptr) {
                m_transferred.insert(m_transferId);
                Notice(Translate(Lang(), "{id} transferred to {aim}",
                                 {{"id", m_transferId}, {"aim", m_transferTo}}));
                m_transferId.clear();
            }
            break;
        case CALLER_EVENT_PAUSE_STATE: {
            // The caller watches its queues, so it hears of its own pause too.
            const std::string who = desk.PauseFrom();
            if (!who.empty() && who != m_options.address) {
                Notice((desk.Caller()->GetState() & CALLER_SERVER_PAUSE) != 0
                           ? Translate(Lang(), "desk {desk} is paused", {{"desk", who}})
                           : Translate(Lang(), "desk {desk} is at work", {{"desk", who}}));
            }
            break;
        }
        case CALLER_EVENT_RELEASED:
            if (desk.Caller() != nullptr && desk.Caller()->IsReleasing()) {
                m_haveAnnouncement = false;
            }
            break;
        default:
            break;
    }
}

// Remembers the announcement for Draw and speaks it if a speaker is set up; the two are
// independent, so a repeat is spoken as well.
void Tui::OnAnnouncement(CDeskWindow&, const CMediaMsg& media, const std::string& origin) {
    // An announcement without boards and without an origin, while one is already shown, counts as
    // a repeat. The earlier one stays, since replacing it would wipe its boards off the screen.
    const bool repeat = media.GetShowSlices().IsEmpty() && m_haveAnnouncement && origin.empty();
    if (!repeat) {
        m_haveAnnouncement = true;
        m_announcement = media;
        m_announcementFrom = origin;
    }
    if (m_speaker) {
        const std::string text = terminal::VoiceText(media);
        m_speaker->Say(m_mandarinTickets ? speech::MandarinTickets(text) : text);
    }
}

void Tui::OnQueueState(CDeskWindow&, CCaller::CAttachQueuePtr* queue) {
    // Without a queue there is no title to show, so the event passes silently.
    if (queue != nullptr) {
        Notice(Translate(Lang(), "queue {title}",
                         {{"title", terminal::QueueTitle(queue->GetQueue(), Lang())}}));
    }
}

void Tui::OnTalk(CDeskWindow&, WPARAM code, const std::string& text) {
    Notice(terminal::TalkName(code) + ": " + text);
}

// Nothing to do: OnLink already reports a lost connection on LINK_LOST.
void Tui::OnDisconnected(CDeskWindow&) {}

}  // namespace

// The Tui lives until Run returns, well within the life of the caller's options, to which it holds
// a reference. The result is meant as the program's exit code.
int RunTui(const TuiOptions& options) {
    return Tui(options).Run();
}
