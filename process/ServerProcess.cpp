/*
 * Starts a child with fork and execv and talks to it through pipes. Start keeps one child: Spawn
 * hands back its pid and the read end of its output, Start waits on that pipe for a line with the
 * port, and Stop or Kill reaps the child and closes the pipe. Run is separate and keeps no state:
 * it feeds a program its input, gathers both outputs until they end or time runs out, then reaps
 * it. StopChild needs only a pid, so it also serves children started elsewhere.
 */
#include "ServerProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

// The argument vector of execv: path, args, a null pointer.
std::vector<char*> Argv(const std::string& path, const std::vector<std::string>& args) {
    // The pointers borrow from path and args, so both must outlive the vector.
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    return argv;
}

// Starts path with args, its standard output on a pipe whose read end is returned in output, its
// standard error appended to errorFile (when not empty).
pid_t Spawn(const std::string& path, const std::vector<std::string>& args, int& output,
            const std::string& errorFile) {
    int pipeFds[2];
    // Close-on-exec keeps both pipe ends out of the new program; the copy dup2 makes on standard
    // output lacks that flag and survives execv.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        return -1;
    }
    std::vector<char*> argv = Argv(path, args);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFds[1], STDOUT_FILENO);
        if (!errorFile.empty()) {
            const int errors = open(errorFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (errors >= 0) {
                dup2(errors, STDERR_FILENO);
            }
        }
        execv(path.c_str(), argv.data());
        // Reached only when execv fails. _exit skips the parent's exit handlers and buffered
        // output, which fork duplicated; Start then sees the pipe end.
        _exit(127);
    }
    // While the parent held this write end, reading would never report the end of output after the
    // child died.
    close(pipeFds[1]);
    if (pid < 0) {
        close(pipeFds[0]);
        return -1;
    }
    output = pipeFds[0];
    return pid;
}

// A child ended by a signal has no exit code and gives -1.
int ExitStatus(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

CServerProcess::~CServerProcess() {
    Stop(3000);
}

bool CServerProcess::Start(const std::string& path, const std::vector<std::string>& args,
                           int timeoutMs, std::string& error) {
    m_pid = Spawn(path, args, m_output, m_errorFile);
    if (m_pid < 0) {
        error = std::string("cannot start ") + path + ": " + std::strerror(errno);
        return false;
    }
    // One deadline covers the whole line: with 5000 ms, a first piece arriving after 3000 leaves
    // 2000 for the rest.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string text;
    while (text.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd watch{m_output, POLLIN, 0};
        if (left.count() <= 0 || poll(&watch, 1, static_cast<int>(left.count())) <= 0) {
            error = path + " did not say where it listens";
            // The child is not stopped here: m_pid stays set, so Stop or the destructor still ends
            // and reaps it.
            return false;
        }
        char buffer[256];
        const ssize_t count = read(m_output, buffer, sizeof(buffer));
        if (count <= 0) {
            error = path + " ended before it listened";
            return false;
        }
        text.append(buffer, static_cast<size_t>(count));
    }
    const std::string prefix = "listening on ";
    // The last colon before the line's end precedes the port, even for IPv6: "listening on
    // [::1]:8080" gives 8080.
    const size_t colon = text.rfind(':', text.find('\n'));
    if (text.compare(0, prefix.size(), prefix) != 0 || colon == std::string::npos) {
        error = path + " said: " + text;
        return false;
    }
    m_port = std::atoi(text.c_str() + colon + 1);
    return m_port > 0;
}

int StopChild(pid_t pid, int timeoutMs) {
    kill(pid, SIGTERM);
    int status = 0;
    pid_t done = 0;
    // Looks every 10 ms, so 3000 ms allows up to 300 looks.
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        done = waitpid(pid, &status, WNOHANG);
        if (done != 0) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return ExitStatus(status);
}

int CServerProcess::Stop(int timeoutMs) {
    if (m_pid < 0) {
        return -1;
    }
    const int status = StopChild(m_pid, timeoutMs);
    // Forgetting the pid makes a second Stop harmless; once reaped, the number may belong to
    // another process.
    m_pid = -1;
    close(m_output);
    m_output = -1;
    return status;
}

bool CServerProcess::Kill() {
    if (m_pid < 0) {
        return false;
    }
    kill(m_pid, SIGKILL);
    int status = 0;
    waitpid(m_pid, &status, 0);
    m_pid = -1;
    close(m_output);
    m_output = -1;
    return true;
}

RunResult CServerProcess::Run(const std::string& path, const std::vector<std::string>& args,
                              const std::string& input, int timeoutMs) {
    RunResult ran;
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        return ran;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return ran;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        for (int fd : {in[0], in[1], out[0], out[1]}) {
            close(fd);
        }
        return ran;
    }
    std::vector<char*> argv = Argv(path, args);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        for (int fd : {in[1], out[0], err[0]}) {
            close(fd);
        }
        return ran;
    }
    if (!input.empty() && write(in[1], input.data(), input.size()) < 0) {
        // It may have ended without reading; what it wrote tells.
    }
    // Ends the child's standard input, so a program that reads to the end can finish.
    close(in[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    while (open > 0 && (timeoutMs <= 0 || std::chrono::steady_clock::now() < deadline)) {
        // Waking at least every 200 ms lets the loop notice the deadline while the child is
        // silent.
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
                // poll skips negative descriptors, so a finished stream is no longer watched while
                // the other goes on.
                fd.fd = -1;
                --open;
            } else {
                (&fd == &fds[0] ? ran.out : ran.err).append(buffer, static_cast<size_t>(got));
            }
        }
    }
    // A stream still open here means the deadline passed; the killed child then yields status -1.
    if (open > 0) {
        kill(pid, SIGKILL);
        for (pollfd& fd : fds) {
            if (fd.fd >= 0) {
                close(fd.fd);
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ran.status = ExitStatus(status);
    return ran;
}
