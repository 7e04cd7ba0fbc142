/*
 * Runs one hall display as a virtual desk logged in to the queue server, and turns what the server
 * sends into calls for the board. Notifications arrive in WindowProc: link events drive the log-in
 * and the live flag, caller events refresh the remembered names, and raw texts update desk states,
 * prepare lists and missed tickets. A call takes two messages: the "Sound" text is kept in
 * m_lastSound, then the media message that follows supplies the LED text and puts the call in the
 * schedule. The observer is told of changes, and the getters read the state gathered here.
 */
#include "HallDisplay.h"

#include <algorithm>
#include <cstdio>

namespace board {

namespace {

// Bounds the memory that names take on a board that runs for a long time; RememberNames drops the
// oldest ticket past it.
constexpr size_t kNamesKept = 20000;
constexpr DWORD kQueueClosed = 0x1;

std::string Utf8(const CString& text) {
    return ValidUtf8(ToUtf8(text).GetString());
}

}  // namespace

// The LED display is filled with its address, text lines and attached rooms before AddCaller,
// because the keeper is handed a pointer to it together with this object as the window to notify.
// Both pointers refer to this object's own storage, so it must stay at the same address while the
// desk uses them.
HallDisplay::HallDisplay(DisplaySettings settings, CLinkKeeper& keeper, size_t lastN,
                         uint32_t minDisplayMs, NameMasking masking, Observer& observer)
    : m_settings(std::move(settings)),
      m_keeper(keeper),
      m_masking(masking),
      m_observer(observer),
      m_schedule(lastN, minDisplayMs) {
    ParseNameMasking(m_settings.nameMasking, m_masking);  // the board's when not given
    m_led.SetLedAddr(FromUtf8(m_settings.ledAddress.c_str()));
    for (const std::string& line : m_settings.led) {
        m_led.GetTextArray().Add(FromUtf8(line.c_str()));
    }
    for (const std::string& room : m_settings.rooms) {
        m_led.GetAttachOperatersArray().Add(FromUtf8(room.c_str()));
    }
    KeptCallerOptions options;
    options.phyAddr = FromUtf8(m_settings.address.c_str());
    options.window = this;
    options.isVirtual = true;
    options.mainLeds = {&m_led};
    m_desk = m_keeper.AddCaller(std::move(options));
}

// The timer's callback captures this, so a pending retry must not outlive the object.
HallDisplay::~HallDisplay() {
    CEventLoop::Current().KillTimer(m_busyTimer);
}

// Can be called at any moment: it does nothing while a busy retry is pending, while the desk has
// no caller, or when a session is already logged in or on its way. The retry timer therefore sets
// the pace after a busy desk, even if the keeper asks for the password again meanwhile.
void HallDisplay::LogIn() {
    const CKeptCaller::Session session = m_desk->GetSession();
    if (m_busyTimer != 0 || m_desk->Caller() == nullptr ||
        session == CKeptCaller::Session::LoggingIn || session == CKeptCaller::Session::Resuming ||
        session == CKeptCaller::Session::LoggedIn) {
        return;
    }
    // Set before the request, so that an error event that follows is taken for the log-in's
    // failure.
    m_loggingIn = true;
    m_keeper.Login(m_desk, FromUtf8(m_settings.workerId.c_str()),
                   FromUtf8(m_settings.password.c_str()), "Display");
}

// Forgets what holds only for the connection: pauses, prepare lists and missed tickets. Names,
// desk states and the schedule stay, so calls already heard can still be announced while the link
// is down.
void HallDisplay::LinkDown() {
    m_live = false;
    m_paused.clear();
    m_prepare.clear();  // told again with the queues after the next log-in
    m_missed.clear();
    m_observer.OnChanged(*this);
}

std::vector<QueueCount> HallDisplay::Queues() {
    std::vector<QueueCount> queues;
    CCaller* caller = Caller();
    // Without a live session the caller's lists are not trusted to be current, and the result is
    // empty rather than stale.
    if (caller == nullptr || !m_live) {
        return queues;
    }
    CPtrList& list = caller->GetQueues();
    for (POSITION pos = list.GetHeadPosition(); pos != nullptr;) {
        auto* queue = static_cast<CQueue*>(list.GetNext(pos));
        QueueCount count;
        count.id = Utf8(queue->GetId());
        count.name = Utf8(queue->GetShowName());
        // A queue without a display name goes by its plain name.
        if (count.name.empty()) {
            count.name = Utf8(queue->GetName());
        }
        count.waiting = caller->GetQueueWaitCount(queue->GetId());
        count.closed = (queue->GetState() & kQueueClosed) != 0;
        queues.push_back(std::move(count));
    }
    return queues;
}

// Two sources, in order of knowledge. Until a "DeskState" text has come, only pauses are known,
// and a room not paused counts as serving. After the first one the desk table alone decides, and
// an address it lacks is "closed".
std::string HallDisplay::RoomState(const std::string& address) const {
    if (!m_deskStatesKnown) {
        return m_paused.count(address) != 0 ? "paused" : "serving";
    }
    auto it = m_deskStates.find(address);
    return it == m_deskStates.end() ? "closed" : it->second;
}

std::string HallDisplay::NameOf(const std::string& ticket) const {
    auto it = m_names.find(ticket);
    return it == m_names.end() ? std::string() : it->second;
}

// NameOf gives the full name; whatever goes on the screen should come through here, so that the
// display's masking applies.
std::string HallDisplay::ShownName(const std::string& ticket) const {
    return MaskName(NameOf(ticket), m_masking);
}

std::vector<std::string> HallDisplay::PrepareOf(const std::string& address) const {
    const auto it = m_prepare.find(address);
    return it == m_prepare.end() ? std::vector<std::string>() : it->second;
}

// Joins the lists of the separate queues into one, each queue's tickets staying together in the
// order the server gave.
std::vector<std::string> HallDisplay::Missed() const {
    std::vector<std::string> missed;
    for (const auto& [queue, ids] : m_missed) {
        missed.insert(missed.end(), ids.begin(), ids.end());
    }
    return missed;
}

// The position starts again at 0 in each queue, so it equals the number of tickets ahead in that
// queue: the third ticket is visited with 2. Nothing is visited without a live session.
void HallDisplay::ForEachWaiting(
    const std::function<void(const CString& ticket, const CString& queueId, size_t position)>&
        visit) {
    CCaller* caller = Caller();
    if (caller == nullptr || !m_live) {
        return;
    }
    CPtrList& list = caller->GetQueues();
    for (POSITION pos = list.GetHeadPosition(); pos != nullptr;) {
        auto* queue = static_cast<CQueue*>(list.GetNext(pos));
        const CString queueId = queue->GetId();
        size_t index = 0;
        CPtrList& clients = queue->GetClientList();
        for (POSITION at = clients.GetHeadPosition(); at != nullptr; ++index) {
            visit(static_cast<CQClient*>(clients.GetNext(at))->GetId(), queueId, index);
        }
    }
}

// What lParam points to depends on the message. Link events and callers are only borrowed for the
// call, whereas a media message passes into this object's ownership and OnMedia frees it.
LRESULT HallDisplay::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case NotifyLinkEvent:
            OnLinkEvent(wParam, *reinterpret_cast<const LinkEvent*>(lParam));
            break;
        case NotifyDisconnected:
            LinkDown();
            break;
        case NotifyCallerEvent:
            OnCallerEvent(wParam, *reinterpret_cast<CCaller*>(lParam));
            break;
        case NotifyRawText:
            OnRawText(CString(reinterpret_cast<const char*>(lParam)));
            break;
        case NotifyMedia:
            OnMedia(reinterpret_cast<CMediaMsg*>(lParam));
            break;
        case NotifyQueueState:
            m_observer.OnChanged(*this);
            break;
        default:
            break;
    }
    return 0;
}

