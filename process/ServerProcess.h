// CServerProcess: a program that prints "listening on ADDR:PORT" when it is ready (the reference
// queue server, the hall board) as a child process: started, its port read, stopped or killed;
// and a program run to its end for its output. The desk, the simulator, the benchmarks and the
// tests start their servers with it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Ends the child process pid with SIGTERM (SIGKILL once timeoutMs has passed) and reaps it: its
// exit code, or -1 when it had to be killed or did not exit by itself.
int StopChild(pid_t pid, int timeoutMs);

// What a program run to its end left (CServerProcess::Run).
struct RunResult {
    int status = -1;  // the exit status; -1 when it could not run or was killed
    std::string out;  // its standard output
    std::string err;  // its standard error
};

class CServerProcess {
public:
    CServerProcess() = default;
    // Stops the server if it still runs.
    ~CServerProcess();
    CServerProcess(const CServerProcess&) = delete;
    CServerProcess& operator=(const CServerProcess&) = delete;

    // Before Start: the server's standard error goes to the file at path (appended), not to ours.
    void SetErrorFile(const std::string& path) { m_errorFile = path; }
    // Starts path with args and waits (up to timeoutMs) for its "listening on ADDR:PORT" line.
    bool Start(const std::string& path, const std::vector<std::string>& args, int timeoutMs,
               std::string& error);
    int Port() const { return m_port; }
    // The process id; -1 when not started.
    pid_t Pid() const { return m_pid; }
    // Ends the server with SIGTERM; its exit status (killed after timeoutMs: -1).
    int Stop(int timeoutMs);
    // Kills the server with SIGKILL, as a crash would end it, and reaps it. false when none ran.
    bool Kill();
    bool Running() const { return m_pid > 0; }

    // Runs path with args to its end, input on its standard input (a pipe, not a terminal), and
    // collects what it writes; when timeoutMs is above 0 and passes first, it is killed.
    static RunResult Run(const std::string& path, const std::vector<std::string>& args,
                         const std::string& input = "", int timeoutMs = 0);

private:
    std::string m_errorFile;
    pid_t m_pid = -1;
    int m_output = -1;
    int m_port = 0;
};
