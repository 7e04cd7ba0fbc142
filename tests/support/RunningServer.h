// The varnet-qserver binary of this build as the tests run it: found (QServerBinary), run to its
// end as an administrator runs a command (RunServer), or kept running with its log in a file
// (RunningServer). Every start goes through CServerProcess (process/ServerProcess.h).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "ServerProcess.h"

// The varnet-qserver binary of this build; empty when the build has none.
std::string QServerBinary();

// Runs the server with args, input on its standard input, to its end (killed after 20 s).
RunResult RunServer(const std::vector<std::string>& args, const std::string& input = "");

// The server running with args, its standard error (the log) written to a file made afresh;
// stopped with SIGTERM when destroyed.
class RunningServer {
public:
    RunningServer() = default;
    RunningServer(const RunningServer&) = delete;
    RunningServer& operator=(const RunningServer&) = delete;

    // Starts it and waits for its "listening on" line; false with the reason in error.
    bool Start(const std::vector<std::string>& args, const std::string& logPath,
               std::string& error);
    int Port() const { return m_process.Port(); }
    void Signal(int signal) const;
    // SIGTERM and the exit status (-1 when it had to be killed).
    int Stop() { return m_process.Stop(5000); }
    // Waits up to timeoutMs for the log to hold text; the whole log.
    std::string WaitForLog(const std::string& text, int timeoutMs = 5000) const;

private:
    CServerProcess m_process;
    std::string m_logPath;
};
