// CWnd: the base of every host window, and the synchronous window message.
//
// A host window is an object of a class derived from CWnd that overrides WindowProc. The library
// reports to the host by SendMessageA, which calls WindowProc at once on the calling thread and
// returns its result. The window's placement, visibility and enabled state are kept here so that a
// host toolkit can mirror them (override the virtual operations and call the base).
#pragma once

#include "platform/Rect.h"
#include "platform/Types.h"

constexpr int SW_HIDE = 0;
constexpr int SW_SHOW = 5;

class CWnd {
public:
    CWnd() = default;
    virtual ~CWnd() = default;
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;

    // Handles one message; the base handles none and returns 0.
    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);

    // Places the window; the client area takes the window's size unless SetClientSize overrides it.
    virtual BOOL MoveWindow(int x, int y, int width, int height, BOOL repaint = TRUE);
    // SW_SHOW or SW_HIDE; returns whether the window was visible before.
    virtual BOOL ShowWindow(int command);
    // Returns whether the window was disabled before.
    virtual BOOL EnableWindow(BOOL enable = TRUE);
    // Marks the window destroyed; returns FALSE when it already was. Derived windows release what
    // they show here.
    virtual BOOL DestroyWindow();

    BOOL IsWindowVisible() const { return m_visible ? TRUE : FALSE; }
    BOOL IsWindowEnabled() const { return m_enabled ? TRUE : FALSE; }
    BOOL IsWindowDestroyed() const { return m_destroyed ? TRUE : FALSE; }
    // The window's rectangle as last given to MoveWindow.
    void GetWindowRect(LPRECT rect) const;
    // The client area, (0, 0, width, height).
    void GetClientRect(LPRECT rect) const;
    // A client area smaller than the window (borders, scroll bars), until the next MoveWindow.
    void SetClientSize(int width, int height);

private:
    CRect m_window;
    int m_clientWidth = 0;
    int m_clientHeight = 0;
    bool m_visible = false;
    bool m_enabled = true;
    bool m_destroyed = false;
};

using HWND = CWnd*;

// Calls hwnd->WindowProc synchronously and returns its result; with a null hwnd does nothing and
// returns 0.
LRESULT SendMessageA(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
