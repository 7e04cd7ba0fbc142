// board::BoardApp: varnet-board put together: the link to the queue server, one HallDisplay per
// configured display, the kiosk, the voice, and the pages, served by the project's HTTP layer.
//
// The link is the library's link keeper (session/LinkKeeper.h), whose host window the app is: the
// configured servers tried in turn, waits between rounds of attempts from kRetryFirstMs doubling
// up to kRetryMaxMs (with a jitter of a fifth), the displays' callers made again on every
// connection and their log-ins resumed by token. The kiosk's texts travel on the same link (its
// address is no caller: the keeper's unroutedText hook hands the answers to it). Each change of
// the link is logged on one line: connected (stdout), lost, an attempt that failed (stderr).
//
// Pages and their event streams (all GET unless said):
//   /board/<display>          the hall board (board.html); /events/board/<display> its stream
//   /kiosk?device=<token>     the kiosk (kiosk.html), for a kiosk device of the configuration
//                             (403 to anyone else); /events/kiosk?device=<token> its stream;
//   POST /kiosk/ticket?queue=<id>  takes a ticket (the only write; needs the header
//                             X-Varnet-Kiosk: <the device's token>, which no cross-site form can
//                             send; 403 without it, before the device's rate limit is touched)
//   /ticket/<record>          a ticket's status page; /ticket/<record>/qr.svg its QR code;
//                             /events/ticket/<record> its stream
//   /audio/<display>/<seq>.wav  an announcement's audio (the last kAudioKept per display)
//   POST /report/sound-blocked/<display>  a board page whose browser blocks its sound says so;
//                             logged once per page address in ten minutes (204)
//
// A call goes to the pages ("call") before its audio is rendered, so that speech synthesis
// never delays what the hall sees; the audio follows in the same round of the loop, before any
// page can ask for it, and its length is sent on ("hold") as the time the call stays.
//   /static/<file>            the pages' scripts and style (no inline script: the CSP forbids it)
//                             and their catalogs (/static/i18n/<lang>.json, PageText.h): the
//                             pages are in the language of the configuration's `language`
//   /healthz                  200 when the link is up and every display logged in, else 503;
//                             a JSON body says which
//   /metrics                  the board's figures in Prometheus' text format (docs/board.md)
//
// Nothing of the protocol port, of the workers or of the secrets is ever sent to a page. Every
// text a page shows travels as JSON (escaped by the JSON writer) and is put into the page as
// text, never as markup; the few texts the board writes into HTML are HTML-escaped.
//
// Limits (http/HttpServer.h has the rules): at most maxPages event streams (pages) at a time,
// maxPagesPerAddress from one client address, each with a 64 KiB buffer (a page that falls
// behind it is dropped and reconnects); at most maxPages + 64 connections in all and
// maxConnectionsPerAddress from one address; a request arrives whole within 10 s. The screens'
// addresses (the configuration's "screens") keep kScreenConnections connections of their own and
// their pages do not count against maxPages.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "BoardConfig.h"
#include "HallDisplay.h"
#include "Kiosk.h"
#include "PageText.h"
#include "TicketPrinter.h"
#include "Voice.h"
#include "http/EventStream.h"
#include "http/HttpServer.h"

namespace board {

class BoardApp : public CWnd, public HallDisplay::Observer {
public:
    // The waits between rounds of connection attempts: a hall board is one client of the
    // server, which it may knock at often; it is back within kRetryMaxMs of the server.
    static constexpr UINT kRetryFirstMs = 500;
    static constexpr UINT kRetryMaxMs = 2000;
    // A server that takes the connection and closes it before any answer (one that takes TLS
    // only, say) would be knocked at every kRetryFirstMs for ever: after such a refusal the board
    // waits kRefusedFirstMs, doubling up to kRefusedMaxMs, until a server answers again.
    static constexpr UINT kRefusedFirstMs = 1000;
    static constexpr UINT kRefusedMaxMs = 30000;
    // The connections kept for the screens' addresses when strangers fill the rest.
    static constexpr unsigned kScreenConnections = 32;

    explicit BoardApp(BoardConfig config);
    // Releases the displays' callers and closes the link before the displays go.
    ~BoardApp() override;

    // Loads the pages, starts serving and connecting. false with error when it cannot.
    bool Start(std::string& error);
    // Applies what of next can change while the board runs (BoardConfig.h, RestartKeys) and
    // logs what needs a restart, keeping the running values of it.
    void Reload(const BoardConfig& next);
    uint16_t Port() const { return m_http->Port(); }
    std::string BaseUrl() const;

