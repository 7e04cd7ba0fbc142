/*
 * Takes link notifications out of the message stream, copies them into links and passes everything
 * else to RecordingWindow, so link events never appear in received.
 */
#include "support/LinkWindow.h"

LRESULT LinkWindow::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == NotifyLinkEvent) {
        const auto* event = reinterpret_cast<const LinkEvent*>(lParam);
        LinkRecord record;
        record.code = wParam;
        record.desk = event->desk;
        record.attempt = event->attempt;
        record.delayMs = event->delayMs;
        record.port = event->server.port;
        record.error = event->error;
        record.message = event->message.GetString();
        record.resumed = event->resumed;
        // Without a clock the time stays 0.
        record.atMs = m_clock != nullptr ? m_clock->NowMs() : 0;
        links.push_back(record);
        if (onLink) {
            // The hook gets the local record, not the vector's element, so it may cause further
            // link notifications that make links grow.
            onLink(record);
        }
        return 0;
    }
    return RecordingWindow::WindowProc(message, wParam, lParam);
}

std::vector<WPARAM> LinkWindow::LinkCodes() const {
    std::vector<WPARAM> codes;
    for (const LinkRecord& record : links) {
        codes.push_back(record.code);
    }
    return codes;
}
