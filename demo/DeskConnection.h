// CDeskConnection: the desk host's link to the queue server, kept by the library's link keeper
// (session/LinkKeeper.h): reconnection with backoff, fresh callers and resumed log-ins after every
// reconnection. It is the keeper's host window and hands the link's notifications to the host's
// handler; it also gives the host ways of letting the event loop run while it waits.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "varnet.h"

class CDeskConnection : public CWnd {
public:
    using LinkHandler = std::function<void(WPARAM code, const LinkEvent& event)>;

    CDeskConnection() = default;
    // Stops the keeper: the callers are released, the connection closes.
    ~CDeskConnection() override;
    CDeskConnection(const CDeskConnection&) = delete;
    CDeskConnection& operator=(const CDeskConnection&) = delete;

    // Makes the keeper (the servers, bounds and timers of settings); desks are added after.
    void Configure(LinkKeeperSettings settings);
    CLinkKeeper& Keeper() { return *m_keeper; }
    // Registers a desk; its host window receives its callers' notifications and its own.
    CKeptCaller* AddDesk(KeptCallerOptions options) {
        return m_keeper->AddCaller(std::move(options));
    }

    // Starts the keeper and runs the loop until the first attempt connected (true) or failed or
    // timeoutMs passed (false, with what went wrong). The keeper goes on trying either way.
    bool Start(int timeoutMs, std::string& error);
    // Whether the connection is up now.
    bool IsUp() const;
    // The errno of the last failed attempt (EKEYREJECTED: the server's certificate was refused).
    int LastError() const { return m_lastError; }
    // Stops the keeper (every caller is released and told, the connection closes).
    void Close();
    void SetLinkHandler(LinkHandler handler) { m_handler = std::move(handler); }

    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

    // Runs the event loop until done() holds (true) or timeoutMs passed (false).
    static bool RunUntil(const std::function<bool()>& done, int timeoutMs);
    // Runs the event loop for ms milliseconds.
    static void RunFor(int ms);

private:
    std::unique_ptr<CLinkKeeper> m_keeper;
    LinkHandler m_handler;
    int m_lastError = 0;
    std::string m_lastMessage;
    bool m_firstOutcome = false;
};
