// Receiving reads as much as the stream holds into one buffer and cuts every complete frame out of
// it in place; sending frames a text into the send queue (empty unless texts wait or a hold
// gathers them) and writes the queue with one call, keeping what the socket could not take. In
// steady state neither side allocates per text.
#include "siblings/ferrule/StrSocket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/Thread.h"

namespace {

constexpr size_t kPrefix = 4;
// The largest length that a 4-byte prefix can state.
constexpr size_t kLargestFrameBody = UINT32_MAX;

bool WouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

int ClampToInt(size_t bytes) {
    return static_cast<int>(std::min<size_t>(bytes, INT_MAX));
}

}  // namespace

CStrSocket::CStrSocket() : m_alive(std::make_shared<bool>(true)) {}

CStrSocket::~CStrSocket() {
    *m_alive = false;
}

DWORD CStrSocket::SendString(const CString& text) {
    return SendParts({}, text.Str());
}

DWORD CStrSocket::SendParts(std::string_view head, std::string_view body) {
    if (!m_connected || GetSocketHandle() < 0) {
        return ENOTCONN;
    }
    const size_t length = head.size() + body.size();
    if (length > m_maxText || length > kLargestFrameBody) {
        return EMSGSIZE;
    }
    const size_t frameSize = kPrefix + length;
    const auto fits = [&] {
        const size_t waiting = GetSendQueueSize();
        return waiting <= m_maxQueue && frameSize <= m_maxQueue - waiting;
    };
    // The bound counts what the socket could not take, not what a hold kept back: gathered texts
    // go out before a text is refused for want of room.
    if (!fits() && m_holding && !m_blocked) {
        const DWORD error = WriteQueue();
        if (error != 0) {
            return error;
        }
    }
    if (!fits()) {
        return ENOBUFS;
    }
    AppendPrefix(m_queue, length);
    m_queue.append(head);
    m_queue.append(body);
    // Behind texts that wait, a text can only wait too: writing it now would overtake them.
    if (m_holding || m_blocked) {
        return 0;
    }
    return WriteQueue();
}

DWORD CStrSocket::ReleaseWrites() {
    m_holding = false;
    return m_blocked ? 0 : WriteQueue();
}

DWORD CStrSocket::OnProcess(const CString&) {
    return 0;
}

BOOL CStrSocket::IsConnect() const {
    return m_connected && GetSocketHandle() >= 0;
}

