/*
 * Runs one child process at a time, so texts are spoken in order without blocking the caller. Say
 * queues a text and starts it at once when nothing is running. Otherwise a repeating timer drives
 * Poll, which reaps the finished child and starts the next text. All of it shares m_child,
 * m_timer, m_waiting and m_failed, without locks, so calls belong on the thread whose event loop
 * holds the timer.
 */
#include "Speaker.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// How often a running speech is looked at.
constexpr UINT kPollMs = 50;

}  // namespace

CSpeaker::CSpeaker(std::string program, std::vector<std::string> args, FailureHandler onFailure)
    : m_program(std::move(program)), m_args(std::move(args)), m_onFailure(std::move(onFailure)) {}

CSpeaker::~CSpeaker() {
    // The timer's callback holds this, so it must be gone before the object is.
    if (m_timer != 0) {
        CEventLoop::Current().KillTimer(m_timer);
    }
    if (m_child > 0) {
        kill(m_child, SIGTERM);
        int status = 0;
        // This wait blocks until the child has ended, so no zombie remains.
        waitpid(m_child, &status, 0);
    }
}

void CSpeaker::Say(const std::string& text) {
    if (m_failed || text.empty()) {
        return;
    }
    // The text being spoken has already left the queue, so one running and eight waiting can
    // coexist.
    if (m_waiting.size() == kMaxWaiting) {
        m_waiting.pop_front();
    }
    m_waiting.push_back(text);
    if (m_child <= 0) {
        StartNext();
    }
}

void CSpeaker::StartNext() {
    if (m_failed || m_waiting.empty()) {
        return;
    }
    const std::string text = std::move(m_waiting.front());
    m_waiting.pop_front();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(m_program.c_str()));
    for (std::string& arg : m_args) {
        argv.push_back(arg.data());
    }
    // The argument pointers borrow from text and the members, which outlive the spawn call.
    argv.push_back(const_cast<char*>(text.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    const int error =
        posix_spawnp(&child, m_program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns its error number instead of setting errno.
    if (error != 0) {
        Fail("cannot start " + m_program + ": " + std::strerror(error));
        return;
    }
    m_child = child;
    if (m_timer == 0) {
        m_timer = CEventLoop::Current().SetTimer(kPollMs, [this] { Poll(); });
    }
}

void CSpeaker::Poll() {
    if (m_child <= 0) {
        return;
    }
    int status = 0;
    const pid_t done = waitpid(m_child, &status, WNOHANG);
    // Zero means the child is still running; an interrupted wait is retried at the next tick.
    if (done == 0 || (done < 0 && errno == EINTR)) {
        return;
    }
    // Cleared before Fail, so the failure handler already sees Speaking() as false.
    m_child = -1;
    if (done < 0) {
        Fail(m_program + " could not be waited for: " + std::strerror(errno));
    } else if (WIFSIGNALED(status)) {
        Fail(m_program + " was killed by signal " + std::to_string(WTERMSIG(status)));
    } else if (WEXITSTATUS(status) != 0) {
        Fail(m_program + " ended with status " + std::to_string(WEXITSTATUS(status)) +
             (WEXITSTATUS(status) == 127 ? " (not installed?)" : " (no sound device?)"));
    }
    if (m_failed || m_waiting.empty()) {
        CEventLoop::Current().KillTimer(m_timer);
        m_timer = 0;
        return;
    }
    StartNext();
}

void CSpeaker::Fail(const std::string& why) {
    m_waiting.clear();
    if (m_failed) {
        return;
    }
    // Set before the handler runs, so a Say from inside it does nothing.
    m_failed = true;
    if (m_onFailure) {
        m_onFailure(why);
    }
}