// The keeper's word on the desk's session.
void HallDisplay::OnLinkEvent(WPARAM code, const LinkEvent& event) {
    switch (code) {
        case LINK_LOGGED_IN:
            m_live = true;
            m_loggingIn = false;
            // The next busy desk starts again from the shortest wait instead of the last doubled
            // one.
            m_busyWaitMs = 0;
            std::printf("varnet-board: display %s logged in at desk %s%s\n", m_settings.id.c_str(),
                        m_settings.address.c_str(), event.resumed ? " (resumed)" : "");
            std::fflush(stdout);
            break;
        case LINK_PASSWORD_NEEDED:
            // The session could not be resumed (a restarted server without it, another server
            // of the list, an expired token): the board has the password.
            LogIn();
            break;
        case LINK_TAKEN_OVER:
            m_live = false;
            std::fprintf(stderr,
                         "varnet-board: display %s: worker %s was taken over by another desk: %s; "
                         "it logs in again at the next connection\n",
                         m_settings.id.c_str(), m_settings.workerId.c_str(),
                         Utf8(event.message).c_str());
            break;
        default:
            // Other link events change nothing here, so the observer is not told.
            return;
    }
    m_observer.OnChanged(*this);
}

void HallDisplay::OnCallerEvent(WPARAM code, CCaller& caller) {
    switch (code) {
        case CALLER_EVENT_ERROR:
            // An error outside a log-in belongs to some other request: it is neither logged nor
            // counted as a failed log-in.
            if (m_loggingIn) {
                const DWORD error = caller.GetLasetErr();  // read once: reading clears it
                // The message is the server's sentence; the password never travels back.
                std::fprintf(stderr,
                             "varnet-board: display %s: the log-in of worker %s failed (%u): %s\n",
                             m_settings.id.c_str(), m_settings.workerId.c_str(),
                             static_cast<unsigned>(error), Utf8(caller.GetLastMsg()).c_str());
                m_loggingIn = false;
                ++m_loginFailures;
                // A desk in use may become free by itself, so only this error starts a timed
                // retry; a refused password, for example, is not sent again from here.
                if (error == SERVER_ERROR_ADDRESS_IN_USE) {
                    WaitWhileBusy();
                }
            }
            break;
        case CALLER_EVENT_RELEASED:
            // The caller goes (the link closed, the server shut down, a takeover): the keeper
            // makes the next one.
            m_live = false;
            m_loggingIn = false;
            break;
        case CALLER_EVENT_QUEUES:
        case CALLER_EVENT_PRE_NOTICE:
        case CALLER_EVENT_CLIENT_ADDED:
            // Names are copied out while the tickets are in the lists, so that OnMedia still finds
            // the name of a ticket that has left them by the time it is announced.
            RememberNames();
            break;
        default:
            break;
    }
    m_observer.OnChanged(*this);
}

