// CStrSocket: a TCP connection that carries whole texts.
//
// Framing: every text is a 4-byte big-endian length followed by that many bytes. Received texts
// are delivered whole and in order to OnProcess, however the stream was cut. The socket delivers
// every complete text of a read before it returns; each text it sends goes out as one buffer
// (prefix and body together) on a TCP_NODELAY connection.
//
// Memory: a read takes up to kReceiveMax bytes into a buffer of the thread's, and the
// connection's receive buffer holds only what was read and not yet delivered: it grows with what
// is received (a burst, or a frame being read, which is read straight into it once its prefix
// says it is longer than a read), and is let go once it is empty and larger than two reads (it
// held a long frame), or larger than kReceiveMin after kShrinkAfterReads reads in a row that used
// under a quarter of it.
// The send queue keeps at most kSendKeep bytes of room once empty. An idle connection thus holds
// at most kReceiveMin bytes of its last texts, and a steady stream allocates nothing per text.
//
// Limits: a received frame that claims more than the maximum text length is hostile: the
// connection is closed and OnClose reports EMSGSIZE, without allocating the claimed length. Texts
// that cannot be written at once wait in a send queue bounded in bytes.
//
// Gathering (off unless asked for): between HoldWrites and ReleaseWrites the texts sent wait in
// the send queue, and ReleaseWrites writes them together, so that a peer that answers one request
// with several texts sends one segment instead of one per text. The bound means the same under a
// hold: a text is refused only when the socket itself cannot take what waits. A hold is meant to
// last within one notification: OnSend writes whatever waits, held or not, and the answers
// gathered before a hostile frame still go out before the connection closes.
//
// Lifetime: OnProcess and OnClose may destroy the socket (delete this as their last statement);
// the socket then delivers nothing more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/AsyncSocket.h"
#include "platform/CString.h"

class CStrSocket : public CAsyncSocket {
public:
    static constexpr size_t kDefaultMaxTextLength = 1u << 20;  // 1 MiB
    static constexpr size_t kDefaultMaxSendQueue = 16u << 20;  // 16 MiB
    static constexpr size_t kReceiveMin = 2048;
    static constexpr size_t kReceiveMax = 64 * 1024;
    static constexpr int kShrinkAfterReads = 16;
    static constexpr size_t kSendKeep = 16 * 1024;

    CStrSocket();
    ~CStrSocket() override;

    // Sends one text. 0 when it was written or queued; ENOTCONN when the socket is not connected;
    // EMSGSIZE when the text is longer than the maximum text length; ENOBUFS when the send queue,
    // with what waits in it already, could not take the whole framed text (nothing of it is sent
    // or queued); the errno of a failed write otherwise (the connection then closes).
    virtual DWORD SendString(const CString& text);
    // Sends the text head followed by body as one text (one frame), as SendString does with
    // their concatenation, without making it: a server that sends one body to many peers, each
    // behind a head of its own, copies each only into the send queue.
    DWORD SendParts(std::string_view head, std::string_view body);
    // Called once per received text, in arrival order. The base does nothing and returns 0; the
    // result is not used by the socket.
    virtual DWORD OnProcess(const CString& text);
    // TRUE while connected: from a successful OnConnect until the connection closes.
    virtual BOOL IsConnect() const;

    // From now on SendString frames its texts into the send queue without writing them. When a
    // text does not fit in the bound, what was gathered is written first and only a text the
    // socket could still not take is refused.
    void HoldWrites() { m_holding = true; }
    // Ends the hold and writes what waits with one write (what the socket cannot take waits for
    // OnSend as usual). 0, or the errno of a failed write (the connection then closes).
    DWORD ReleaseWrites();
    bool IsHoldingWrites() const { return m_holding; }

    void SetMaxTextLength(size_t bytes) { m_maxText = bytes; }
    size_t GetMaxTextLength() const { return m_maxText; }
    void SetMaxSendQueue(size_t bytes) { m_maxQueue = bytes; }
    size_t GetMaxSendQueue() const { return m_maxQueue; }
    // Bytes waiting to be written.
    size_t GetSendQueueSize() const { return m_queue.size() - m_queueHead; }
    // The system calls the socket has made for its texts since it was constructed: writes
    // (Send) and reads (Receive). For tests and benchmarks of the batching.
    uint64_t GetWriteCount() const { return m_writes; }
    uint64_t GetReadCount() const { return m_reads; }
    // The bytes the receive buffer holds room for (see Memory above).
    size_t GetReceiveBufferSize() const { return m_in.capacity(); }

    // Base handlers: derived sockets that override these call them.
    // Marks the socket connected on success and sets TCP_NODELAY.
    void OnConnect(int error) override;
    // Reads what is there and delivers every complete text.
    void OnReceive(int error) override;
    // Writes what the send queue holds.
    void OnSend(int error) override;
    // Marks the socket no longer connected and drops what was pending.
    void OnClose(int error) override;

private:
    // Hands every complete text of the receive buffer to OnProcess; false when the socket was
    // destroyed or stopped receiving meanwhile.
    bool DeliverTexts(const std::shared_ptr<bool>& alive);
    // Writes the send queue until it is empty or the socket is full (then OnSend follows). 0, or
    // the errno of a failed write, after which the connection is failed.
    DWORD WriteQueue();
    // The bytes the frame under way still lacks; 0 when its prefix is not in yet.
    size_t FrameNeed() const;
    // Makes the receive buffer hold bytes more after what it holds.
    void MakeRoom(size_t bytes);
    // After a read that emptied the stream: counts a small read, and shrinks the buffer back.
    void AfterLastRead(size_t got);
    // Ends the connection on a hostile frame or a failed write.
    void Fail(int error);
    // Marks the socket no longer connected and forgets what was received or waits to be sent.
    void DropPending();
    // Appends the 4-byte big-endian length of a body.
    static void AppendPrefix(std::string& out, size_t length);

    bool m_connected = false;
    size_t m_maxText = kDefaultMaxTextLength;
    size_t m_maxQueue = kDefaultMaxSendQueue;
    std::vector<char> m_in;  // receive buffer; undelivered bytes are m_inBegin..m_inEnd
    size_t m_inBegin = 0;
    size_t m_inEnd = 0;
    int m_smallReads = 0;  // in a row, under a quarter of the receive buffer
    std::string m_queue;   // framed bytes not yet written, from m_queueHead on
    size_t m_queueHead = 0;
    bool m_blocked = false;  // the socket took less than the queue held; OnSend follows
    bool m_holding = false;  // gathering: sent texts wait for ReleaseWrites
    CString m_text;          // reused buffer for the text handed to OnProcess
    uint64_t m_writes = 0;
    uint64_t m_reads = 0;
    std::shared_ptr<bool> m_alive;
};
