// What the end-to-end tests need around the real varnet-qserver process (support/RunningServer.h)
// and its built-in sample clinic: the hosts' connections with their callers, and readers of what
// the callers and the server show.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/FileText.h"
#include "support/HostWindow.h"
#include "support/RunningServer.h"
#include "support/ScriptedPeer.h"
#include "support/TempDir.h"
#include "varnet.h"

// One host: callers, each with its recording window, sharing one CCallerSocket to the server on
// 127.0.0.1, the socket over the host's own caller list. What is still alive at the end goes
// then: the socket first, then the callers left in the list.
class HostConnection {
public:
    HostConnection() = default;
    ~HostConnection();
    HostConnection(const HostConnection&) = delete;
    HostConnection& operator=(const HostConnection&) = delete;

    // Before Connect. The window must outlive the connection.
    CCaller* AddCaller(RecordingWindow& window, const char* address, bool isVirtual = false);
    // Creates and connects the socket (over TLS when tls is given) and runs the loop until it is
    // connected; false when it could not (ConnectError and TlsError say why).
    bool Connect(UINT port, const TlsClientOptions* tls = nullptr);
    // The outcome OnConnect reported (-1: none yet), and the socket's TLS reason with it.
    int ConnectError() const { return m_connectError; }
    const std::string& TlsError() const { return m_tlsError; }
    // The socket, null once it is gone.
    CCallerSocket* Socket() { return m_socketGone ? nullptr : m_socket; }
    // The socket deleted itself (the connection closed).
    bool SocketGone() const { return m_socketGone; }
    CPtrList& Callers() { return m_callers; }

private:
    CPtrList m_callers;
    CCallerSocket* m_socket = nullptr;
    bool m_socketGone = false;
    int m_connectError = -1;
    std::string m_tlsError;
};

// Logs the sample clinic's worker in (its password is "demo" and the id) and runs the loop until
// the caller has its queue list; false when that did not happen.
bool LogIn(CCaller* caller, RecordingWindow& window, const char* userId);

// Gives every attached queue of the caller a list control of its own, filled with the clients
// the queue holds.
void AttachLists(CCaller* caller);
// The client ids shown by the rows of the list control of the caller's attached queue, in row
// order, read from the rows' client records (and checked against the rows' ID column).
std::vector<std::string> RowIds(CCaller* caller, const char* queueId);
// The ids of the clients of a list (the current or done list, a queue's clients), in order.
std::vector<std::string> ClientIds(CPtrList& clients);

// Issues a ticket with the kiosk command through the caller (logged in or not, as the sample
// kiosk K01) and runs the loop
// until the server's "Ticket" answer arrives: the new client's id, empty when none came.
std::string IssueTicket(CCaller* via, RecordingWindow& window, const char* queueId,
                        const char* name);

// Runs the loop until the window has received as many NotifyCallerEvent codes as expected, lets
// it fall quiet, and compares the codes received with those expected, in order.
::testing::AssertionResult ReceivedCodes(RecordingWindow& window,
                                         const std::vector<WPARAM>& expected);

// The show slices of the media messages the window received, as "LED:text", in order.
std::vector<std::string> ShownTexts(const RecordingWindow& window);

// A desk played by the test over its own TCP connection to the server on 127.0.0.1, speaking the
// protocol's texts directly (what a desk that keeps its resume token sends). Null when it could
// not connect.
std::unique_ptr<ScriptedPeer> ConnectPeer(int port);
// Sends "/CallerAddr <address> <command>" and reads the answers until one of kind arrives (or
// timeoutMs passes): every text read, the routing field removed, in order.
std::vector<std::string> Exchange(ScriptedPeer& peer, const std::string& address,
                                  const std::string& command, const std::string& kind,
                                  int timeoutMs = 3000);
// The first text of a kind among texts; empty when none.
std::string FirstOf(const std::vector<std::string>& texts, const std::string& kind);

// One row of a table of the server's report.
struct ReportRow {
    std::string name;
    std::string served;
    std::string score;
};
// The row of id in the table with that title ("Per worker", "Per queue"); empty when none.
ReportRow FindReportRow(const std::string& report, const std::string& title, const std::string& id);