// Doubles the wait at each refusal in a row, from kBusyFirstMs up to kBusyMaxMs, and replaces any
// retry already pending.
void HallDisplay::WaitWhileBusy() {
    m_busyWaitMs = m_busyWaitMs == 0 ? kBusyFirstMs : std::min(kBusyMaxMs, m_busyWaitMs * 2);
    std::fprintf(stderr,
                 "varnet-board: display %s: its desk %s is logged in on another connection "
                 "(another board configured with the same display, or this board's last "
                 "connection not yet closed at the server); next log-in in %.0f s\n",
                 m_settings.id.c_str(), m_settings.address.c_str(), m_busyWaitMs / 1000.0);
    CEventLoop::Current().KillTimer(m_busyTimer);
    m_busyTimer = CEventLoop::Current().SetTimer(m_busyWaitMs, [this] {
        CEventLoop::Current().KillTimer(m_busyTimer);
        // Cleared before LogIn, which returns at once while m_busyTimer is not 0.
        m_busyTimer = 0;
        LogIn();
    });
}

// Sorts the server's texts by their "/Data" field; a kind not listed here is ignored.
void HallDisplay::OnRawText(const CString& raw) {
    const CString kind = GetStrValue(raw, "/Data");
    if (kind == "Sound") {
        m_lastSound.ticket = Utf8(GetStrValue(raw, "/QClientId"));
        m_lastSound.queueId = Utf8(GetStrValue(raw, "/QueueId"));
        m_lastSound.address = Utf8(GetStrValue(raw, "/PhyAddr"));
        m_lastSound.room = Utf8(GetStrValue(raw, "/WndName"));
        m_lastSound.priority = Utf8(GetStrValue(raw, "/Priority"));
        m_lastSound.booked = !GetStrValue(raw, "/Booked").IsEmpty();
        // Arms OnMedia for the media message that belongs to this text. A text without a ticket
        // disarms it, so its media is dropped.
        m_heard = !m_lastSound.ticket.empty();
        // Without a configured list of rooms the board shows every desk that calls from its
        // queues: the desk joins the LED display's attached callers before the library composes.
        const CString address = GetStrValue(raw, "/PhyAddr");
        if (m_settings.rooms.empty() && !address.IsEmpty() && !m_led.IsAttachCaller(address)) {
            m_led.GetAttachOperatersArray().Add(address);
        }
    } else if (kind == "DeskState") {
        OnDeskState(raw);
    } else if (kind == "Prepare" || kind == "Missed") {
        std::vector<std::string> ids;
        const std::string clients = Utf8(GetStrValue(raw, "/Clients"));
        // Splits at the three-character separator: "A001`|`A002" gives A001 from 0 to 4, then goes
        // on at 7 and takes the rest, A002. An empty field gives no ids, where a plain split would
        // give one empty id.
        for (size_t at = 0; !clients.empty() && at != std::string::npos;) {
            const size_t next = clients.find("`|`", at);
            ids.push_back(clients.substr(at, next == std::string::npos ? next : next - at));
            at = next == std::string::npos ? next : next + 3;
        }
        if (kind == "Prepare") {
            // The new list replaces the desk's old one, so an empty field clears it.
            m_prepare[Utf8(GetStrValue(raw, "/PhyAddr"))] = std::move(ids);
        } else {
            m_missed[Utf8(GetStrValue(raw, "/QueueId"))] = std::move(ids);
        }
        m_observer.OnChanged(*this);
    } else if (kind == "ClientDone") {
        m_observer.OnVisitClosed(*this, Utf8(GetStrValue(raw, "/QClientId")),
                                 Utf8(GetStrValue(raw, "/Outcome")));
    } else if (kind == "PauseState") {
        const std::string address = Utf8(GetStrValue(raw, "/PhyAddr"));
        if (GetStrValue(raw, "/Pause") == "TRUE") {
            m_paused.insert(address);
        } else {
            m_paused.erase(address);
        }
    }
}

