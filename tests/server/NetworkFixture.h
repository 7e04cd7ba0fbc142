// The server on real sockets: a NetworkServer and its core over an in-memory store, listening on
// an ephemeral loopback port (three connections at most, small text and send queue limits), and
// peers that the tests play.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "CoreFixture.h"
#include "network/NetworkServer.h"
#include "store/sqlite/SqliteStore.h"
#include "support/ScriptedPeer.h"

namespace qserver {

class NetworkTest : public ::testing::Test {
protected:
    NetworkTest()
        : m_config(MakeConfig()),
          m_store(""),
          m_network(m_config.limits),
          m_core(m_config, m_store, m_network) {
        m_network.SetCore(&m_core);
        EXPECT_TRUE(m_network.Listen("127.0.0.1", 0));
    }

    static Config MakeConfig() {
        Config config = TestConfig();
        config.limits.connections = 3;
        config.limits.maxTextBytes = 64 * 1024;
        config.limits.maxSendQueueBytes = 128 * 1024;
        return config;
    }

    // A peer; with a small receive buffer, one that can take little before the server must queue.
    std::unique_ptr<ScriptedPeer> Connect(int receiveBuffer = 0) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer > 0) {
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(m_network.Port()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        Pump();
        return std::make_unique<ScriptedPeer>(fd);
    }

    // Runs the loop until it has been idle for a few turns.
    void Pump() {
        CEventLoop& loop = CEventLoop::Current();
        for (int idle = 0; idle < 3;) {
            idle = loop.RunOnce(20) == 0 ? idle + 1 : 0;
        }
    }

    // Sends a text and returns the kinds of the texts received in answer.
    std::vector<std::string> Exchange(ScriptedPeer& peer, const std::string& text) {
        peer.SendText(CString(text));
        Pump();
        std::vector<std::string> kinds;
        for (const CString& received : peer.ReadAll(100)) {
            kinds.push_back(Field(received.Str(), "/Data"));
        }
        return kinds;
    }

    Config m_config;
    SqliteStore m_store;
    NetworkServer m_network;
    ServerCore m_core;
};

}  // namespace qserver
