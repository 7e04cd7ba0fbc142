#include "AttackFixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "text/MessageText.h"

namespace attacks {

// A refused connection is recorded as a test failure but does not end the constructor, so the peer
// object exists either way.
Peer::Peer(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    m_peer = std::make_unique<ScriptedPeer>(fd);
}

void Peer::Send(const std::string& address, const std::string& command) {
    m_peer->SendText(CString("/CallerAddr " + address + " " + command));
}

// The first wait may be long and the later ones short: with 1000 and 100, up to a second passes
// before the first text, and the first gap of 100 ms after it ends the collection.
std::vector<std::string> Peer::Receive(int firstMs, int quietMs) {
    std::vector<std::string> texts;
    CString text;
    for (int wait = firstMs; m_peer->ReadText(text, wait); wait = quietMs) {
        texts.push_back(text.Str());
    }
    return texts;
}

std::string Peer::Ask(const std::string& address, const std::string& command,
                      const std::vector<std::string>& kinds, int timeoutMs) {
    Send(address, command);
    return Await(address, kinds, timeoutMs);
}

// Returns an empty string once the time is up. An "Error" for this address ends the wait even when
// it is not among the kinds, so the result may need a look with ErrorCode. The deadline is checked
// between reads of up to 100 ms, so the wait can overrun by about that much.
std::string Peer::Await(const std::string& address, const std::vector<std::string>& kinds,
                        int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    CString text;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!m_peer->ReadText(text, 100)) {
            continue;
        }
        const std::string received = text.Str();
        // The closing blank keeps address "0101" from matching a text for "01011".
        const std::string prefix = "/CallerAddr " + address + " ";
        const std::string kind = Field(received, "/Data");
        if (received.rfind(prefix, 0) == 0 &&
            (kind == "Error" || std::find(kinds.begin(), kinds.end(), kind) != kinds.end())) {
            return received;
        }
        m_pending.push_back(received);
    }
    return {};
}

std::string Field(const std::string& text, const char* key) {
    return GetStrValue(CString(text), CString(key)).Str();
}

// Gives -1 for every text whose kind is not "Error", including the empty string of a timed-out
// Await.
int ErrorCode(const std::string& text) {
    return Field(text, "/Data") == "Error" ? GetIntValue(CString(text), "/ErrorCode") : -1;
}

std::string LoginCommand(const std::string& id) {
    return "/Cmd Login /UserId " + id + " /Password demo" + id + "/CallerStyle Doctor /end";
}

std::string KioskLoginCommand() {
    return "/Cmd KioskLogin /KioskId K01 /Secret demoK01";
}

qserver::Config FloodClinic() {
    qserver::Config config = qserver::SampleClinic();
    config.kiosks.at(0).ticketsPerMinute = qserver::kMaxRate;
    config.limits.ticketsPerQueuePerMinute = qserver::kMaxRate;
    config.limits.clients = 100000;
    return config;
}

// The file names derive from the given name, so servers with different names can share one
// directory.
Server::Server(const TempDir& dir, const qserver::Config& config, const std::string& name)
    : m_configPath(dir.path() + "/" + name + ".json"),
      m_database(dir.path() + "/" + name + ".db"),
      m_log(dir.path() + "/" + name + ".log") {
    WriteFile(m_configPath, qserver::FormatConfig(config));
    m_process.SetErrorFile(m_log);
}

bool Server::Start(std::string& error) {
    std::vector<std::string> args = m_prefix;
    args.push_back(QServerBinary());
    for (const char* arg : {"--listen", "127.0.0.1:0", "--config"}) {
        args.push_back(arg);
    }
    args.push_back(m_configPath);
    args.push_back("--allow-demo-passwords");  // the test clinics keep the sample clinic's
    args.push_back("--db");
    args.push_back(m_database);
    args.insert(args.end(), m_more.begin(), m_more.end());
    const std::string program = args.front();
    args.erase(args.begin());
    return m_process.Start(program, args, 10000, error);
}

}  // namespace attacks
