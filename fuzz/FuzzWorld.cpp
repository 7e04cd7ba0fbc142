/*
 * Plays both ends of a desk's connection: a socketpair joins the library's caller socket to a far
 * end that acts as the server, with TLS on top when the environment asks for it. The constructor
 * brings two callers to a known state, and input then enters as bytes through the connection or as
 * a text handed straight to OnProcess. Nothing waits for the other end, so progress comes from
 * alternating far-end reads and writes with turns of the event loop. Flags set from callbacks and
 * the socket's destructor tell which pointers may still be used.
 */
#include "FuzzWorld.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "support/TestPki.h"

namespace {

const char* const kAddresses[FuzzWorld::kCallers] = {"0101", "0102"};

const char kDesk[] = "/Name Room 1/CallName Room One/LcdAddr 31/ScoreAddr 9/QueueIds A01|A02";
const char kWorker[] = "/Id 1001/Name Dr Li/Password pw/QueueIds A01,A02,A03";
const char kOtherWorker[] = "/Id 2002/Name Dr Wu/Password pw2/QueueIds A03";

// Clients 7 and 8 wait in A01 and 9 in A02, while A03 stays empty, so both filled and empty queues
// are present.
const char kQueues[] =
    "/Data Queues/`QueueData`/Id A01/Name Internal/State 0`qClient`/Id 7/Name Wang`qClient`/Id 8"
    "/Name Zhao/State 16`qData`/Id A02/Name Surgery/ShowName Surg`qClient`/Id 9/Name Sun"
    "`qData`/Id A03/Name Eye";

}  // namespace

// Deletes media messages, forgets released callers, then hands on to the reaction.
class FuzzWorld::Window : public CWnd {
public:
    Window(FuzzWorld* world, int index) : m_world(world), m_index(index) {}
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        if (message == NotifyMedia) {
            delete reinterpret_cast<CMediaMsg*>(lParam);
        }
        if (message == NotifyCallerEvent && wParam == CALLER_EVENT_RELEASED) {
            m_world->m_live[m_index] = false;
            return 0;
        }
        // The reaction gets no lParam, because a media message it pointed to is already deleted
        // here.
        if (m_world->reaction && m_world->m_live[m_index]) {
            m_world->reaction(m_index, message, wParam);
        }
        return 0;
    }

private:
    FuzzWorld* m_world;
    int m_index;
};

// Tells the world when it deleted itself.
class FuzzWorld::Socket : public CCallerSocket {
public:
    // The flag lives in the world, not here, since it must be readable after this object is gone.
    Socket(CPtrList* callers, bool* gone) : CCallerSocket(callers), m_gone(gone) {}
    ~Socket() override { *m_gone = true; }

private:
    bool* m_gone;
};

std::string Frame(const std::string& text) {
    const size_t n = text.size();
    // Each cast keeps the low eight bits: a text of 300 bytes gets the prefix 0, 0, 1, 44.
    std::string frame = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                         static_cast<char>(n >> 8), static_cast<char>(n)};
    return frame + text;
}

CCallerSocket* FuzzWorld::socket() {
    return m_socketGone ? nullptr : m_socket;
}

const char* FuzzWorld::Address(int index) {
    return kAddresses[index];
}

bool FuzzOverTls() {
    static const bool tls = [] {
        const char* value = std::getenv("VARNET_FUZZ_TLS");
        return value != nullptr && std::strcmp(value, "1") == 0;
    }();
    return tls;
}

void FuzzWorld::HandshakeOverTls() {
    // OpenSSL's socket BIO writes without MSG_NOSIGNAL; a library end that closed on a hostile
    // frame must make the far end's writes fail, not end the run.
    std::signal(SIGPIPE, SIG_IGN);
    m_peerTls = SSL_new(TestPki::Shared().ServerContext()->Handle());
    SSL_set_fd(m_peerTls, m_peer);
    SSL_set_mode(m_peerTls, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Neither end may block, so each round advances the server's side once and then gives the
    // library's side one turn of the loop. The bound turns a stalled handshake into an abort
    // instead of a hang.
    for (int round = 0; round < 10000; ++round) {
        // SSL_get_error also looks at the thread's error queue, so an entry left by an earlier
        // call would distort its answer.
        ERR_clear_error();
        const int result = SSL_accept(m_peerTls);
        if (result == 1 && m_socket->IsTls()) {
            return;
        }
        if (result == 1) {
            break;  // the library's end did not finish its side
        }
        const int error = SSL_get_error(m_peerTls, result);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
            break;
        }
        CEventLoop::Current().RunOnce(1);
    }
    std::abort();  // the world cannot be built: not a finding of the target
}

long FuzzWorld::PeerWrite(const char* bytes, size_t length) {
    if (m_peerTls == nullptr) {
        return static_cast<long>(::send(m_peer, bytes, length, MSG_NOSIGNAL));
    }
    size_t written = 0;
    ERR_clear_error();
    const int ok = SSL_write_ex(m_peerTls, bytes, length, &written);
    ERR_clear_error();
    return ok == 1 ? static_cast<long>(written) : -1;
}

long FuzzWorld::PeerRead(char* buffer, size_t length) {
    if (m_peerTls == nullptr) {
        // End of stream (0) becomes -1 like an error, which ends DrainPeer's loop.
        const ssize_t n = ::read(m_peer, buffer, length);
        return n > 0 ? static_cast<long>(n) : -1;
    }
    size_t got = 0;
    ERR_clear_error();
    const int ok = SSL_read_ex(m_peerTls, buffer, length, &got);
    ERR_clear_error();
    return ok == 1 ? static_cast<long>(got) : -1;
}

