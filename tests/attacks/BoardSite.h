// What the board's attack tests need around the real varnet-board process: the sample clinic's
// server (its kiosk's and queues' ticket rates raised) and the board beside it, both of this
// build, started and stopped by the test; HTTP clients over loopback TCP, each from a loopback
// address of its own (127.0.0.x), as phones, screens and attackers on other machines would be.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "AttackFixture.h"

namespace attacks {

// The board binary of this build; empty when it is not built.
std::string BoardBinary();

// One HTTP client connection, blocking with deadlines, from the address `from`.
class HttpPeer {
public:
    HttpPeer(int port, const std::string& from = "127.0.0.1");
    ~HttpPeer();
    HttpPeer(const HttpPeer&) = delete;
    HttpPeer& operator=(const HttpPeer&) = delete;

    // Whether the connection was accepted (a refusal at accept closes it at once: Send fails or
    // the first read sees the end).
    bool Connected() const { return m_fd >= 0; }
    // false when the bytes could not be written (the board closed or reset the connection).
    bool Send(const std::string& bytes);
    // Reads until part appears (empty: until the end), the board closes, or timeoutMs passes;
    // everything read so far.
    const std::string& ReadUntil(const std::string& part, int timeoutMs);
    // Reads what has arrived, without waiting; whether the board closed the connection.
    bool Closed();
    const std::string& Received() const { return m_read; }

private:
    void ReadSome(int waitMs);
    int m_fd = -1;
    bool m_closed = false;
    std::string m_read;
};

// The status of the first response in reply; 0 when there is none.
int StatusOf(const std::string& reply);
// How many responses reply holds (status lines).
int ResponsesIn(const std::string& reply);
// A GET of path from `from`, read until the end of the response or, for a stream, its first
// event; the reply so far after timeoutMs.
std::string Get(int port, const std::string& path, const std::string& from = "127.0.0.1",
                int timeoutMs = 3000);
// A kiosk press from `from`: POST /kiosk/ticket?queue=<queue> with the header given (empty: none).
std::string Press(int port, const std::string& queue, const std::string& kioskHeader,
                  const std::string& from = "127.0.0.1");

class BoardSite {
public:
    // The kiosk device's token in the board's configuration.
    static constexpr const char* kToken = "entrance-7f3a9c2e41d0b865";

    // boardExtra: JSON members added to the board's configuration (e.g. "maxPages": 40); kiosk:
    // whether it has the kiosk K01 with its device "entrance" (kToken).
    explicit BoardSite(const std::string& boardExtra = "", bool kiosk = true);
    ~BoardSite();

    // The server, then the board on it with args added (--bind 127.0.0.1:0 unless args give
    // one). false with error when either did not come to listen.
    bool Start(std::string& error, const std::vector<std::string>& args = {});
    // The server alone.
    bool StartServer(std::string& error) { return m_server.Start(error); }
    // The board alone, against the server at serverPort (0: the args name the servers); false
    // when it exits or does not listen.
    bool StartBoard(int serverPort, const std::vector<std::string>& args, std::string& error);
    // Runs the board with args, for a configuration it refuses: its exit status; -1 when it came
    // to listen (it is stopped then).
    int RunBoard(int serverPort, const std::vector<std::string>& args);

    // Ends the board (SIGTERM); its exit status, -1 when it had to be killed.
    int StopBoard();

    int Port() const { return m_port; }
    pid_t BoardPid() const { return m_pid; }
    int ServerPort() const { return m_server.Port(); }
    // The board's standard output and error so far.
    std::string BoardLog() const { return ReadFile(m_boardLog); }
    // Waits until the hall's state says the board is connected and its display logged in.
    bool Live(int timeoutMs = 10000) const;
    // A ticket taken by the kiosk device: its record id (empty when refused; the 503 and 404 of
    // a kiosk that has not yet logged in or been told its queues are tried again for 15 s).
    std::string TakeTicket(const std::string& queue = "01") const;
    // The sample clinic's desk 0101 (Dr. 1001, queue 01), logged in.
    Peer& Desk();
    const TempDir& Dir() const { return m_dir; }

private:
    std::vector<std::string> BoardArgs(int serverPort, const std::vector<std::string>& args) const;
    TempDir m_dir;
    Server m_server;
    pid_t m_pid = -1;
    int m_port = 0;
    int m_exitStatus = -1;
    std::string m_boardLog;
    std::unique_ptr<Peer> m_desk;
};

}  // namespace attacks
