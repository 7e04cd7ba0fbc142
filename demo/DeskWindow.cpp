/*
 * Acts as the host window of one desk: it receives the notifications of the desk's caller and
 * link, keeps what a screen or a waiting host needs, and passes them on to the observer. Attach
 * registers the window with the connection and must come before LogIn and LogOff. After that
 * WindowProc drives everything, sorting messages to the handlers for caller events, announcements
 * and raw server texts. Raw texts also feed later steps: a Sound text names the origin that the
 * next announcement is reported with. Session and event codes are only appended, so a position in
 * them stays a valid mark.
 */
#include "DeskWindow.h"

#include <algorithm>
#include <memory>

#include "DeskConnection.h"
#include "HardwareCaller.h"
#include "MirroredList.h"

namespace {

constexpr size_t kRawTextsKept = 400;
// Tickets whose priority class is kept: more than a day of any desk's calls.
constexpr size_t kPrioritiesKept = 1000;
constexpr const char* kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

}  // namespace

CDeskWindow::CDeskWindow(std::string label, DeskObserver& observer)
    : m_label(std::move(label)), m_observer(observer) {}

void CDeskWindow::Attach(CDeskConnection& connection, const CString& phyAddr, bool isVirtual,
                         std::vector<CMediaTextShow*> mainLeds,
                         std::function<void(CCaller&)> setUp) {
    KeptCallerOptions options;
    options.phyAddr = phyAddr;
    options.window = this;
    options.isVirtual = isVirtual;
    options.mainLeds = std::move(mainLeds);
    options.setUp = std::move(setUp);
    // Both pointers are borrowed, so the connection has to outlive this window's use of them.
    m_connection = &connection;
    m_desk = connection.AddDesk(std::move(options));
}

CCaller* CDeskWindow::Caller() const {
    // Asked anew each time, because a reconnection brings a fresh caller; a pointer kept from
    // earlier could be stale. Null before Attach.
    return m_desk != nullptr ? m_desk->Caller() : nullptr;
}

DWORD CDeskWindow::LogIn(const std::string& userId, const std::string& password,
                         const char* style) {
    return m_connection->Keeper().Login(m_desk, userId.c_str(), password.c_str(), style);
}

void CDeskWindow::LogOff() {
    // True only during the keeper's call, which lets notifications delivered inside it be told
    // from those of a session that ended otherwise.
    m_loggingOff = true;
    m_connection->Keeper().LogOff(m_desk);
    m_loggingOff = false;
}

// mark is the number of codes already seen, so the search starts at the first newer one. A mark at
// the end finds nothing.
bool CDeskWindow::HasSessionSince(size_t mark, WPARAM code) const {
    for (size_t i = mark; i < m_sessions.size(); ++i) {
        if (m_sessions[i] == code) {
            return true;
        }
    }
    return false;
}

bool CDeskWindow::HasEventSince(size_t mark, WPARAM code) const {
    return EventsAfter(mark, code) > 0;
}

// With codes 5, 7, 5 and mark 1, code 5 counts once: the first entry lies before the mark.
size_t CDeskWindow::EventsAfter(size_t mark, WPARAM code) const {
    size_t count = 0;
    for (size_t i = mark; i < m_events.size(); ++i) {
        count += m_events[i] == code ? 1 : 0;
    }
    return count;
}

