// The window messages with which the library tells the host what happened, their codes, and the
// result codes of the library's operations.
#pragma once

#include "platform/Types.h"
#include "protocol/ErrorCodes.h"
#include "protocol/ResultCodes.h"

// Host window messages (sent synchronously to the caller's host window).
constexpr UINT NotifyDisconnected = 1225;  // wParam 0, lParam the caller
constexpr UINT NotifyCallerEvent = 1227;   // wParam an event code below, lParam the caller
constexpr UINT NotifyQueueState = 1235;    // wParam the attached queue or 0, lParam the caller
constexpr UINT NotifyTalkEvent = 1236;     // wParam a talk code, lParam the event text
constexpr UINT NotifyRawText = 1237;       // wParam the length, lParam the text
constexpr UINT NotifyMedia = 1239;         // wParam the caller, lParam a new CMediaMsg (the host's)
// From a link keeper (session/LinkKeeper.h): wParam a LINK_ code below, lParam a const LinkEvent*
// valid while the message is handled. The link's codes go to the keeper's host window, a desk's
// codes to that desk's host window. One message per change of state, never from inside another
// notification: the host may destroy the keeper while it handles one.
constexpr UINT NotifyLinkEvent = 1241;
// An event the caller dropped because of its own bounds (CCaller::CLimits): wParam a const
// CDroppedEvent* (below; valid only during the call), lParam the caller. Past a bound the host's
// lists no longer match the server's, so it is told; sent while the event is handled, after
// NotifyRawText has shown it, and before the notices that the event still sends. What was dropped
// changed nothing of the caller's lists or queues. The cases: a "pre_AddItem" into a full queue or
// a full caller (nothing added; code 10 for the parent queue follows), a "TransferItem" into the
// worker's list of a full caller (no client added; the waiting count and code 3 follow), a
// "Queues" event with a queue past a bound or more clients than the caller may hold (the lists
// stay as they were; no code 7). Events the caller ignores for their form (a "QueueState" without
// /State, an event for a queue that is not attached, a record the data library rejects, a
// "Queues" event without exactly one head and one body, "WaitCount" entries that are not
// "queueId,count") never send it: they send only the notices that their kind always sends.
constexpr UINT NotifyEventDropped = 1240;

// Why an event was dropped (CDroppedEvent::reason).
constexpr DWORD DROP_QUEUE_FULL = 2;   // it would pass CCaller::CLimits::maxQueueClients
constexpr DWORD DROP_CALLER_FULL = 3;  // it would pass CCaller::CLimits::maxCallerClients

// What NotifyEventDropped tells, so that a host can log it. The texts are the caller's, valid
// only during the call; they never hold a password or another secret of the event.
struct CDroppedEvent {
    DWORD reason;        // DROP_...
    const char* kind;    // the event's "/Data" kind ("pre_AddItem", "Queues", ...)
    const char* detail;  // a sentence naming what was dropped and why, ids included
    uint64_t dropped;    // events this caller has dropped so far, this one included
};

// Event codes of NotifyCallerEvent.
constexpr WPARAM CALLER_EVENT_LOGIN = 1;
constexpr WPARAM CALLER_EVENT_ERROR = 2;
constexpr WPARAM CALLER_EVENT_TRANSFER = 3;
constexpr WPARAM CALLER_EVENT_CLIENT_DONE = 4;
constexpr WPARAM CALLER_EVENT_WAITING = 5;
constexpr WPARAM CALLER_EVENT_BEEP = 6;
constexpr WPARAM CALLER_EVENT_QUEUES = 7;
constexpr WPARAM CALLER_EVENT_RELEASED = 8;
constexpr WPARAM CALLER_EVENT_COUNTS = 9;
constexpr WPARAM CALLER_EVENT_PRE_NOTICE = 10;
constexpr WPARAM CALLER_EVENT_CLIENT_ADDED = 11;
constexpr WPARAM CALLER_EVENT_PAUSE_STATE = 12;
constexpr WPARAM CALLER_EVENT_NO_CLIENT = 13;
constexpr WPARAM CALLER_EVENT_PHY_CALLER = 14;

// Codes of NotifyLinkEvent. The link's:
constexpr WPARAM LINK_CONNECTING = 1;  // an attempt begins: LinkEvent attempt and server
constexpr WPARAM LINK_CONNECTED = 2;   // the connection is up; the desks are logged in again next
constexpr WPARAM LINK_LOST = 3;        // the connection that was up closed: error the errno or 0
constexpr WPARAM LINK_RETRYING = 4;    // the next attempt follows in delayMs, at server (error)
constexpr WPARAM LINK_GAVE_UP = 5;     // maxAttempts attempts failed; Reconnect starts again
// A desk's (LinkEvent desk says which):
constexpr WPARAM LINK_LOGGED_IN = 6;        // the worker is logged in; resumed: by the resume token
constexpr WPARAM LINK_PASSWORD_NEEDED = 7;  // no resume possible (error: the server's code, or 0)
constexpr WPARAM LINK_TAKEN_OVER = 8;       // 12010: another desk took the worker over (message)

// Talk codes of NotifyTalkEvent.
constexpr WPARAM TALK_TALK = 1;  // also "AllTalker"
constexpr WPARAM TALK_CALLER_ADD = 2;
constexpr WPARAM TALK_CALLER_REMOVE = 3;
constexpr WPARAM TALK_STAKEOUT_ADD = 4;
constexpr WPARAM TALK_STAKEOUT_REMOVE = 5;

// Bits of the caller's state word used by the library.
constexpr DWORD CALLER_SERVER_PAUSE = 0x1;
constexpr DWORD CALLER_WAIT_LIST = 0x2;
constexpr DWORD CALLER_PAUSED = 0x4;
constexpr DWORD CALLER_EVALUATED = 0x8;
