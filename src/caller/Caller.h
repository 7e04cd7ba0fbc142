// CCaller: one service point (a consulting room, a counter) as the host sees it.
//
// The host constructs one caller per service point with its host window and physical address,
// gives it a connection (CCallerSocket, CallerSocket.h) and logs a worker in. The caller follows
// the server's events about its queues and clients, carries out the worker's commands, composes
// the announcement of every call and reports to the host window with the messages of
// Notifications.h.
//
// This header declares the whole class; its member functions live in the folder of their
// subsystem: caller/ (object, server link, log-in, dispatch), queues/ (registry, client events,
// pre-notifications), workflow/ (commands, timer), announce/ (announcements), evaluation/ (score).
//
// Threads: everything runs on the host's thread, the thread of the socket's event loop. Host
// notifications are synchronous: a host handler runs inside the operation that sent it and must
// not release or destroy the caller. A CMediaMsg received with NotifyMedia is the host's to delete.
//
// Ownership: the caller owns its worker and desk records, the clients of its current and done
// client lists, the queues of its queue list, its attached queues and its service record. It owns
// neither its socket, nor the host window, nor the displays of its main LED list.
//
// Lifetime: a caller is destroyed only through Release (the destructor is protected). It also
// releases itself: at LogOff and on disconnection unless it has the virtual flag (on
// disconnection: the virtual flag and a host window), and on the server errors 12004, 12010 and
// 12016. NotifyCallerEvent code 8 is the host's last chance to forget the pointer; after a Release
// nothing of the caller may be used.
#pragma once

#include "caller/Notifications.h"
#include "platform/CString.h"
#include "platform/PtrList.h"
#include "platform/Rect.h"
#include "platform/Time.h"
#include "platform/Wnd.h"
#include "queues/QueueIndex.h"
#include "siblings/marquee/MediaMsg.h"

class CCallerSocket;
class CBlackcoat;
class COperateWnd;
class CQClient;
class CQueue;
class CMediaTextShow;

class CCaller : public CObject {
public:
    class CAttachQueuePtr;  // queues/AttachQueuePtr.h

    // The service that the worker began and ended last (BeginDealwith, EndDealWith), reported
    // with the score. An end time equal to NotEndedTime() marks a service begun and not ended.
    class CServiceRecord {
    public:
        virtual ~CServiceRecord() = default;
        CTime beginTime;
        CTime endTime;
        CString clientId;  // empty: no service recorded
        CString queueId;
    };

    // The host's record of a score (Score fills it).
    class CScoreData {
    public:
        CString workerId;
        CString clientId;
        CString windowName;
        CString queueId;
        DWORD hostValue = 0;  // the host's own; never read or written by the library
        int score = 0;
        CTime beginTime;
        CTime endTime;
        CTime secondBeginTime;
    };

    // Bounds on what a server's events can make the caller hold, so that a faulty or hostile
    // server cannot grow the host's memory without end. An event that would pass one is dropped
    // whole (the lists stay as they were) and reported with NotifyEventDropped; the notices the
    // event sends in any case still follow (Notifications.h lists the cases). Defaults fit a
    // hospital's day with room to spare. A client costs the host about 200 bytes, 400 with
    // a list control's row (docs/performance.md): the caller's bound holds one caller to about 20
    // MiB without rows.
    struct CLimits {
        // Clients one queue of the queue list may hold: a "pre_AddItem" into a full queue and a
        // "Queues" event with a queue record of more clients are dropped (DROP_QUEUE_FULL).
        DWORD maxQueueClients = 20000;
        // Clients the caller may hold in all: its current and done lists and every queue of its
        // queue list together. A "pre_AddItem", a "TransferItem" into the worker's list or a
        // "Queues" event past it is dropped (DROP_CALLER_FULL).
        DWORD maxCallerClients = 100000;
        // The done list keeps this many of the most recently done clients; when one more joins
        // it, the oldest is given back without a notice (the server keeps the history, the desk
        // needs only the recent part): a pointer to it from GetLastDoneClient or GetQClient is
        // dead from then on, and GetDealWithCount never passes the bound.
        DWORD maxDoneClients = 1000;
    };

    // The local time 1977-07-07 07:07:07, the value of a time that is not set.
    static CTime NotEndedTime();

    // hostWindow may be null: then no notification is sent.
    CCaller(HWND hostWindow, const CString& phyAddr);

    // ---- Object and state (caller/Caller.cpp) ----

    // Gives back everything the caller owns (clients, attached queues, queues, service record,
    // worker and desk), leaves its socket's caller list, sends NotifyCallerEvent code 8 and
    // destroys the caller. The queues go too, since the caller is their only owner: the host must
    // not use pointers taken from GetQueues (or any other list) after Release.
    virtual void Release();
    // Whether the caller is inside its Release: true during the code 8 that its release sends
    // (its last notification), false during the code 8 of a log-off that it outlives.
    int IsReleasing() const { return m_releasing; }

