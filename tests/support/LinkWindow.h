// LinkWindow: a recording host window (RecordingWindow) that also keeps a copy of every
// NotifyLinkEvent of a link keeper, with the time of the keeper's clock when it came.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "support/HostWindow.h"
#include "varnet.h"

// A copy of one NotifyLinkEvent.
struct LinkRecord {
    WPARAM code = 0;
    CKeptCaller* desk = nullptr;
    int attempt = 0;
    UINT delayMs = 0;
    UINT port = 0;
    int error = 0;
    std::string message;
    bool resumed = false;
    uint64_t atMs = 0;  // the clock of the timers when it arrived
};

// A host window that records everything (as RecordingWindow does) and keeps a copy of every link
// notification.
class LinkWindow : public RecordingWindow {
public:
    explicit LinkWindow(KeeperTimers* clock = nullptr) : m_clock(clock) {}
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

    std::vector<LinkRecord> links;
    // Called inside every link notification after it is recorded.
    std::function<void(const LinkRecord&)> onLink;
    std::vector<WPARAM> LinkCodes() const;

private:
    KeeperTimers* m_clock;
};
