/*
 * Runs the server binary as a child process for tests, with its streams on pipes or in a log file.
 * RunServer feeds one input, gathers stdout and stderr until both end or the deadline passes, then
 * reaps the child; ExpectRefusals checks a table of command lines with it. RunningServer instead
 * keeps its child from Start to Stop: Start reads the port from the first line of stdout, while
 * stderr goes to a file that WaitForLog rereads. Both ways build argv before the fork and end the
 * child with _exit if the exec fails.
 */
#include "Process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "ServerProcess.h"

namespace {

// The pointers borrow the characters of path and args, so both must outlive the exec. execv finds
// the end of the list by the closing null.
std::vector<char*> Argv(const std::string& path, const std::vector<std::string>& args) {
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    return argv;
}

// A child ended by a signal has no exit code, hence -1.
int StatusOf(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

void ExpectRefusals(const std::vector<Refusal>& cases) {
    for (const Refusal& c : cases) {
        std::string args;
        for (const std::string& arg : c.args) {
            args += arg + " ";
        }
        const Ran ran = RunServer(c.args);
        EXPECT_EQ(ran.status, c.status) << args << "\n" << ran.err;
        for (const std::string& word : c.words) {
            EXPECT_NE(ran.err.find(word), std::string::npos) << args << " gave: " << ran.err;
        }
        EXPECT_EQ(ran.err.find("errno"), std::string::npos) << args << " gave: " << ran.err;
    }
}

std::string QServerBinary() {
#ifdef VARNET_QSERVER_PATH
    return access(VARNET_QSERVER_PATH, X_OK) == 0 ? VARNET_QSERVER_PATH : "";
#else
    return "";
#endif
}

Ran RunServer(const std::vector<std::string>& args, const std::string& input) {
    Ran ran;
    int in[2], out[2], err[2];
    // O_CLOEXEC drops these descriptors at the exec, but not the copies dup2 makes. Otherwise the
    // child would hold in[1] itself and never see the end of its input.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        return ran;
    }
    const std::string path = QServerBinary();
    std::vector<char*> argv = Argv(path, args);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    // While the parent held out[1] or err[1], read could never report the end of the stream and
    // the loop below would run to its deadline.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (write(in[1], input.data(), input.size()) < 0) {
        // The server may have ended without reading; its output tells.
    }
    close(in[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Both streams are watched together, so a child that fills one pipe is not stuck while the
    // other is read.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
        if (poll(fds, 2, 200) <= 0) {
            continue;
        }
        for (pollfd& fd : fds) {
            if (fd.fd < 0 || fd.revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t got = read(fd.fd, buffer, sizeof buffer);
            if (got <= 0) {
                close(fd.fd);
                // poll skips negative descriptors, so -1 takes an ended stream out of the watch.
                fd.fd = -1;
                --open;
            } else {
                (&fd == &fds[0] ? ran.out : ran.err).append(buffer, static_cast<size_t>(got));
            }
        }
    }
    // A stream still open here means the time ran out; the killed child then gives status -1.
    for (pollfd& fd : fds) {
        if (fd.fd >= 0) {
            close(fd.fd);
            kill(pid, SIGKILL);
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ran.status = StatusOf(status);
    return ran;
}

ScratchDir::ScratchDir() {
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char pattern[] = "/tmp/varnet-ops-XXXXXX";
    if (mkdtemp(pattern) != nullptr) {
        m_path = pattern;
    }
}

ScratchDir::~ScratchDir() {
    if (!m_path.empty()) {
        // The overload with an error code does not throw for a file it cannot remove.
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
}

std::string ScratchDir::Write(const std::string& name, const std::string& text) const {
    const std::string path = m_path + "/" + name;
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the path is returned.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path;
}

RunningServer::~RunningServer() {
    Stop();
}

bool RunningServer::Start(const std::vector<std::string>& args, const std::string& logPath,
                          std::string& error) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        error = "no pipe";
        return false;
    }
    m_logPath = logPath;
    const std::string path = QServerBinary();
    std::vector<char*> argv = Argv(path, args);
    m_pid = fork();
    if (m_pid == 0) {
        const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(out[1], STDOUT_FILENO);
        dup2(log, STDERR_FILENO);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    close(out[1]);
    // Stays open until Stop, also when Start fails later on; the child is then still ended by Stop
    // or the destructor.
    m_output = out[0];
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (text.find('\n') == std::string::npos) {
        pollfd watch{m_output, POLLIN, 0};
        if (std::chrono::steady_clock::now() > deadline || poll(&watch, 1, 200) < 0) {
            error = "the server did not say where it listens; its log: " + ReadFile(logPath);
            return false;
        }
        char buffer[256];
        if (watch.revents == 0) {
            continue;
        }
        const ssize_t got = read(m_output, buffer, sizeof buffer);
        if (got <= 0) {
            error = "the server ended before it listened; its log: " + ReadFile(logPath);
            return false;
        }
        text.append(buffer, static_cast<size_t>(got));
    }
    // The last colon before the line end is taken, so colons inside an IPv6 address do no harm:
    // "listening on [::1]:5050" gives 5050.
    const size_t colon = text.rfind(':', text.find('\n'));
    m_port = colon == std::string::npos ? 0 : std::atoi(text.c_str() + colon + 1);
    if (text.rfind("listening on ", 0) != 0 || m_port <= 0) {
        error = "the server said: " + text;
        return false;
    }
    return true;
}

void RunningServer::Signal(int signal) const {
    // kill with -1 would signal every process the user may signal, not just none.
    if (m_pid > 0) {
        kill(m_pid, signal);
    }
}

int RunningServer::Stop() {
    if (m_pid <= 0) {
        return -1;
    }
    const int status = StopChild(m_pid, 5000);
    // Makes a second Stop, such as the destructor's, return -1 without touching the process.
    m_pid = -1;
    close(m_output);
    m_output = -1;
    return status;
}

// The log comes back on a timeout too, so the caller must look for text in it again.
std::string RunningServer::WaitForLog(const std::string& text, int timeoutMs) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const std::string log = ReadFile(m_logPath);
        if (log.find(text) != std::string::npos || std::chrono::steady_clock::now() > deadline) {
            return log;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}
