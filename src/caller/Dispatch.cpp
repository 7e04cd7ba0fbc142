// The dispatch of server events by their "/Data" kind, and the handlers of the kinds that need
// no subsystem of their own.
//
// The kind is the whole value of "/Data", compared exactly: a section marker right after it
// belongs to the value ("/Data Login`login`..." is of kind "Login`login`", which no handler
// takes). A server ends the head fields with a lone "/" before its first section for that reason.
#include <string_view>

#include "caller/Caller.h"
#include "platform/Thread.h"
#include "text/FieldIndex.h"
#include "text/MessageText.h"

// A handler may release the caller (an "Error" whose code ends its use): after the handler
// returns nothing touches the object. The event is indexed once for the kind, the check for a
// password before it is shown, and every field its handler reads.
DWORD CCaller::OnData(const CString& event) {
    using Handler = void (CCaller::*)(const CString&);
    // A view compares its length before its bytes: most kinds are passed over at that step.
    struct Route {
        std::string_view kind;
        Handler handler;
    };
    // First match wins. "MediaFormat" and "NextClient" are known kinds that need nothing; like
    // every kind not listed (the empty kind included) they are only shown to the host.
    static const Route kRoutes[] = {
        {"Login", &CCaller::OnLoginData},
        {"Error", &CCaller::OnErrorMsg},
        {"WaitCount", &CCaller::OnWaitCount},
        {"ChildCount", &CCaller::OnChildCount},
        {"CallAgain", &CCaller::OnCallAgainEvent},
        {"Pause", &CCaller::OnPauseEvent},
        {"pre_MoveQClient", &CCaller::Onpre_MoveQClient},
        {"pre_AddItem", &CCaller::Onpre_AddQClient},
        {"pre_ReleaseItem", &CCaller::Onpre_ReleaseQClient},
        {"pre_AssignDr", &CCaller::Onpre_AssignerDr},
        {"MoveQClient", &CCaller::OnMoveQClient},
        {"TransferItem", &CCaller::OnTransferQClient},
        {"ReleaseItem", &CCaller::OnReleaseQClient},
        {"PauseState", &CCaller::OnPauseState},
        {"QueueState", &CCaller::OnStateChange},
        {"QClientState", &CCaller::OnClientStateChange},
        {"Queues", &CCaller::OnQueuesData},
        {"CallMsg", &CCaller::OnCallMsg},
        {"Beep", &CCaller::OnBeep},
        {"PhyCallerMsg", &CCaller::OnPhyCallerMsg},
        {"Sound", &CCaller::OnSound},
        {"Talk", &CCaller::OnTalk},
        {"CallerAdd", &CCaller::OnTalk},
        {"CallerRemove", &CCaller::OnTalk},
        {"StakeoutAdd", &CCaller::OnTalk},
        {"StakeoutRemove", &CCaller::OnTalk},
        {"AllTalker", &CCaller::OnTalk},
    };

    const CFieldIndex fields(event);
    const CString kind = GetStrValue(event, "/Data");
    NotifyText(event);
    for (const Route& route : kRoutes) {
        if (kind.Str() == route.kind) {
            (this->*route.handler)(event);
            break;
        }
    }
    return RESULT_TEXT_HANDLED;
}

// The code is kept as it reads: an absent one as -1 (all bits set), one that is not a number as 0.
void CCaller::OnErrorMsg(const CString& event) {
    const int code = GetIntValue(event, "/ErrorCode");
    m_lastErr = static_cast<DWORD>(code);
    m_lastMsg = GetStrValue(event, "/String");
    NotifyEvent(CALLER_EVENT_ERROR);
    switch (code) {
        case SERVER_ERROR_ADDRESS_IN_USE:
        case SERVER_ERROR_LOGGED_IN_ELSEWHERE:
        case SERVER_ERROR_SHUTDOWN:
            Release();
            break;
        case SERVER_ERROR_NOBODY_WAITING:
            m_waitingCount = 0;
            NotifyEvent(CALLER_EVENT_NO_CLIENT);
            break;
        default:
            break;
    }
    // Thread state, not the caller's: also sound after a release.
    SetLastError(RESULT_DONE);
}

void CCaller::OnCallAgainEvent(const CString&) {
    CallAgain();
}

void CCaller::OnPauseEvent(const CString&) {
    Pause(CString(), 0);
}

// Only a virtual caller follows the server's pause state.
void CCaller::OnPauseState(const CString& event) {
    if (!m_virtual) {
        return;
    }
    if (GetStrValue(event, "/Pause") == "TRUE") {
        SetState(CALLER_SERVER_PAUSE);
    } else {
        ClearState(CALLER_SERVER_PAUSE);
    }
    NotifyEvent(CALLER_EVENT_PAUSE_STATE);
}

// An absent count is stored as it reads: -1, all bits set.
void CCaller::OnCallMsg(const CString& event) {
    m_waitingCount = static_cast<DWORD>(GetIntValue(event, "/QClientsCount"));
    NotifyEvent(CALLER_EVENT_WAITING);
}

void CCaller::OnBeep(const CString&) {
    NotifyEvent(CALLER_EVENT_BEEP);
}

// The text is kept for the host only; without a host window nothing is stored.
void CCaller::OnPhyCallerMsg(const CString& event) {
    if (m_hwnd == nullptr) {
        return;
    }
    m_tempParamStr = event;
    NotifyEvent(CALLER_EVENT_PHY_CALLER);
}

// Talk and stakeout events go to the host whole; it reads their fields itself.
void CCaller::OnTalk(const CString& event) {
    struct TalkCode {
        const char* kind;
        WPARAM code;
    };
    static const TalkCode kTalkCodes[] = {
        {"Talk", TALK_TALK},
        {"CallerAdd", TALK_CALLER_ADD},
        {"CallerRemove", TALK_CALLER_REMOVE},
        {"StakeoutAdd", TALK_STAKEOUT_ADD},
        {"StakeoutRemove", TALK_STAKEOUT_REMOVE},
        {"AllTalker", TALK_TALK},
    };
    if (m_hwnd == nullptr) {
        return;
    }
    const CString kind = GetStrValue(event, "/Data");
    for (const TalkCode& talk : kTalkCodes) {
        if (kind == talk.kind) {
            SendMessageA(m_hwnd, NotifyTalkEvent, talk.code,
                         reinterpret_cast<LPARAM>(event.GetString()));
            return;
        }
    }
}
