/*
 * Turns each message the window gets into a Notification, copying or taking over what its
 * parameters point to, and appends it to received before the onMessage hook runs. The query
 * methods are plain filters over received, so they return fresh lists in arrival order, and
 * Clear() empties what all of them see. The two free functions walk a media message's pointer
 * lists and copy the strings out.
 */
#include "support/HostWindow.h"

LRESULT RecordingWindow::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    Notification n;
    n.message = message;
    n.wParam = wParam;
    n.lParam = lParam;
    // Raw text brings its length in wParam, so it is not read up to a terminating zero as the talk
    // event's text is.
    if (message == NotifyRawText) {
        n.text = CString(reinterpret_cast<const char*>(lParam), static_cast<int>(wParam));
    } else if (message == NotifyTalkEvent) {
        n.text = CString(reinterpret_cast<const char*>(lParam));
    } else if (message == NotifyMedia) {
        // The shared pointer takes ownership here; copies of the notification share the message,
        // so one returned by Media() outlives Clear().
        n.media.reset(reinterpret_cast<CMediaMsg*>(lParam));
    } else if (message == NotifyEventDropped) {
        const auto* dropped = reinterpret_cast<const CDroppedEvent*>(wParam);
        n.dropReason = dropped->reason;
        n.text = dropped->kind;
        n.detail = dropped->detail;
        n.dropCount = dropped->dropped;
    }
    received.push_back(n);
    // The hook runs after the append and gets a reference into the vector, which holds only until
    // received grows or is cleared.
    if (onMessage) {
        onMessage(received.back());
    }
    return 0;
}

std::vector<WPARAM> RecordingWindow::EventCodes() const {
    std::vector<WPARAM> codes;
    for (const Notification& n : received) {
        if (n.message == NotifyCallerEvent) {
            codes.push_back(n.wParam);
        }
    }
    return codes;
}

std::vector<UINT> RecordingWindow::Messages() const {
    std::vector<UINT> ids;
    for (const Notification& n : received) {
        if (n.message != NotifyRawText) {
            ids.push_back(n.message);
        }
    }
    return ids;
}

std::vector<CString> RecordingWindow::RawTexts() const {
    std::vector<CString> texts;
    for (const Notification& n : received) {
        if (n.message == NotifyRawText) {
            texts.push_back(n.text);
        }
    }
    return texts;
}

std::vector<Notification> RecordingWindow::Dropped() const {
    std::vector<Notification> dropped;
    for (const Notification& n : received) {
        if (n.message == NotifyEventDropped) {
            dropped.push_back(n);
        }
    }
    return dropped;
}

std::vector<std::shared_ptr<CMediaMsg>> RecordingWindow::Media() const {
    std::vector<std::shared_ptr<CMediaMsg>> media;
    for (const Notification& n : received) {
        if (n.media) {
            media.push_back(n.media);
        }
    }
    return media;
}

std::vector<CString> CallSlices(const CMediaMsg& message) {
    std::vector<CString> slices;
    const CPtrList& list = message.GetCallSlices();
    // GetNext returns the element at pos and moves pos on, so the loop has no step of its own; an
    // empty list starts at null.
    for (POSITION pos = list.GetHeadPosition(); pos != nullptr;) {
        slices.push_back(*static_cast<const CString*>(list.GetNext(pos)));
    }
    return slices;
}

std::vector<std::pair<CString, CString>> ShowSlices(const CMediaMsg& message) {
    std::vector<std::pair<CString, CString>> slices;
    const CPtrList& list = message.GetShowSlices();
    for (POSITION pos = list.GetHeadPosition(); pos != nullptr;) {
        const auto* slice = static_cast<const CMediaMsg::ShowSlice*>(list.GetNext(pos));
        slices.emplace_back(slice->ledAddress, slice->text.GetPlainText());
    }
    return slices;
}
