// ConsoleLive: the supervisor's live view of the floor in the web console (ConsoleHttp.h), for
// the roles supervisor and administrator:
//   GET /console/live          the page (server/console/web/live.html, live.js, its catalogs
//                              i18n/live.en.json and i18n/live.zh-CN.json)
//   GET /console/live/events   text/event-stream: a "floor" event with the whole view at once,
//                              then again on every change of it
// The view is the core's (ServerCore::Live: per queue the waiting count, the oldest wait, the
// last hour's mean wait, served today; per room its state since when and whom it serves; the
// alerts raised), as JSON whose times are absolute (Unix seconds): the oldest waiting ticket's
// issue, a desk's state's start, an alert's raising. A wait that grows is thus no change: the
// page counts it on its own clock, set by the event's "at" (the server's clock).
//
// Changes are coalesced: while a stream is open the view is made again every kRefreshMs on the
// loop, and sent only when it differs from the one sent last, one event to every stream. Each
// stream's queue is bounded by the console's streamBufferBytes: a page that falls that far
// behind is dropped (its page reconnects and starts from the whole view) and the log says so,
// with the account (console_stream_dropped).
//
// A stream lives as long as the session it was opened with: the session is looked up again at
// every refresh (which, as any request of it, keeps it from ending idle), and a stream whose
// session ended (log-out, its absolute lifetime, its account gone or no longer a supervisor's)
// is closed (console_stream_ended).
//
// Thread: the loop's. Lifetime: the console must outlive it; it must be destroyed before the
// loop.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "http/HttpServer.h"
#include "platform/Types.h"

class CEventLoop;

namespace qserver {

class ConsoleHttp;

class ConsoleLive {
public:
    static constexpr UINT kRefreshMs = 250;

    ConsoleLive(CEventLoop& loop, ConsoleHttp& console);
    ~ConsoleLive();
    ConsoleLive(const ConsoleLive&) = delete;
    ConsoleLive& operator=(const ConsoleLive&) = delete;

    // The view as the stream sends it: with "at" when stamped, without it to compare.
    std::string FloorJson(bool stamped);

private:
    struct Watcher {
        std::shared_ptr<http::EventStream> stream;
        std::string account;
        http::Request request;  // its session's cookie, looked up at every refresh
    };
    void Refresh();
    // Closes the streams whose session ended, forgets the streams that closed (logging those
    // dropped for falling behind); stops the timer when none is left.
    void Sweep();

    CEventLoop& m_loop;
    ConsoleHttp& m_console;
    std::vector<Watcher> m_watchers;
    std::string m_sent;  // the view sent last, unstamped
    UINT m_timer = 0;
};

}  // namespace qserver
