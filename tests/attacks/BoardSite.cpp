#include "BoardSite.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "config/Config.h"

namespace attacks {

namespace {

using Clock = std::chrono::steady_clock;

int MsLeft(Clock::time_point deadline) {
    return static_cast<int>(std::max<long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
}

qserver::Config Clinic() {
    qserver::Config config = qserver::SampleClinic();
    config.kiosks.at(0).ticketsPerMinute = qserver::kMaxRate;
    config.limits.ticketsPerQueuePerMinute = qserver::kMaxRate;
    return config;
}

}  // namespace

std::string BoardBinary() {
#ifdef VARNET_BOARD_PATH
    return VARNET_BOARD_PATH;
#else
    return {};
#endif
}

HttpPeer::HttpPeer(int port, const std::string& from) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = -1;
        m_closed = true;
    }
}

HttpPeer::~HttpPeer() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

bool HttpPeer::Send(const std::string& bytes) {
    return m_fd >= 0 && !m_closed &&
           ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
}

void HttpPeer::ReadSome(int waitMs) {
    if (m_fd < 0 || m_closed) {
        return;
    }
    pollfd ready{m_fd, POLLIN, 0};
    if (::poll(&ready, 1, waitMs) <= 0) {
        return;
    }
    char chunk[16384];
    const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
        m_read.append(chunk, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        m_closed = true;
    }
}

const std::string& HttpPeer::ReadUntil(const std::string& part, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!m_closed && (part.empty() || m_read.find(part) == std::string::npos) &&
           MsLeft(deadline) > 0) {
        ReadSome(std::min(MsLeft(deadline), 50));
    }
    return m_read;
}

bool HttpPeer::Closed() {
    size_t before;
    do {
        before = m_read.size();
        ReadSome(0);
    } while (!m_closed && m_read.size() != before);
    return m_closed;
}

int StatusOf(const std::string& reply) {
    return reply.compare(0, 9, "HTTP/1.1 ") == 0 ? std::atoi(reply.c_str() + 9) : 0;
}

int ResponsesIn(const std::string& reply) {
    int count = 0;
    for (size_t at = reply.find("HTTP/1.1 "); at != std::string::npos;
         at = reply.find("HTTP/1.1 ", at + 1)) {
        ++count;
    }
    return count;
}

std::string Get(int port, const std::string& path, const std::string& from, int timeoutMs) {
    HttpPeer peer(port, from);
    peer.Send("GET " + path + " HTTP/1.1\r\nHost: board\r\nConnection: close\r\n\r\n");
    const bool stream = path.rfind("/events/", 0) == 0;
    // A stream's response never ends: its first event is enough.
    return peer.ReadUntil(stream ? "\n\n" : "", timeoutMs);
}

std::string Press(int port, const std::string& queue, const std::string& kioskHeader,
                  const std::string& from) {
    HttpPeer peer(port, from);
    peer.Send("POST /kiosk/ticket?queue=" + queue + " HTTP/1.1\r\nHost: board\r\n" +
              (kioskHeader.empty() ? "" : "X-Varnet-Kiosk: " + kioskHeader + "\r\n") +
              "Content-Length: 0\r\nConnection: close\r\n\r\n");
    return peer.ReadUntil("", 3000);
}

BoardSite::BoardSite(const std::string& boardExtra, bool kiosk)
    : m_server(m_dir, Clinic()), m_boardLog(m_dir.path() + "/board.log") {
    WriteFile(m_dir.path() + "/hall.pw", "demo9001\n");
    WriteFile(m_dir.path() + "/kiosk.secret", "demoK01\n");
    WriteFile(m_dir.path() + "/entrance.token", std::string(kToken) + "\n");
    WriteFile(m_dir.path() + "/board.json",
              R"({"chime": false, "minDisplaySeconds": 0.5,)" + boardExtra +
                  (boardExtra.empty() ? "" : ",") +
                  R"( "displays": [{"id": "hall", "address": "0900", "workerId": "9001",)"
                  R"( "passwordFile": "hall.pw"}])" +
                  (kiosk ? R"(, "kiosk": {"id": "K01", "secretFile": "kiosk.secret",)"
                           R"( "ticketsPerMinute": 10,)"
                           R"( "devices": [{"name": "entrance", "tokenFile": "entrance.token"}]})"
                         : "") +
                  "}");
}

