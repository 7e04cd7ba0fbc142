/*
 * Lets a test drive a running server from two sides and turns what comes back into plain strings
 * to compare. On the host side a HostConnection owns callers and one shared socket, whose answers
 * reach the recording windows only while the event loop runs, so these helpers send first and then
 * run the loop until a condition holds. On the desk side ConnectPeer and Exchange use a plain TCP
 * connection and wait by deadline, without the loop. The remaining functions read list rows, media
 * texts and report tables.
 */
#include "EndToEndTestKit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>

#include "support/LoopDriver.h"

namespace {

// Reports the outcome of its connection and its own deletion: the socket deletes itself when the
// connection closes.
class TrackedSocket : public CCallerSocket {
public:
    // The pointers lead to fields of the HostConnection, which therefore has to outlive this
    // socket.
    TrackedSocket(CPtrList* callers, bool* gone, int* connectError, std::string* tlsError)
        : CCallerSocket(callers),
          m_gone(gone),
          m_connectError(connectError),
          m_tlsError(tlsError) {}
    // Tells the owner that its pointer is dead, so that ~HostConnection does not delete the socket
    // a second time.
    ~TrackedSocket() override { *m_gone = true; }
    void OnConnect(int error) override {
        *m_connectError = error;
        *m_tlsError = GetTlsError();
        // The outcome is stored before the base handler runs, so it is there for the waiting
        // Connect whatever that handler does with the socket.
        CCallerSocket::OnConnect(error);
    }

private:
    bool* m_gone;
    int* m_connectError;
    std::string* m_tlsError;
};

// Strips spaces only, not tabs. For "  1001 " first is 2 and the last non-space is at 5, so 4
// characters are kept; a text of nothing but spaces gives "".
std::string Trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(' ');
    return first == std::string::npos ? std::string()
                                      : text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// Searches all the codes the window holds, so one recorded before the current step counts too.
bool HasCode(const RecordingWindow& window, WPARAM code) {
    for (WPARAM received : window.EventCodes()) {
        if (received == code) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> TicketIds(const RecordingWindow& window) {
    std::vector<std::string> ids;
    for (const CString& text : window.RawTexts()) {
        if (GetStrValue(text, "/Data") == "Ticket") {
            ids.push_back(GetStrValue(text, "/QClientId").Str());
        }
    }
    return ids;
}

}  // namespace

// The socket works on m_callers, so it is deleted while the list and its callers still exist.
HostConnection::~HostConnection() {
    if (m_socket != nullptr && !m_socketGone) {
        delete m_socket;
    }
    while (!m_callers.IsEmpty()) {
        static_cast<CCaller*>(m_callers.RemoveHead())->Release();
    }
}

// The list keeps the reference that new creates, and the destructor releases it; the returned
// pointer is only borrowed.
CCaller* HostConnection::AddCaller(RecordingWindow& window, const char* address, bool isVirtual) {
    auto* caller = new CCaller(&window, address);
    caller->SetVirtual(isVirtual ? TRUE : FALSE);
    m_callers.AddTail(caller);
    return caller;
}

bool HostConnection::Connect(UINT port, const TlsClientOptions* tls) {
    m_socket = new TrackedSocket(&m_callers, &m_socketGone, &m_connectError, &m_tlsError);
    // TLS has to be set before the connection starts. When it is refused OnConnect never runs, so
    // the reason is copied here; the socket stays in m_socket for the destructor.
    if (tls != nullptr && !m_socket->SetTls(*tls)) {
        m_tlsError = m_socket->GetTlsError();
        return false;
    }
    if (!m_socket->Create() || !m_socket->Connect("127.0.0.1", port)) {
        return false;
    }
    // The error starts at -1, so any value from 0 up means OnConnect has reported. A failed
    // connection ends the wait at once, but only 0 counts as success.
    return RunLoopUntil([this] { return m_connectError >= 0; }) && m_connectError == 0;
}

bool LogIn(CCaller* caller, RecordingWindow& window, const char* userId) {
    caller->Login(userId, CString("demo") + userId, "Doctor");
    return RunLoopUntil([&] { return HasCode(window, CALLER_EVENT_QUEUES); });
}

// Each entry is overwritten in place, so the list keeps its nodes and the position, already
// advanced by GetNext, stays valid.
void AttachLists(CCaller* caller) {
    CPtrList& attached = caller->GetAttachQueuePtrs();
    for (POSITION pos = attached.GetHeadPosition(); pos != nullptr;) {
        auto* queue = static_cast<CCaller::CAttachQueuePtr*>(attached.GetNext(pos));
        *queue = CCaller::CAttachQueuePtr(queue->GetQueue(), new CListCtrl);
    }
}

// A missing queue or control gives a marker text instead of an empty result, so it cannot pass for
// an empty queue.
std::vector<std::string> RowIds(CCaller* caller, const char* queueId) {
    std::vector<std::string> ids;
    CCaller::CAttachQueuePtr* queue = caller->GetAttachPtr(queueId);
    CListCtrl* list = queue != nullptr ? queue->GetList() : nullptr;
    if (list == nullptr) {
        ids.push_back("(no list control)");
        return ids;
    }
    for (int row = 0; row < list->GetItemCount(); ++row) {
        const auto* client = reinterpret_cast<const CQClient*>(list->GetItemData(row));
        const std::string id = client != nullptr ? client->GetId().Str() : "(no client)";
        // A row whose ID column disagrees with its record becomes, for example, "A001 shown as
        // A002", which makes a comparison with plain ids fail and shows both values.
        ids.push_back(list->GetItemText(row, 1).Str() == id
                          ? id
                          : id + " shown as " + list->GetItemText(row, 1).Str());
    }
    return ids;
}

std::vector<std::string> ClientIds(CPtrList& clients) {
    std::vector<std::string> ids;
    for (POSITION pos = clients.GetHeadPosition(); pos != nullptr;) {
        ids.push_back(static_cast<CQClient*>(clients.GetNext(pos))->GetId().Str());
    }
    return ids;
}

std::string IssueTicket(CCaller* via, RecordingWindow& window, const char* queueId,
                        const char* name) {
    // Earlier tickets stay recorded, so the wait is for a higher count: with A001 and A002
    // present, before is 2 and the third answer ends it.
    const size_t before = TicketIds(window).size();
    // Tickets come from kiosks: the caller logs in as the sample kiosk first (again each time:
    // the texts of a connection are answered in order, so the ticket follows the log-in).
    via->SendString("/Cmd KioskLogin /KioskId K01 /Secret demoK01");
    via->SendString("/Cmd AddClient /QueueId " + EscapeValue(queueId) + " /Name " +
                    EscapeValue(name));
    if (!RunLoopUntil([&] { return TicketIds(window).size() > before; })) {
        return "";
    }
    return TicketIds(window).back();
}

::testing::AssertionResult ReceivedCodes(RecordingWindow& window,
                                         const std::vector<WPARAM>& expected) {
    // The result is ignored on purpose: after a timeout the comparison below fails and lists the
    // codes that did arrive.
    RunLoopUntil([&] { return window.EventCodes().size() >= expected.size(); });
    // Gives surplus codes time to arrive, so that one event too many also fails the check.
    DrainLoop(50);
    const std::vector<WPARAM> received = window.EventCodes();
    if (received == expected) {
        return ::testing::AssertionSuccess();
    }
    std::ostringstream text;
    text << "received codes {";
    for (WPARAM code : received) {
        text << " " << code;
    }
    text << " }, expected {";
    for (WPARAM code : expected) {
        text << " " << code;
    }
    text << " }";
    return ::testing::AssertionFailure() << text.str();
}

std::vector<std::string> ShownTexts(const RecordingWindow& window) {
    std::vector<std::string> texts;
    for (const auto& media : window.Media()) {
        for (const auto& slice : ShowSlices(*media)) {
            texts.push_back(slice.first.Str() + ":" + slice.second.Str());
        }
    }
    return texts;
}

std::unique_ptr<ScriptedPeer> ConnectPeer(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        // When socket() itself failed there is no descriptor to close.
        if (fd >= 0) {
            ::close(fd);
        }
        return nullptr;
    }
    return std::make_unique<ScriptedPeer>(fd);
}

std::vector<std::string> Exchange(ScriptedPeer& peer, const std::string& address,
                                  const std::string& command, const std::string& kind,
                                  int timeoutMs) {
    const std::string prefix = "/CallerAddr " + address + " ";
    peer.SendText(CString(prefix + command));
    std::vector<std::string> texts;
    // One deadline covers the whole exchange, so a stream of other texts cannot prolong it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    CString text;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The cast cuts a remainder under 1 ms down to 0, so at least 1 ms is passed. A failed
        // read ends the exchange with the texts gathered so far.
        if (!peer.ReadText(text, static_cast<int>(std::max<long long>(1, left.count())))) {
            break;
        }
        std::string received = text.Str();
        // Matches at the very start only: "/CallerAddr 0101 /Data Login" becomes "/Data Login". A
        // text for another address keeps its routing field, yet still ends the wait if its kind
        // fits.
        if (received.rfind(prefix, 0) == 0) {
            received = received.substr(prefix.size());
        }
        texts.push_back(received);
        if (GetStrValue(CString(received), "/Data") == kind.c_str()) {
            break;
        }
    }
    return texts;
}

