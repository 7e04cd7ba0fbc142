// CManagerCaller: the driver of a hardware caller, a keypad device at a service point that beeps
// and shows a few characters. Each device answers to its numeric address (0-255), which every
// frame carries, so several devices can share one serial line.
//
// Frames: byte 0 = 0x80 | (A & 0x3F), byte 1 = 0xC0 | ((A >> 6) & 0x03), byte 2 the command:
// "L" beep (3 bytes in all), "W" show (9 bytes: six text bytes, 0x00-padded). A is the leading
// decimal number of the physical address text (0 without digits), low 8 bits, read again at
// every call.
//
// The host opens the line and gives its handle with SetHandle; the handle stays the host's and
// copies of the object share it. Every frame is written with one synchronous write, followed by
// a 30 ms pause that blocks the calling thread. Before a handle is set, nothing is written and
// there is no pause.
#pragma once

#include "platform/CString.h"
#include "platform/Types.h"
#include "platform/Wnd.h"

class CManagerCaller {
public:
    CManagerCaller(HWND window, const CString& phyAddr);
    CManagerCaller(const CManagerCaller& other) = default;
    CManagerCaller& operator=(const CManagerCaller& other) = default;
    virtual ~CManagerCaller() = default;

    // Writes the beep frame. 57462, also when the write fails or no handle is set.
    DWORD Beep();
    // Writes the show frame for as many whole characters of text (current code page) as fit in
    // six bytes; a character is never cut in half. 57462, as Beep.
    DWORD Show(const CString& text);

    CString GetPhyAddr() const { return m_phyAddr; }
    // The window given at construction, kept for the host; the device never uses it.
    HWND GetWindow() const { return m_window; }
    CString GetWorkerCallMe() const { return m_workerCallMe; }
    void SetWorkerCallMe(const CString& text) { m_workerCallMe = text; }
    void SetHandle(HANDLE handle) { m_handle = handle; }

private:
    DWORD WriteFrame(const unsigned char* frame, DWORD length);

    CString m_phyAddr;
    HWND m_window;
    CString m_workerCallMe;
    HANDLE m_handle = nullptr;
};