    // The keeper's notifications (NotifyLinkEvent).
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    // HallDisplay::Observer
    void OnCallHeard(HallDisplay& display, const Call& call) override;
    void OnChanged(HallDisplay& display) override;
    void OnVisitClosed(HallDisplay& display, const std::string& ticket,
                       const std::string& outcome) override;

private:
    struct Screen {
        std::unique_ptr<HallDisplay> display;
        std::vector<std::shared_ptr<http::EventStream>> streams;
        std::map<uint64_t, std::string> audio;  // seq -> WAV
        // seq -> the words still to be rendered
        std::map<uint64_t, std::vector<speech::Piece>> sentences;
        bool dirty = false;
        uint64_t callsShown = 0;
    };

    void OnLinkEvent(WPARAM code, const LinkEvent& event);
    // A text for an address that is no caller (the kiosk's).
    void OnUnrouted(const CString& address, const CString& text);
    // The server answered on this link (a display logged in, the kiosk heard from).
    void Answered();
    // The link closed before the server answered: the next attempt after the refusal's wait.
    void Refused(const std::string& server);
    bool LinkUp() const;
    void Routes();
    Screen* FindScreen(const std::string& id);
    // Starts every announcement that is due.
    void Pump();
    // Tells the pages of the call at once; its audio is rendered right after (Render).
    void Announce(Screen& screen, const Call& call);
    // Renders the announcement's audio, if still to do, and holds the call for its length.
    void Render(Screen& screen, uint64_t seq);
    // The configured sentence for the call, in its pieces (the display's name for its queue).
    std::vector<speech::Piece> Sentence(HallDisplay& display, const Call& call) const;
    std::string StateJson(Screen& screen);
    std::string KioskJson();
    http::Response Health();
    http::Response Metrics();
    std::string TicketJson(const std::string& record, const TicketStatus& status);
    void MarkDirty(Screen& screen);
    void RequestFlush();
    void Flush();
    void TicketChanged(const std::string& record, const TicketStatus& status);
    // Prints the ticket the server just gave for a press on device, at the device's printer.
    void Print(const std::string& record, const KioskDevice& device, const TicketStatus& status);
    static void SendAll(std::vector<std::shared_ptr<http::EventStream>>& streams,
                        const std::string& event, const std::string& data);
    http::Response Page(const std::string& file);
    // The not-found page with the catalog's "notfound.<key>" text, args filled in.
    http::Response NotFoundPage(const std::string& key,
                                const std::map<std::string, std::string>& args = {});
    // A page's report that its browser blocks sound: logged once per page (display and client
    // address) in kSoundReportEveryMs.
    void SoundBlocked(const std::string& display, const std::string& peer);

    BoardConfig m_config;
    std::unique_ptr<CLinkKeeper> m_keeper;
    ServerAddress m_attempt;  // the server of the keeper's current attempt
    bool m_stopping = false;  // in the destructor: the displays' last words change no page
    std::vector<Screen> m_screens;
    std::unique_ptr<Kiosk> m_kiosk;
    std::unique_ptr<Voice> m_voice;
    std::unique_ptr<http::Server> m_http;
    std::map<std::string, std::string> m_files;     // the static files by name, the HTML filled in
    PageText m_text;                                // the pages' words in the site's language
    std::map<std::string, int64_t> m_soundReports;  // "display address" -> when logged
    std::vector<std::shared_ptr<http::EventStream>> m_kioskStreams;
    std::map<std::string, std::vector<std::shared_ptr<http::EventStream>>> m_ticketStreams;
    bool m_flushPosted = false;
    bool m_kioskDirty = false;
    UINT m_pump = 0;
    bool m_linkAnswered = false;  // during the link now
    unsigned m_refusals = 0;      // links in a row that closed before an answer
    UINT m_refusalTimer = 0;
    int64_t m_lostAtMs = 0;  // when the link was lost; 0 while it is up or was never
    uint64_t m_linkLosses = 0;
    uint64_t m_kioskTickets = 0;
    uint64_t m_ticketsPrinted = 0;
    uint64_t m_ticketsNotPrinted = 0;
    // The kiosk devices' printers, by device name; made at the start, gone before the kiosk.
    std::map<std::string, std::unique_ptr<TicketPrinter>> m_printers;
};

}  // namespace board
