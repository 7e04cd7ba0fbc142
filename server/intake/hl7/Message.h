// An HL7 version 2 message in its usual encoding (segments, fields, repetitions, components and
// subcomponents), read apart from any socket.
//
// The message begins with its MSH segment, whose fourth byte is the field separator and whose
// second field (MSH-2) the other delimiters: component, repetition, escape and subcomponent (a
// fifth, v2.7's truncation character, is accepted and not used). Segments end with CR; LF and
// CR LF are taken too, and empty segments are skipped. MSH-18 names the character set of the
// whole message; these are read (with iconv):
//
//   MSH-18                            read as
//   (empty), "ASCII"                  7-bit ASCII
//   "UNICODE UTF-8", "UTF-8"          UTF-8
//   "GB 18030-2000", "GB18030"        GB18030 (GBK and GB2312 are subsets of it)
//   "8859/1"                          ISO 8859-1
//
// Any other set, more than one (ISO 2022 code extensions), or bytes that are not valid in the
// set refuse the message (a Fault naming MSH-18). The message is converted to UTF-8 before it is
// split: a GB18030 character's second byte may be a delimiter's byte (MSH-18 itself is looked for
// in the header read as GB18030 first, so that Chinese text in MSH-3 to MSH-17 cannot hide it).
//
// Values are unescaped as they are read: \F\ \S\ \T\ \R\ \E\ give the field, component,
// subcomponent and repetition separators and the escape character, \Xhh...\ the bytes given in
// hexadecimal (in the message's character set); other escapes (\H\, \N\, \.br\, \Zxx\ and
// the code switches) are dropped, and an escape without its closing escape character is taken
// as it stands.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace hl7 {

struct Delimiters {
    char field = '|';
    char component = '^';
    char repetition = '~';
    char escape = '\\';
    char subcomponent = '&';

    // MSH-2 as these delimiters write it.
    std::string EncodingCharacters() const;
};

// Why a message or one of its values is refused: the field ("MSH-18", "PID-5"; "MSH" for the
// segment as a whole) and a sentence.
struct Fault {
    std::string field;
    std::string text;
};

class Message {
public:
    // Reads the message. False with fault set when it cannot be read; HasHeader() then tells
    // whether its MSH segment was read, so that an acknowledgement can still answer it.
    bool Parse(const std::string& bytes, Fault& fault);
    bool HasHeader() const { return !m_segments.empty(); }
    // The message was converted to UTF-8 (its character set read): its values are UTF-8. Before
    // that only the header's bytes as sent are known.
    bool Converted() const { return m_converted; }
    const Delimiters& GetDelimiters() const { return m_delimiters; }
    // MSH-18's first repetition as sent; empty when absent.
    const std::string& Charset() const { return m_charset; }
    // The iconv name of the message's character set ("UTF-8", "GB18030" ...); empty when MSH-18
    // names none this reads.
    const std::string& IconvCharset() const { return m_iconv; }

    // The value at the field (from 1; MSH-1 is the field separator, MSH-2 the encoding
    // characters) of the first segment with the id, its repetition, component and subcomponent
    // (from 1), unescaped, in UTF-8; empty when absent.
    std::string Value(const std::string& segment, size_t field, size_t component = 1,
                      size_t repetition = 1, size_t subcomponent = 1) const;
    // The field as sent, its escapes kept (in UTF-8, or the bytes as sent when only the header
    // was read); empty when absent.
    std::string Field(const std::string& segment, size_t field) const;
    bool HasSegment(const std::string& id) const { return Find(id) != nullptr; }
    // The segments' ids in order.
    std::vector<std::string> SegmentIds() const;

private:
    struct Segment {
        std::string id;
        std::vector<std::string> fields;  // fields[n] is field n; fields[0] the id
    };
    const Segment* Find(const std::string& id) const;
    // Splits text into segments, with the delimiters read; false with fault on a segment that
    // has no id.
    bool Split(const std::string& text, Fault& fault);
    std::string Unescape(const std::string& text) const;

    Delimiters m_delimiters;
    std::string m_charset;
    std::string m_iconv;
    bool m_converted = false;
    std::vector<Segment> m_segments;
};

// The iconv name of an MSH-18 value (see the table above); empty for one this does not read.
std::string IconvName(const std::string& charset);
// Converts text between two character sets (iconv names). False when a byte is not valid in
// from or a character has no form in to; at is then the offset of the first such byte in text.
bool Convert(const std::string& text, const std::string& from, const std::string& to,
             std::string& out, size_t* at = nullptr);
// text (UTF-8) as a value of a message with these delimiters: every delimiter and the escape
// character escaped, control characters as \Xhh\; with asciiOnly, bytes above 0x7F too.
std::string Escape(const std::string& text, const Delimiters& delimiters, bool asciiOnly = false);

}  // namespace hl7
