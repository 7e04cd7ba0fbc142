#include "DeskWindow.h"

#include <memory>

#include "HardwareCaller.h"
#include "MirroredList.h"

namespace {

constexpr size_t kRawTextsKept = 400;

}  // namespace

CDeskWindow::CDeskWindow(std::string label, CPtrList& hostCallers, DeskObserver& observer)
    : m_label(std::move(label)), m_hostCallers(hostCallers), m_observer(observer) {}

CCaller* CDeskWindow::CreateCaller(const CString& phyAddr, bool isVirtual) {
    m_caller = new CCaller(this, phyAddr);
    m_caller->SetVirtual(isVirtual ? TRUE : FALSE);
    m_hostCallers.AddTail(m_caller);
    return m_caller;
}

void CDeskWindow::LogOff() {
    if (m_caller == nullptr) {
        return;
    }
    const bool survives = m_caller->IsVirtual() != 0;
    m_loggingOff = true;
    m_caller->LogOff();
    m_loggingOff = false;
    if (!survives) {
        m_caller = nullptr;  // released by its log-off
    }
}

bool CDeskWindow::HasEventSince(size_t mark, WPARAM code) const {
    return EventsAfter(mark, code) > 0;
}

size_t CDeskWindow::EventsAfter(size_t mark, WPARAM code) const {
    size_t count = 0;
    for (size_t i = mark; i < m_events.size(); ++i) {
        count += m_events[i] == code ? 1 : 0;
    }
    return count;
}

LRESULT CDeskWindow::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case NotifyDisconnected:
            m_disconnected = true;
            m_observer.OnDisconnected(*this);
            break;
        case NotifyCallerEvent:
            OnCallerEvent(wParam);
            break;
        case NotifyQueueState:
            ++m_queueStates;
            m_observer.OnQueueState(*this, reinterpret_cast<CCaller::CAttachQueuePtr*>(wParam));
            break;
        case NotifyTalkEvent:
            m_observer.OnTalk(*this, wParam,
                              ToUtf8(reinterpret_cast<const char*>(lParam)).GetString());
            break;
        case NotifyRawText:
            OnRawText(reinterpret_cast<const char*>(lParam));
            break;
        case NotifyMedia:
            OnMedia(reinterpret_cast<CMediaMsg*>(lParam));
            break;
        default:
            break;
    }
    return 0;
}

void CDeskWindow::OnCallerEvent(WPARAM code) {
    m_events.push_back(code);
    switch (code) {
        case CALLER_EVENT_ERROR:
            // Reading the code resets it in the caller: the window keeps it for the screen.
            m_lastError = m_caller->GetLasetErr();
            m_lastErrorText = ToUtf8(m_caller->GetLastMsg()).GetString();
            break;
        case CALLER_EVENT_QUEUES:
            if (m_wantTables) {
                GiveTables();
            }
            break;
        case CALLER_EVENT_CLIENT_ADDED:
            if (m_device != nullptr) {
                m_device->Show(m_caller->GetCurClientId());
                m_device->Beep();
            }
            break;
        case CALLER_EVENT_BEEP:
            if (m_device != nullptr) {
                m_device->Beep();
            }
            break;
        default:
            break;
    }
    if (m_device != nullptr) {
        for (const std::string& frame : m_device->Received()) {
            m_observer.OnDevice(*this, frame);
        }
    }
    m_observer.OnCallerEvent(*this, code);
    // During a log-off the caller still lives: a virtual one survives it, any other is released
    // once the log-off is done (LogOff above forgets it then).
    if (code == CALLER_EVENT_RELEASED && !m_loggingOff) {
        // The caller is destroyed after this message. A caller that still has a socket leaves
        // the host's list through it; one that outlived its connection is taken out here.
        if (m_caller->GetSocket() == nullptr) {
            POSITION pos = m_hostCallers.Find(m_caller);
            if (pos != nullptr) {
                m_hostCallers.RemoveAt(pos);
            }
        }
        m_caller = nullptr;
    }
}

void CDeskWindow::OnMedia(CMediaMsg* media) {
    std::unique_ptr<CMediaMsg> owned(media);  // the message is the host's
    ++m_announcements;
    m_lastAnnouncement = *owned;
    const std::string origin = m_soundFrom;
    m_soundFrom.clear();
    m_observer.OnAnnouncement(*this, *owned, origin);
}

void CDeskWindow::OnRawText(const char* text) {
    const CString raw(text);
    if (GetStrValue(raw, "/Data") == "Sound") {
        m_soundFrom = ToUtf8(GetStrValue(raw, "/WndName")).GetString();
        if (m_soundFrom.empty()) {
            m_soundFrom = ToUtf8(GetStrValue(raw, "/PhyAddr")).GetString();
        }
    }
    if (m_rawTexts.size() == kRawTextsKept) {
        m_rawTexts.erase(m_rawTexts.begin());
    }
    m_rawTexts.push_back(ToUtf8(raw).GetString());
}

// Each attached queue of the caller gets a list control of its own; the caller's copy shares it
// from the assignment on and fills its rows as the queue changes.
void CDeskWindow::GiveTables() {
    CPtrList& attached = m_caller->GetAttachQueuePtrs();
    for (POSITION pos = attached.GetHeadPosition(); pos != nullptr;) {
        auto* queue = static_cast<CCaller::CAttachQueuePtr*>(attached.GetNext(pos));
        CCaller::CAttachQueuePtr withList(queue->GetQueue(), new CMirroredList);
        *queue = withList;
    }
}
