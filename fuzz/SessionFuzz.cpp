// A desk's session: the bytes choose, step by step, a host call, a server event or a close of the
// connection, and how the host window reacts to the notifications (calling the library from
// inside them), so that sequences the handlers were not written for are reached: commands on
// released state, events after a log-off, a caller that releases itself, a connection that closes
// inside a handler.
//
// Input: a run of steps, each an opcode byte and an argument byte; a text step then takes a
// length byte and that many bytes as the variable part of its text.
#include <cstdint>
#include <string>

#include "FuzzWorld.h"

namespace {

class Input {
public:
    Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool Empty() const { return m_at >= m_size; }
    uint8_t Byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    std::string Text() {
        const size_t want = Byte();
        const size_t take = want < m_size - m_at ? want : m_size - m_at;
        std::string text(reinterpret_cast<const char*>(m_data) + m_at, take);
        m_at += take;
        return text;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};

// Ids that the world knows, and some it does not.
const char* const kIds[] = {"7",    "8",   "9",   "40",  "41", "1001",
                            "2002", "A01", "A02", "A03", "",   "x"};
const char* Id(uint8_t choice) {
    return kIds[choice % (sizeof kIds / sizeof kIds[0])];
}

// Server events; %s is an id, the text step appends the fuzzed part.
const char* const kEvents[] = {
    ("/Data TransferItem/OldQueueId A01/NewQueueId 1001/NewPos 0/QClientsCount 3`QClientData`"
     "/Id %s/Name N"),
    "/Data TransferItem/OldQueueId 1001/NewQueueId %s/NewPos 0/QClientId 40",
    "/Data TransferItem/OldQueueId A01/NewQueueId A02/QClientId %s`QClientData`/Id %s",
    "/Data ReleaseItem/QueueId 1001/QClientId %s",
    "/Data MoveQClient/QueueId 1001/QClientId %s/NewPos 1",
    "/Data QClientState/QueueId A01/QClientId %s/State 2",
    "/Data QueueState/QueueId %s/State 3",
    "/Data WaitCount/AllQueue A01,4`|`%s,2",
    "/Data ChildCount/QueueId %s/Count 2",
    "/Data pre_MoveQClient/QueueId A01/QClientId %s/NewPos 0",
    "/Data pre_AddItem/NewQueueId A01`Queue`/Id %s/Name New",
    "/Data pre_ReleaseItem/QueueId A01/QClientId %s",
    "/Data pre_AssignDr/QueueId A01/QClientId %s/NextQueues A02,A03",
    "/Data Queues/`QueueData`/Id A01/Name I`qClient`/Id %s`qData`/Id A03/Name E",
    "/Data Error/ErrorCode 12005/String none %s",
    "/Data Error/ErrorCode 12004/String twice %s",
    "/Data Error/ErrorCode 12010/String forced %s",
    "/Data Error/ErrorCode 12016/String shutdown %s",
    "/Data CallMsg/QClientsCount 4294967295%s",
    "/Data CallAgain%s",
    "/Data Pause%s",
    "/Data PauseState/Pause TRUE%s",
    "/Data Login/`login`/Name Room/LcdAddr 31/QueueIds A01`login`/Id 1001/Name Li%s",
    "/Data Sound/Text %s",
    "/Data Talk/From %s",
    "/Data PhyCallerMsg/Key %s",
    "/Data Beep%s",
};

void HostCall(FuzzWorld& world, CCaller& caller, uint8_t op, uint8_t arg) {
    const CString id = Id(arg);
    switch (op % 24) {
        case 0:
            caller.Call(CString(), CString(), arg & 1);
            break;
        case 1:
            caller.Call(id, "A01", arg & 1);
            break;
        case 2:
            caller.CallAgain();
            break;
        case 3:
            caller.BeginDealwith();
            break;
        case 4:
            caller.EndDealWith(id);
            break;
        case 5:
            caller.FishOne();
            break;
        case 6:
            caller.HandUp(id);
            break;
        case 7:
            caller.Transfer(id, "40,41", arg);
            break;
        case 8:
            caller.MoveBack(caller.GetCurClient(), 0);
            break;
        case 9:
            caller.Pause(id, 0);
            break;
        case 10:
            caller.RemoveOne(arg & 1);
            break;
        case 11:
            caller.AddWait(id);
            break;
        case 12:
            caller.ClearWaitClient();
            break;
        case 13:
            caller.ChangeQueueState(caller.GetQueue(id));
            break;
        case 14:
            caller.ShowQueue(id, CRect(0, 0, arg, arg));
            break;
        case 15:
            caller.Timer(0);
            break;
        case 16: {
            CCaller::CScoreData score;
            score.clientId = id;
            score.score = arg;
            caller.Score(score);
            break;
        }
        case 17:
            caller.LogOff();
            break;
        case 18:
            caller.Login("1001", "pw", "Doctor");
            break;
        case 19:
            caller.Disconnect();
            break;
        case 20:
            caller.Refurbish();
            break;
        case 21:
            caller.GetLoginInfo();
            break;
        case 22:
            if (CCaller::CAttachQueuePtr* attach = caller.GetAttachPtr(id)) {
                CCaller::CAttachQueuePtr withList(attach->GetQueue(), new CListCtrl);
                *attach = withList;
            }
            break;
        default:
            if (CCaller::CAttachQueuePtr* attach = caller.GetAttachPtr(id)) {
                attach->GetCurSel();
                attach->ClearSelect();
                attach->AdjustColumn(CRect(0, 0, 300, 200));
            }
            (void)world;
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input input(data, size);
    FuzzWorld world;
    // What the host does inside a notification: chosen once per input, by its first byte. Like
    // any sound host it does not react to the notifications of its own reaction, which could
    // otherwise call each other without end (a timer tick inside the notification of a tick).
    const uint8_t reactionKind = input.Byte();
    bool reacting = false;
    world.reaction = [&world, &reacting, reactionKind](int index, UINT message, WPARAM wParam) {
        CCaller* caller = world.caller(index);
        if (caller == nullptr || message == NotifyRawText || reacting) {
            return;
        }
        reacting = true;
        switch (reactionKind % 5) {
            case 1:
                caller->GetCurClient();
                caller->GetLasetErr();
                break;
            case 2:
                if (wParam == CALLER_EVENT_CLIENT_ADDED) {
                    caller->BeginDealwith();
                }
                break;
            case 3:
                if (wParam == CALLER_EVENT_TRANSFER) {
                    caller->CallAgain();
                }
                break;
            case 4:
                caller->Timer(0);
                break;
            default:
                break;
        }
        reacting = false;
    };
    for (int steps = 0; !input.Empty() && steps < 64; ++steps) {
        const uint8_t op = input.Byte();
        const uint8_t arg = input.Byte();
        const int index = op & 1;
        switch ((op >> 1) % 4) {
            case 0:
            case 1: {
                const char* event = kEvents[arg % (sizeof kEvents / sizeof kEvents[0])];
                const std::string text = FormatString(event, Id(arg / 32), Id(arg / 32)).Str();
                world.Deliver(index, text + input.Text());
                break;
            }
            case 2:
                if (CCaller* caller = world.caller(index)) {
                    HostCall(world, *caller, static_cast<uint8_t>(op >> 3), arg);
                }
                break;
            default:
                if (arg % 8 == 0) {
                    world.CloseFromServer();
                } else {
                    world.Deliver(index, input.Text());
                }
                break;
        }
        if (world.socket() == nullptr && world.caller(0) == nullptr && world.caller(1) == nullptr) {
            break;
        }
    }
    return 0;
}