    CString GetUserNameA();
    CString GetId();
    CString GetPassword();
    CString GetWndName();
    CString GetScoreAddr() const;
    CString GetLedAddr() const;
    CString GetPhyAddr() { return m_phyAddr; }
    const CString& PhyAddr() const { return m_phyAddr; }
    void SetPhyAddr(const CString& phyAddr);
    // Grows by one with every SetPhyAddr of any caller: whoever keeps callers by address (the
    // socket's routing index) compares it to know that no address has changed.
    static uint64_t GetAddressChangeCount();

    // The bounds from now on; they apply to the next event (what the caller holds already stays,
    // except that the done list is cut to its new bound at once).
    void SetLimits(const CLimits& limits);
    const CLimits& GetLimits() const { return m_limits; }
    // Events dropped for the bounds so far (NotifyEventDropped), for the host's figures.
    uint64_t GetDroppedEventCount() const { return m_droppedEvents; }

    CPtrList& GetQueues() { return m_queues; }
    CPtrList& GetAttachQueuePtrs() { return m_attachQueues; }
    CPtrList& GetDoneClients() { return m_doneClients; }
    CPtrList& GetMainLeds() { return m_mainLeds; }
    // The current client list, head first (the head is the current client).
    CPtrList& GetCurClients() { return m_curClients; }

    CQClient* GetCurClient();
    DWORD GetClientCount() { return static_cast<DWORD>(m_curClients.GetCount()); }
    DWORD GetDealWithCount() { return static_cast<DWORD>(m_doneClients.GetCount()); }
    // The entry at index of the done client list (0: the most recent); null past the end.
    CQClient* GetLastDoneClient(DWORD index);
    DWORD GetWaitingCount() { return m_waitingCount; }
    // The code of the last "Error" event as it reads (0xFFFFFFFF, that is -1, for one without
    // "/ErrorCode"; 0 for one that is not a number); reading it resets it to 0.
    DWORD GetLasetErr();
    CString GetLastMsg() { return m_lastMsg; }
    CString GetNextQueueName() const { return m_nextQueueName; }

    DWORD GetState() { return m_state; }
    void SetState(DWORD mask) { m_state |= mask; }
    void ClearState(DWORD mask) { m_state &= ~mask; }

    int IsLogin();
    int IsConnect();
    CCallerSocket* GetSocket() { return m_socket; }
    void SetSocket(CCallerSocket* socket) { m_socket = socket; }
    int IsVirtual() const { return m_virtual; }
    void SetVirtual(int isVirtual) { m_virtual = isVirtual; }

    void SetAutoLogin(int autoLogin) { m_autoLogin = autoLogin; }
    void SetWantQueueMsg(int want) { m_wantQueueMsg = want; }
    void SetMediaWithLetter(int withLetter) { m_mediaWithLetter = withLetter; }
    void SetMinDelay(DWORD delay) { m_minDelay = delay; }
    void SetClientIdLength(int length) { m_clientIdLength = length; }
    void SetClientNameLength(int length) { m_clientNameLength = length; }
    void SetPauseMsg(const CString& message) { m_pauseMsg = message; }
    // After a log-in answer the caller asks for its call message, pauses 20 ms, then asks for its
    // queues. By default the pause is a Sleep on the host's thread. With the deferral set (not
    // 0), the second request goes out from a one-shot timer of the thread's CEventLoop instead
    // and the host's thread goes on at once: for a host that logs many callers in at once (a
    // display host, a reconnect of every desk), whose thread would otherwise block 20 ms per
    // caller. A caller logged off, disconnected or released before the timer fires sends
    // nothing more.
    void SetDeferLoginPause(int defer) { m_deferLoginPause = defer; }
    int IsLoginPauseDeferred() const { return m_deferLoginPause; }

    CTime& GetLastOperateTime() { return m_lastOperateTime; }
    void SetLastOperateTime(CTime& time) { m_lastOperateTime = time; }
    const CTime& GetLastQueueMsgTime() const { return m_lastQueueMsgTime; }
    CTime GetLastDealWithTime() const { return m_lastDealWithTime; }
    void SetLastDealWithTime(const CTime time) { m_lastDealWithTime = time; }
    void SetCallMeWorker(const CString& worker) { m_callMeWorker = worker; }
    CString GetCallMeWorker() const { return m_callMeWorker; }
    CString GetTempParamStr() const { return m_tempParamStr; }

