// CDeskWindow: the host window of one service point. Every notification of its caller arrives
// here; the window keeps what a desk screen shows (events in order, the last error, the last
// announcement) and passes each notification on to the observer that presents it.
#pragma once

#include <string>
#include <vector>

#include "varnet.h"

class CDeskWindow;
class CHardwareCaller;

// What the presentation (the scripted log, the terminal interface) is told.
class DeskObserver {
public:
    virtual ~DeskObserver() = default;
    virtual void OnCallerEvent(CDeskWindow& desk, WPARAM code) = 0;
    // origin: empty for the desk's own announcement, else the desk whose call the server
    // reported to this (watching) caller.
    virtual void OnAnnouncement(CDeskWindow& desk, const CMediaMsg& media,
                                const std::string& origin) = 0;
    virtual void OnQueueState(CDeskWindow& desk, CCaller::CAttachQueuePtr* queue) = 0;
    virtual void OnTalk(CDeskWindow& desk, WPARAM code, const std::string& text) = 0;
    virtual void OnDisconnected(CDeskWindow& desk) = 0;
    virtual void OnDevice(CDeskWindow& desk, const std::string& received) = 0;
};

class CDeskWindow : public CWnd {
public:
    // label: how the log names the desk. hostCallers: the host's caller list, from which a
    // destroyed caller is taken out when no socket does it any more.
    CDeskWindow(std::string label, CPtrList& hostCallers, DeskObserver& observer);

    // Makes the caller of this window; it is the host's until its code 8 says it is gone.
    CCaller* CreateCaller(const CString& phyAddr, bool isVirtual);
    // Logs the worker off; a virtual caller survives it, any other is gone afterwards.
    void LogOff();

    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

    const std::string& Label() const { return m_label; }
    // Null once the caller is gone.
    CCaller* Caller() const { return m_caller; }
    // Whether the caller's attached queues get mirrored list controls after each "Queues".
    void SetWantTables(bool want) { m_wantTables = want; }
    void SetDevice(CHardwareCaller* device) { m_device = device; }

    // Every event code received, in order; the number of them so far marks a point to wait from.
    const std::vector<WPARAM>& Events() const { return m_events; }
    // Whether code arrived after the mark.
    bool HasEventSince(size_t mark, WPARAM code) const;
    size_t EventsAfter(size_t mark, WPARAM code) const;
    DWORD LastError() const { return m_lastError; }
    const std::string& LastErrorText() const { return m_lastErrorText; }
    int Announcements() const { return m_announcements; }
    const CMediaMsg& LastAnnouncement() const { return m_lastAnnouncement; }
    int QueueStateChanges() const { return m_queueStates; }
    bool Disconnected() const { return m_disconnected; }
    // Whether a code 8 now comes from a log-off (rather than the end of the caller).
    bool LoggingOff() const { return m_loggingOff; }
    // The texts sent and received, newest last (UTF-8, at most a few hundred).
    const std::vector<std::string>& RawTexts() const { return m_rawTexts; }

private:
    void OnCallerEvent(WPARAM code);
    void OnMedia(CMediaMsg* media);
    void OnRawText(const char* text);
    void GiveTables();

    std::string m_label;
    CPtrList& m_hostCallers;
    DeskObserver& m_observer;
    CCaller* m_caller = nullptr;
    CHardwareCaller* m_device = nullptr;
    bool m_wantTables = false;
    bool m_loggingOff = false;
    bool m_disconnected = false;
    std::vector<WPARAM> m_events;
    DWORD m_lastError = 0;
    std::string m_lastErrorText;
    int m_announcements = 0;
    CMediaMsg m_lastAnnouncement;
    int m_queueStates = 0;
    // The desk named by the last "Sound" event received: the next announcement is its call.
    std::string m_soundFrom;
    std::vector<std::string> m_rawTexts;
};
