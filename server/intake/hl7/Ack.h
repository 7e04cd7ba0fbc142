// The acknowledgement of an HL7 version 2 message (the original mode's ACK): its MSH answers the
// original's (sending and receiving application and facility swapped, its delimiters, version,
// processing id and character set kept), MSA-1 the code (AA accepted, AE refused for what it
// holds, AR refused as a message: sender, type or form), MSA-2 the original's control id (MSH-10),
// MSA-3 a sentence; a refusal adds an ERR segment with the field's place (ERR-2), the code of
// HL7's table 0357 (ERR-3), the severity E and the sentence (ERR-8).
#pragma once

#include <ctime>
#include <optional>
#include <string>

#include "intake/hl7/Message.h"

namespace hl7 {

enum class AckCode { Accepted, Error, Rejected };
// "AA", "AE", "AR".
const char* AckCodeText(AckCode code);

// HL7 table 0357, the codes a refusal names.
enum class ErrorCode {
    RequiredFieldMissing = 101,
    DataTypeError = 102,
    TableValueNotFound = 103,
    UnsupportedMessageType = 200,
    UnsupportedEventCode = 201,
    UnknownKeyIdentifier = 204,
    DuplicateKeyIdentifier = 205,
    ApplicationInternalError = 207,
};

struct Refusal {
    Fault fault;  // the field ("PV1-3") and the sentence
    ErrorCode code = ErrorCode::DataTypeError;
};

struct AckContent {
    AckCode code = AckCode::Accepted;
    std::string text;                // MSA-3; for a refusal its sentence
    std::optional<Refusal> refusal;  // the ERR segment
};

// The acknowledgement of original (whose header, at least, was read; without one the ACK has the
// standard delimiters and empty applications), made at now with the control id given, in the
// original's character set (ASCII, the sentences' other characters escaped, when that set is not
// read). Segments end with CR; not framed.
std::string BuildAck(const Message& original, const AckContent& content,
                     const std::string& controlId, time_t now);

}  // namespace hl7