FuzzWorld::FuzzWorld() {
    // No real sleeping and a fixed clock keep runs quick and independent of the time of day. Both
    // replacements outlive the object unless the destructor takes them back.
    SetSleeper([](DWORD) {});
    CTime::SetClock([] { return time_t{1700000000}; });
    for (int i = 0; i < kCallers; ++i) {
        m_windows.push_back(new Window(this, i));
        m_callers[i] = new CCaller(m_windows.back(), kAddresses[i]);
        m_live[i] = true;
        m_list.AddTail(m_callers[i]);
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
        std::abort();
    }
    m_peer = pair[1];
    ::fcntl(m_peer, F_SETFL, ::fcntl(m_peer, F_GETFL) | O_NONBLOCK);
    m_socket = new Socket(&m_list, &m_socketGone);
    // Kept only so that FeedBytes can ask how much is unread; the world itself never closes it.
    m_libraryFd = pair[0];
    if (FuzzOverTls() && !m_socket->SetTls(TestPki::Shared().ClientOptions())) {
        std::abort();
    }
    m_socket->Attach(pair[0]);
    if (FuzzOverTls()) {
        HandshakeOverTls();
    }

    m_socket->OnProcess(CString("/CallerAddr 0101 /Data Login/`login`") + kDesk + "`login`" +
                        kWorker);
    m_socket->OnProcess(CString("/CallerAddr 0101 ") + kQueues);
    m_socket->OnProcess(CString("/CallerAddr 0102 /Data Login/`login`") + kDesk + "`login`" +
                        kOtherWorker);
    CCaller* first = m_callers[0];
    for (const char* id : {"A01", "A02"}) {
        CCaller::CAttachQueuePtr withList(*first->GetAttachQueue(id), new CListCtrl);
        *first->GetAttachPtr(id) = withList;
    }
    first->ShowQueue("A01", CRect(0, 0, 400, 300));
    // Two clients, 40 and 41, move from A01 to 1001, the first worker's own id, which gives that
    // worker clients of its own.
    for (const char* id : {"40", "41"}) {
        m_socket->OnProcess(
            FormatString("/CallerAddr 0101 /Data TransferItem/OldQueueId A01"
                         "/NewQueueId 1001/NewPos -1/QClientsCount 3"
                         "`QClientData`/Id %s/Name Liu%s/LastQueueId A01",
                         id, id));
    }
    DrainPeer();
}

FuzzWorld::~FuzzWorld() {
    // Cleared first, so that the notifications teardown causes cannot call back into the target.
    reaction = nullptr;
    for (int i = 0; i < kCallers; ++i) {
        if (m_live[i]) {
            m_callers[i]->Release();
        }
    }
    if (!m_socketGone) {
        delete m_socket;
    }
    SSL_free(m_peerTls);
    // Pump below still reads through PeerRead, which would otherwise use the freed session.
    m_peerTls = nullptr;
    ::close(m_peer);
    Pump();
    // The windows go last, because releasing callers and pumping the loop can still deliver
    // messages to them.
    for (Window* window : m_windows) {
        delete window;
    }
    CTime::SetClock(nullptr);
    SetSleeper(nullptr);
}

void FuzzWorld::DrainPeer() {
    char buffer[64 * 1024];
    while (PeerRead(buffer, sizeof buffer) > 0) {
    }
}

void FuzzWorld::Pump() {
    CEventLoop& loop = CEventLoop::Current();
    while (loop.RunOnce(0) > 0) {
        // Emptying the far end after each turn keeps the library's own sends from filling the
        // socket buffer.
        if (m_peer >= 0) {
            DrainPeer();
        }
    }
}

// A write may take only part of the bytes: if 60000 of 100000 fit, the next round offers the other
// 40000. Returning needs both everything written and nothing unread in the library's descriptor.
// The gone flag is tested again after Pump, since the socket may delete itself there.
void FuzzWorld::FeedBytes(const char* bytes, size_t length) {
    size_t written = 0;
    // Bounded: the library reads whatever arrives, so the bytes are gone within a few rounds.
    for (int round = 0; round < 100000 && !m_socketGone; ++round) {
        if (written < length) {
            const long n = PeerWrite(bytes + written, length - written);
            if (n > 0) {
                written += static_cast<size_t>(n);
            }
        }
        Pump();
        int unread = 0;
        if (written == length &&
            (m_socketGone || ::ioctl(m_libraryFd, FIONREAD, &unread) != 0 || unread == 0)) {
            return;
        }
    }
}

void FuzzWorld::FeedEvent(int index, const std::string& event) {
    // For index 1 the routing field adds 17 bytes, so an event of 10 bytes makes a text of 27 and
    // a frame of 31.
    const std::string frame = Frame(std::string("/CallerAddr ") + kAddresses[index] + " " + event);
    FeedBytes(frame.data(), frame.size());
}

void FuzzWorld::Deliver(int index, const std::string& event) {
    if (m_socketGone) {
        return;
    }
    m_socket->OnProcess(CString(std::string("/CallerAddr ") + kAddresses[index] + " " + event));
    Pump();
}

void FuzzWorld::CloseFromServer() {
    if (m_peerTls != nullptr) {
        ERR_clear_error();
        SSL_shutdown(m_peerTls);  // close_notify first, as a server closing a TLS link does
        ERR_clear_error();
    }
    ::shutdown(m_peer, SHUT_WR);
    // Only the sending direction was shut, so the library's last texts can still be drained. The
    // loop ends after 100 turns even if the socket still exists.
    for (int i = 0; i < 100 && !m_socketGone; ++i) {
        CEventLoop::Current().RunOnce(1);
        DrainPeer();
    }
}
