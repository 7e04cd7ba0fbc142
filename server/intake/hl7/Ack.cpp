/*
 * Builds the reply to an HL7 message as segments ended by CR: MSH, MSA and, for a refusal, ERR.
 * Build writes the text, either in UTF-8 or with its sentences in escaped ASCII, and BuildAck
 * chooses between the two. Where the original's character set was read and is not ASCII, the UTF-8
 * text is converted to it, and a failed conversion leads to a second build in ASCII.
 */
#include "intake/hl7/Ack.h"

#include <cstdlib>

namespace hl7 {
namespace {

const char* ErrorText(ErrorCode code) {
    switch (code) {
        case ErrorCode::RequiredFieldMissing:
            return "Required field missing";
        case ErrorCode::DataTypeError:
            return "Data type error";
        case ErrorCode::TableValueNotFound:
            return "Table value not found";
        case ErrorCode::UnsupportedMessageType:
            return "Unsupported message type";
        case ErrorCode::UnsupportedEventCode:
            return "Unsupported event code";
        case ErrorCode::UnknownKeyIdentifier:
            return "Unknown key identifier";
        case ErrorCode::DuplicateKeyIdentifier:
            return "Duplicate key identifier";
        case ErrorCode::ApplicationInternalError:
            return "Application internal error";
    }
    return "Error";
}

// ERR-2, the error's location, from a field's name: "PV1-3" is PV1^1^3, "MSH" is MSH^1.
std::string Location(const std::string& field, char component) {
    // A name shorter than three characters, or with its first dash anywhere but at index 3, leaves
    // ERR-2 empty: PV-1 has its dash at 2.
    const size_t dash = field.find('-');
    if (field.size() < 3 || (dash != std::string::npos && dash != 3)) {
        return {};
    }
    std::string location = field.substr(0, 3) + component + "1";
    if (dash != std::string::npos) {
        location += component + std::to_string(std::atoi(field.c_str() + 4));
    }
    return location;
}

}  // namespace

const char* AckCodeText(AckCode code) {
    switch (code) {
        case AckCode::Accepted:
            return "AA";
        case AckCode::Error:
            return "AE";
        case AckCode::Rejected:
            return "AR";
    }
    return "AR";
}

namespace {

// The acknowledgement in UTF-8, or with ascii its sentences in escaped ASCII.
std::string Build(const Message& original, const AckContent& content, const std::string& controlId,
                  time_t now, bool ascii) {
    const Delimiters& d = original.GetDelimiters();
    // The trigger, the control id and the sentences pass through Escape, so that a delimiter
    // inside them cannot split a field.
    const auto text = [&](const std::string& value) { return Escape(value, d, ascii); };
    // Without an MSH these are empty, and the defaults below, 2.5 and P, fill the version and the
    // processing id.
    const auto field = [&](size_t n) {
        return original.HasHeader() ? original.Field("MSH", n) : "";
    };
    char stamp[32];
    tm local{};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
    const std::string f(1, d.field);
    const std::string c(1, d.component);
    // For an original of type ADT^A01 this is A01, and MSH-9 becomes ACK^A01^ACK.
    const std::string trigger = original.HasHeader() ? original.Value("MSH", 9, 2) : "";
    const std::string version = field(12).empty() ? "2.5" : field(12);
    // MSH-1 is the separator itself, so the encoding characters follow directly as MSH-2. The
    // empty place after the stamp is MSH-8.
    std::string ack = "MSH" + f + d.EncodingCharacters() + f + field(5) + f + field(6) + f +
                      field(3) + f + field(4) + f + stamp + f + f + "ACK" + c + text(trigger) + c +
                      "ACK" + f + text(controlId) + f +
                      (field(11).empty() ? std::string("P") : field(11)) + f + version;
    // The set the message was read in (MSH-18 as found in its bytes), which the ACK is written in.
    if (original.Converted() && !original.Charset().empty()) {
        // Six separators after MSH-12 leave 13 to 17 empty and put the set in MSH-18.
        ack += f + f + f + f + f + f + original.Charset();
    }
    ack += "\r";
    ack += "MSA" + f + AckCodeText(content.code) + f + field(10);
    if (!content.text.empty()) {
        ack += f + text(content.text);
    }
    ack += "\r";
    if (content.refusal) {
        // With the usual delimiters a missing PV1-3 gives ERR||PV1^1^3|101^Required field
        // missing^HL70357|E|||| and then the sentence: the four separators after E leave ERR-5 to
        // ERR-7 empty.
        const Refusal& refusal = *content.refusal;
        ack += "ERR" + f + f + Location(refusal.fault.field, d.component) + f +
               std::to_string(static_cast<int>(refusal.code)) + c + text(ErrorText(refusal.code)) +
               c + "HL70357" + f + "E" + f + f + f + f +
               text(refusal.fault.field.empty() ? refusal.fault.text
                                                : refusal.fault.field + ": " + refusal.fault.text) +
               "\r";
    }
    return ack;
}

}  // namespace

std::string BuildAck(const Message& original, const AckContent& content,
                     const std::string& controlId, time_t now) {
    // With no set to write in, or with ASCII, Convert is skipped: the escaped sentences are plain
    // ASCII already.
    if (!original.Converted() || original.IconvCharset() == "ASCII") {
        return Build(original, content, controlId, now, true);
    }
    std::string converted;
    // Every character of the acknowledgement came from the original or from our own sentences,
    // which name its values; one the set cannot hold makes the sentences escaped ASCII.
    if (Convert(Build(original, content, controlId, now, false), "UTF-8", original.IconvCharset(),
                converted)) {
        return converted;
    }
    return Build(original, content, controlId, now, true);
}

}  // namespace hl7