void CStrSocket::OnConnect(int error) {
    if (error != 0) {
        return;
    }
    m_connected = true;
    // Texts are small and answered: none may wait for a delayed acknowledgement. A local stream
    // socket has no such option, and refuses it harmlessly.
    const int on = 1;
    ::setsockopt(GetSocketHandle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

size_t CStrSocket::FrameNeed() const {
    const size_t held = m_inEnd - m_inBegin;
    if (held < kPrefix) {
        return 0;
    }
    const auto* prefix = reinterpret_cast<const unsigned char*>(m_in.data() + m_inBegin);
    const size_t length = (size_t(prefix[0]) << 24) | (size_t(prefix[1]) << 16) |
                          (size_t(prefix[2]) << 8) | size_t(prefix[3]);
    // A frame past the limit never stays in the buffer (DeliverTexts fails it): what is held is
    // the beginning of an allowed frame, or whole frames.
    return kPrefix + length > held ? kPrefix + length - held : 0;
}

void CStrSocket::MakeRoom(size_t bytes) {
    if (m_in.size() - m_inEnd >= bytes) {
        return;
    }
    if (m_inBegin > 0) {
        std::memmove(m_in.data(), m_in.data() + m_inBegin, m_inEnd - m_inBegin);
        m_inEnd -= m_inBegin;
        m_inBegin = 0;
    }
    if (m_in.size() - m_inEnd < bytes) {
        // Sizes of powers of two: the buffers of sockets made and destroyed one after another
        // reuse each other's memory instead of scattering the heap with odd sizes.
        size_t size = std::max(kReceiveMin, m_in.size());
        while (size < m_inEnd + bytes) {
            size *= 2;
        }
        m_in.resize(size);
    }
}

void CStrSocket::AfterLastRead(size_t got) {
    if (m_inBegin != m_inEnd) {
        m_smallReads = 0;  // a frame is under way: its room stays
        return;
    }
    m_smallReads = got * 4 < m_in.size() ? m_smallReads + 1 : 0;
    // Past two reads' worth it held a frame longer than a read: such are rare.
    if (m_in.size() > 2 * kReceiveMax ||
        (m_in.size() > kReceiveMin && m_smallReads >= kShrinkAfterReads)) {
        std::vector<char>().swap(m_in);
        m_inBegin = m_inEnd = 0;
        m_smallReads = 0;
    }
    if (m_text.Str().capacity() > kReceiveMax) {
        std::string().swap(m_text.Str());  // the copy of a large text handed to OnProcess
    }
}

void CStrSocket::OnReceive(int) {
    // A read of the thread's: what it takes is appended to the connection's buffer before any
    // text is delivered, so that a socket read from inside OnProcess may use it again.
    thread_local std::unique_ptr<char[]> scratch;
    if (!scratch) {
        scratch = std::make_unique<char[]>(kReceiveMax);
    }
    const std::shared_ptr<bool> alive = m_alive;
    for (;;) {
        if (m_inBegin == m_inEnd) {
            m_inBegin = m_inEnd = 0;
        }
        // A frame longer than a read is read straight into its place in the buffer.
        const size_t need = FrameNeed();
        const bool direct = need > kReceiveMax;
        if (direct) {
            MakeRoom(need);
        }
        char* const target = direct ? m_in.data() + m_inEnd : scratch.get();
        const int room = ClampToInt(direct ? m_in.size() - m_inEnd : kReceiveMax);
        ++m_reads;
        const int got = Receive(target, room);
        // Nothing more to read now (EAGAIN), or the stream ended or failed: then the loop reports
        // OnClose once this returns, and a partial frame is dropped with the connection.
        if (got <= 0) {
            return;
        }
        if (!direct) {
            MakeRoom(static_cast<size_t>(got));
            std::memcpy(m_in.data() + m_inEnd, target, static_cast<size_t>(got));
        }
        m_inEnd += static_cast<size_t>(got);
        if (!DeliverTexts(alive)) {
            return;
        }
        if (got < room) {
            AfterLastRead(static_cast<size_t>(got));
            return;
        }
    }
}

void CStrSocket::OnSend(int) {
    WriteQueue();
}

void CStrSocket::OnClose(int) {
    DropPending();
}

bool CStrSocket::DeliverTexts(const std::shared_ptr<bool>& alive) {
    while (m_inEnd - m_inBegin >= kPrefix) {
        const auto* prefix = reinterpret_cast<const unsigned char*>(m_in.data() + m_inBegin);
        const size_t length = (size_t(prefix[0]) << 24) | (size_t(prefix[1]) << 16) |
                              (size_t(prefix[2]) << 8) | size_t(prefix[3]);
        if (length > m_maxText) {
            // The answers to the texts before it still go out, as they would without a hold.
            if (m_holding && !m_blocked) {
                WriteQueue();
            }
            Fail(EMSGSIZE);
            return false;
        }
        if (m_inEnd - m_inBegin - kPrefix < length) {
            return true;  // the rest of the frame comes with a later read
        }
        m_text.Str().assign(m_in.data() + m_inBegin + kPrefix, length);
        m_inBegin += kPrefix + length;
        OnProcess(m_text);
        // OnProcess may have destroyed the socket, closed it or failed it with a write.
        if (!*alive || !m_connected || GetSocketHandle() < 0) {
            return false;
        }
    }
    return true;
}

DWORD CStrSocket::WriteQueue() {
    while (GetSendQueueSize() > 0) {
        const int want = ClampToInt(GetSendQueueSize());
        ++m_writes;
        const int sent = Send(m_queue.data() + m_queueHead, want);
        if (sent == SOCKET_ERROR) {
            const int error = static_cast<int>(GetLastError());
            if (!WouldBlock(error)) {
                Fail(error);
                return static_cast<DWORD>(error);
            }
            break;
        }
        m_queueHead += static_cast<size_t>(sent);
        if (sent < want) {
            break;  // the socket is full
        }
    }
    m_blocked = GetSendQueueSize() > 0;
    if (!m_blocked) {
        m_queue.clear();
        m_queueHead = 0;
        if (m_queue.capacity() > kSendKeep) {
            std::string().swap(m_queue);  // a burst's room is not kept for an idle connection
        }
    } else if (m_queueHead >= m_queue.size() / 2) {
        m_queue.erase(0, m_queueHead);
        m_queueHead = 0;
    }
    WatchWritable(m_blocked);
    return 0;
}

void CStrSocket::Fail(int error) {
    DropPending();
    AbortConnection(error);
}

void CStrSocket::DropPending() {
    m_connected = false;
    m_inBegin = m_inEnd = 0;
    m_queue.clear();
    m_queueHead = 0;
    m_blocked = false;
    WatchWritable(false);
}

void CStrSocket::AppendPrefix(std::string& out, size_t length) {
    const char prefix[kPrefix] = {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                                  static_cast<char>(length >> 8), static_cast<char>(length)};
    out.append(prefix, kPrefix);
}