std::string FirstOf(const std::vector<std::string>& texts, const std::string& kind) {
    for (const std::string& text : texts) {
        if (GetStrValue(CString(text), "/Data") == kind.c_str()) {
            return text;
        }
    }
    return {};
}

ReportRow FindReportRow(const std::string& report, const std::string& title,
                        const std::string& id) {
    std::istringstream lines(report);
    std::string line;
    bool inTable = false;
    while (std::getline(lines, line)) {
        // A blank line closes the table, so the same id in a later table is not taken for this
        // one.
        if (line.empty()) {
            inTable = false;
        } else if (line == title) {
            // Columns are fixed: id in 0 to 7, name in 9 to 28, figures from 30. The length check
            // keeps the cuts below within the line.
            inTable = true;
        } else if (inTable && line.size() > 30 && Trimmed(line.substr(0, 8)) == id) {
            ReportRow row;
            row.name = Trimmed(line.substr(9, 20));
            // Figures are split at white space and kept as text. From "5 1 2 3 4 0.9" served is
            // "5" and score is "0.9"; the four between are read only to reach the last.
            std::istringstream figures(line.substr(30));
            std::string meanWait, p90Wait, meanService, p90Service;
            figures >> row.served >> meanWait >> p90Wait >> meanService >> p90Service >> row.score;
            return row;
        }
    }
    return {};
}
