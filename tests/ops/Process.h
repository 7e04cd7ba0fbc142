// The server binary of this build run as an administrator runs it: to its end with a given
// standard input (RunServer), or kept running with its log in a file (RunningServer).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// The varnet-qserver binary of this build; empty when the build has none.
std::string QServerBinary();

struct Ran {
    int status = -1;  // the exit status; -1 when killed by a signal or it could not run
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs the server with args, input on its standard input (a pipe, not a terminal), to its end
// (killed after 20 s).
Ran RunServer(const std::vector<std::string>& args, const std::string& input = "");

// A command line the server must refuse: its exit status and the words of stderr that name the
// mistake.
struct Refusal {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> words;  // each in stderr
};
// Runs the server with each case's args and checks its status, that stderr holds every word, and
// that no bare errno number stands for words.
void ExpectRefusals(const std::vector<Refusal>& cases);

// A fresh directory under /tmp, removed with everything in it.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return m_path; }
    // Writes text to the file name in the directory; its path.
    std::string Write(const std::string& name, const std::string& text) const;

private:
    std::string m_path;
};

// The server running with args, its stderr (the log) written to a file; stopped with SIGTERM when
// destroyed.
class RunningServer {
public:
    RunningServer() = default;
    ~RunningServer();
    RunningServer(const RunningServer&) = delete;
    RunningServer& operator=(const RunningServer&) = delete;

    // Starts it and waits for its "listening on" line; false with the reason in error.
    bool Start(const std::vector<std::string>& args, const std::string& logPath,
               std::string& error);
    int Port() const { return m_port; }
    void Signal(int signal) const;
    // SIGTERM and the exit status (-1 when it had to be killed).
    int Stop();
    // Waits up to timeoutMs for the log to hold text; the whole log.
    std::string WaitForLog(const std::string& text, int timeoutMs = 5000) const;

private:
    pid_t m_pid = -1;
    int m_output = -1;
    int m_port = 0;
    std::string m_logPath;
};
