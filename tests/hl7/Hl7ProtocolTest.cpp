// HL7 version 2 apart from any socket: the MLLP reader fed in every chunking, the message's
// delimiters, fields, repetitions, components and escapes, its character sets, and the
// acknowledgement made for it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "intake/hl7/Ack.h"
#include "intake/hl7/Message.h"
#include "intake/hl7/Mllp.h"

namespace {

using hl7::MllpReader;

// One message used by the parsing and acknowledgement tests. The bars are counted: six of them
// after 2.5 (MSH-12) put the character set in MSH-18, and twelve after the doctor in PV1-7 put
// V0001 in PV1-19. PID-3 carries two repetitions, so adding or dropping a delimiter here shifts
// values that the tests look up by number.
const std::string kA04 =
    "MSH|^~\\&|HIS|MAIN|VARNET|CLINIC|20270104081230||ADT^A04^ADT_A01|MSG00001|P|2.5||||||"
    "UNICODE UTF-8\r"
    "EVN|A04|20270104081230\r"
    "PID|1||P123456^^^MAIN^MR~ID998^^^GOV||张^三||19800101|M\r"
    "PV1|1|O|NEIKE^^^MAIN||||D001^李^四||||||||||||V0001\r";

// What the reader makes of the bytes fed in the pieces cut at the offsets given (in order).
struct Fed {
    std::vector<std::string> messages;
    // The result of the last Feed alone, since FeedCut overwrites it with each piece. A fault
    // found in an early piece shows here only if the reader keeps reporting it on later calls.
    MllpReader::Fault fault = MllpReader::Fault::None;
};

// Feeds one reader piece by piece, so its state has to carry over from call to call, while the
// messages gather in one vector. The cuts must ascend and stay within the bytes, or end - start
// would wrap around as an unsigned number.
Fed FeedCut(const std::string& bytes, const std::vector<size_t>& cuts, size_t max = 4096) {
    MllpReader reader(max);
    Fed fed;
    size_t start = 0;
    std::vector<size_t> ends = cuts;
    // The end of the bytes closes the last piece. With no cuts this is the one piece, and with a
    // cut at the very end the last piece is empty, which the reader must also accept.
    ends.push_back(bytes.size());
    for (const size_t end : ends) {
        fed.fault = reader.Feed(bytes.data() + start, end - start, fed.messages);
        start = end;
    }
    return fed;
}

TEST(Mllp, MessagesComeWholeAndInOrderHoweverTheStreamIsCut) {
    // An ordinary message, a very short one and one of 3000 bytes, still below FeedCut's default
    // bound of 4096, so no fault is due.
    const std::vector<std::string> sent = {kA04, "MSH|^~\\&|A|B\r", std::string(3000, 'x')};
    // Frames back to back, and with the CR LF some senders put after a frame.
    const std::string stream =
        hl7::MllpFrame(sent[0]) + hl7::MllpFrame(sent[1]) + "\r\n" + hl7::MllpFrame(sent[2]);
    // Whole, byte by byte, and cut in two at every offset.
    std::vector<std::vector<size_t>> cuttings = {{}};
    std::vector<size_t> everyByte;
    // Starting at 1 and stopping before the size keeps both pieces of every two-piece cut
    // non-empty. Some of the cuts fall between a frame's two closing bytes, and between the CR and
    // LF after the second frame.
    for (size_t i = 1; i < stream.size(); ++i) {
        everyByte.push_back(i);
        cuttings.push_back({i});
    }
    cuttings.push_back(everyByte);
    for (const std::vector<size_t>& cuts : cuttings) {
        const Fed fed = FeedCut(stream, cuts);
        // ASSERT rather than EXPECT, since one broken rule would otherwise fail at thousands of
        // offsets and print the whole stream's messages for each.
        ASSERT_EQ(fed.fault, MllpReader::Fault::None) << cuts.size() << " cuts";
        ASSERT_EQ(fed.messages, sent) << "cut at " << (cuts.empty() ? 0 : cuts[0]);
    }
}

TEST(Mllp, AFaultEndsTheStreamAfterTheMessagesBeforeIt) {
    struct Case {
        const char* name;
        std::string bytes;
        MllpReader::Fault fault;
    };
    // A whole frame goes ahead of each faulty one, to show that a fault does not take back a
    // message already completed.
    const std::string good = hl7::MllpFrame("MSH|^~\\&|A");
    // With a bound of 100, the 101 bytes of the second case are one too many. A CR LF may stand
    // between frames, as the test above shows, but the G of the first case may not. In the last
    // case the end byte is followed by LF where CR is required.
    const Case cases[] = {
        {"plain text", good + "GET / HTTP/1.1\r\n", MllpReader::Fault::BytesOutsideFrame},
        {"too long", good + "\x0b" + std::string(101, 'y') + "\x1c\r", MllpReader::Fault::TooLarge},
        {"start inside", good + "\x0bMSH|\x0bMSH|\x1c\r", MllpReader::Fault::StartInsideFrame},
        {"end without CR", good + "\x0bMSH|\x1c\n", MllpReader::Fault::NoCarriageReturn},
    };
    for (const Case& c : cases) {
        // A cut of 0 stands for feeding everything at once. The other cuts also leave bytes to be
        // fed after the fault was found, and these must neither clear it nor add a message.
        for (size_t cut = 0; cut <= c.bytes.size(); ++cut) {
            const Fed fed =
                FeedCut(c.bytes, cut == 0 ? std::vector<size_t>{} : std::vector<size_t>{cut}, 100);
            EXPECT_EQ(fed.fault, c.fault) << c.name << ", cut at " << cut;
            // ASSERT guards the index on the next line, which would read past an empty vector.
            ASSERT_EQ(fed.messages.size(), 1u) << c.name << ", cut at " << cut;
            EXPECT_EQ(fed.messages[0], "MSH|^~\\&|A");
        }
    }
    // The bound is the message's: exactly max bytes pass.
    EXPECT_EQ(FeedCut("\x0b" + std::string(100, 'y') + "\x1c\r", {}, 100).messages.size(), 1u);
}

hl7::Message Parsed(const std::string& bytes) {
    hl7::Message message;
    hl7::Fault fault;
    // EXPECT is used because gtest's ASSERT macros return without a value and so cannot stand in a
    // function that returns a Message. After a failed parse the caller still gets the message, and
    // its own checks go on to fail.
    EXPECT_TRUE(message.Parse(bytes, fault)) << fault.field << ": " << fault.text;
    return message;
}

TEST(Hl7Message, FieldsRepetitionsComponentsAndSubcomponents) {
    const hl7::Message message = Parsed(kA04);
    EXPECT_EQ(message.SegmentIds(), (std::vector<std::string>{"MSH", "EVN", "PID", "PV1"}));
    struct Case {
        const char* segment;
        size_t field, component, repetition;
        const char* value;
    };
    // MSH counts differently from other segments: the separator itself is MSH-1 and the encoding
    // characters are MSH-2, returned whole although they contain the component and repetition
    // delimiters. A repetition, field or segment that is not there reads as an empty string, as
    // the third PID-3, PV1-20 and ZZZ show.
    const Case cases[] = {
        {"MSH", 1, 1, 1, "|"},         {"MSH", 2, 1, 1, "^~\\&"},
        {"MSH", 3, 1, 1, "HIS"},       {"MSH", 9, 1, 1, "ADT"},
        {"MSH", 9, 2, 1, "A04"},       {"MSH", 9, 3, 1, "ADT_A01"},
        {"MSH", 10, 1, 1, "MSG00001"}, {"MSH", 18, 1, 1, "UNICODE UTF-8"},
        {"PID", 3, 1, 1, "P123456"},   {"PID", 3, 4, 1, "MAIN"},
        {"PID", 3, 1, 2, "ID998"},     {"PID", 3, 4, 2, "GOV"},
        {"PID", 3, 1, 3, ""},          {"PID", 5, 1, 1, "张"},
        {"PID", 5, 2, 1, "三"},        {"PV1", 3, 1, 1, "NEIKE"},
        {"PV1", 7, 2, 1, "李"},        {"PV1", 19, 1, 1, "V0001"},
        {"PV1", 20, 1, 1, ""},         {"ZZZ", 1, 1, 1, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(message.Value(c.segment, c.field, c.component, c.repetition), c.value)
            << c.segment << "-" << c.field << "." << c.component << " rep " << c.repetition;
    }
    // Subcomponents, with other delimiters, and segments ended with LF or CR LF.
    const hl7::Message other = Parsed("MSH#*$!@#APP\r\nPID###a@b@c*x$y\nPV1#1\r");
    // This header declares # for fields, * for components, $ for repetitions, ! for escapes and @
    // for subcomponents. PID-3 is thus "a@b@c*x$y": its first repetition has the components
    // "a@b@c" and "x", its second is "y".
    EXPECT_EQ(other.Value("MSH", 3), "APP");
    EXPECT_EQ(other.Value("PID", 3, 1, 1, 2), "b");
    EXPECT_EQ(other.Value("PID", 3, 1, 1, 3), "c");
    EXPECT_EQ(other.Value("PID", 3, 2), "x");
    EXPECT_EQ(other.Value("PID", 3, 1, 2), "y");
    EXPECT_EQ(other.Value("PV1", 1), "1");
}

TEST(Hl7Message, EscapesAreReadAndWritten) {
    struct Case {
        const char* escaped;
        const char* value;
    };
    // Each escape opens and closes with a backslash, so two in a row meet as a double backslash.
    // Hexadecimal data must be joined as bytes before it is read as characters: E5BC and A0 mean
    // nothing apart, but together are one three-byte character.
    const Case cases[] = {
        {"A\\F\\B", "A|B"},
        {"A\\S\\B", "A^B"},
        {"A\\T\\B", "A&B"},
        {"A\\R\\B", "A~B"},
        {"A\\E\\B", "A\\B"},
        {"\\X41\\\\X4243\\", "ABC"},
        {"\\XE5BC\\\\XA0\\", "张"},  // a UTF-8 character in hexadecimal, cut in two escapes
        {"\\H\\bold\\N\\", "bold"},  // formatting dropped
        {"line\\.br\\two", "linetwo"},
        {"\\Zlocal\\x", "x"},
        {"\\X4\\", ""},          // not whole bytes: dropped
        {"open\\F", "open\\F"},  // no closing escape: as it stands
    };
    for (const Case& c : cases) {
        // The fifteen bars after X (MSH-3) lead to MSH-18, which declares UTF-8 for the characters
        // the hexadecimal escapes spell out.
        const hl7::Message message =
            Parsed(std::string("MSH|^~\\&|X|||||||||||||||UTF-8\rPID|") + c.escaped + "\r");
        EXPECT_EQ(message.Value("PID", 1), c.value) << c.escaped;
    }
    const hl7::Delimiters d;
    // A raw CR would end the segment, so it is written as the hexadecimal escape X0D, while the
    // delimiters and the backslash have letter escapes of their own.
    EXPECT_EQ(hl7::Escape("a|b^c&d~e\\f\rg", d), "a\\F\\b\\S\\c\\T\\d\\R\\e\\E\\f\\X0D\\g");
    // With the third argument true, the bytes outside ASCII are escaped too, each in an escape of
    // its own.
    EXPECT_EQ(hl7::Escape("张", d, true), "\\XE5\\\\XBC\\\\XA0\\");
    // What Escape writes reads back as it was.
    const std::string tricky = "a|b^c&d~e\\f\\F\\ 张三";
    // The text already holds something that looks like an escape for the separator. Its
    // backslashes must be escaped themselves, or it would come back as a bar.
    const hl7::Message back =
        Parsed("MSH|^~\\&|X|||||||||||||||UNICODE UTF-8\rPID|" + hl7::Escape(tricky, d) + "\r");
    EXPECT_EQ(back.Value("PID", 1), tricky);
}

TEST(Hl7Message, CharacterSetsAreReadIntoUtf8) {
    // 亅 and 乛 are 81 7C and 81 5E in GB18030: their second bytes are "|" and "^".
    const std::string gb = "\x81\x7c\x81\x5e";
    const std::string zhang = "\xd5\xc5";  // 张
    struct Case {
        const char* name;
        std::string charset;
        std::string field;  // as sent
        std::string value;  // in UTF-8
    };
    // Value reads the first component unless told otherwise, so the GB18030 rows expect just the
    // two characters before the real ^. Splitting the raw bytes before decoding them would cut at
    // 7C, inside the first character.
    const Case cases[] = {
        {"UTF-8", "UNICODE UTF-8", "张三", "张三"},
        {"UTF-8 short name", "UTF-8", "张三", "张三"},
        {"GB18030 with delimiter bytes", "GB 18030-2000", gb + "^" + zhang, "亅乛"},
        {"GB18030 component", "GB18030", gb + "^" + zhang, "亅乛"},
        {"GB18030 in hexadecimal", "GB 18030-2000", "\\XD5C5\\", "张"},
        {"8859/1", "8859/1", "Jos\xe9", "José"},
        {"ASCII", "", "Smith", "Smith"},
    };
    for (const Case& c : cases) {
        const hl7::Message message =
            Parsed("MSH|^~\\&|X|||||||||||||||" + c.charset + "\rPID|1||P1||" + c.field + "\r");
        EXPECT_EQ(message.Value("PID", 5), c.value) << c.name;
        // Charset gives back the name as the message spelled it, not a normalized one, and an
        // empty string when MSH-18 is empty.
        EXPECT_EQ(message.Charset(), c.charset) << c.name;
    }
    const hl7::Message second =
        Parsed("MSH|^~\\&|X|||||||||||||||GB18030\rPID|1||P1||" + gb + "^" + zhang + "\r");
    // The ^ that stands as a character of its own still divides, so the second component is whole.
    EXPECT_EQ(second.Value("PID", 5, 2), "张");
    // Chinese in the header itself, a "|" byte in it: MSH-18 is still found, and MSH-4 whole.
    const hl7::Message header =
        Parsed("MSH|^~\\&|HIS|" + gb + "|||||||||||||GB 18030-2000\rPID|1\r");
    EXPECT_EQ(header.Value("MSH", 4), "亅乛");
    EXPECT_EQ(header.Charset(), "GB 18030-2000");
}

TEST(Hl7Message, WhatCannotBeReadIsRefusedNamingTheField) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* field;
        bool header;  // the header was read (an acknowledgement can answer it)
    };
    const std::string msh = "MSH|^~\\&|X|||||||||||||||";
    // The header counts as read once its delimiters are usable, even if its character set or a
    // later segment is then refused. The last case is named by position, counted from 1, since it
    // has no usable id.
    const Case cases[] = {
        {"no MSH", "PID|1\r", "MSH", false},
        {"short", "MSH|", "MSH", false},
        {"two encoding characters alike", "MSH|^^\\&|X\r", "MSH-2", false},
        {"a letter as a delimiter", "MSH|^~\\A|X\r", "MSH-2", false},
        {"unknown set", msh + "ISO IR87\r", "MSH-18", true},
        {"two sets", msh + "UNICODE UTF-8~GB18030\r", "MSH-18", true},
        {"not UTF-8", msh + "UNICODE UTF-8\rPID|\xff\xfe\r", "MSH-18", true},
        {"not ASCII", msh + "\rPID|Jos\xe9\r", "MSH-18", true},
        {"not GB18030", msh + "GB18030\rPID|\x81\r", "MSH-18", true},
        {"a segment without an id", msh + "UTF-8\rP|1\r", "segment 2", true},
    };
    for (const Case& c : cases) {
        // A fresh message for each case, so that HasHeader cannot reflect an earlier one.
        hl7::Message message;
        hl7::Fault fault;
        EXPECT_FALSE(message.Parse(c.bytes, fault)) << c.name;
        EXPECT_EQ(fault.field, c.field) << c.name << ": " << fault.text;
        EXPECT_FALSE(fault.text.empty()) << c.name;
        EXPECT_EQ(message.HasHeader(), c.header) << c.name;
    }
}

