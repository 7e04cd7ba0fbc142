/*
 * Starts the link keeper and turns its notifications into a result the host can wait for. The
 * keeper reports to WindowProc, which records the outcome of an attempt and passes every link
 * event to the handler, while Start runs the event loop until that record appears. Configure must
 * come before Start, since Start uses the keeper unchecked; IsUp and Close also work without one.
 */
#include "DeskConnection.h"

#include <cerrno>
#include <chrono>
#include <cstring>

CDeskConnection::~CDeskConnection() {
    Close();
}

void CDeskConnection::Configure(LinkKeeperSettings settings) {
    m_keeper = std::make_unique<CLinkKeeper>(this, std::move(settings));
}

bool CDeskConnection::Start(int timeoutMs, std::string& error) {
    // Cleared before the keeper starts, so that the wait below ends on an outcome of this start
    // and not on an earlier one.
    m_firstOutcome = false;
    m_lastError = 0;
    m_keeper->Start();
    RunUntil([this] { return m_firstOutcome; }, timeoutMs);
    // Asks for the state because the outcome flag is set by failures too.
    if (IsUp()) {
        return true;
    }
    // Goes from no outcome at all to the most specific reason known; an outcome with neither errno
    // nor message is reported as a close by the server.
    error = !m_firstOutcome ? std::string("no answer from the server")
            : m_lastError == EKEYREJECTED
                ? "the server's certificate is not accepted: " + m_lastMessage
            : !m_lastMessage.empty() ? "cannot connect: " + m_lastMessage
            : m_lastError != 0       ? std::string("cannot connect: ") + std::strerror(m_lastError)
                                     : std::string("the server closed the connection");
    return false;
}

bool CDeskConnection::IsUp() const {
    return m_keeper && m_keeper->GetState() == CLinkKeeper::State::Connected;
}

void CDeskConnection::Close() {
    if (m_keeper) {
        m_keeper->Stop();
    }
}

LRESULT CDeskConnection::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message != NotifyLinkEvent) {
        return 0;
    }
    const auto& event = *reinterpret_cast<const LinkEvent*>(lParam);
    // Only these codes settle an attempt and end the wait in Start; other codes go to the handler
    // and leave the last error alone.
    if (wParam == LINK_CONNECTED || wParam == LINK_RETRYING || wParam == LINK_GAVE_UP) {
        m_firstOutcome = true;
        m_lastError = event.error;
        m_lastMessage = event.message.GetString();
    }
    if (m_handler) {
        m_handler(wParam, event);
    }
    return 0;
}

bool CDeskConnection::RunUntil(const std::function<bool()>& done, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    CEventLoop& loop = CEventLoop::Current();
    // The condition is tested before the deadline, so one that already holds gives true even with
    // a timeout of 0.
    while (!done()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        loop.RunOnce(static_cast<int>(std::min<long>(left.count(), 50)));
    }
    return true;
}

void CDeskConnection::RunFor(int ms) {
    // The condition never holds, so only the deadline ends the loop.
    RunUntil([] { return false; }, ms);
}