BoardSite::~BoardSite() {
    StopBoard();
    m_server.Stop();
}

std::vector<std::string> BoardSite::BoardArgs(int serverPort,
                                              const std::vector<std::string>& args) const {
    std::vector<std::string> all = {BoardBinary(), "--config", m_dir.path() + "/board.json"};
    if (serverPort != 0) {
        all.insert(all.end(), {"--server", "127.0.0.1:" + std::to_string(serverPort)});
    }
    bool bind = false;
    for (const std::string& arg : args) {
        bind = bind || arg == "--bind";
    }
    if (!bind) {
        all.insert(all.end(), {"--bind", "127.0.0.1:0"});
    }
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

bool BoardSite::Start(std::string& error, const std::vector<std::string>& args) {
    return StartServer(error) && StartBoard(m_server.Port(), args, error);
}

bool BoardSite::StartBoard(int serverPort, const std::vector<std::string>& args,
                           std::string& error) {
    if (BoardBinary().empty()) {
        error = "the board is not built (varnet-board)";
        return false;
    }
    const std::vector<std::string> all = BoardArgs(serverPort, args);
    std::vector<char*> argv;
    for (const std::string& arg : all) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    const int log = ::open(m_boardLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    m_pid = fork();
    if (m_pid == 0) {
        dup2(log, STDOUT_FILENO);
        dup2(log, STDERR_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    ::close(log);
    // "listening on ADDR:PORT" is the board's first line on standard output; stdout is a file
    // here, so it is flushed at once (the board flushes after it).
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (MsLeft(deadline) > 0) {
        const std::string text = BoardLog();
        const size_t line = text.find("listening on ");
        const size_t end = line == std::string::npos ? line : text.find('\n', line);
        if (end != std::string::npos) {
            m_port = std::atoi(text.c_str() + text.rfind(':', end) + 1);
            return m_port > 0;
        }
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            m_exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            error = "the board ended before it listened:\n" + text;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    error = "the board did not say where it listens:\n" + BoardLog();
    return false;
}

int BoardSite::RunBoard(int serverPort, const std::vector<std::string>& args) {
    std::string error;
    m_exitStatus = -1;
    if (StartBoard(serverPort, args, error) || m_pid > 0) {
        StopBoard();
        return -1;  // it served: not what a refusal does
    }
    return m_exitStatus;
}

int BoardSite::StopBoard() {
    if (m_pid <= 0) {
        return -1;
    }
    const int status = StopChild(m_pid, 5000);
    m_pid = -1;
    m_port = 0;
    return status;
}

bool BoardSite::Live(int timeoutMs) const {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (MsLeft(deadline) > 0) {
        if (Get(m_port, "/events/board/hall", "127.0.0.1", 1000).find("\"connected\":true") !=
            std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::string BoardSite::TakeTicket(const std::string& queue) const {
    // The kiosk logs in to the server after the board's display does (Live), and knows the
    // queues once the server has sent them: until then the board answers 503, then 404 for the
    // queue. On a loaded machine that takes a while.
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    std::string reply = Press(m_port, queue, kToken);
    const auto early = [](int status) { return status == 503 || status == 404 || status == 0; };
    while (early(StatusOf(reply)) && MsLeft(deadline) > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        reply = Press(m_port, queue, kToken);
    }
    const size_t record = reply.find("\"record\":\"");
    return StatusOf(reply) == 200 && record != std::string::npos ? reply.substr(record + 10, 32)
                                                                 : std::string();
}

Peer& BoardSite::Desk() {
    if (!m_desk) {
        m_desk = std::make_unique<Peer>(m_server.Port());
        m_desk->Ask("0101", LoginCommand("1001"), {"Login"});
    }
    return *m_desk;
}

}  // namespace attacks
