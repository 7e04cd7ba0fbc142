// CWnd: synchronous messages, placement, visibility and the enabled state.
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "platform/Wnd.h"

namespace {

class EchoWindow : public CWnd {
public:
    // Returns a value made from two of its arguments, so a caller can see that its own message was
    // answered: 1227 with lParam 5 gives 1232, and 1239 with -1 gives 1238.
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        received.emplace_back(message, wParam, lParam);
        return static_cast<LRESULT>(message) + lParam;
    }
    std::vector<std::tuple<UINT, WPARAM, LPARAM>> received;
};

TEST(SendMessage, CallsTheWindowAtOnceAndReturnsItsResult) {
    EchoWindow window;
    EXPECT_EQ(SendMessageA(&window, 1227, 8, 5), 1232);
    EXPECT_EQ(SendMessageA(&window, 1239, 0, -1), 1238);
    using Message = std::tuple<UINT, WPARAM, LPARAM>;
    EXPECT_EQ(window.received, (std::vector<Message>{{1227, 8, 5}, {1239, 0, -1}}));
    // A null window and a plain CWnd, which handles nothing, both answer 0.
    EXPECT_EQ(SendMessageA(nullptr, 1227, 1, 1), 0);
    CWnd plain;
    EXPECT_EQ(SendMessageA(&plain, 1227, 1, 1), 0);
}

TEST(WindowState, PlacementSetsTheClientAreaUntilOverridden) {
    CWnd window;
    window.MoveWindow(10, 20, 300, 200);
    RECT rect;
    window.GetWindowRect(&rect);
    // MoveWindow takes a width and a height while the rectangle holds its right and bottom edges:
    // 10 + 300 = 310 and 20 + 200 = 220.
    EXPECT_EQ(CRect(rect), CRect(10, 20, 310, 220));
    window.GetClientRect(&rect);
    EXPECT_EQ(CRect(rect), CRect(0, 0, 300, 200));
    // The client size set here lasts only until the next MoveWindow, which makes the client area
    // as large as the window again.
    window.SetClientSize(296, 180);
    window.GetClientRect(&rect);
    EXPECT_EQ(CRect(rect), CRect(0, 0, 296, 180));
    window.MoveWindow(0, 0, 50, 40);
    window.GetClientRect(&rect);
    EXPECT_EQ(CRect(rect), CRect(0, 0, 50, 40));
}

TEST(WindowState, ShowAndEnableReportThePreviousState) {
    CWnd window;
    EXPECT_EQ(window.IsWindowVisible(), FALSE);
    EXPECT_EQ(window.ShowWindow(SW_SHOW), FALSE);
    EXPECT_EQ(window.ShowWindow(SW_SHOW), TRUE);
    EXPECT_EQ(window.IsWindowVisible(), TRUE);
    EXPECT_EQ(window.ShowWindow(SW_HIDE), TRUE);
    EXPECT_EQ(window.IsWindowVisible(), FALSE);

    EXPECT_EQ(window.IsWindowEnabled(), TRUE);
    // Unlike ShowWindow, EnableWindow returns whether the window was disabled before: FALSE for
    // one that was enabled, TRUE for one that was not.
    EXPECT_EQ(window.EnableWindow(FALSE), FALSE);
    EXPECT_EQ(window.IsWindowEnabled(), FALSE);
    EXPECT_EQ(window.EnableWindow(TRUE), TRUE);
    EXPECT_EQ(window.IsWindowEnabled(), TRUE);
}

}  // namespace
