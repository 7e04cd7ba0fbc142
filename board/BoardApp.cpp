/*
 * Joins hall displays, a kiosk and a voice, all fed by one link to the queue server, to web pages
 * over HTTP. The displays report news through OnCallHeard, OnChanged and OnVisitClosed; changes
 * only set dirty flags, and one posted Flush sends fresh JSON to the open event streams. Calls
 * take a second path: Pump takes the due ones from each display's schedule, Announce pushes them
 * to the pages, and Render makes the WAV that the audio route serves. Start builds all of this and
 * must succeed before any other method is used. The work runs on the event loop through its timers
 * and posted tasks, and nothing here takes a lock.
 */
#include "BoardApp.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "QrSvg.h"
#include "Text.h"
#include "TicketPrinterBytes.h"
#include "http/AddressSet.h"

namespace board {

namespace {

using nlohmann::json;

// Rendered announcements kept for each screen. Render erases from the front of the map once there
// are more, and the audio route then answers 404 for the erased ones.
constexpr size_t kAudioKept = 16;
// Period of the timer behind Pump, so a call that becomes due by time alone is announced about 50
// ms late at worst while the loop is idle. A newly heard call does not wait for it.
constexpr UINT kPumpMs = 50;

// Everything a page loads must come from this server. Inline scripts and inline styles are blocked
// too, so page code and styles belong in files under /static.
const char kPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; media-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The complete set of files the board serves. Start reads each one into memory and fails when one
// is missing, and requests are answered from that memory, so a path in a request never reaches the
// file system. A new page file must be added here.
const char* const kFiles[] = {"board.html",  "board.js",     "kiosk.html",     "kiosk.js",
                              "ticket.html", "ticket.js",    "style.css",      "notfound.html",
                              "i18n.js",     "i18n/en.json", "i18n/zh-CN.json"};

// A page's report that it cannot play sound is logged once per page address and display in this
// time, for at most kSoundReportsKept addresses (a stranger's reports cannot fill the log).
constexpr int64_t kSoundReportEveryMs = 10 * 60 * 1000;
constexpr size_t kSoundReportsKept = 256;

// Steady time for schedules and intervals; it does not jump when the system clock is set. Its zero
// point has no calendar meaning, so it must be converted before a page shows it, as CallJson does.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Calendar time, for what people read. It can jump when the clock is corrected, so no interval is
// measured with it.
int64_t WallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// An indent of -1 gives compact output, and line breaks inside strings are escaped, so the result
// is a single line that fits an event's data.
std::string Dump(const json& value) {
    // Invalid UTF-8 cannot reach here (texts are made valid where they enter the board); replace
    // rather than throw all the same.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A library colour (0x00BBGGRR) as CSS; null for the display's default colour.
json Colour(uint32_t color) {
    // Tested before the masks below, which would otherwise turn this marker into #ffffff, a real
    // white.
    if (color == 0xFFFFFFFF) {
        return nullptr;
    }
    // Seven characters and the terminating zero fill the buffer exactly. The low byte is red:
    // 0x000080FF gives ff, 80, 00 and so "#ff8000".
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", color & 0xFF, (color >> 8) & 0xFF,
                  (color >> 16) & 0xFF);
    return text;
}

// The one JSON shape of a call, shared by the "call" event, the recent list and, as a base to
// overwrite, the rooms. nowMs must come from NowMs, since shownAtMs is subtracted from it: shown
// at 5000 and asked at 8000, the call gets a wall-clock time 3000 ms before the present. The audio
// address may be sent before the WAV exists, because the audio route renders on demand.
json CallJson(const Call& call, const std::string& displayId, int64_t nowMs) {
    json led = json::array();
    for (const LedPiece& piece : call.led) {
        led.push_back({{"text", piece.text}, {"color", Colour(piece.color)}});
    }
    return {{"seq", call.seq},
            {"ticket", call.ticket},
            {"name", call.name},
            {"room", call.room},
            {"roomAddress", call.roomAddress},
            {"queueId", call.queueId},
            {"priority", call.priority},
            {"booked", call.booked},
            {"led", led},
            {"again", call.again},
            {"holdMs", call.holdMs},
            // The wall-clock time of the start, for the page's "called at".
            {"at", WallMs() - (nowMs - call.shownAtMs)},
            {"audio", "/audio/" + displayId + "/" + std::to_string(call.seq) + ".wav"}};
}

// Adds a stream to a list, dropping the list's closed streams first so that pages that went away
// are not kept until the next push.
void Keep(std::vector<std::shared_ptr<http::EventStream>>& streams,
          const std::shared_ptr<http::EventStream>& stream) {
    // Compacts in place: kept never passes the reading position, so no unread entry is
    // overwritten. Open, closed, open becomes the first and third stream at 0 and 1, and the new
    // one follows at 2.
    size_t kept = 0;
    for (auto& open : streams) {
        if (open->IsOpen()) {
            streams[kept++] = open;
        }
    }
    streams.resize(kept);
    streams.push_back(stream);
}

bool EndsWith(const std::string& text, const std::string& end) {
    // The size test comes first so that the subtraction cannot wrap below zero. It is strict: a
    // name that is nothing but the ending, such as ".html", does not match.
    return text.size() > end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool IsHtml(const std::string& file) {
    return EndsWith(file, ".html");
}

// Exactly 32 lowercase hexadecimal digits; capitals are refused. The ticket routes check this
// before they look a record up.
bool IsRecordId(const std::string& text) {
    return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

// Only stores the configuration. Everything that can fail is left to Start, which can report an
// error.
BoardApp::BoardApp(BoardConfig config) : m_config(std::move(config)) {}

BoardApp::~BoardApp() {
    // Set first: the link and display callbacks test it and return, so news that arrives during
    // the teardown does not touch parts already released.
    m_stopping = true;
    CEventLoop::Current().KillTimer(m_pump);
    CEventLoop::Current().KillTimer(m_refusalTimer);
    // Null when Start returned early, before the server was made. Stopping it here ends requests
    // while the screens and the kiosk that the handlers use still exist.
    if (m_http) {
        m_http->Stop();
    }
    m_keeper.reset();  // its callers are released while their displays and LED displays live
}

// The address that goes into QR codes and onto printed tickets, so a patient's phone must be able
// to reach it. Callers append a path that begins with a slash.
std::string BoardApp::BaseUrl() const {
    if (!m_config.publicUrl.empty()) {
        return m_config.publicUrl;
    }
    const std::string host = m_config.bindAddress.find(':') != std::string::npos
                                 ? "[" + m_config.bindAddress + "]"
                                 : m_config.bindAddress;
    return "http://" + host + ":" + std::to_string(Port());
}

// Runs the checks that need no network first (address, page files, texts, voice), then builds the
// objects, then opens the HTTP port, and starts the link last. On false, error says why and the
// board must not be used.
bool BoardApp::Start(std::string& error) {
    std::string warning;
    // Two outcomes besides success: false stops the start with an error, while a warning is only
    // printed and the start goes on.
    if (!CheckPublicAddress(m_config, warning, error)) {
        return false;
    }
    if (!warning.empty()) {
        std::fprintf(stderr, "varnet-board: %s\n", warning.c_str());
    }
    if (m_config.webRoot.empty()) {
        m_config.webRoot = VARNET_BOARD_WEB_DIR;
    }
    for (const char* name : kFiles) {
        std::ifstream in(m_config.webRoot + "/" + name, std::ios::binary);
        if (!in) {
            error = "cannot read the page file " + m_config.webRoot + "/" + name;
            return false;
        }
        std::stringstream text;
        text << in.rdbuf();
        m_files[name] = text.str();
    }
    // The texts must be loaded before the HTML pages are filled from them below. A page that
    // cannot be filled stops the start instead of failing later in front of a patient.
    if (!m_text.Load(m_config.webRoot, PageLanguage(m_config.language), error)) {
        return false;
    }
    for (auto& [name, body] : m_files) {
        std::string pageError;
        if (IsHtml(name) && !m_text.Fill(body, pageError)) {
            error = "the page " + name + ": " + pageError;
            return false;
        }
    }
    // A voice that does not speak the site's language is a setting to mend before the hall
    // hears silence: the board does not start without it.
    const std::string voice = BoardVoice(m_config);
    // Names the setting that chose the voice. With no voice set, the language chose it, so the
    // words name the language and the voice that came with it, not a "voice" key the configuration
    // does not have.
    const std::string key = m_config.voice.empty()
                                ? "language " + m_config.language + " (its voice " + voice + ")"
                                : "voice";
    m_voice = std::make_unique<Voice>(voice, m_config.chime, key);
    if (!m_voice->Ready(error)) {
        return false;
    }
    // The pack is optional, but one that is configured and cannot be used stops the start.
    if (!m_config.voicePack.empty() && !m_voice->UsePack(m_config.voicePack, error)) {
        error = "voicePack: " + error;
        return false;
    }
    LinkKeeperSettings link;
    link.servers = m_config.servers;
    link.backoff = {kRetryFirstMs, kRetryMaxMs, 2.0, 0.2};
    // Without a CA, link.tls stays unset. OnLinkEvent looks at the same setting when it words a
    // failed connection.
    if (!m_config.serverTlsCa.empty()) {
        link.tls = TlsClientOptions{m_config.serverTlsCa, m_config.serverTlsName};
    }
    // The kiosk's own texts arrive this way: OnUnrouted compares the address with the kiosk's id.
    link.unroutedText = [this](const CString& address, const CString& text) {
        OnUnrouted(address, text);
    };
    // The keeper reports to this object through WindowProc. It is made before the displays and the
    // kiosk because both are given a reference to it.
    m_keeper = std::make_unique<CLinkKeeper>(this, std::move(link));
    // Gives the log lines a server name even before the first LINK_CONNECTING event sets one.
    m_attempt = m_keeper->GetServer();
    // The vector is filled only here. Later code keeps Screen pointers, even across a posted task
    // in Announce, so it must not grow or shrink after Start.
    m_screens.reserve(m_config.displays.size());
    for (const DisplaySettings& settings : m_config.displays) {
        Screen screen;
        screen.display =
            std::make_unique<HallDisplay>(settings, *m_keeper, m_config.lastCalls,
                                          m_config.minDisplayMs, m_config.masking, *this);
        m_screens.push_back(std::move(screen));
    }
    // Each change of a ticket's status comes back through this callback and goes to the pages that
    // follow that ticket.
    m_kiosk = std::make_unique<Kiosk>(
        m_config.kiosk, *m_keeper, [this](const std::string& record, const TicketStatus& status) {
            TicketChanged(record, status);
        });
    m_kiosk->OnIssued([this](const std::string& record, const KioskDevice& device,
                             const TicketStatus& status) { Print(record, device, status); });
    // Only devices with a printer get an entry, keyed by the device's name; Print finds none for
    // the others and returns. Reload does not touch this map, so a printer changed in the
    // configuration needs a restart.
    for (const KioskDevice& device : m_config.kiosk.devices) {
        if (device.printer.Enabled()) {
            m_printers[device.name] =
                std::make_unique<TicketPrinter>(CEventLoop::Current(), device.printer);
        }
    }
    // An unknown display name falls back to the first screen, so at least one display must be
    // configured; the redirect from "/" needs the same. The source is the display whose queues,
    // calls and closed visits the kiosk follows.
    Screen* source = FindScreen(m_config.kiosk.display);
    m_kiosk->SetSource(source != nullptr ? source->display.get() : m_screens[0].display.get());

    http::Server::Limits limits;
    limits.maxStreams = m_config.maxPages;
    limits.maxStreamsPerAddress = m_config.maxPagesPerAddress;
    limits.maxConnectionsPerAddress = m_config.maxConnectionsPerAddress;
    http::AddressSet screens;
    for (const std::string& screen : m_config.screens) {
        screens.Add(screen);  // checked when the configuration was read
    }
    // Connections are set aside only when screen addresses are listed, as otherwise nobody could
    // use them.
    limits.reservedConnections = screens.Empty() ? 0 : kScreenConnections;
    // Event streams hold their connections open, so the total must exceed maxPages or the pages'
    // other requests would find no place. With maxPages 200 and no listed screens the limit is
    // 264: 64 remain when all 200 streams are in use.
    limits.maxConnections = m_config.maxPages + 64 + limits.reservedConnections;
    m_http = std::make_unique<http::Server>(CEventLoop::Current(), limits);
    m_http->SetReserved(std::move(screens));
    m_http->SetCommonHeaders({{"Content-Security-Policy", kPolicy},
                              {"X-Content-Type-Options", "nosniff"},
                              {"Referrer-Policy", "no-referrer"},
                              {"X-Frame-Options", "DENY"}});
    // The routes are registered before the port opens, so the first request already finds its
    // handler.
    Routes();
    if (!m_http->Start(m_config.bindAddress, m_config.bindPort, error)) {
        return false;
    }
    // Set after the last step that can fail, so a failed Start leaves no pump timer running.
    m_pump = CEventLoop::Current().SetTimer(kPumpMs, [this] { Pump(); });
    // Last of all, because a link event reaches the screens and the kiosk, which must exist by
    // then.
    m_keeper->Start();
    return true;
}

// Null for an unknown id. Ids often come straight from a request path, so the caller must test the
// result. The pointer stays valid because m_screens does not change after Start.
BoardApp::Screen* BoardApp::FindScreen(const std::string& id) {
    for (Screen& screen : m_screens) {
        if (screen.display->Settings().id == id) {
            return &screen;
        }
    }
    return nullptr;
}

http::Response BoardApp::Page(const std::string& file) {
    http::Response response;
    // The name must be one of kFiles: the lookup with [] would add an empty entry for another one.
    // The static route therefore checks the name before it calls this.
    response.body = m_files[file];
    // CSS is the fallback, which is right only as long as kFiles holds nothing but html, js, json
    // and css files.
    response.contentType = IsHtml(file)              ? "text/html; charset=utf-8"
                           : EndsWith(file, ".js")   ? "text/javascript; charset=utf-8"
                           : EndsWith(file, ".json") ? "application/json; charset=utf-8"
                                                     : "text/css; charset=utf-8";
    // Must stay the last header added: the kiosk and ticket routes replace headers.back() to turn
    // it into no-store.
    response.headers.emplace_back("Cache-Control", "no-cache");
    return response;
}

http::Response BoardApp::NotFoundPage(const std::string& key,
                                      const std::map<std::string, std::string>& args) {
    // A copy, since the stored page is the template for the next request too. The args may hold
    // text from the request path, so the finished sentence is escaped before it goes into the
    // HTML.
    std::string body = m_files["notfound.html"];
    Replace(body, "{what}", HtmlEscape(m_text.Text("notfound." + key, args)));
    Replace(body, "{clinic}", HtmlEscape(m_config.clinicName));
    return http::Response::Html(404, body);
}

void BoardApp::Reload(const BoardConfig& next) {
    // Compared before the fields below are copied, while m_config still holds the running values.
    const std::vector<std::string> restart = RestartKeys(m_config, next);
    m_config.clinicName = next.clinicName;
    m_config.sentence = next.sentence;
    // Displays are matched by id, and only their passwords are taken over: one that is new in the
    // file is ignored, and one missing from it keeps running. Each screen is marked dirty because
    // its state carries the clinic's name.
    for (Screen& screen : m_screens) {
        for (const DisplaySettings& display : next.displays) {
            if (display.id == screen.display->Settings().id) {
                screen.display->SetPassword(display.password);
            }
        }
        MarkDirty(screen);
    }
    m_kiosk->SetDevices(next.kiosk.devices);
    // The kiosk pages show the clinic's name as well, so they get a fresh state in the same flush.
    m_kioskDirty = true;
    RequestFlush();
    std::printf(
        "varnet-board: configuration reloaded: clinicName, sentence, the displays' passwords "
        "and the kiosk devices' tokens applied\n");
    std::fflush(stdout);
    if (!restart.empty()) {
        std::string keys;
        for (const std::string& key : restart) {
            keys += (keys.empty() ? "" : ", ") + key;
        }
        std::fprintf(stderr,
                     "varnet-board: changed in the configuration but taken only at the start: "
                     "%s; the running values are kept until the board is restarted\n",
                     keys.c_str());
    }
}

// Answers 200 only when the link is up and each display is live. With the link up and one of two
// displays logged out it is 503 and "degraded", and the "displays" object shows which one.
http::Response BoardApp::Health() {
    json displays = json::object();
    bool live = LinkUp();
    for (Screen& screen : m_screens) {
        displays[screen.display->Settings().id] = screen.display->IsLive();
        live = live && screen.display->IsLive();
    }
    http::Response response = http::Response::Json(
        live ? 200 : 503,
        Dump({{"status", live ? "ok" : "degraded"}, {"link", LinkUp()}, {"displays", displays}}));
    response.headers.emplace_back("Cache-Control", "no-store");
    return response;
}

http::Response BoardApp::Metrics() {
    std::string text;
    // Writes the heading of a metric family; its samples must follow directly. That is why the
    // loop over the screens is repeated for each family instead of being run once.
    const auto metric = [&text](const char* name, const char* type, const char* help) {
        text += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    };
    const auto value = [&text](const std::string& sample, uint64_t number) {
        text += sample + " " + std::to_string(number) + "\n";
    };
    // Counts only the open streams, because a closed one stays in its list until the next Keep or
    // SendAll removes it.
    const auto open = [](const std::vector<std::shared_ptr<http::EventStream>>& streams) {
        uint64_t count = 0;
        for (const auto& stream : streams) {
            count += stream->IsOpen() ? 1 : 0;
        }
        return count;
    };
    metric("varnet_board_link_up", "gauge", "1 while the link to the queue server is up.");
    value("varnet_board_link_up", LinkUp() ? 1 : 0);
    metric("varnet_board_link_losses_total", "counter",
           "Links to the queue server lost since the start.");
    value("varnet_board_link_losses_total", m_linkLosses);
    metric("varnet_board_display_live", "gauge", "1 while the display is logged in and live.");
    for (Screen& screen : m_screens) {
        value("varnet_board_display_live{display=\"" + screen.display->Settings().id + "\"}",
              screen.display->IsLive() ? 1 : 0);
    }
    metric("varnet_board_display_login_failures_total", "counter",
           "Log-ins of the display the server refused.");
    for (Screen& screen : m_screens) {
        value("varnet_board_display_login_failures_total{display=\"" +
                  screen.display->Settings().id + "\"}",
              screen.display->LoginFailures());
    }
    metric("varnet_board_calls_shown_total", "counter", "Calls the display announced.");
    for (Screen& screen : m_screens) {
        value("varnet_board_calls_shown_total{display=\"" + screen.display->Settings().id + "\"}",
              screen.callsShown);
    }
    metric("varnet_board_sse_clients", "gauge", "Pages connected to an event stream.");
    uint64_t boards = 0;
    for (Screen& screen : m_screens) {
        boards += open(screen.streams);
    }
    uint64_t tickets = 0;
    for (const auto& [record, streams] : m_ticketStreams) {
        tickets += open(streams);
    }
    value("varnet_board_sse_clients{page=\"board\"}", boards);
    value("varnet_board_sse_clients{page=\"kiosk\"}", open(m_kioskStreams));
    value("varnet_board_sse_clients{page=\"ticket\"}", tickets);
    metric("varnet_board_kiosk_tickets_total", "counter", "Tickets the kiosk devices took.");
    value("varnet_board_kiosk_tickets_total", m_kioskTickets);
    metric("varnet_board_tickets_printed_total", "counter",
           "Tickets sent to the kiosk devices' printers, by result.");
    value("varnet_board_tickets_printed_total{result=\"printed\"}", m_ticketsPrinted);
    value("varnet_board_tickets_printed_total{result=\"failed\"}", m_ticketsNotPrinted);
    http::Response response;
    response.contentType = "text/plain; version=0.0.4; charset=utf-8";
    response.body = std::move(text);
    response.headers.emplace_back("Cache-Control", "no-store");
    return response;
}

// Registers every address the board answers. A stream route returns nullopt to accept the page and
// keep its stream, or a response to refuse it.
void BoardApp::Routes() {
    http::Server& http = *m_http;
    http.Route("GET", "/healthz", [this](const http::Request&) { return Health(); });
    http.Route("GET", "/metrics", [this](const http::Request&) { return Metrics(); });
    http.SetNotFound([this](const http::Request& request) {
        return NotFoundPage("page", {{"path", request.path}});
    });
    http.Route("GET", "/", [this](const http::Request&) {
        http::Response response = http::Response::Text(303, "");
        response.headers.emplace_back("Location",
                                      "/board/" + m_screens.front().display->Settings().id);
        return response;
    });
    http.Route("GET", "/static/*", [this](const http::Request& request) {
        // HTML files are not given out here: they have routes of their own, with their own checks,
        // such as the device token for kiosk.html.
        if (m_files.count(request.rest) == 0 || request.rest.find(".html") != std::string::npos) {
            return NotFoundPage("file", {{"file", request.rest}});
        }
        return Page(request.rest);
    });
    http.Route("GET", "/board/*", [this](const http::Request& request) {
        // One page serves every display; the id only has to exist.
        if (FindScreen(request.rest) == nullptr) {
            return NotFoundPage("display", {{"name", request.rest}});
        }
        return Page("board.html");
    });
    http.StreamRoute(
        "/events/board/*",
        [this](const http::Request& request,
               const std::shared_ptr<http::EventStream>& stream) -> std::optional<http::Response> {
            Screen* screen = FindScreen(request.rest);
            if (screen == nullptr) {
                return http::Response::Text(404, "No such display.\n");
            }
            // The full state goes out before the stream joins the list, so a new or reconnected
            // page is right at once and does not wait for the next change.
            stream->Send("state", StateJson(*screen));
            Keep(screen->streams, stream);
            return std::nullopt;
        });
    http.Route("GET", "/audio/*", [this](const http::Request& request) {
        const size_t slash = request.rest.find('/');
        Screen* screen =
            slash == std::string::npos ? nullptr : FindScreen(request.rest.substr(0, slash));
        const std::string file = slash == std::string::npos ? "" : request.rest.substr(slash + 1);
        // strtoull accepts more than it should, so the number is turned back into text and
        // compared below. "12.wav" passes, while "012.wav" and "12abc.wav" both fail.
        const uint64_t seq = std::strtoull(file.c_str(), nullptr, 10);
        if (screen != nullptr && file == std::to_string(seq) + ".wav") {
            // A page may ask before the task posted by Announce has run. Rendering here takes the
            // pending sentence, and the posted task then finds nothing left to do.
            Render(*screen, seq);  // when still to do
        }
        if (screen == nullptr || file != std::to_string(seq) + ".wav" ||
            screen->audio.count(seq) == 0) {
            // Also the answer for a call that was rendered but has since been pushed out by the
            // kAudioKept limit.
            return http::Response::Text(404, "No such announcement.\n");
        }
        http::Response response;
        response.contentType = "audio/wav";
        response.body = screen->audio[seq];
        response.headers.emplace_back("Cache-Control", "private, max-age=600");
        return response;
    });
    // A board page that cannot play sound (its browser blocks autoplay) says so (board.js).
    http.Route("POST", "/report/sound-blocked/*", [this](const http::Request& request) {
        // Checked first so that made-up display names take no places in the limited list of sound
        // reports.
        if (FindScreen(request.rest) == nullptr) {
            return http::Response::Text(404, "No such display.\n");
        }
        SoundBlocked(request.rest, request.peer);
        return http::Response::Text(204, "");
    });
    // The kiosk's page, its stream and its one write are for the kiosk devices: the page and the
    // stream with the device's token in the query, the write with it in a header (which no
    // cross-site form can send).
    http.Route("GET", "/kiosk", [this](const http::Request& request) {
        if (!m_kiosk->Enabled()) {
            return NotFoundPage("noKiosk");
        }
        if (m_kiosk->Device(request.Query("device")) == nullptr) {
            // Borrows the page and its wording from the 404 answer; only the status is changed to
            // 403.
            http::Response refused = NotFoundPage("kioskOnly");
            refused.status = 403;
            return refused;
        }
        http::Response page = Page("kiosk.html");
        // Replaces the Cache-Control header that Page added last. The page's address holds the
        // device's token, so no copy is to be stored.
        page.headers.back() = {"Cache-Control", "no-store"};
        return page;
    });
    http.StreamRoute(
        "/events/kiosk",
        [this](const http::Request& request,
               const std::shared_ptr<http::EventStream>& stream) -> std::optional<http::Response> {
            if (!m_kiosk->Enabled()) {
                return http::Response::Text(404, "No kiosk.\n");
            }
            if (m_kiosk->Device(request.Query("device")) == nullptr) {
                return http::Response::Text(403, "Not a kiosk of this board.\n");
            }
            stream->Send("queues", KioskJson());
            Keep(m_kioskStreams, stream);
            return std::nullopt;
        });
    // A press for a queue's ticket, or a booked patient's check-in by the code typed or scanned.
    const auto press = [this](const http::Request& request, bool checkIn) {
        // Refused before anything is counted: a stranger spends no device's tickets.
        const KioskDevice* device =
            m_kiosk->Enabled() ? m_kiosk->Device(request.Header("x-varnet-kiosk")) : nullptr;
        // Null for a wrong token and equally when the kiosk is switched off, so both get the same
        // 403.
        if (device == nullptr) {
            return http::Response::Json(403, Dump({{"message", "Not a kiosk of this board."}}));
        }
        const Kiosk::Taken taken = checkIn
                                       ? m_kiosk->CheckIn(request.Query("code"), *device, NowMs())
                                       : m_kiosk->Take(request.Query("queue"), *device, NowMs());
        // An empty record means that no ticket came of it; the kiosk's own status and message go
        // to the page unchanged.
        if (taken.record.empty()) {
            return http::Response::Json(taken.status, Dump({{"message", taken.message}}));
        }
        // Counts check-ins as well as presses, since both end in a ticket.
        ++m_kioskTickets;
        return http::Response::Json(200, Dump({{"record", taken.record},
                                               {"status", "/ticket/" + taken.record},
                                               {"qr", "/ticket/" + taken.record + "/qr.svg"}}));
    };
    http.Route("POST", "/kiosk/ticket",
               [press](const http::Request& request) { return press(request, false); });
    http.Route("POST", "/kiosk/checkin",
               [press](const http::Request& request) { return press(request, true); });
    http.Route("GET", "/ticket/*", [this](const http::Request& request) {
        // Splits at the first slash and leaves the slash in rest: a record followed by /qr.svg
        // gives the record and "/qr.svg". Without a slash, find returns npos, so record is the
        // whole text and rest is empty.
        const std::string record = request.rest.substr(0, request.rest.find('/'));
        const std::string rest = request.rest.substr(record.size());
        // The form is checked before the lookup. After the record only nothing or "/qr.svg" is
        // accepted, so even a lone trailing slash gets the not-found page.
        if (!IsRecordId(record) || m_kiosk->Find(record) == nullptr ||
            (!rest.empty() && rest != "/qr.svg")) {
            return NotFoundPage("ticket");
        }
        if (rest.empty()) {
            http::Response page = Page("ticket.html");
            page.headers.back() = {"Cache-Control", "no-store"};
            return page;
        }
        http::Response svg;
        svg.contentType = "image/svg+xml";
        // The full address, not just a path, because a phone reads it from a screen and has no
        // page to resolve it against.
        svg.body = QrSvg(BaseUrl() + "/ticket/" + record);
        svg.headers.emplace_back("Cache-Control", "no-store");
        return svg;
    });
    http.StreamRoute(
        "/events/ticket/*",
        [this](const http::Request& request,
               const std::shared_ptr<http::EventStream>& stream) -> std::optional<http::Response> {
            const TicketStatus* status =
                IsRecordId(request.rest) ? m_kiosk->Find(request.rest) : nullptr;
            if (status == nullptr) {
                return http::Response::Text(404, "No such ticket.\n");
            }
            stream->Send("ticket", TicketJson(request.rest, *status));
            // Creates the record's list on its first page. TicketChanged removes the list again
            // once no open stream is left in it.
            Keep(m_ticketStreams[request.rest], stream);
            return std::nullopt;
        });
}

// Forgets expired reports first, then decides, so a page is logged again once ten minutes have
// passed. Repeats in between do not renew the time: reports at minute 0, 5 and 11 give log lines
// for 0 and 11.
void BoardApp::SoundBlocked(const std::string& display, const std::string& peer) {
    const int64_t now = NowMs();
    for (auto it = m_soundReports.begin(); it != m_soundReports.end();) {
        it = now - it->second >= kSoundReportEveryMs ? m_soundReports.erase(it) : std::next(it);
    }
    const std::string page = display + " " + peer;
    // When the list is full, a page not yet in it is dropped silently until an entry expires.
    if (m_soundReports.count(page) != 0 || m_soundReports.size() >= kSoundReportsKept) {
        return;
    }
    m_soundReports[page] = now;
    std::fprintf(stderr,
                 "varnet-board: display %s: the browser at %s blocks the announcements' sound "
                 "(autoplay); it keeps them until a key is pressed or the screen touched. Start "
                 "the TV's browser with --autoplay-policy=no-user-gesture-required "
                 "(docs/board.md)\n",
                 display.c_str(), peer.c_str());
}

// Builds the whole state anew each time instead of a difference, so a page that missed events is
// right again after the next one.
std::string BoardApp::StateJson(Screen& screen) {
    HallDisplay& display = *screen.display;
    const int64_t now = NowMs();
    json rooms = json::array();
    for (const auto& [address, call] : display.Schedule().Rooms()) {
        // Starts from the room's latest call. The fields below then overwrite what no longer
        // holds, while seq, room and the rest of the call stay.
        json room = CallJson(call, display.Settings().id, now);
        const std::string state = display.RoomState(address);
        room["state"] = state;
        room["paused"] = state == "paused";
        if (state != "serving" || display.Schedule().CalledAnother(address)) {
            // The room's last call is over (its next one waits to be announced, in a burst): its
            // patient is not shown as if still called in.
            room["ticket"] = "";
            room["name"] = "";
            room["led"] = json::array();
            room["priority"] = "";
            room["booked"] = false;
        }
        json prepare = json::array();
        for (const std::string& ticket : display.PrepareOf(address)) {
            prepare.push_back({{"ticket", ticket}, {"name", display.ShownName(ticket)}});
        }
        room["prepare"] = prepare;
        rooms.push_back(room);
    }
    json missed = json::array();
    for (const std::string& ticket : display.Missed()) {
        // Only the number is sent; no name goes out for a missed patient.
        missed.push_back({{"ticket", ticket}});
    }
    json recent = json::array();
    for (const Call& call : display.Schedule().Recent()) {
        recent.push_back(CallJson(call, display.Settings().id, now));
    }
    json queues = json::array();
    for (const QueueCount& queue : display.Queues()) {
        queues.push_back({{"id", queue.id},
                          {"name", queue.name},
                          {"waiting", queue.waiting},
                          {"closed", queue.closed}});
    }
    // Null when no call holds the display at this moment, and the page then gets a JSON null
    // instead of a seq.
    const Call* current = display.Schedule().Current(now);
    const std::string& title = display.Settings().title;
    // "connected" needs both the link and this display's own log-in, as the link can be up while
    // the server refuses the display.
    return Dump({{"clinic", m_config.clinicName},
                 {"display", display.Settings().id},
                 {"title", title.empty() ? display.Settings().id : title},
                 {"connected", LinkUp() && display.IsLive()},
                 {"language", m_text.Tag()},
                 {"tvSpeech", m_config.tvSpeech},
                 {"rooms", rooms},
                 {"recent", recent},
                 {"queues", queues},
                 {"missed", missed},
                 {"current", current != nullptr ? json(current->seq) : json(nullptr)}});
}

std::string BoardApp::KioskJson() {
    // The source set in Start, so all kiosk devices see the same queues. Closed queues are sent
    // too, with their flag, and the page decides how to show them.
    HallDisplay* source = m_kiosk->Source();
    json queues = json::array();
    for (const QueueCount& queue : source->Queues()) {
        queues.push_back({{"id", queue.id},
                          {"name", queue.name},
                          {"waiting", queue.waiting},
                          {"closed", queue.closed}});
    }
    return Dump({{"clinic", m_config.clinicName},
                 {"connected", LinkUp() && source->IsLive()},
                 {"queues", queues}});
}

// The record is not put into the JSON; the page already has it in its address. "printed" has three
// values: null while no result is known, then true or false.
std::string BoardApp::TicketJson(const std::string&, const TicketStatus& status) {
    return Dump({{"clinic", m_config.clinicName},
                 {"state", status.state},
                 {"ticket", status.ticket},
                 {"queueId", status.queueId},
                 {"queue", status.queueName},
                 {"ahead", status.ahead},
                 {"waitMinutes", status.waitMinutes},
                 {"room", status.room},
                 {"outcome", status.outcome},
                 {"message", status.message},
                 {"printed", status.printed ? json(*status.printed) : json(nullptr)},
                 {"printProblem", status.printProblem},
                 {"booked", status.booked},
                 {"late", status.late},
                 {"reason", status.reason},
                 {"comeBackAt", status.comeBackAt}});
}

// Runs for each ticket issued at a device. Builds the paper ticket and hands it to that device's
// printer; the result comes later in the callback, which counts it and tells the kiosk.
void BoardApp::Print(const std::string& record, const KioskDevice& device,
                     const TicketStatus& status) {
    auto printer = m_printers.find(device.name);
    if (printer == m_printers.end()) {
        return;
    }
    // The words in the site's language, from the pages' catalog (PageText.h).
    PrintedTicket ticket;
    ticket.codePage = printer->second->Settings().codePage;  // as started: a reload keeps it
    ticket.clinic = m_config.clinicName;
    ticket.ticket = status.ticket;
    ticket.lines.push_back(m_text.Text("printed.queue", {{"queue", status.queueName}}));
    // The room line is optional: a queue without a configured room simply has one line less.
    auto room = m_config.kiosk.rooms.find(status.queueId);
    if (room != m_config.kiosk.rooms.end()) {
        ticket.lines.push_back(m_text.Text("printed.room", {{"room", room->second}}));
    }
    // With nobody ahead the ticket says that the patient is next, instead of printing a count of
    // 0.
    ticket.lines.push_back(
        status.ahead == 0
            ? m_text.Text("printed.next")
            : m_text.Text("printed.ahead", {{"count", std::to_string(status.ahead)}}));
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // The board machine's own time zone, which is taken to be the hall's.
    localtime_r(&now, &local);
    char time[32];
    std::strftime(time, sizeof time, "%Y-%m-%d %H:%M", &local);
    ticket.lines.push_back(m_text.Text("printed.taken", {{"time", time}}));
    ticket.url = BaseUrl() + "/ticket/" + record;  // the kiosk page's QR code holds the same
    ticket.scan = m_text.Text("printed.scan");
    // Copied because the callback may run after this method has returned, when the references
    // device and status may no longer be valid.
    const std::string name = device.name;
    const std::string number = status.ticket;
    printer->second->Print(
        EscPosTicket(ticket), [this, record, name, number](const std::string& error) {
            // An empty error means printed.
            if (error.empty()) {
                ++m_ticketsPrinted;
                m_kiosk->Printed(record, true, "");
                return;
            }
            ++m_ticketsNotPrinted;
            std::fprintf(stderr, "varnet-board: kiosk device %s: ticket %s not printed: %s\n",
                         name.c_str(), number.c_str(), error.c_str());
            // The patient gets a general message in the site's language; the technical cause goes
            // only to the log line above.
            m_kiosk->Printed(record, false, m_text.Text("kiosk.notPrinted"));
        });
}

// Sends one event to each page and drops a stream that is closed or fails to send, keeping the
// order of the rest. The list can end up empty, which TicketChanged uses to discard it.
void BoardApp::SendAll(std::vector<std::shared_ptr<http::EventStream>>& streams,
                       const std::string& event, const std::string& data) {
    size_t kept = 0;
    for (auto& stream : streams) {
        if (stream->IsOpen() && stream->Send(event, data)) {
            streams[kept++] = stream;
        }
    }
    streams.resize(kept);
}

bool BoardApp::LinkUp() const {
    return m_keeper->GetState() == CLinkKeeper::State::Connected;
}

LRESULT BoardApp::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    // wParam carries the LINK_ code and lParam points to a LinkEvent. Events after m_stopping is
    // set are ignored, as the destructor releases the keeper while this object still receives its
    // messages.
    if (message == NotifyLinkEvent && !m_stopping) {
        OnLinkEvent(wParam, *reinterpret_cast<const LinkEvent*>(lParam));
    }
    return 0;
}

void BoardApp::OnLinkEvent(WPARAM code, const LinkEvent& event) {
    // Built from the last attempt, because m_attempt is only updated by LINK_CONNECTING. The later
    // events of an attempt therefore name the server it was made to.
    const std::string server = std::string(m_attempt.host.GetString()) + ":" +
                               std::to_string(static_cast<unsigned>(m_attempt.port));
    switch (code) {
        case LINK_CONNECTING:
            m_attempt = event.server;
            break;
        case LINK_CONNECTED:
            // An open connection proves little: a server may accept it and close it at once.
            // Answered sets this to true when a text arrives or a display goes live.
            m_linkAnswered = false;
            std::printf("varnet-board: connected to the queue server %s\n", server.c_str());
            std::fflush(stdout);
            // Zero means that no loss is running, so the first connection after the start does not
            // report a return.
            if (m_lostAtMs != 0) {
                // Beside the loss, on the same stream, so that a log read alone pairs them.
                std::fprintf(stderr,
                             "varnet-board: the link to the queue server is back (%s, after "
                             "%.1f s without it)\n",
                             server.c_str(), (NowMs() - m_lostAtMs) / 1000.0);
                m_lostAtMs = 0;
            }
            // Log-ins belong to one connection, so each new connection needs all displays to log
            // in again.
            for (Screen& screen : m_screens) {
                screen.display->LogIn();
            }
            m_kiosk->LinkUp();
            break;
        case LINK_LOST:
            ++m_linkLosses;
            // Set only when no loss is running, so the time printed on the return counts from the
            // first loss.
            if (m_lostAtMs == 0) {
                m_lostAtMs = NowMs();
            }
            for (Screen& screen : m_screens) {
                screen.display->LinkDown();
            }
            m_kiosk->LinkDown();
            // A standby (12018) is left for the next address at once, by the keeper.
            if (!m_linkAnswered && event.error != ECONNREFUSED) {
                // The connection closed without one answer, so trying again at the usual fast pace
                // would only repeat it. Refused waits longer and writes its own log line, hence
                // the break before the one below.
                Refused(server);
                break;
            }
            std::fprintf(stderr,
                         "varnet-board: the connection to the queue server %s is lost; "
                         "reconnecting\n",
                         server.c_str());
            break;
        case LINK_RETRYING: {
            // Also silent while the board's own refusal timer runs, since Refused has already said
            // when the next attempt comes.
            if (event.error == 0 || m_refusalTimer != 0) {
                break;  // after a loss, said above
            }
            const std::string why =
                !event.message.IsEmpty() ? event.message.GetString() : std::strerror(event.error);
            // Blames TLS only when TLS is configured and the error is one that a failed handshake
            // or certificate gives; other errors are reported as a plain failure to connect.
            const bool tls = !m_config.serverTlsCa.empty() &&
                             (event.error == EKEYREJECTED || event.error == EPROTO);
            if (tls) {
                std::fprintf(stderr, "varnet-board: %s refused over TLS: %s", server.c_str(),
                             why.c_str());
            } else {
                std::fprintf(stderr, "varnet-board: cannot connect to %s: %s", server.c_str(),
                             why.c_str());
            }
            std::fprintf(stderr, "; next attempt in %.1f s\n", event.delayMs / 1000.0);
            break;
        }
        default:
            break;
    }
}

void BoardApp::Refused(const std::string& server) {
    // Doubles with each refusal in a row: the first waits kRefusedFirstMs, the fourth 8 times
    // that, and from the ninth on 256 times, always cut to kRefusedMaxMs. Limiting the shift to 8
    // keeps it within the width of UINT however high m_refusals climbs.
    const UINT waitMs = std::min<UINT>(kRefusedMaxMs, kRefusedFirstMs << std::min(m_refusals, 8u));
    ++m_refusals;
    std::fprintf(stderr,
                 "varnet-board: the queue server %s closed the connection before answering (a "
                 "server that takes TLS only, or one that refuses this board); next attempt in "
                 "%.1f s\n",
                 server.c_str(), waitMs / 1000.0);
    // The keeper would be back in kRetryFirstMs: it waits for the board's own timer instead.
    m_keeper->Stop();
    m_refusalTimer = CEventLoop::Current().SetTimer(waitMs, [this] {
        // Killed at its first firing, since a timer otherwise repeats. The id goes back to 0
        // before the keeper starts, so that LINK_RETRYING events are logged again.
        CEventLoop::Current().KillTimer(m_refusalTimer);
        m_refusalTimer = 0;
        m_keeper->Start();
    });
}

// Proof that the server accepts this board. It resets the doubling in Refused and makes a later
// loss count as an ordinary one.
void BoardApp::Answered() {
    m_linkAnswered = true;
    m_refusals = 0;
}

void BoardApp::OnUnrouted(const CString& address, const CString& text) {
    // Called for every text, even one that is not for the kiosk, because any text shows that the
    // server is answering.
    Answered();
    if (m_kiosk->Enabled() && address == FromUtf8(m_kiosk->Settings().id.c_str())) {
        m_kiosk->OnText(text);
    }
}

void BoardApp::OnCallHeard(HallDisplay& display, const Call& call) {
    if (m_stopping) {
        return;
    }
    // The patient's own page learns of the call at once; the hall hears it in its turn.
    if (m_kiosk->Source() == &display) {
        m_kiosk->Called(call, NowMs());
    }
    // Announces at once if the display is free, instead of waiting for the next tick of the pump
    // timer.
    Pump();
}

void BoardApp::OnChanged(HallDisplay& display) {
    if (m_stopping) {
        return;
    }
    // A live display means that its log-in was accepted, which is an answer from the server as
    // well.
    if (display.IsLive()) {
        Answered();
    }
    for (Screen& screen : m_screens) {
        if (screen.display.get() == &display) {
            MarkDirty(screen);
        }
    }
    if (m_kiosk->Source() == &display) {
        // Followed once per round of the loop, however many changes the round brought.
        m_kioskDirty = true;
        RequestFlush();
    }
}

void BoardApp::OnVisitClosed(HallDisplay& display, const std::string& ticket,
                             const std::string& outcome) {
    // Tickets follow the source display only, so reports from the other displays are ignored.
    if (!m_stopping && m_kiosk->Source() == &display) {
        m_kiosk->Closed(ticket, outcome);
    }
}

// Runs from the timer and from OnCallHeard. One fixed time is used for all screens, and the inner
// loop takes calls until a schedule has none due at that time; each display keeps its own pace.
void BoardApp::Pump() {
    const int64_t now = NowMs();
    for (Screen& screen : m_screens) {
        while (std::optional<Call> call = screen.display->Schedule().Next(now)) {
            Announce(screen, *call);
        }
    }
}

// The text goes to the pages first and the sound is made in a posted task, so synthesis delays
// neither this event nor the other screens. The sentence is stored before control returns to the
// loop, so a page that asks for the audio early finds it.
void BoardApp::Announce(Screen& screen, const Call& call) {
    ++screen.callsShown;
    std::vector<speech::Piece> sentence = Sentence(*screen.display, call);
    json page = CallJson(call, screen.display->Settings().id, NowMs());
    if (m_config.tvSpeech) {
        // Only in the "call" event and not in the state, so a page that reloads is not given the
        // words to speak again.
        page["speech"] = speech::SpokenText(sentence);  // the words the TV speaks itself
    }
    SendAll(screen.streams, "call", Dump(page));
    screen.sentences[call.seq] = std::move(sentence);
    const uint64_t seq = call.seq;
    Screen* target = &screen;  // the screens never move once started
    CEventLoop::Current().Post([this, target, seq] { Render(*target, seq); });
    MarkDirty(screen);
}

// Makes the sound for one call, at most once for each stored sentence: the posted task and an
// early audio request both come here, and the first removes the sentence. It runs on the loop, so
// other work waits while the voice is rendered.
void BoardApp::Render(Screen& screen, uint64_t seq) {
    auto pending = screen.sentences.find(seq);
    if (pending == screen.sentences.end()) {
        return;
    }
    Voice::Audio audio = m_voice->Render(pending->second);
    // Only after the voice has read the sentence, because erasing makes pending invalid.
    screen.sentences.erase(pending);
    for (const std::string& clip : audio.missed) {
        std::fprintf(stderr, "varnet-board: the voice pack has no %s; the synthesizer speaks it\n",
                     clip.c_str());
    }
    screen.audio[seq] = std::move(audio.wav);
    // Trimmed after adding, so the map never stays above kAudioKept entries.
    while (screen.audio.size() > kAudioKept) {
        screen.audio.erase(screen.audio.begin());
    }
    const Call* current = screen.display->Schedule().Current(NowMs());
    // Only the call still on show may have its hold changed; a sound finished late must not affect
    // the call that followed. The real length of the sound is known only now, so the new hold goes
    // out as an event of its own.
    if (current != nullptr && current->seq == seq) {
        const uint32_t hold = screen.display->Schedule().Hold(audio.durationMs);
        SendAll(screen.streams, "hold", Dump({{"seq", seq}, {"holdMs", hold}}));
    }
}

std::vector<speech::Piece> BoardApp::Sentence(HallDisplay& display, const Call& call) const {
    // The queue's name starts empty and stays so when the display does not know the call's queue;
    // the sentence is then made without it.
    speech::Fill fill{call.ticket, call.room, "", call.name};
    for (const QueueCount& queue : display.Queues()) {
        if (queue.id == call.queueId) {
            fill.queue = queue.name;
        }
    }
    return speech::SentencePieces(m_config.sentence, fill,
                                  BoardLanguage(m_config) == i18n::Language::ZhCN);
}

void BoardApp::MarkDirty(Screen& screen) {
    screen.dirty = true;
    RequestFlush();
}

// At most one Flush waits in the loop. Five changes to a screen in one round give one post and one
// "state" event with the final values.
void BoardApp::RequestFlush() {
    if (!m_flushPosted) {
        m_flushPosted = true;
        CEventLoop::Current().Post([this] { Flush(); });
    }
}

void BoardApp::Flush() {
    // Cleared before the work, so a change made while flushing posts another Flush instead of
    // being lost. The dirty flags below are cleared before their data is built for the same
    // reason.
    m_flushPosted = false;
    for (Screen& screen : m_screens) {
        if (screen.dirty) {
            screen.dirty = false;
            SendAll(screen.streams, "state", StateJson(screen));
        }
    }
    if (m_kioskDirty) {
        m_kioskDirty = false;
        // Brings the kiosk's tickets up to date with the source display before the queues are
        // sent. Changes it finds reach the ticket pages through TicketChanged.
        m_kiosk->Follow();
        SendAll(m_kioskStreams, "queues", KioskJson());
    }
}

void BoardApp::TicketChanged(const std::string& record, const TicketStatus& status) {
    // Looked up with find, not [], so a ticket that nobody watches gets no empty list.
    auto it = m_ticketStreams.find(record);
    if (it == m_ticketStreams.end()) {
        return;
    }
    SendAll(it->second, "ticket", TicketJson(record, status));
    // Removes the list when its last page has gone, so the map does not grow with each ticket once
    // opened.
    if (it->second.empty()) {
        m_ticketStreams.erase(it);
    }
}

}  // namespace board
