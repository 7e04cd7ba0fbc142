// The README's "host in a few lines" is a program of this build (tests/readme/example): the
// README shows it exactly, and it does what the README says, under AddressSanitizer, against the
// real server: with no server it says that it reconnects, it logs in once the server is there,
// the server's shutdown neither crashes it nor ends it, and a restarted server has it logged in
// again without the password.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "session/KeeperTestKit.h"
#include "support/FileText.h"
#include "support/RunningServer.h"
#include "support/TempDir.h"

namespace {

// The first ```cpp block after the heading.
std::string CodeAfter(const std::string& markdown, const std::string& heading) {
    const size_t at = markdown.find("\n" + heading + "\n");
    if (at == std::string::npos) {
        return "";
    }
    const std::string open = "```cpp\n";
    const size_t begin = markdown.find(open, at);
    const size_t end = markdown.find("\n```", begin + open.size());
    if (begin == std::string::npos || end == std::string::npos) {
        return "";
    }
    return markdown.substr(begin + open.size(), end + 1 - begin - open.size());
}

TEST(ReadmeExampleTest, TheReadmeShowsTheExampleProgramExactly) {
    const std::string readme = ReadFile(VARNET_README_PATH);
    ASSERT_FALSE(readme.empty()) << VARNET_README_PATH;
    EXPECT_EQ(CodeAfter(readme, "## A host in a few lines"), ReadFile(VARNET_HOST_EXAMPLE_SOURCE));
}

// The example as a child process: the password on its standard input, its output read back.
class Example {
public:
    Example(const std::string& port, const std::string& password) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) {
            return;
        }
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            dup2(out[1], STDERR_FILENO);
            close(in[1]);
            close(out[0]);
            execl(VARNET_HOST_EXAMPLE_PATH, VARNET_HOST_EXAMPLE_PATH, "127.0.0.1", port.c_str(),
                  "1001", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        m_output = out[0];
        const std::string line = password + "\n";
        EXPECT_EQ(write(in[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
        close(in[1]);
    }
    ~Example() {
        Stop();
        if (m_output >= 0) {
            close(m_output);
        }
    }

    // Reads until the output holds text after what was read before; false after timeoutMs.
    bool WaitFor(const std::string& text, int timeoutMs = 10000) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (m_text.find(text, m_seen) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            pollfd watch{m_output, POLLIN, 0};
            if (left <= 0 || poll(&watch, 1, static_cast<int>(left)) <= 0) {
                return false;
            }
            char buffer[4096];
            const ssize_t count = read(m_output, buffer, sizeof buffer);
            if (count <= 0) {
                return false;
            }
            m_text.append(buffer, static_cast<size_t>(count));
        }
        m_seen = m_text.find(text, m_seen) + text.size();
        return true;
    }

    // Ends it with SIGTERM; whether it was still running.
    bool Stop() {
        if (m_pid <= 0) {
            return false;
        }
        int status = 0;
        const bool running = waitpid(m_pid, &status, WNOHANG) == 0;
        if (running) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, &status, 0);
        }
        m_pid = -1;
        return running;
    }
    const std::string& Text() const { return m_text; }

private:
    pid_t m_pid = -1;
    int m_output = -1;
    std::string m_text;
    size_t m_seen = 0;
};

TEST(ReadmeExampleTest, TheExampleWaitsForTheServerAndCarriesOnThroughItsRestart) {
    TempDir directory;
    ASSERT_FALSE(directory.path().empty());
    const std::string database = directory.path() + "/clinic.db";
    const std::string port = std::to_string(ClosedPort());
    Example example(port, "demo1001");
    EXPECT_TRUE(example.WaitFor("reconnecting (attempt 2, next in")) << example.Text();

    const std::vector<std::string> args = {"--listen", "127.0.0.1:" + port, "--db", database};
    std::string error;
    {
        CServerProcess server;
        ASSERT_TRUE(server.Start(QServerBinary(), args, 5000, error)) << error;
        EXPECT_TRUE(example.WaitFor("1001 logged in\n")) << example.Text();
        EXPECT_EQ(server.Stop(5000), 0);
    }
    EXPECT_TRUE(example.WaitFor("server: the server is shutting down")) << example.Text();
    EXPECT_TRUE(example.WaitFor("reconnecting (attempt")) << example.Text();
    {
        CServerProcess server;
        ASSERT_TRUE(server.Start(QServerBinary(), args, 5000, error)) << error;
        EXPECT_TRUE(example.WaitFor("1001 logged in again\n")) << example.Text();
        EXPECT_TRUE(example.Stop()) << "the example ended by itself:\n" << example.Text();
    }
    EXPECT_EQ(example.Text().find("AddressSanitizer"), std::string::npos) << example.Text();
    EXPECT_EQ(example.Text().find("runtime error"), std::string::npos) << example.Text();
    EXPECT_EQ(example.Text().find("demo1001"), std::string::npos) << "the password was shown";
}

}  // namespace
