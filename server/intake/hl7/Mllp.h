// MLLP, the minimal lower layer protocol that carries HL7 version 2 messages over TCP: each
// message is framed as 0x0B, the message's bytes, 0x1C 0x0D. This is the framing alone, apart
// from any socket: the reader is fed the bytes as they arrive, cut anywhere, and hands out every
// whole message in order.
//
// What the reader refuses (a fault ends the stream: the connection is to be closed, since no
// later byte can be trusted to begin a frame): a byte outside a frame other than the start byte,
// CR or LF (some senders end a frame with CR LF); a message longer than the bound (memory never
// grows past it, whatever the sender claims or sends); a start byte inside a frame (the frame
// before was cut); an end byte 0x1C not followed by CR.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace hl7 {

constexpr char kMllpStart = 0x0B;
constexpr char kMllpEnd = 0x1C;
constexpr char kMllpEndCr = 0x0D;

class MllpReader {
public:
    enum class Fault { None, BytesOutsideFrame, TooLarge, StartInsideFrame, NoCarriageReturn };

    explicit MllpReader(size_t maxMessageBytes) : m_max(maxMessageBytes) {}

    // Reads size bytes: every message they complete is appended to messages (without the
    // framing bytes). The first fault is returned and kept: bytes fed after it are ignored.
    Fault Feed(const char* data, size_t size, std::vector<std::string>& messages);
    // A frame is begun and not ended.
    bool InFrame() const { return m_state != State::Between; }
    Fault LastFault() const { return m_fault; }

private:
    enum class State { Between, Inside, End };
    size_t m_max;
    State m_state = State::Between;
    Fault m_fault = Fault::None;
    std::string m_message;
};

// Why the reader refused, as a sentence for the log.
const char* FaultText(MllpReader::Fault fault);

// The message framed for the wire.
std::string MllpFrame(const std::string& message);

}  // namespace hl7
