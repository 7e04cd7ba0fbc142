// Tickets read as the sentence's language says them, the sentence in the template's pieces, and
// the voice each language names: tables of cases, on the speech library alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "speech/Sentence.h"
#include "speech/Voices.h"

namespace {

// Each row goes through SpokenTicket with its own mandarin flag, so A001 appears twice: as "A
// 零零一号" and as "A 0 0 1". Letters keep their case and stand apart by spaces, Mandarin digits run
// together, and leading zeros are said. An empty ticket gives an empty text, without a lone 号.
TEST(SpokenTicketTest, MandarinReadsDigitsOneByOneThenHaoAndEnglishSpellsEachCharacter) {
    struct Case {
        const char* ticket;
        bool mandarin;
        const char* spoken;
    };
    const Case cases[] = {
        {"A001", true, "A 零零一号"},
        {"B120", true, "B 一二零号"},
        {"C0987", true, "C 零九八七号"},
        {"AB7", true, "A B 七号"},
        {"a5", true, "a 五号"},
        {"034", true, "零三四号"},
        {"A001", false, "A 0 0 1"},
        {"B120", false, "B 1 2 0"},
        {"X", false, "X"},
        {"", true, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(speech::SpokenTicket(c.ticket, c.mandarin), c.spoken)
            << c.ticket << (c.mandarin ? " in Mandarin" : " in English");
    }
}

// Checks the two uses of one split: SpokenText joins the pieces into what the synthesizer says,
// and each piece's kind and key are what a voice pack's clip is named by.
TEST(SentencePiecesTest, TheTemplateIsSplitInItsOrderWithTheTicketInPiecesOfItsOwn) {
    using K = speech::Piece::Kind;
    struct Case {
        const char* sentence;
        bool mandarin;
        const char* spoken;
        std::vector<std::pair<K, std::string>> pieces;  // kind and key
    };
    // The values in the order ticket, room, queue, name; a template may use them in another order
    // or leave some out.
    const speech::Fill fill{"A12", "1号诊室", "内科", "李*明"};
    const std::vector<Case> cases = {
        {"请{ticket}到{room}就诊",
         true,
         "请A 一二号到1号诊室就诊",
         {{K::Word, "请"},
          {K::Letter, "A"},
          {K::Digit, "1"},
          {K::Digit, "2"},
          {K::Word, "号"},
          {K::Word, "到"},
          {K::Room, "1号诊室"},
          {K::Word, "就诊"}}},
        // The template's own 号 after the ticket is not said twice.
        {"请{queue}{ticket}号，{name}，到{room}就诊。",
         true,
         "请内科A 一二号，李*明，到1号诊室就诊。",
         {{K::Word, "请"},
          {K::Queue, "内科"},
          {K::Letter, "A"},
          {K::Digit, "1"},
          {K::Digit, "2"},
          {K::Word, "号"},
          {K::Name, "李*明"},
          {K::Word, "到"},
          {K::Room, "1号诊室"},
          {K::Word, "就诊"}}},
        {"Ticket {ticket}, please go to {room}.",
         false,
         "Ticket A 1 2, please go to 1号诊室.",
         {{K::Word, "Ticket"},
          {K::Letter, "A"},
          {K::Digit, "1"},
          {K::Digit, "2"},
          {K::Word, "please go to"},
          {K::Room, "1号诊室"},
          {K::Word, ""}}},
    };
    for (const Case& c : cases) {
        const std::vector<speech::Piece> pieces =
            speech::SentencePieces(c.sentence, fill, c.mandarin);
        // The text keeps the punctuation and spaces that the keys drop: ", please go to " has the
        // key "please go to", and the final "." is a piece with an empty key. Comparing only one
        // of the two would miss a loss in the other.
        EXPECT_EQ(speech::SpokenText(pieces), c.spoken) << c.sentence;
        std::vector<std::pair<K, std::string>> got;
        for (const speech::Piece& piece : pieces) {
            got.emplace_back(piece.kind, piece.key);
        }
        EXPECT_EQ(got, c.pieces) << c.sentence;
    }
}

// Here the sentence is already composed, so tickets must be recognized by their shape. The rows
// hold the limits of that: A006号 keeps its single 号, B012 followed by 到 gets none added, and a
// bare A001 gains one.
TEST(MandarinTicketsTest, TicketsInAComposedSentenceAreReadAndOtherTextIsKept) {
    struct Case {
        const char* sentence;
        const char* spoken;
    };
    const Case cases[] = {
        {"请内科A006号 | 李小明 | 到一号诊室就诊", "请内科A 零零六号 | 李小明 | 到一号诊室就诊"},
        {"请B012到2号诊室就诊", "请B 零一二号到2号诊室就诊"},
        {"A001", "A 零零一号"},
        {"请C100号、C101号", "请C 一零零号、C 一零一号"},
        // Not tickets: no letters before the digits, letters after them, a word then a space.
        {"1号诊室", "1号诊室"},
        {"X2Y", "X2Y"},
        {"Room 12", "Room 12"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(speech::MandarinTickets(c.sentence), c.spoken) << c.sentence;
    }
}

TEST(VoiceNamedTest, LanguageNamesGiveTheirVoiceAndOtherNamesAreVoices) {
    struct Case {
        const char* name;
        const char* voice;
        bool mandarin;
    };
    // Language names match in any case, as ZH-cn and EN show. A name that is no language passes
    // through as the voice itself, and cmn-latn-pinyin given that way still counts as Mandarin.
    const Case cases[] = {
        {"zh-CN", "cmn-latn-pinyin", true},
        {"zh", "cmn-latn-pinyin", true},
        {"cmn", "cmn-latn-pinyin", true},
        {"ZH-cn", "cmn-latn-pinyin", true},
        {"en", "en", false},
        {"EN", "en", false},
        {"cmn-latn-pinyin", "cmn-latn-pinyin", true},
        {"de", "de", false},
        {"en-gb", "en-gb", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(speech::VoiceNamed(c.name), c.voice) << c.name;
        EXPECT_EQ(speech::IsMandarin(c.name), c.mandarin) << c.name;
    }
    // VoiceOf gives a C string, so the characters are compared, not the pointers.
    EXPECT_STREQ(speech::VoiceOf(i18n::Language::ZhCN), "cmn-latn-pinyin");
    EXPECT_STREQ(speech::VoiceOf(i18n::Language::En), "en");
}

// The second argument is the name the error opens with, so that a caller can put its own option or
// key there; the refused rows use "the key" to show it is carried over.
TEST(CheckVoiceTest, AVoiceEspeakNgLacksIsRefusedWithTheKeyAndTheVoicesItHas) {
    std::string error;
    for (const char* voice : {"cmn-latn-pinyin", "en", "en-gb", "de"}) {
        EXPECT_TRUE(speech::CheckVoice(voice, "voice", error))
            << voice << ": " << error << " (Debian's espeak-ng-data)";
    }
    // The empty name is refused like an unknown one; it does not fall back to a default voice.
    for (const char* voice : {"no-such-voice", ""}) {
        EXPECT_FALSE(speech::CheckVoice(voice, "the key", error)) << voice;
        // rfind from position 0 can match only at the start, so this asks whether the error begins
        // with the text.
        EXPECT_EQ(error.rfind("the key: espeak-ng has no voice '" + std::string(voice) + "'", 0),
                  0u)
            << error;
        // The space before and the comma after make each a whole entry: " en," is not found in "
        // en-gb,".
        for (const char* listed : {" cmn-latn-pinyin,", " en,", " de,"}) {
            EXPECT_NE(error.find(listed), std::string::npos) << listed << " in " << error;
        }
    }
}

}  // namespace
