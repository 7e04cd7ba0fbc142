// ServerCore's simulated clock (ServerCore.h): "Clock" from the kiosk of the capacity simulator
// moves the wall clock of the whole process, which then stands still between two of them.
#include <atomic>
#include <cstdlib>
#include <string>

#include "base/Log.h"
#include "core/CoreInternals.h"
#include "core/ServerCore.h"
#include "wire/EventText.h"

namespace qserver {

namespace {

// Read by CTime's clock on any thread; written on the loop thread only.
std::atomic<time_t> g_simulatedNow{0};

}  // namespace

void ServerCore::UseSimulatedClock() {
    g_simulatedNow = Now();
    CTime::SetClock([] { return g_simulatedNow.load(); });
    m_simulatedClock = true;
    qserver::Log(LogLevel::Warn, "simulated_clock")
        .Add("at", static_cast<long long>(g_simulatedNow.load()))
        .Add("reason", "the kiosks' \"Clock\" sets the time (--simulated-clock)");
}

void ServerCore::OnClock(Request& request) {
    if (!m_simulatedClock) {
        SendError(request, SERVER_ERROR_UNKNOWN_COMMAND, "unknown command \"Clock\"");
        return;
    }
    if (!request.session->kiosk) {
        SendError(request, SERVER_ERROR_NOT_LOGGED_IN,
                  "the clock is set by a kiosk: log in with KioskLogin");
        return;
    }
    const std::string value = Value(request.text, "/At");
    char* end = nullptr;
    const long long at = value.empty() ? -1 : std::strtoll(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || at < static_cast<long long>(g_simulatedNow.load())) {
        SendError(request, SERVER_ERROR_BAD_ARGUMENT,
                  "/At is whole seconds since 1970, not before the clock's " +
                      std::to_string(static_cast<long long>(g_simulatedNow.load())));
        return;
    }
    g_simulatedNow = static_cast<time_t>(at);
    SendTo(*request.session, Event("Clock").Add("At", at).Text());
}

}  // namespace qserver
