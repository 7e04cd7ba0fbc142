// CDeskWindow: the host window of one service point, a desk of the link keeper. Every notification
// of its caller and of its session arrives here; the window keeps what a desk screen shows (events
// in order, the last error, the last announcement) and passes each notification on to the
// observer that presents it.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "i18n/Language.h"
#include "varnet.h"

class CDeskConnection;
class CDeskWindow;
class CHardwareCaller;

// What the presentation (the scripted log, the terminal interface) is told.
class DeskObserver {
public:
    virtual ~DeskObserver() = default;
    virtual void OnCallerEvent(CDeskWindow& desk, WPARAM code) = 0;
    // origin: empty for the desk's own announcement, else the desk whose call the server
    // reported to this (watching) caller. The call timer's repeat comes with the call's own
    // slices and no board.
    virtual void OnAnnouncement(CDeskWindow& desk, const CMediaMsg& media,
                                const std::string& origin) = 0;
    virtual void OnQueueState(CDeskWindow& desk, CCaller::CAttachQueuePtr* queue) = 0;
    virtual void OnTalk(CDeskWindow& desk, WPARAM code, const std::string& text) = 0;
    virtual void OnDisconnected(CDeskWindow& desk) = 0;
    virtual void OnDevice(CDeskWindow& desk, const std::string& received) = 0;
    // The desk's session: LINK_LOGGED_IN, LINK_PASSWORD_NEEDED, LINK_TAKEN_OVER.
    virtual void OnSession(CDeskWindow& desk, WPARAM code, const LinkEvent& event) = 0;
};

class CDeskWindow : public CWnd {
public:
    // label: how the log names the desk.
    CDeskWindow(std::string label, DeskObserver& observer);

    // Registers the desk with the connection's keeper, with this window; the keeper makes its
    // callers. setUp is called for every new caller.
    void Attach(CDeskConnection& connection, const CString& phyAddr, bool isVirtual,
                std::vector<CMediaTextShow*> mainLeds, std::function<void(CCaller&)> setUp);
    // Logs the worker in with the password (sent once, not kept).
    DWORD LogIn(const std::string& userId, const std::string& password, const char* style);
    // Logs the worker off; the keeper gives the desk a fresh caller.
    void LogOff();

    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

    const std::string& Label() const { return m_label; }
    // The desk's caller now; null while the link is down.
    CCaller* Caller() const;
    CKeptCaller* Kept() const { return m_desk; }
    // Whether the caller's attached queues get mirrored list controls after each "Queues".
    void SetWantTables(bool want) { m_wantTables = want; }
    void SetDevice(CHardwareCaller* device) { m_device = device; }

    // Every event code received, in order; the number of them so far marks a point to wait from.
    const std::vector<WPARAM>& Events() const { return m_events; }
    // Whether code arrived after the mark.
    bool HasEventSince(size_t mark, WPARAM code) const;
    size_t EventsAfter(size_t mark, WPARAM code) const;
    DWORD LastError() const { return m_lastError; }
    // Every error code received, in order (Errors().size() marks a point, as Events() does).
    const std::vector<DWORD>& Errors() const { return m_errors; }
    const std::string& LastErrorText() const { return m_lastErrorText; }
    int Announcements() const { return m_announcements; }
    const CMediaMsg& LastAnnouncement() const { return m_lastAnnouncement; }
    int QueueStateChanges() const { return m_queueStates; }
    bool Disconnected() const { return m_disconnected; }
    // Whether a code 8 now comes from a log-off (rather than the end of the caller).
    bool LoggingOff() const { return m_loggingOff; }
    // The session codes received (LINK_LOGGED_IN ...), in order.
    const std::vector<WPARAM>& Sessions() const { return m_sessions; }
    bool HasSessionSince(size_t mark, WPARAM code) const;
    // The physical address of the desk whose pause state the last "PauseState" reported.
    const std::string& PauseFrom() const { return m_pauseFrom; }
    // The texts sent and received, newest last (UTF-8, at most a few hundred).
    const std::vector<std::string>& RawTexts() const { return m_rawTexts; }
    // The code page the server's last "Login" answer gave for its names; 0 when it gave none.
    int ServerCodePage() const { return m_serverCodePage; }
    // The site's language that the server's last "Login" answer gave; none when it gave none.
    std::optional<i18n::Language> ServerLanguage() const { return m_serverLanguage; }
    // Whether a text received did not read in the desk's code page (a server of another one).
    bool ReceivedInvalidText() const { return m_invalidText; }
    // The priority class the server gave the ticket in the heads of its texts ("/Priority" of
    // "TransferItem", "pre_AddItem"); empty when none (or from a server without classes).
    std::string PriorityOf(const std::string& ticket) const;

private:
    void OnCallerEvent(WPARAM code);
    void OnMedia(CMediaMsg* media);
    void OnRawText(const char* text);
    void GiveTables();

    std::string m_label;
    DeskObserver& m_observer;
    CDeskConnection* m_connection = nullptr;
    CKeptCaller* m_desk = nullptr;
    std::vector<WPARAM> m_sessions;
    CHardwareCaller* m_device = nullptr;
    bool m_wantTables = false;
    bool m_loggingOff = false;
    bool m_disconnected = false;
    std::vector<WPARAM> m_events;
    DWORD m_lastError = 0;
    std::vector<DWORD> m_errors;
    std::string m_lastErrorText;
    int m_announcements = 0;
    CMediaMsg m_lastAnnouncement;
    // The call slices of the last announcement with a board: what the timer's repeat repeats.
    std::vector<CString> m_lastCallSlices;
    int m_queueStates = 0;
    // The desk named by the last "Sound" event received: the next announcement is its call.
    std::string m_soundFrom;
    std::string m_pauseFrom;
    std::vector<std::string> m_rawTexts;
    int m_serverCodePage = 0;
    std::optional<i18n::Language> m_serverLanguage;
    bool m_invalidText = false;
    std::map<std::string, std::string> m_priorities;  // by ticket id; bounded, oldest first out
    std::deque<std::string> m_priorityOrder;
};
