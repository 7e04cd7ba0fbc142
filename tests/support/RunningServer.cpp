/*
 * Runs the server binary through CServerProcess, either to its end or in the background with a log
 * file that Start and WaitForLog share.
 */
#include "support/RunningServer.h"

#include <signal.h>
#include <unistd.h>

#include "support/FileText.h"

std::string QServerBinary() {
#ifdef VARNET_QSERVER_PATH
    return access(VARNET_QSERVER_PATH, X_OK) == 0 ? VARNET_QSERVER_PATH : "";
#else
    return "";
#endif
}

RunResult RunServer(const std::vector<std::string>& args, const std::string& input) {
    return CServerProcess::Run(QServerBinary(), args, input, 20000);
}

bool RunningServer::Start(const std::vector<std::string>& args, const std::string& logPath,
                          std::string& error) {
    m_logPath = logPath;
    // Emptied before the start, so WaitForLog cannot match text left by an earlier run.
    WriteFile(logPath, "");
    m_process.SetErrorFile(logPath);
    if (!m_process.Start(QServerBinary(), args, 10000, error)) {
        error += "; its log: " + ReadFile(logPath);
        return false;
    }
    return true;
}

void RunningServer::Signal(int signal) const {
    if (m_process.Running()) {
        kill(m_process.Pid(), signal);
    }
}

std::string RunningServer::WaitForLog(const std::string& text, int timeoutMs) const {
    // The outcome of the wait is dropped: callers look for text in the log returned.
    AwaitInFile(m_logPath, text, timeoutMs);
    return ReadFile(m_logPath);
}
