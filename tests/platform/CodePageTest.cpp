// Character lengths of the code pages and the conversions to and from UTF-8.
#include <gtest/gtest.h>

#include <ostream>

#include "platform/CodePageTexts.h"
#include "support/CallerHarness.h"

namespace {

// pos and expected are in bytes; pos may also point into the middle of a character.
struct LengthCase {
    int codePage;
    std::string text;
    size_t pos;
    size_t expected;
};

// Names the case in test output (the struct has padding that must not be printed as bytes).
void PrintTo(const LengthCase& c, std::ostream* out) {
    *out << "code page " << c.codePage << " at " << c.pos;
}

class MbCharLengthTest : public testing::TestWithParam<LengthCase> {};

TEST_P(MbCharLengthTest, MeasuresTheCharacterAtPos) {
    const LengthCase& c = GetParam();
    ScopedCodePage page(c.codePage);
    EXPECT_EQ(MbCharLength(c.text.data(), c.text.size(), c.pos), c.expected);
}

// In GBK a pair needs a first byte from 81 to FE and a second from 40 to FE other than 7F; the
// cases sit on both sides of these limits. In UTF-8, cut off, overlong (C0 80) and surrogate (ED
// A0 80) sequences are refused. Whatever forms no character measures 1, so a walk still moves on.
INSTANTIATE_TEST_SUITE_P(
    CodePages, MbCharLengthTest,
    testing::Values(
        LengthCase{CP_GBK, "\x81\x40", 0, 2}, LengthCase{CP_GBK, "\xFE\xFE", 0, 2},
        LengthCase{CP_GBK, "\xD2\x60", 0, 2}, LengthCase{CP_GBK, "\xD2\x60", 1, 1},
        LengthCase{CP_GBK, "\x81\x7F", 0, 1}, LengthCase{CP_GBK, "\x81\x3F", 0, 1},
        LengthCase{CP_GBK, "\x81\xFF", 0, 1}, LengthCase{CP_GBK, "\x80\x41", 0, 1},
        LengthCase{CP_GBK, "\xFF\x41", 0, 1}, LengthCase{CP_GBK, "a\x81", 1, 1},
        LengthCase{CP_UTF8_MB, "\xE8\xAF\xB7", 0, 3},
        LengthCase{CP_UTF8_MB, "\xF0\x9F\x98\x80", 0, 4}, LengthCase{CP_UTF8_MB, "\xC3\xA9", 0, 2},
        LengthCase{CP_UTF8_MB, "\xE8\xAF", 0, 1}, LengthCase{CP_UTF8_MB, "\xE8\x41\x41", 0, 1},
        LengthCase{CP_UTF8_MB, "\xC0\x80", 0, 1}, LengthCase{CP_UTF8_MB, "\xED\xA0\x80", 0, 1},
        LengthCase{CP_UTF8_MB, "\x80", 0, 1}, LengthCase{1252, "\xD2\x60", 0, 1}));

TEST(CodePageConversion, GbkRoundTripsThroughUtf8) {
    ScopedCodePage gbk(CP_GBK);
    const CString gbkText = FromUtf8("请0101号到诊室");
    // Left counts bytes: 2 for the character and 4 digits. The expected literal is split because
    // the digits would otherwise be read as part of the hex escape.
    EXPECT_EQ(gbkText.Left(6),
              "\xC7\xEB"
              "0101");
    EXPECT_EQ(ToUtf8(gbkText), "请0101号到诊室");
    // A character that GBK lacks becomes a single "?".
    EXPECT_EQ(FromUtf8("a😀b"), "a?b");
    // A first byte without its second turns into U+FFFD, the bytes EF BF BD.
    EXPECT_EQ(ToUtf8(CString("\xC7\xEB\x81")), "请\xEF\xBF\xBD");
    EXPECT_EQ(FromUtf8(nullptr), "");
}

TEST(CodePageConversion, OtherCodePagesKeepTheBytes) {
    for (int page : {CP_UTF8_MB, 1252}) {
        ScopedCodePage scoped(page);
        EXPECT_EQ(FromUtf8("请a"), "请a");
        EXPECT_EQ(ToUtf8(CString("请a")), "请a");
    }
    ScopedCodePage utf8(CP_UTF8_MB);
    // Both bytes of the cut character are replaced one by one, hence two U+FFFD.
    EXPECT_EQ(ToUtf8(CString("a\xE8\xAF")), "a\xEF\xBF\xBD\xEF\xBF\xBD");
}

// Kept texts follow the code page: read again after a change, they are in the new one.
TEST(CodePageConversion, KeptTextsAreReadInTheCurrentCodePage) {
    CCodePageTexts texts{"请", "号"};
    // The second round reads GBK again after UTF-8, so a text kept from the wrong page shows in
    // either direction.
    for (int round = 0; round < 2; ++round) {
        {
            ScopedCodePage gbk(CP_GBK);
            EXPECT_EQ(texts[0], "\xC7\xEB");
            EXPECT_EQ(texts[1], "\xBA\xC5");
        }
        ScopedCodePage utf8(CP_UTF8_MB);
        EXPECT_EQ(texts[0], "请");
        EXPECT_EQ(texts[1], "号");
    }
}

// Sets no page itself, so it also relies on the scopes of earlier tests having put the default
// back.
TEST(CodePageConversion, DefaultsToGbk) {
    EXPECT_EQ(_getmbcp(), CP_GBK);
}

}  // namespace
