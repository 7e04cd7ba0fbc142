/*
 * Reads a new password from a descriptor and accepts it only when it is not empty and, on a
 * terminal, was typed the same twice. ReadNewPassword picks the path with isatty: piped input
 * gives one line, while a terminal gets a NoEcho guard whose scope covers both reads. Prompts go
 * to a descriptor of their own, so they do not mix with the input.
 */
#include "app/PasswordPrompt.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qserver {
namespace {

void Write(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        // An interrupted write leaves done as it was, so the same bytes are tried again; a short
        // write moves done on and the loop sends the rest.
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            return;
        }
        done += static_cast<size_t>(wrote);
    }
}

// One line from fd, without its end ("\n" or "\r\n"). False when the input ended before any
// byte, or a read failed.
bool ReadLine(int fd, std::string& line) {
    line.clear();
    bool any = false;
    for (;;) {
        char ch;
        // Reading one byte at a time takes nothing beyond the newline, which leaves a second line
        // for the next call.
        const ssize_t got = ::read(fd, &ch, 1);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        any = true;
        if (ch == '\n') {
            break;
        }
        line += ch;
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    // A bare newline gives true with an empty line, which ReadNewPassword then refuses.
    return any;
}

// Turns the terminal's echo off for its lifetime (and back on, also when the reading fails).
class NoEcho {
public:
    explicit NoEcho(int fd) : m_fd(fd) {
        if (::tcgetattr(fd, &m_saved) != 0) {
            return;
        }
        termios quiet = m_saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // ECHONL still shows the newline of Enter, so the next prompt starts on a line of its own.
        quiet.c_lflag |= ECHONL;
        // TCSAFLUSH drops unread input typed before the change, so characters that were echoed
        // cannot become part of the password.
        m_on = ::tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
    }
    ~NoEcho() {
        if (m_on) {
            ::tcsetattr(m_fd, TCSAFLUSH, &m_saved);
        }
    }
    bool On() const { return m_on; }

private:
    int m_fd;
    termios m_saved{};
    bool m_on = false;
};

}  // namespace

bool ReadNewPassword(int in, int prompt, std::string& password, std::string& error) {
    password.clear();
    if (!::isatty(in)) {
        if (!ReadLine(in, password)) {
            error = "no password on the input";
            return false;
        }
    } else {
        NoEcho quiet(in);
        if (!quiet.On()) {
            error = std::string("cannot turn the terminal's echo off: ") + std::strerror(errno);
            return false;
        }
        std::string again;
        Write(prompt, "New password: ");
        const bool first = ReadLine(in, password);
        Write(prompt, "The same password again: ");
        const bool second = first && ReadLine(in, again);
        if (!second) {
            error = "the input ended before the password was given twice";
            password.clear();
            return false;
        }
        if (password != again) {
            error = "the two passwords differ; nothing was hashed";
            password.clear();
            return false;
        }
    }
    if (password.empty()) {
        error = "an empty password is refused (anybody could log in with it)";
        return false;
    }
    return true;
}

}  // namespace qserver