LRESULT CDeskWindow::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    // What wParam and lParam hold depends on the message, a code in one case and a pointer in
    // another, so each cast must match its own message.
    switch (message) {
        case NotifyLinkEvent:
            m_sessions.push_back(wParam);
            m_observer.OnSession(*this, wParam, *reinterpret_cast<const LinkEvent*>(lParam));
            break;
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
    // The code is recorded first and the observer told last, so an observer finds the error, the
    // tables and the device already up to date.
    m_events.push_back(code);
    switch (code) {
        case CALLER_EVENT_ERROR:
            // Reading the code resets it in the caller: the window keeps it for the screen.
            m_lastError = Caller()->GetLasetErr();
            m_errors.push_back(m_lastError);
            m_lastErrorText = ToUtf8(Caller()->GetLastMsg()).GetString();
            break;
        case CALLER_EVENT_QUEUES:
            // Tables are handed out only on request, and before the observer hears of the queues,
            // so it can use the lists at once.
            if (m_wantTables) {
                GiveTables();
            }
            break;
        case CALLER_EVENT_CLIENT_ADDED:
            if (m_device != nullptr) {
                m_device->Show(Caller()->GetCurClientId());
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
        // Comes after Show and Beep, so frames they give rise to reach the observer ahead of the
        // event itself.
        for (const std::string& frame : m_device->Received()) {
            m_observer.OnDevice(*this, frame);
        }
    }
    m_observer.OnCallerEvent(*this, code);
}

// The call timer's repeat is one call slice: the call's slices joined without a separator (the
// caller's call text), which runs the words of neighbouring slices together ("B002Visitor 7").
// It is shown and spoken as the call's own slices.
void CDeskWindow::OnMedia(CMediaMsg* media) {
    std::unique_ptr<CMediaMsg> owned(media);  // the message is the host's
    ++m_announcements;
    const CPtrList& slices = owned->GetCallSlices();
    // A repeat has no show slices and exactly one call slice, and needs a remembered call to
    // compare with. A single slice that differs from the joined text is left as it is.
    if (owned->GetShowSlices().IsEmpty() && slices.GetCount() == 1 && !m_lastCallSlices.empty()) {
        CString joined;
        for (const CString& slice : m_lastCallSlices) {
            joined += slice;
        }
        if (*static_cast<const CString*>(slices.GetAt(slices.GetHeadPosition())) == joined) {
            // Frees the received message, so slices must not be used from here on. After a call of
            // "B002" and "Visitor 7", the repeat "B002Visitor 7" becomes those two slices again.
            owned = std::make_unique<CMediaMsg>();
            for (const CString& slice : m_lastCallSlices) {
                owned->AddCallSlice(slice);
            }
        }
    } else if (!owned->GetShowSlices().IsEmpty()) {
        // Only a message with show slices replaces the remembered call; repeats leave it alone, so
        // the second and third repeat still match.
        m_lastCallSlices.clear();
        for (POSITION pos = slices.GetHeadPosition(); pos != nullptr;) {
            m_lastCallSlices.push_back(*static_cast<const CString*>(slices.GetNext(pos)));
        }
    }
    m_lastAnnouncement = *owned;
    const std::string origin = m_soundFrom;
    // Used up by one announcement: without a new Sound text the next one has an empty origin
    // instead of an old one.
    m_soundFrom.clear();
    m_observer.OnAnnouncement(*this, *owned, origin);
}

void CDeskWindow::OnRawText(const char* text) {
    const CString raw(text);
    const CString kind = GetStrValue(raw, "/Data");
    if (kind == "PauseState") {
        m_pauseFrom = ToUtf8(GetStrValue(raw, "/PhyAddr")).GetString();
    }
    if (kind == "Sound") {
        m_soundFrom = ToUtf8(GetStrValue(raw, "/WndName")).GetString();
        // The window name is preferred, and the address stands in when the text has none.
        if (m_soundFrom.empty()) {
            m_soundFrom = ToUtf8(GetStrValue(raw, "/PhyAddr")).GetString();
        }
    }
    if (kind == "TransferItem" || kind == "pre_AddItem") {
        const std::string ticket = ToUtf8(GetStrValue(raw, "/QClientId")).GetString();
        const std::string priority = ToUtf8(GetStrValue(raw, "/Priority")).GetString();
        // A ticket enters the order list once, at its first priority, which keeps the list and the
        // map the same size. Seen again, it only gets its value updated below.
        if (!priority.empty() && m_priorities.count(ticket) == 0) {
            if (m_priorityOrder.size() == kPrioritiesKept) {
                // With 1000 tickets kept, the next new one pushes out the ticket first seen
                // longest ago, even if its priority was updated since. Both containers must drop
                // it together.
                m_priorities.erase(m_priorityOrder.front());
                m_priorityOrder.pop_front();
            }
            m_priorityOrder.push_back(ticket);
        }
        if (!priority.empty()) {
            m_priorities[ticket] = priority;
        }
    }
    if (kind == "Login") {
        m_serverCodePage = std::max(GetIntValue(raw, "/CodePage"), 0);  // -1: not given
        const CString language = GetStrValue(raw, "/Language");
        // A log-in text without a language keeps the one known before.
        if (!language.IsEmpty()) {
            m_serverLanguage = i18n::ParseLanguage(language.GetString());
        }
    }
    // Makes room before the new text is added, so the list never holds more than 400.
    if (m_rawTexts.size() == kRawTextsKept) {
        m_rawTexts.erase(m_rawTexts.begin());
    }
    // Stored as UTF-8, and the check below reads this stored copy. Once m_invalidText is set here
    // it stays set, even after the text that caused it has been dropped.
    m_rawTexts.push_back(ToUtf8(raw).GetString());
    // The conversion marks every sequence that is no character of the code page with U+FFFD.
    m_invalidText =
        m_invalidText || m_rawTexts.back().find(kReplacementCharacter) != std::string::npos;
}

std::string CDeskWindow::PriorityOf(const std::string& ticket) const {
    // Looks the ticket up without adding it, as operator[] would; a ticket that is unknown or
    // already dropped gives an empty string.
    const auto it = m_priorities.find(ticket);
    return it == m_priorities.end() ? std::string() : it->second;
}

// Each attached queue of the caller gets a list control of its own; the caller's copy shares it
// from the assignment on and fills its rows as the queue changes.
void CDeskWindow::GiveTables() {
    CPtrList& attached = Caller()->GetAttachQueuePtrs();
    for (POSITION pos = attached.GetHeadPosition(); pos != nullptr;) {
        // GetNext moves pos on before the entry is touched. The entry is then overwritten through
        // its pointer, so the caller's list keeps its elements and order.
        auto* queue = static_cast<CCaller::CAttachQueuePtr*>(attached.GetNext(pos));
        CCaller::CAttachQueuePtr withList(queue->GetQueue(), new CMirroredList);
        *queue = withList;
    }
}