    // The service record (never null while the caller lives).
    const CServiceRecord* GetServiceRecord() const { return m_serviceRecord; }
    // The copy of the last media message handed to the host.
    const CMediaMsg& GetLastMediaMsg() const { return m_lastMedia; }
    const CString& GetCallText() const { return m_callText; }
    int GetCallRepeatCount() const { return m_callRepeat; }
    CQClient* GetCalledClient() const { return m_calledClient; }

    // ---- Server link (caller/ServerLink.cpp) ----

    // The single door of every command: shows it to the host (NotifyRawText, password left out),
    // applies the auto-login gate and sends it with the routing field. 12019 when not connected
    // (nothing sent or shown), 57458 when withheld before log-in, else the socket's result.
    DWORD SendString(const CString& text);
    // The connection closed. 57462 when socket is not this caller's; else logs out locally and
    // returns 0: a virtual caller with a host window is told (NotifyDisconnected) and survives
    // without a socket, any other caller releases itself.
    virtual DWORD OnDisconnect(CCallerSocket* socket);
    // Ends this caller's use of its connection and logs off locally (no command is sent). A
    // caller without the virtual flag leaves its socket's caller list and is released. A virtual
    // caller stays in that list (texts are still routed to it, it cannot send): a host that
    // releases it later takes it out of the list first.
    virtual void Disconnect();

    // ---- Log-in (caller/Login.cpp) ----

    DWORD Login(const CString& userId, const CString& password, const CString& callerStyle);
    // Sends the log-off command and gives back clients, attached queues, worker and desk; a caller
    // without the virtual flag is then released. Always 0.
    DWORD LogOff();
    void GetLoginInfo();
    void Refurbish();

    // ---- Event dispatch (caller/Dispatch.cpp) ----

    // Shows the event to the host and hands it to the handler of its "/Data" kind (the whole
    // value, compared exactly; Dispatch.cpp). Always 57463. The caller may have released itself
    // when this returns (see Lifetime above).
    virtual DWORD OnData(const CString& event);

    // ---- Queue registry and lookups (queues/QueueRegistry.cpp) ----

    // The first queue of the queue list whose id, with all but its ASCII digits removed, is id;
    // null for an empty id or none. A hash lookup (QueueIndex.h).
    CQueue* GetQueue(const CString& id);
    DWORD GetQueueWaitCount(const CString& id);
    int GetQueueCount(const CString& id);
    CQueue* GetClientPreQueue(CQClient* client);
    CQClient* GetQClient(CString id, int alsoDone = 0);
    CAttachQueuePtr* GetAttachPtr(const CString& id);
    CQueue* GetAttachQueue(const CString& id);
    CAttachQueuePtr* GetAttachPtrWithName(const CString& name);
    CAttachQueuePtr* GetParentQueue();
    void ShowQueue(const CString& id, const CRect& rect);

    // ---- Call and service commands (workflow/CallCommands.cpp) ----

    DWORD Call(const CString& clientId, const CString& queueId, int done);
    DWORD CallAgain();
    DWORD BeginDealwith();
    DWORD EndDealWith(const CString& minQueueId);
    DWORD FishOne();
    DWORD HandUp(const CString& clientId);
    CString GetCurClientId();
    void Timer(int unused);
    // Ends the repetition of the pending call: the timer neither repeats it nor calls the next
    // client by itself until the next client is announced.
    void StopCallRepeat() { m_callRepeat = -1; }
    // The current client is in service already (a resumed session): the service record holds it,
    // begun at beginTime and not ended, as after BeginDealwith, without a command. RESULT_DONE
    // when there is no current client.
    DWORD ResumeService(const CTime& beginTime);

    // ---- Queue operation commands (workflow/QueueCommands.cpp) ----

    DWORD Transfer(const CString& aimQueueId, const CString& clientIds, DWORD position);
    DWORD MoveBack(CQClient* client, int unused);
    DWORD Pause(const CString& text, DWORD unused);
    DWORD RemoveOne(int done);
    DWORD AddWait(const CString& clientId);
    DWORD ClearWaitClient();
    DWORD ChangeQueueState(CQueue* queue);
    void ShowString(const CString& text);

    // ---- Announcements (announce/Announcement.cpp) ----

    // Composes the display part of a message again, for a client or (null) the idle desk, into
    // the host's own message. 1 when composed, 0 when no worker is logged in.
    int ReFillClientShowMsg(CQClient* client, CMediaMsg& message);

    // ---- Score (evaluation/Score.cpp) ----

    DWORD Score(CScoreData& data);
    int IsEvaed();
    void SetEva(int evaluated);

protected:
    // Destroys only the caller's own members; owned objects are given back by Release.
    ~CCaller() override;

    // Host notifications; all skip a caller without a host window.
    void NotifyEvent(WPARAM code);
    void NotifyText(const CString& text);
    // Hands a new message to the host, which owns it from then on; without a host window the
    // message is deleted here.
    void NotifyMediaMsg(CMediaMsg* message);

