/*
 * Cuts a stream of bytes into messages, and frames a message for sending. Feed steps from Between
 * to Inside to End, and comes back to Between as it hands out a whole message. The state, the
 * bytes gathered so far and the fault are kept in the reader, so a frame may be spread over many
 * calls.
 */
#include "intake/hl7/Mllp.h"

namespace hl7 {

MllpReader::Fault MllpReader::Feed(const char* data, size_t size,
                                   std::vector<std::string>& messages) {
    // The loop also stops at the first fault; messages completed earlier in the same call stay in
    // messages.
    for (size_t i = 0; i < size && m_fault == Fault::None; ++i) {
        const char byte = data[i];
        switch (m_state) {
            case State::Between:
                if (byte == kMllpStart) {
                    m_state = State::Inside;
                    m_message.clear();
                } else if (byte != '\r' && byte != '\n') {
                    m_fault = Fault::BytesOutsideFrame;
                }
                break;
            case State::Inside:
                // The end byte is tested before the size, so a message of exactly m_max bytes
                // passes.
                if (byte == kMllpEnd) {
                    m_state = State::End;
                } else if (byte == kMllpStart) {
                    m_fault = Fault::StartInsideFrame;
                } else if (m_message.size() >= m_max) {
                    m_fault = Fault::TooLarge;
                } else {
                    // The bytes up to the end byte, or to the bound, in one append.
                    size_t end = i;
                    // The tests above leave room for at least one byte and rule out both framing
                    // bytes at i, so end advances at least once. With i at 3 and end at 10, i
                    // becomes 9 and the loop's ++i goes on at 10.
                    const size_t room = m_max - m_message.size();
                    while (end < size && end - i < room && data[end] != kMllpEnd &&
                           data[end] != kMllpStart) {
                        ++end;
                    }
                    m_message.append(data + i, end - i);
                    i = end - 1;
                }
                break;
            case State::End:
                if (byte != kMllpEndCr) {
                    m_fault = Fault::NoCarriageReturn;
                    break;
                }
                messages.push_back(std::move(m_message));
                // A moved-from string has no certain content, so it is emptied for the next frame.
                m_message.clear();
                m_state = State::Between;
                break;
        }
    }
    if (m_fault != Fault::None) {
        m_message.clear();
        m_message.shrink_to_fit();
    }
    return m_fault;
}

const char* FaultText(MllpReader::Fault fault) {
    switch (fault) {
        case MllpReader::Fault::None:
            return "no fault";
        case MllpReader::Fault::BytesOutsideFrame:
            return "bytes outside an MLLP frame (expected the start byte 0x0B)";
        case MllpReader::Fault::TooLarge:
            return "a message longer than hl7.maxMessageBytes";
        case MllpReader::Fault::StartInsideFrame:
            return "a start byte 0x0B inside a frame (the frame before it was cut)";
        case MllpReader::Fault::NoCarriageReturn:
            return "the end byte 0x1C not followed by CR";
    }
    return "unknown fault";
}

std::string MllpFrame(const std::string& message) {
    std::string frame;
    frame.reserve(message.size() + 3);
    frame += kMllpStart;
    frame += message;
    frame += kMllpEnd;
    frame += kMllpEndCr;
    return frame;
}

}  // namespace hl7
