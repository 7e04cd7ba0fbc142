// board::BoardApp: varnet-board put together: the link to the queue server, one HallDisplay per
// configured display, the kiosk, the voice, and the pages, served by the project's HTTP layer.
//
// Pages and their event streams (all GET unless said):
//   /board/<display>          the hall board (board.html); /events/board/<display> its stream
//   /kiosk                    the kiosk (kiosk.html); /events/kiosk its stream;
//   POST /kiosk/ticket?queue=<id>  takes a ticket (the only write; needs the header
//                             X-Varnet-Kiosk: 1, which no cross-site form can send)
//   /ticket/<record>          a ticket's status page; /ticket/<record>/qr.svg its QR code;
//                             /events/ticket/<record> its stream
//   /audio/<display>/<seq>.wav  an announcement's audio (the last kAudioKept per display)
//   /static/<file>            the pages' scripts and style (no inline script: the CSP forbids it)
//
// Nothing of the protocol port, of the workers or of the secrets is ever sent to a page. Every
// text a page shows travels as JSON (escaped by the JSON writer) and is put into the page as
// text, never as markup; the few texts the board writes into HTML are HTML-escaped.
//
// Limits: at most maxPages event streams (pages) at a time, each with a 64 KiB buffer (a page
// that falls behind it is dropped and reconnects); at most maxPages + 64 connections.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "BoardConfig.h"
#include "HallDisplay.h"
#include "Kiosk.h"
#include "QueueLink.h"
#include "Voice.h"
#include "http/EventStream.h"
#include "http/HttpServer.h"

namespace board {

class BoardApp : public QueueLink::Observer, public HallDisplay::Observer {
public:
    explicit BoardApp(BoardConfig config);
    ~BoardApp() override;

    // Loads the pages, starts serving and connecting. false with error when it cannot.
    bool Start(std::string& error);
    uint16_t Port() const { return m_http->Port(); }
    std::string BaseUrl() const;

    // QueueLink::Observer
    void OnLinkUp() override;
    void OnLinkDown() override;
    void OnUnrouted(const CString& address, const CString& payload) override;
    // HallDisplay::Observer
    void OnCallHeard(HallDisplay& display, const Call& call) override;
    void OnChanged(HallDisplay& display) override;

private:
    struct Screen {
        std::unique_ptr<HallDisplay> display;
        std::vector<std::shared_ptr<http::EventStream>> streams;
        std::map<uint64_t, std::string> audio;  // seq -> WAV
        bool dirty = false;
    };

    void Routes();
    Screen* FindScreen(const std::string& id);
    // Starts every announcement that is due.
    void Pump();
    void Announce(Screen& screen, const Call& call);
    std::string Sentence(const Call& call) const;
    std::string StateJson(Screen& screen);
    std::string KioskJson();
    std::string TicketJson(const std::string& record, const TicketStatus& status);
    void MarkDirty(Screen& screen);
    void Flush();
    void TicketChanged(const std::string& record, const TicketStatus& status);
    static void SendAll(std::vector<std::shared_ptr<http::EventStream>>& streams,
                        const std::string& event, const std::string& data);
    http::Response Page(const std::string& file);
    http::Response NotFoundPage(const std::string& what);

    BoardConfig m_config;
    std::unique_ptr<QueueLink> m_link;
    std::vector<Screen> m_screens;
    std::unique_ptr<Kiosk> m_kiosk;
    std::unique_ptr<Voice> m_voice;
    std::unique_ptr<http::Server> m_http;
    std::map<std::string, std::string> m_files;  // the static files by name
    std::vector<std::shared_ptr<http::EventStream>> m_kioskStreams;
    std::map<std::string, std::vector<std::shared_ptr<http::EventStream>>> m_ticketStreams;
    bool m_flushPosted = false;
    bool m_kioskDirty = false;
    UINT m_pump = 0;
};

}  // namespace board
