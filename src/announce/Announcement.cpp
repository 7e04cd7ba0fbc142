// The announcement of a call: one media message with the spoken texts and the texts of every LED
// display concerned, handed to the host.
//
// The worker record composes the spoken part and the desk's own display part; the caller adds
// the texts of the main LED displays attached to it, each written from the display's template
// lines. A message handed to the host belongs to it from then on; the caller keeps a copy as its
// last media message.
#include <cstdlib>

#include "queues/AttachQueuePtr.h"
#include "siblings/marquee/MediaTextShow.h"
#include "siblings/tessera/Blackcoat.h"
#include "siblings/tessera/OperateWnd.h"
#include "siblings/tessera/QClient.h"
#include "siblings/tessera/Queue.h"
#include "text/MessageText.h"

namespace {

CQueue* QueueOf(CCaller::CAttachQueuePtr* attach) {
    return attach != nullptr ? &attach->GetQueue() : nullptr;
}

// The call slices of a message joined in their order, without separator.
CString JoinedCallSlices(const CMediaMsg& message) {
    CString text;
    const CPtrList& slices = message.GetCallSlices();
    for (POSITION pos = slices.GetHeadPosition(); pos != nullptr;) {
        text += *static_cast<const CString*>(slices.GetNext(pos));
    }
    return text;
}

}  // namespace

void CCaller::OnClientAdd(CQClient* client) {
    m_calledClient = client;
    ClearState(CALLER_EVALUATED);  // a new client has not been evaluated yet
    if (GetClientCount() == 0) {
        return;
    }
    auto* message = new CMediaMsg();
    if (m_worker != nullptr) {
        CQueue* previousQueue = GetClientPreQueue(client);
        m_worker->FillSoundMsg(client, m_desk, previousQueue, *message, m_mediaWithLetter);
        m_worker->FillShowMsg(client, m_desk, m_clientIdLength, m_clientNameLength, previousQueue,
                              *message, GetLedAddr(), QueueOf(GetParentQueue()), m_mediaWithLetter);
    }
    for (POSITION pos = m_mainLeds.GetHeadPosition(); pos != nullptr;) {
        auto* display = static_cast<CMediaTextShow*>(m_mainLeds.GetNext(pos));
        if (display->IsAttachCaller(m_phyAddr)) {
            FillMainShowMsg(client, display, *message);
        }
    }
    m_lastMedia = *message;  // taken before the rool flag: a repeat does not carry it
    message->SetRool(TRUE);
    // Read before the hand-over: from then on the message is the host's.
    const CString callText = JoinedCallSlices(*message);
    NotifyMediaMsg(message);
    m_callRepeat = 0;
    m_callText = callText;
    NotifyEvent(CALLER_EVENT_CLIENT_ADDED);
}

// Each template line yields at most one piece: one of the placeholders "%ClientId%",
// "%ClientName%", "%ParentQueue%" and "%AimWnd%" (the whole line), or literal text. A line may end
// in a colour suffix, "`color`" and a decimal colour; a line that the marker cuts into other than
// two pieces is shown whole, without a colour.
int CCaller::FillMainShowMsg(CQClient* client, CMediaTextShow* display, CMediaMsg& message,
                             const CString* aimWnd) {
    CColorString shown;
    const CStringArray& lines = display->GetTextArray();
    for (int i = 0; i < lines.GetSize(); ++i) {
        CString text = lines[i];
        DWORD color = NO_COLOR;
        CStringArray pieces;
        SplitString(text, pieces, "`color`");
        if (pieces.GetSize() == 2) {
            text = pieces[0];
            color = static_cast<DWORD>(std::strtoll(pieces[1], nullptr, 10));
        }
        if (text == "%ClientId%") {
            text = client != nullptr ? client->GetId(0) : CString();
            while (text.GetLength() < m_clientIdLength) {
                text = "0" + text;
            }
        } else if (text == "%ClientName%") {
            text = client != nullptr ? client->GetName(0) : CString();
            while (text.GetLength() < m_clientNameLength) {
                text += "#(20)";  // the escaped space; its five bytes count toward the length
            }
        } else if (text == "%ParentQueue%") {
            CQueue* previousQueue = GetClientPreQueue(client);
            text = previousQueue != nullptr ? previousQueue->GetShowName() : CString();
        } else if (text == "%AimWnd%") {
            text = aimWnd != nullptr ? *aimWnd : m_desk != nullptr ? m_desk->GetName() : CString();
        }
        if (!text.IsEmpty()) {
            shown += CColorString(text, color);
        }
    }
    message.AddColorShowSlice(shown, display->GetLedAddr());
    return lines.GetSize();
}

// "Sound": the server names a client by its id only, and the desk that called it. A main LED
// display attached to that desk (a hall board watching the rooms) shows the call as it would
// show the desk's own: its template with the client's id and the calling desk's name.
void CCaller::OnSound(const CString& event) {
    const CString clientId = GetStrValue(event, "/QClientId");
    if (m_worker == nullptr || clientId.IsEmpty()) {
        return;
    }
    auto* message = new CMediaMsg();
    m_worker->FillSoundMsg(clientId, m_desk, nullptr, *message);
    m_worker->FillShowMsg(clientId, m_desk, m_clientIdLength, m_clientNameLength, nullptr, *message,
                          GetLedAddr());
    const CString callingDesk = GetStrValue(event, "/PhyAddr");
    if (!callingDesk.IsEmpty() && callingDesk != m_phyAddr) {
        const CString aimWnd = GetStrValue(event, "/WndName");
        CQClient* called = nullptr;
        for (POSITION pos = m_mainLeds.GetHeadPosition(); pos != nullptr;) {
            auto* display = static_cast<CMediaTextShow*>(m_mainLeds.GetNext(pos));
            if (display->IsAttachCaller(callingDesk)) {
                if (called == nullptr) {
                    called = new CQClient();
                    called->SetId(clientId);
                }
                FillMainShowMsg(called, display, *message, &aimWnd);
            }
        }
        if (called != nullptr) {
            called->Release();
        }
    }
    message->SetRool(TRUE);
    m_lastMedia = *message;  // taken after the rool flag: a repeat carries it
    NotifyMediaMsg(message);
}

int CCaller::ReFillClientShowMsg(CQClient* client, CMediaMsg& message) {
    if (m_worker == nullptr) {
        return 0;
    }
    CQueue* previousQueue = GetClientPreQueue(client);
    CQueue* parentQueue = QueueOf(GetParentQueue());
    if (client != nullptr || (parentQueue != nullptr && parentQueue->GetCount(1) != 0)) {
        m_worker->FillShowMsg(client, m_desk, m_clientIdLength, m_clientNameLength, previousQueue,
                              message, GetLedAddr(), parentQueue, m_mediaWithLetter);
    } else {
        message.AddColorShowSlice(CColorString(m_pauseMsg), GetLedAddr());  // the idle desk
    }
    return 1;
}
