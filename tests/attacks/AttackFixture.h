// What the attack tests need around the real varnet-qserver process: a configuration file, in a
// temporary folder, written from a Config (the sample clinic, changed by the test), the server
// started on them with its standard error kept in a file, and raw peers that speak the framed
// text protocol over loopback TCP as a hostile or plain desk would.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/Config.h"
#include "support/FileText.h"
#include "support/RunningServer.h"
#include "support/ScriptedPeer.h"
#include "support/TempDir.h"

namespace attacks {

// One peer connection; texts are sent with a routing field and answers collected.
class Peer {
public:
    explicit Peer(int port);
    // Sends "/CallerAddr address command".
    void Send(const std::string& address, const std::string& command);
    // The texts received until none came for quietMs (waiting up to firstMs for the first).
    std::vector<std::string> Receive(int firstMs = 2000, int quietMs = 100);
    // Sends and receives until an answer with one of kinds ("Error" included) arrives for
    // address; the texts before it stay in Pending. Empty when none came within timeoutMs.
    std::string Ask(const std::string& address, const std::string& command,
                    const std::vector<std::string>& kinds, int timeoutMs = 5000);
    // Ask without sending: waits for the next answer of one of kinds (or "Error") for address.
    std::string Await(const std::string& address, const std::vector<std::string>& kinds,
                      int timeoutMs = 5000);
    bool Closed(int timeoutMs = 1000) { return m_peer->SawEndOfStream(timeoutMs); }
    std::vector<std::string>& Pending() { return m_pending; }

private:
    std::unique_ptr<ScriptedPeer> m_peer;
    std::vector<std::string> m_pending;
};

std::string Field(const std::string& text, const char* key);
int ErrorCode(const std::string& text);  // -1 when text is not an "Error"

// The sample clinic's log-in of worker id (password "demo" and the id) at desk address.
std::string LoginCommand(const std::string& id);
// The sample kiosk's log-in (K01, secret demoK01).
std::string KioskLoginCommand();

// The sample clinic for a flood of tickets: no rate limit met, room for 100,000 clients.
qserver::Config FloodClinic();

// A server on (config file, database) in dir; stderr in dir/server.log.
class Server {
public:
    Server(const TempDir& dir, const qserver::Config& config, const std::string& name = "clinic");
    // Starts it: false when it did not come to listen (Stop then gives its exit status).
    bool Start(std::string& error);
    int Stop() { return m_process.Stop(5000); }
    int Port() const { return m_process.Port(); }
    pid_t Pid() const { return m_process.Pid(); }
    std::string Log() const { return ReadFile(m_log); }
    const std::string& Database() const { return m_database; }
    // Arguments before the server's own (to run it through another program, e.g. setpriv).
    void RunThrough(const std::vector<std::string>& prefix) { m_prefix = prefix; }
    // Arguments after the server's own (--listen, --config, --db).
    void AddArguments(const std::vector<std::string>& more) {
        m_more.insert(m_more.end(), more.begin(), more.end());
    }

private:
    CServerProcess m_process;
    std::string m_configPath;
    std::string m_database;
    std::string m_log;
    std::vector<std::string> m_prefix;
    std::vector<std::string> m_more;
};

}  // namespace attacks
