// RecordingWindow: a host window for tests that records every notification it receives, in
// order, with copies of what is valid only while the message is handled (texts) and ownership of
// the media messages handed to it.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "varnet.h"

struct Notification {
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    CString text;  // NotifyRawText and NotifyTalkEvent: the text; NotifyEventDropped: the kind
    std::shared_ptr<CMediaMsg> media;  // NotifyMedia: the message, now owned by the window
    // NotifyEventDropped: the reason, the kind (in text), the detail and the count
    DWORD dropReason = 0;
    CString detail;
    uint64_t dropCount = 0;
};

class RecordingWindow : public CWnd {
public:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

    // Called inside every notification after it is recorded (to look at the library's state at
    // that moment, or to react as a host would).
    std::function<void(const Notification&)> onMessage;

    std::vector<Notification> received;

    // The codes of the NotifyCallerEvent messages received, in order.
    std::vector<WPARAM> EventCodes() const;
    // The ids of every message received except NotifyRawText, in order.
    std::vector<UINT> Messages() const;
    // The texts of the NotifyRawText messages received, in order.
    std::vector<CString> RawTexts() const;
    // The NotifyEventDropped messages received, in order.
    std::vector<Notification> Dropped() const;
    // The media messages received, in order.
    std::vector<std::shared_ptr<CMediaMsg>> Media() const;
    void Clear() { received.clear(); }
};

// The call slices of a message, in order.
std::vector<CString> CallSlices(const CMediaMsg& message);
// The show slices of a message as (LED address, plain text) pairs, in order.
std::vector<std::pair<CString, CString>> ShowSlices(const CMediaMsg& message);