// "/All TRUE": every desk of the server's configuration, one record each after "`desk`"; a desk
// that is not among them is gone. "/All FALSE": the desks whose state changed.
void HallDisplay::OnDeskState(const CString& raw) {
    const std::string text = raw.GetString();
    const std::string marker = "`desk`";
    if (GetStrValue(raw, "/All") == "TRUE") {
        m_deskStates.clear();
    }
    // From now on RoomState answers from the table and no longer from the pauses.
    m_deskStatesKnown = true;
    // Text before the first marker is the message's own header and is skipped. Each record runs
    // from the end of its marker to the next marker, or to the end of the text for the last one.
    for (size_t at = text.find(marker); at != std::string::npos;) {
        const size_t begin = at + marker.size();
        at = text.find(marker, begin);
        const CString record(text.substr(begin, at == std::string::npos ? at : at - begin).c_str());
        const std::string address = Utf8(GetStrValue(record, "/PhyAddr"));
        if (!address.empty()) {
            m_deskStates[address] = Utf8(GetStrValue(record, "/State"));
        }
    }
    m_observer.OnChanged(*this);
}

// Completes the call that the last "Sound" text began and queues it. The message is freed on every
// path, also when no call comes of it.
void HallDisplay::OnMedia(CMediaMsg* media) {
    std::unique_ptr<CMediaMsg> owned(media);  // the message is the host's
    if (!m_heard) {
        return;
    }
    // Cleared at once, so that one "Sound" text yields at most one call, even if more media
    // follow.
    m_heard = false;
    Call call;
    call.ticket = m_lastSound.ticket;
    call.queueId = m_lastSound.queueId;
    call.roomAddress = m_lastSound.address;
    call.room = m_lastSound.room;
    call.priority = m_lastSound.priority;
    call.booked = m_lastSound.booked;
    call.name = MaskName(NameOf(call.ticket), m_masking);
    // The main LED displays' slices come after the desk's own, which may use the same address:
    // the last slice of the board's LED address is its own.
    const CMediaMsg::ShowSlice* board = nullptr;
    CPtrList& slices = const_cast<CPtrList&>(owned->GetShowSlices());
    for (POSITION pos = slices.GetHeadPosition(); pos != nullptr;) {
        const auto* slice = static_cast<const CMediaMsg::ShowSlice*>(slices.GetNext(pos));
        // The loop does not stop at a match, since a later slice with the same address must win.
        if (slice->ledAddress == m_led.GetLedAddr()) {
            board = slice;
        }
    }
    for (int i = 0; board != nullptr && i < board->text.GetStringCount(); ++i) {
        const CColorString::Piece& piece = board->text.GetPiece(i);
        call.led.push_back(LedPiece{Utf8(piece.text), piece.color});
    }
    // No slice for the board's LED address, or one without text, means the call is not for this
    // hall.
    if (call.led.empty()) {
        return;  // a desk this display does not show
    }
    // Add returns the queued copy, so the observer gets the call with its sequence number and
    // "again" mark set.
    m_observer.OnCallHeard(*this, m_schedule.Add(call));
}

// Walks the tickets of all the desk's queues and records their names. m_names and m_nameOrder hold
// the same ids, each once, and must change together.
void HallDisplay::RememberNames() {
    CCaller* caller = Caller();
    if (caller == nullptr) {
        return;
    }
    CPtrList& list = caller->GetQueues();
    for (POSITION pos = list.GetHeadPosition(); pos != nullptr;) {
        CPtrList& clients = static_cast<CQueue*>(list.GetNext(pos))->GetClientList();
        for (POSITION at = clients.GetHeadPosition(); at != nullptr;) {
            auto* client = static_cast<CQClient*>(clients.GetNext(at));
            const std::string id = Utf8(client->GetId());
            auto [it, added] = m_names.emplace(id, Utf8(client->GetName()));
            // A known ticket gets its latest name but keeps its place in the order; adding it
            // there twice would later erase a name still counted as kept.
            if (!added) {
                it->second = Utf8(client->GetName());
                continue;
            }
            m_nameOrder.push_back(id);
            // Drops the ticket first seen longest ago: the 20001st id pushes out the first. One
            // removal is enough, as one id was added.
            if (m_nameOrder.size() > kNamesKept) {
                m_names.erase(m_nameOrder.front());
                m_nameOrder.pop_front();
            }
        }
    }
}

}  // namespace board
