// The HL7 listener's protocol on any bytes: the MLLP reader, the message and the acknowledgement.
//
// Input: a chunk size byte, then the stream as a peer sends it. The stream is fed whole and in
// chunks of that size (1 to 64): the messages and the fault must be the same. Each message is
// parsed; every value read is UTF-8 and escapes back to itself; a message whose character set was
// read gets an acknowledgement that parses, answers its control id, and itself escapes nothing
// away.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "intake/hl7/Ack.h"
#include "intake/hl7/Message.h"
#include "intake/hl7/Mllp.h"

namespace {

void Require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

struct Fed {
    std::vector<std::string> messages;
    hl7::MllpReader::Fault fault = hl7::MllpReader::Fault::None;
};

Fed Feed(const std::string& stream, size_t chunk) {
    hl7::MllpReader reader(4096);
    Fed fed;
    for (size_t start = 0; start < stream.size(); start += chunk) {
        const size_t size = std::min(chunk, stream.size() - start);
        fed.fault = reader.Feed(stream.data() + start, size, fed.messages);
    }
    return fed;
}

void CheckMessage(const std::string& bytes) {
    hl7::Message message;
    hl7::Fault fault;
    const bool read = message.Parse(bytes, fault);
    Require(read || !fault.field.empty());
    if (!message.HasHeader()) {
        return;
    }
    const hl7::AckContent content{
        read ? hl7::AckCode::Accepted : hl7::AckCode::Error, fault.text,
        read ? std::nullopt
             : std::optional<hl7::Refusal>(hl7::Refusal{fault, hl7::ErrorCode::DataTypeError})};
    const std::string ack = hl7::BuildAck(message, content, "VQ1-1", 0);
    if (!message.Converted()) {
        return;
    }
    // Every value read escapes back to itself.
    for (const char* segment : {"PID", "PV1", "MSH"}) {
        for (size_t field = 3; field < 20; ++field) {
            const std::string value = message.Value(segment, field, 1);
            std::string utf8;
            Require(hl7::Convert(value, "UTF-8", "UTF-8", utf8));
            hl7::Message back;
            hl7::Fault backFault;
            Require(back.Parse("MSH|^~\\&|X|||||||||||||||UTF-8\rZZZ|" +
                                   hl7::Escape(value, hl7::Delimiters{}) + "\r",
                               backFault));
            Require(back.Value("ZZZ", 1) == value);
        }
    }
    hl7::Message answer;
    hl7::Fault answerFault;
    Require(answer.Parse(ack, answerFault));
    Require(answer.Value("MSA", 1) == (read ? "AA" : "AE"));
    Require(answer.Field("MSA", 2) == message.Field("MSH", 10));
    Require(answer.Value("MSH", 10) == "VQ1-1");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const size_t chunk = 1 + data[0] % 64;
    const std::string stream(reinterpret_cast<const char*>(data) + 1, size - 1);
    const Fed whole = Feed(stream, stream.size() + 1);
    const Fed cut = Feed(stream, chunk);
    Require(whole.messages == cut.messages);
    Require(whole.fault == cut.fault);
    for (const std::string& message : whole.messages) {
        CheckMessage(message);
    }
    // The stream itself as one message, as a parser fed no framing sees it.
    CheckMessage(stream);
    return 0;
}
