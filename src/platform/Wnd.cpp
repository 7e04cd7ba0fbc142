/*
 * Keeps a window's placement, client size and flags as plain members, and delivers messages by a
 * direct virtual call with no queue in between.
 */
#include "platform/Wnd.h"

LRESULT CWnd::WindowProc(UINT /*message*/, WPARAM /*wParam*/, LPARAM /*lParam*/) {
    return 0;
}

BOOL CWnd::MoveWindow(int x, int y, int width, int height, BOOL /*repaint*/) {
    // The rectangle holds edges, not sizes: x = 10 with width = 200 gives a right edge of 210.
    m_window = CRect(x, y, x + width, y + height);
    m_clientWidth = width > 0 ? width : 0;
    m_clientHeight = height > 0 ? height : 0;
    return TRUE;
}

BOOL CWnd::ShowWindow(int command) {
    const BOOL wasVisible = IsWindowVisible();
    // Any command other than SW_HIDE shows the window.
    m_visible = command != SW_HIDE;
    return wasVisible;
}

BOOL CWnd::EnableWindow(BOOL enable) {
    const BOOL wasDisabled = m_enabled ? FALSE : TRUE;
    m_enabled = enable != FALSE;
    return wasDisabled;
}

// Only flags change; the object itself lives until its owner deletes it.
BOOL CWnd::DestroyWindow() {
    if (m_destroyed) {
        return FALSE;
    }
    m_destroyed = true;
    m_visible = false;
    return TRUE;
}

void CWnd::GetWindowRect(LPRECT rect) const {
    if (rect != nullptr) {
        *rect = m_window;
    }
}

void CWnd::GetClientRect(LPRECT rect) const {
    if (rect != nullptr) {
        *rect = CRect(0, 0, m_clientWidth, m_clientHeight);
    }
}

void CWnd::SetClientSize(int width, int height) {
    // A negative size is stored as 0.
    m_clientWidth = width > 0 ? width : 0;
    m_clientHeight = height > 0 ? height : 0;
}

LRESULT SendMessageA(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    return hwnd != nullptr ? hwnd->WindowProc(message, wParam, lParam) : 0;
}