    // Tells the host that the event of that kind was dropped for a bound (DROP_QUEUE_FULL or
    // DROP_CALLER_FULL), and why (NotifyEventDropped).
    void ReportDropped(DWORD reason, const char* kind, const CString& detail);

    // Client bounds (queues/ClientLimits.cpp). 0 when one more client fits into queue (null: a
    // client of the caller's own lists), else DROP_QUEUE_FULL or DROP_CALLER_FULL.
    DWORD RoomForClient(CQueue* queue);
    // The clients of every queue of the queue list, counted anew into m_queueClients.
    void RecountQueueClients();
    // Puts client at the head of the done list and gives back the oldest past maxDoneClients.
    void AddDoneClient(CQClient* client);
    void TrimDoneClients();

    // Gives back the worker and desk records.
    void ReleaseLogin();
    // Gives back the clients of both client lists and clears the called client.
    void ReleaseClients();
    // Gives back every attached queue.
    void ReleaseAttachQueues();

    // Event handlers (one per "/Data" kind; Dispatch.cpp holds the table).
    void OnLoginData(const CString& event);
    void OnErrorMsg(const CString& event);
    void OnCallAgainEvent(const CString& event);
    void OnPauseEvent(const CString& event);
    void OnPauseState(const CString& event);
    void OnCallMsg(const CString& event);
    void OnBeep(const CString& event);
    void OnPhyCallerMsg(const CString& event);
    void OnSound(const CString& event);
    void OnTalk(const CString& event);

    void OnQueuesData(const CString& event);
    void OnWaitCount(const CString& event);
    void OnChildCount(const CString& event);
    void OnStateChange(const CString& event);
    void OnClientStateChange(const CString& event);
    void OnReleaseQClient(const CString& event);
    void OnTransferQClient(const CString& event);
    void OnMoveQClient(const CString& event);
    DWORD RemoveClient(const CString& clientId);
    DWORD InsertClient(CQClient& client, DWORD position);

    void Onpre_MoveQClient(const CString& event);
    void Onpre_AddQClient(const CString& event);
    void Onpre_ReleaseQClient(const CString& event);
    void Onpre_AssignerDr(const CString& event);

    void OnClientAdd(CQClient* client);
    // Adds display's text for client to message. aimWnd names the room in "%AimWnd%"; null: this
    // caller's own desk.
    int FillMainShowMsg(CQClient* client, CMediaTextShow* display, CMediaMsg& message,
                        const CString* aimWnd = nullptr);

private:
    // Whether queueId is GetId(): the logged-in worker's id, or empty without a worker. An event
    // whose queue id it is concerns the worker's own list.
    bool IsWorkerId(const CString& queueId) const;

    int m_autoLogin = 0;
    int m_virtual = 0;
    int m_releasing = 0;
    CCallerSocket* m_socket = nullptr;
    HWND m_hwnd;
    CBlackcoat* m_worker = nullptr;
    COperateWnd* m_desk = nullptr;
    CString m_lastMsg;
    DWORD m_lastErr = 0;
    CString m_phyAddr;
    DWORD m_state = 0;
    DWORD m_minDelay = 2000;
    CString m_pauseMsg;
    CPtrList m_queues{10};
    CQueueIndex m_queueIndex;  // GetQueue's index of m_queues
    CPtrList m_attachQueues{10};
    CPtrList m_mainLeds{10};
    DWORD m_waitingCount = 0;
    CPtrList m_doneClients{10};
    CPtrList m_curClients{10};
    CServiceRecord* m_serviceRecord;
    CTime m_lastOperateTime;
    CTime m_lastQueueMsgTime;
    CQClient* m_calledClient = nullptr;
    int m_clientIdLength = 0;
    int m_clientNameLength = 0;
    CMediaMsg m_lastMedia;
    int m_wantQueueMsg = 1;
    CTime m_lastDealWithTime;
    CString m_callMeWorker;
    CString m_nextQueueName;
    int m_mediaWithLetter = 1;
    CString m_tempParamStr;
    CString m_callText;
    int m_callRepeat = -1;
    int m_deferLoginPause = 0;
    UINT m_loginPauseTimer = 0;  // the deferred queue request's timer, 0 when none waits
    // Sends the request that follows the log-in pause.
    void RequestQueuesAfterLogin();
    // Stops a deferred queue request that did not go out yet.
    void CancelLoginPause();
    CLimits m_limits;
    // The clients of the queues of the queue list: counted at every "Queues" event and kept up
    // by the events that add and release them. Changes the host makes to a queue directly are
    // not followed; the count is made anew before an event is refused for it.
    uint64_t m_queueClients = 0;
    uint64_t m_droppedEvents = 0;
};
