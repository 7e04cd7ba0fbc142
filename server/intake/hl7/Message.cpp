/*
 * Reads one message in two passes and hands out its values. Parse checks the delimiters, splits
 * the header from the raw bytes to find the character set, then converts the whole message to
 * UTF-8 and splits it again with the same delimiters. Both passes fill m_segments through Split,
 * and Field, Value and SegmentIds read from it, so they give nothing before Parse has run. Value
 * unescapes on reading, with the delimiters and character set that Parse left in the object.
 * Escape does the reverse for values being written.
 */
#include "intake/hl7/Message.h"

#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace hl7 {
namespace {

// text cut at every sep.
std::vector<std::string> SplitAt(const std::string& text, char sep) {
    // Text without sep, even empty text, gives one part, so the result is never empty and Split
    // can take fields[0] unchecked. "a||b" gives "a", "" and "b".
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        const size_t end = text.find(sep, start);
        parts.push_back(
            text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) {
            return parts;
        }
        start = end + 1;
    }
}

// The part (from 1) of text cut at sep; empty when there is none.
std::string Part(const std::string& text, char sep, size_t index) {
    size_t start = 0;
    for (size_t i = 1; i < index; ++i) {
        start = text.find(sep, start);
        if (start == std::string::npos) {
            return {};
        }
        ++start;
    }
    const size_t end = text.find(sep, start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// MSH-18 of the MSH segment's text, as the field separator cuts it.
std::string CharsetField(const std::string& header, char field) {
    // MSH-1 is not inserted here as Split does, so field n sits at n - 1 and MSH-18 at index 17.
    const std::vector<std::string> fields = SplitAt(header, field);
    return fields.size() > 17 ? fields[17] : std::string();  // fields[0] is "MSH", [1] MSH-2
}

// Only printable ASCII punctuation passes. Such a character is the same single byte in UTF-8, so
// the delimiters read from the raw header still fit the converted text.
bool Delimiter(char ch) {
    const auto byte = static_cast<unsigned char>(ch);
    return byte > 0x20 && byte < 0x7f && std::isalnum(byte) == 0;
}

int HexDigit(char ch) {
    if (ch >= '0' && ch <= '9') {
        return ch - '0';
    }
    if (ch >= 'A' && ch <= 'F') {
        return ch - 'A' + 10;
    }
    if (ch >= 'a' && ch <= 'f') {
        return ch - 'a' + 10;
    }
    return -1;
}

}  // namespace

std::string Delimiters::EncodingCharacters() const {
    return {component, repetition, escape, subcomponent};
}

std::string IconvName(const std::string& charset) {
    // The match is exact, capitals included: "utf-8" gives an empty name, which Parse refuses.
    if (charset.empty() || charset == "ASCII") {
        return "ASCII";
    }
    if (charset == "UNICODE UTF-8" || charset == "UTF-8") {
        return "UTF-8";
    }
    if (charset == "GB 18030-2000" || charset == "GB18030") {
        return "GB18030";
    }
    if (charset == "8859/1") {
        return "ISO-8859-1";
    }
    return {};
}

bool Convert(const std::string& text, const std::string& from, const std::string& to,
             std::string& out, size_t* at) {
    out.clear();
    iconv_t converter = iconv_open(to.c_str(), from.c_str());
    if (converter == reinterpret_cast<iconv_t>(-1)) {
        if (at != nullptr) {
            *at = 0;
        }
        return false;
    }
    std::string input = text;
    char* in = input.data();
    size_t inLeft = input.size();
    char buffer[4096];
    bool converted = true;
    // The last call, with no input, ends a stateful set's shift sequence.
    while (true) {
        char* next = buffer;
        size_t outLeft = sizeof buffer;
        const size_t result = iconv(converter, inLeft > 0 ? &in : nullptr,
                                    inLeft > 0 ? &inLeft : nullptr, &next, &outLeft);
        out.append(buffer, static_cast<size_t>(next - buffer));
        if (result != static_cast<size_t>(-1)) {
            if (inLeft == 0) {
                break;
            }
            continue;
        }
        // The buffer is full, the input is not bad: in already points past what was converted, and
        // the next turn goes on with an empty buffer. 5000 ASCII bytes to UTF-8 take two turns,
        // 4096 and 904.
        if (errno == E2BIG) {
            continue;
        }
        converted = false;  // EILSEQ, or EINVAL: a character cut at the end
        break;
    }
    if (!converted && at != nullptr) {
        *at = static_cast<size_t>(in - input.data());
    }
    iconv_close(converter);
    return converted;
}

std::string Escape(const std::string& text, const Delimiters& delimiters, bool asciiOnly) {
    std::string escaped;
    escaped.reserve(text.size());
    const char e = delimiters.escape;
    for (const char ch : text) {
        const auto byte = static_cast<unsigned char>(ch);
        const char* code = ch == delimiters.field          ? "F"
                           : ch == delimiters.component    ? "S"
                           : ch == delimiters.subcomponent ? "T"
                           : ch == delimiters.repetition   ? "R"
                           : ch == e                       ? "E"
                                                           : nullptr;
        if (code != nullptr) {
            escaped += e;
            escaped += code;
            escaped += e;
        } else if (byte < 0x20 || byte == 0x7f || (asciiOnly && byte > 0x7f)) {
            char hex[8];
            // Bytes, not characters, are written: with asciiOnly and the default escape character,
            // "é" in UTF-8 becomes \XC3\\XA9\, two escapes in a row.
            std::snprintf(hex, sizeof hex, "X%02X", byte);
            escaped += e;
            escaped += hex;
            escaped += e;
        } else {
            escaped += ch;
        }
    }
    return escaped;
}

bool Message::Parse(const std::string& bytes, Fault& fault) {
    // Everything from an earlier Parse is dropped first, so after a refusal HasHeader() and
    // Converted() tell only how far this message got.
    m_segments.clear();
    m_charset.clear();
    m_iconv.clear();
    m_converted = false;
    m_delimiters = Delimiters{};
    if (bytes.size() < 8 || bytes.compare(0, 3, "MSH") != 0) {
        fault = {"MSH", "the message does not begin with an MSH segment"};
        return false;
    }
    Delimiters read;
    read.field = bytes[3];
    const size_t encodingEnd = bytes.find(read.field, 4);
    const std::string encoding =
        bytes.substr(4, encodingEnd == std::string::npos ? std::string::npos : encodingEnd - 4);
    bool distinct = Delimiter(read.field) && (encoding.size() == 4 || encoding.size() == 5);
    // Each character is compared with the separator and with those after it, which is enough to
    // find any equal pair: in "^~\^" the first turn finds the second "^" at index 3.
    for (size_t i = 0; distinct && i < encoding.size(); ++i) {
        distinct = Delimiter(encoding[i]) && encoding[i] != read.field &&
                   encoding.find(encoding[i], i + 1) == std::string::npos;
    }
    if (!distinct || encodingEnd == std::string::npos) {
        fault = {"MSH-2",
                 "expected the field separator and four distinct encoding characters "
                 "(\"|^~\\&\")"};
        return false;
    }
    read.component = encoding[0];
    read.repetition = encoding[1];
    read.escape = encoding[2];
    read.subcomponent = encoding[3];
    m_delimiters = read;
    // The header as sent, for MSH-18 and for an acknowledgement of a message refused below.
    const size_t headerEnd = bytes.find_first_of("\r\n");
    const std::string header = bytes.substr(0, headerEnd);
    if (!Split(header, fault)) {
        return false;
    }
    // In GB18030 a character's second byte may be the field separator's: a header that reads as
    // GB18030 and names GB18030 is cut after its conversion.
    std::string charsets = CharsetField(header, read.field);
    std::string converted;
    if (Convert(header, "GB18030", "UTF-8", converted)) {
        const std::string named = CharsetField(converted, read.field);
        // A character with the bytes 0x81 0x7C in MSH-4 gives the raw cut at "|" one field too
        // many, so index 17 holds MSH-17; the converted cut does not have it. A header that
        // converts but names another set keeps the raw cut.
        if (IconvName(Part(named, read.repetition, 1)) == "GB18030") {
            charsets = named;
        }
    }
    // Stored before the checks below, so that Charset() still answers for a message they refuse.
    m_charset = Part(charsets, read.repetition, 1);
    if (charsets.find(read.repetition) != std::string::npos) {
        fault = {"MSH-18", "more than one character set (code extensions) is not read"};
        return false;
    }
    m_iconv = IconvName(m_charset);
    if (m_iconv.empty()) {
        fault = {"MSH-18", "the character set \"" + m_charset +
                               "\" is not read here (expected UNICODE UTF-8, GB 18030-2000, "
                               "8859/1 or ASCII)"};
        return false;
    }
    std::string text;
    size_t at = 0;
    if (!Convert(bytes, m_iconv, "UTF-8", text, &at)) {
        fault = {"MSH-18",
                 "the byte at offset " + std::to_string(at) + " is not valid in " +
                     (m_charset.empty() ? std::string("ASCII (MSH-18 is empty)") : m_charset)};
        return false;
    }
    // Split appends, so without this the header segment of the first pass would stand twice. If
    // the second pass then fails, the segments before the bad one remain.
    m_segments.clear();
    m_converted = true;
    return Split(text, fault);
}

bool Message::Split(const std::string& text, Fault& fault) {
    size_t start = 0;
    size_t number = 0;
    while (start < text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        // The second byte of a CR LF gives an empty line here. It is skipped before number is
        // raised, so a fault counts only segments with content.
        if (line.empty()) {
            continue;
        }
        ++number;
        Segment segment;
        segment.fields = SplitAt(line, m_delimiters.field);
        segment.id = segment.fields[0];
        const bool id = segment.id.size() == 3 &&
                        std::all_of(segment.id.begin(), segment.id.end(), [](char ch) {
                            return (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
                        });
        if (!id) {
            fault = {"segment " + std::to_string(number),
                     "expected a segment id of three capital letters or digits"};
            return false;
        }
        // "MSH|^~\&|A" is cut into three parts; after the insertion fields[2] is "^~\&" and
        // fields[3] is "A". In other segments the cut already puts field n at index n.
        if (number == 1) {
            // MSH-1 is the separator itself: the fields after it keep their numbers.
            segment.fields.insert(segment.fields.begin() + 1, std::string(1, m_delimiters.field));
        }
        m_segments.push_back(std::move(segment));
    }
    return true;
}

// The pointer goes into m_segments and holds only until the next Parse. Of several segments with
// the same id the first is the one reached, here and through Field and Value.
const Message::Segment* Message::Find(const std::string& id) const {
    for (const Segment& segment : m_segments) {
        if (segment.id == id) {
            return &segment;
        }
    }
    return nullptr;
}

std::vector<std::string> Message::SegmentIds() const {
    std::vector<std::string> ids;
    for (const Segment& segment : m_segments) {
        ids.push_back(segment.id);
    }
    return ids;
}

std::string Message::Field(const std::string& segment, size_t field) const {
    const Segment* found = Find(segment);
    return found == nullptr || field >= found->fields.size() ? std::string() : found->fields[field];
}

std::string Message::Value(const std::string& segment, size_t field, size_t component,
                           size_t repetition, size_t subcomponent) const {
    const std::string whole = Field(segment, field);
    // These two fields hold the delimiters themselves: cutting "^~\&" at "~" and then at "^" would
    // leave nothing.
    if (segment == "MSH" && field <= 2) {
        return whole;
    }
    // The outermost cut comes first: for repetition 1, component 2 and subcomponent 2, "A^B&C~D"
    // becomes "A^B&C", "B&C", then "C". Unescaping comes last, so that an escaped delimiter is not
    // taken for a cut.
    const std::string value = Part(
        Part(Part(whole, m_delimiters.repetition, repetition), m_delimiters.component, component),
        m_delimiters.subcomponent, subcomponent);
    return Unescape(value);
}

std::string Message::Unescape(const std::string& text) const {
    const char e = m_delimiters.escape;
    std::string out;
    // The bytes of hexadecimal escapes in a row, converted together: a character may be cut
    // between two of them.
    std::string bytes;
    // A run that does not convert is dropped whole. With m_iconv empty, as when only the header
    // was read, the bytes are taken as ASCII.
    const auto flush = [&]() {
        std::string converted;
        if (!bytes.empty() &&
            Convert(bytes, m_iconv.empty() ? "ASCII" : m_iconv, "UTF-8", converted)) {
            out += converted;
        }
        bytes.clear();
    };
    size_t i = 0;
    while (i < text.size()) {
        const size_t open = text.find(e, i);
        // Plain text before the next escape, or no escape left, ends the run of hexadecimal bytes,
        // which must be written out before that text.
        if (open != i) {
            flush();
        }
        if (open == std::string::npos) {
            out.append(text, i, std::string::npos);
            break;
        }
        out.append(text, i, open - i);
        const size_t close = text.find(e, open + 1);
        if (close == std::string::npos) {
            out.append(text, open, std::string::npos);  // not an escape: as it stands
            break;
        }
        const std::string code = text.substr(open + 1, close - open - 1);
        i = close + 1;
        // "X4E2D" has five characters, the X and two pairs. An even length would leave half a
        // byte, so such a code goes on below and is dropped.
        if (code.size() >= 3 && code[0] == 'X' && code.size() % 2 == 1) {
            std::string read;
            for (size_t k = 1; k + 1 < code.size(); k += 2) {
                const int high = HexDigit(code[k]);
                const int low = HexDigit(code[k + 1]);
                if (high < 0 || low < 0) {
                    // One wrong digit voids the whole escape, the pairs already read included.
                    read.clear();
                    break;
                }
                read += static_cast<char>(high * 16 + low);
            }
            bytes += read;
            continue;
        }
        flush();
        if (code == "F") {
            out += m_delimiters.field;
        } else if (code == "S") {
            out += m_delimiters.component;
        } else if (code == "T") {
            out += m_delimiters.subcomponent;
        } else if (code == "R") {
            out += m_delimiters.repetition;
        } else if (code == "E") {
            out += e;
        }
        // Any other escape (formatting, code switches, local ones) is dropped.
    }
    flush();
    return out;
}

}  // namespace hl7