// The acknowledgement's segments, each cut into its fields.
std::vector<std::vector<std::string>> Segments(const std::string& ack) {
    std::vector<std::vector<std::string>> segments;
    size_t start = 0;
    while (start < ack.size()) {
        const size_t end = ack.find('\r', start);
        // Without a closing CR, end is npos and the length becomes huge, which substr cuts to what
        // is left.
        const std::string line = ack.substr(start, end - start);
        std::vector<std::string> fields;
        size_t from = 0;
        while (true) {
            const size_t bar = line.find('|', from);
            // The piece after the last bar is kept even if empty, so "a|" gives two fields. An
            // index equals the field number in every segment but MSH, where it is one less: index
            // 17 is MSH-18.
            fields.push_back(line.substr(from, bar == std::string::npos ? bar : bar - from));
            if (bar == std::string::npos) {
                break;
            }
            from = bar + 1;
        }
        segments.push_back(fields);
        start = end == std::string::npos ? ack.size() : end + 1;
    }
    return segments;
}

TEST(Hl7Ack, AnswersTheOriginalWithItsFieldsSwappedAndTheRefusalNamed) {
    const hl7::Message original = Parsed(kA04);
    // The empty last member means no refusal, and so no ERR segment: two segments are expected
    // below.
    const hl7::AckContent accepted{hl7::AckCode::Accepted, "ticket A001 in queue 01", {}};
    const std::string ack = hl7::BuildAck(original, accepted, "VQ1-1", 0);
    ASSERT_EQ(ack.back(), '\r');
    const auto segments = Segments(ack);
    ASSERT_EQ(segments.size(), 2u) << ack;
    const std::vector<std::string>& msh = segments[0];
    ASSERT_GE(msh.size(), 18u);
    EXPECT_EQ(msh[0], "MSH");
    EXPECT_EQ(msh[1], "^~\\&");
    EXPECT_EQ(msh[2], "VARNET");  // MSH-3: the original's receiving application
    EXPECT_EQ(msh[3], "CLINIC");
    EXPECT_EQ(msh[4], "HIS");
    EXPECT_EQ(msh[5], "MAIN");
    // The trigger event A04 is taken over from the original's MSH-9.
    EXPECT_EQ(msh[8], "ACK^A04^ACK");
    EXPECT_EQ(msh[9], "VQ1-1");
    EXPECT_EQ(msh[10], "P");
    EXPECT_EQ(msh[11], "2.5");
    EXPECT_EQ(msh[17], "UNICODE UTF-8");
    // MSA-2 repeats the original's control id from MSH-10, by which the sender matches the answer
    // to its message.
    EXPECT_EQ(segments[1],
              (std::vector<std::string>{"MSA", "AA", "MSG00001", "ticket A001 in queue 01"}));

    const hl7::AckContent refused{
        hl7::AckCode::Error, "PV1-3: no queue for \"X|Y\"",
        hl7::Refusal{{"PV1-3", "no queue for \"X|Y\""}, hl7::ErrorCode::TableValueNotFound}};
    const auto error = Segments(hl7::BuildAck(original, refused, "VQ1-2", 0));
    ASSERT_EQ(error.size(), 3u);
    EXPECT_EQ(error[1][1], "AE");
    EXPECT_EQ(error[1][3], "PV1-3: no queue for \"X\\F\\Y\"");  // escaped
    // Nine entries mean the segment reaches ERR-8, read below.
    ASSERT_EQ(error[2].size(), 9u);
    EXPECT_EQ(error[2][0], "ERR");
    // The refused field's name "PV1-3" is taken apart into segment, segment sequence 1 and field
    // 3. A name without a number, such as "MSH" at the end of this test, leaves the field out.
    EXPECT_EQ(error[2][2], "PV1^1^3");
    EXPECT_EQ(error[2][3], "103^Table value not found^HL70357");
    EXPECT_EQ(error[2][4], "E");
    EXPECT_EQ(error[2][8], "PV1-3: no queue for \"X\\F\\Y\"");

    // In GB18030 the acknowledgement is GB18030, and reads back.
    const std::string gb = "MSH|^~\\&|HIS|MAIN|VQ|C|||ADT^A04|M9|P|2.5||||||GB 18030-2000\r";
    const hl7::AckContent named{hl7::AckCode::Error, "PID-5: 张", {}};
    const std::string gbAck = hl7::BuildAck(Parsed(gb), named, "VQ1-3", 0);
    // D5 C5 is the GB18030 form of the character; in UTF-8 it would be the three bytes E5 BC A0.
    EXPECT_NE(gbAck.find("\xd5\xc5"), std::string::npos);
    EXPECT_EQ(Parsed(gbAck).Value("MSA", 3), "PID-5: 张");

    // A message whose header could not be read still gets an AR, with the standard delimiters.
    hl7::Message unread;
    hl7::Fault fault;
    EXPECT_FALSE(unread.Parse("hello", fault));
    const hl7::AckContent rejected{hl7::AckCode::Rejected, "MSH: no MSH",
                                   hl7::Refusal{{"MSH", "no MSH"}, hl7::ErrorCode::DataTypeError}};
    const auto bare = Segments(hl7::BuildAck(unread, rejected, "VQ1-4", 0));
    ASSERT_EQ(bare.size(), 3u);
    EXPECT_EQ(bare[0][1], "^~\\&");
    EXPECT_EQ(bare[1][1], "AR");
    // No control id was read, so MSA-2 stays empty.
    EXPECT_EQ(bare[1][2], "");
    EXPECT_EQ(bare[2][2], "MSH^1");
}

}  // namespace
