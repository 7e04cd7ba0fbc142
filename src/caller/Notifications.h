// The window messages with which the library tells the host what happened, their codes, and the
// result codes of the library's operations.
#pragma once

#include "platform/Types.h"

// Host window messages (sent synchronously to the caller's host window).
constexpr UINT NotifyDisconnected = 1225;  // wParam 0, lParam the caller
constexpr UINT NotifyCallerEvent = 1227;   // wParam an event code below, lParam the caller
constexpr UINT NotifyQueueState = 1235;    // wParam the attached queue or 0, lParam the caller
constexpr UINT NotifyTalkEvent = 1236;     // wParam a talk code, lParam the event text
constexpr UINT NotifyRawText = 1237;       // wParam the length, lParam the text
constexpr UINT NotifyMedia = 1239;         // wParam the caller, lParam a new CMediaMsg (the host's)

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

// Result codes.
constexpr DWORD RESULT_OK = 0;
constexpr DWORD RESULT_NO_CALLER = 12007;
constexpr DWORD RESULT_NO_CLIENT = 12018;
constexpr DWORD RESULT_NOT_CONNECTED = 12019;
constexpr DWORD RESULT_REFUSED = 57458;
constexpr DWORD RESULT_DONE = 57462;
constexpr DWORD RESULT_TEXT_HANDLED = 57463;

// Error codes the server reports in the "/ErrorCode" of an "Error" event.
constexpr int SERVER_ERROR_DUPLICATE_LOGIN = 12004;
constexpr int SERVER_ERROR_NO_CLIENT = 12005;
constexpr int SERVER_ERROR_FORCED_LOGOFF = 12010;
constexpr int SERVER_ERROR_SHUTDOWN = 12016;
