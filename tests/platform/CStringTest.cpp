// CString: character-aware search and replacement under the code pages, trimming, substrings
// and formatting.
#include <gtest/gtest.h>

#include "support/CallerHarness.h"

namespace {

// Real GBK characters whose trailing byte is an ASCII character.
const char kGbkTick1[] = "\x81\x60";  // 乣, trailing byte "`"
const char kGbkTick2[] = "\xC4\x60";  // 腵, trailing byte "`"
const char kGbkA[] = "\xD2\x41";      // 褹, trailing byte "A"
const char kGbkq[] = "\xB0\x61";      // 癮, trailing byte "a"

// Ties the byte escapes above to readable characters. A mistyped byte would otherwise leave the
// cases below testing something that is no character.
TEST(CodePageText, TheGbkTestCharactersAreRealCharacters) {
    ScopedCodePage gbk(CP_GBK);
    EXPECT_EQ(FromUtf8("乣腵褹癮"), CString(kGbkTick1) + kGbkTick2 + kGbkA + kGbkq);
}

// The name becomes part of the test's name, so it must be unique and made of letters and digits.
// start and expected count bytes, not characters.
struct FindCase {
    const char* name;
    int codePage;
    std::string text;
    const char* sub;
    int start;
    int expected;
};

// The test framework finds this by the argument type and prints the name instead of the raw bytes
// of the struct.
void PrintTo(const FindCase& c, std::ostream* os) {
    *os << c.name;
}

class FindTest : public testing::TestWithParam<FindCase> {};

TEST_P(FindTest, FindsOnlyWhereACharacterBegins) {
    const FindCase& c = GetParam();
    ScopedCodePage page(c.codePage);
    EXPECT_EQ(CString(c.text).Find(c.sub, c.start), c.expected);
    // A pattern of one byte also goes through the overload for a single char, which must agree.
    if (std::char_traits<char>::length(c.sub) == 1) {
        EXPECT_EQ(CString(c.text).Find(c.sub[0], c.start), c.expected);
    }
}

// Bytes 81 60 60: the real "`" is at 2, while a plain byte search stops at 1, inside the
// character.
const std::string kTickAfterChar = std::string(kGbkTick1) + "`";
// The character takes bytes 0 and 1 and "qClient" 2 to 8, so the real marker starts at 9. A byte
// search would match at 1, as the trailing byte is followed by "qClient" too.
const std::string kMarkerAfterChar = std::string(kGbkTick2) + "qClient`qClient";
const std::string kLetterAfterChar = std::string(kGbkA) + "A";
const std::string kTwoCharsThenTick = std::string(kGbkTick1) + kGbkTick1 + "`";
// "ab`" is at 0 to 2, a character at 3, "a" at 5, a character at 6 and "`" at 8. Searching "a"
// from 1 must pass the trailing byte at 4 and give 5.
const std::string kMixed = std::string("ab`") + kGbkq + "a" + kGbkTick2 + "`";
const std::string kUtf8Tick = "\xE8\xAF\xB7`";  // 请 in UTF-8, then "`"

// The same bytes are searched under several code pages, since the page alone decides where
// characters begin. The last cases fix the limits: an empty pattern is found at start, a start
// past the end gives -1 and a negative one counts as 0.
INSTANTIATE_TEST_SUITE_P(
    CodePages, FindTest,
    testing::Values(FindCase{"GbkTickAfterTickChar", CP_GBK, kTickAfterChar, "`", 0, 2},
                    FindCase{"Utf8TickAfterTickChar", CP_UTF8_MB, kTickAfterChar, "`", 0, 1},
                    FindCase{"SingleByteTickAfterTickChar", 1252, kTickAfterChar, "`", 0, 1},
                    FindCase{"GbkMarker", CP_GBK, kMarkerAfterChar, "`qClient", 0, 9},
                    FindCase{"Utf8Marker", CP_UTF8_MB, kMarkerAfterChar, "`qClient", 0, 1},
                    FindCase{"SingleByteMarker", 1252, kMarkerAfterChar, "`qClient", 0, 1},
                    FindCase{"GbkLetter", CP_GBK, kLetterAfterChar, "A", 0, 2},
                    FindCase{"SingleByteLetter", 1252, kLetterAfterChar, "A", 0, 1},
                    FindCase{"GbkOnlyInsideChars", CP_GBK, std::string(kGbkTick1) + kGbkTick2, "`",
                             0, -1},
                    FindCase{"GbkSkipsSeveralInsideChars", CP_GBK, kTwoCharsThenTick, "`", 0, 4},
                    FindCase{"GbkStartOnTrailingByte", CP_GBK, kTickAfterChar, "`", 1, 2},
                    FindCase{"GbkMixedFromStart", CP_GBK, kMixed, "a", 0, 0},
                    FindCase{"GbkMixedAfterFirst", CP_GBK, kMixed, "a", 1, 5},
                    FindCase{"GbkMixedTick", CP_GBK, kMixed, "`", 3, 8},
                    FindCase{"Utf8TextUnderUtf8", CP_UTF8_MB, kUtf8Tick, "`", 0, 3},
                    // The same bytes read as GBK are two characters, the second one ending in "`".
                    FindCase{"Utf8TextUnderGbk", CP_GBK, kUtf8Tick, "`", 0, -1},
                    FindCase{"EmptySubAtStart", CP_GBK, "abc", "", 2, 2},
                    FindCase{"StartPastEnd", CP_GBK, "abc", "c", 4, -1},
                    FindCase{"NegativeStart", CP_GBK, "abc", "a", -3, 0},
                    FindCase{"SubLongerThanText", CP_GBK, "ab", "abc", 0, -1}),
    [](const testing::TestParamInfo<FindCase>& info) { return std::string(info.param.name); });

// Each of the 50000 rounds adds 3 bytes, so the real "`" is at 150000, behind 50000 false ones in
// trailing bytes. A search that walked from the beginning again for each of them would take
// quadratic time.
TEST(CStringFind, LongGbkTextIsWalkedCorrectly) {
    ScopedCodePage gbk(CP_GBK);
    std::string text;
    for (int i = 0; i < 50000; ++i) {
        text += kGbkTick2;
        text += 'x';
    }
    text += "`end";
    EXPECT_EQ(CString(text).Find("`end"), 150000);
    EXPECT_EQ(CString(text).Find('`'), 150000);
}

// replaced is the count Replace returns, result the whole text afterwards.
struct ReplaceCase {
    const char* name;
    int codePage;
    std::string text;
    const char* from;
    const char* to;
    int replaced;
    std::string result;
};

void PrintTo(const ReplaceCase& c, std::ostream* os) {
    *os << c.name;
}

class ReplaceTest : public testing::TestWithParam<ReplaceCase> {};

TEST_P(ReplaceTest, ReplacesWhereACharacterBegins) {
    const ReplaceCase& c = GetParam();
    ScopedCodePage page(c.codePage);
    CString text(c.text);
    EXPECT_EQ(text.Replace(c.from, c.to), c.replaced);
    EXPECT_EQ(text.Str(), c.result);
}

// Bytes 81 60 60 61 60: two real "`" in GBK, three when each byte is a character.
const std::string kTicks = std::string(kGbkTick1) + "`a`";

// The search goes on behind each match: "aaa" loses its first two letters to "b" and the single
// "a" left no longer matches. Inserted text is not searched again, or "/" to "//" would never end.
INSTANTIATE_TEST_SUITE_P(
    CodePages, ReplaceTest,
    testing::Values(ReplaceCase{"Gbk", CP_GBK, kTicks, "`", "|", 2, std::string(kGbkTick1) + "|a|"},
                    ReplaceCase{"SingleByte", 1252, kTicks, "`", "|", 3, "\x81||a|"},
                    ReplaceCase{"GbkLetter", CP_GBK, std::string(kGbkq) + "a", "a", "", 1, kGbkq},
                    ReplaceCase{"NonOverlapping", CP_GBK, "aaa", "aa", "b", 1, "ba"},
                    ReplaceCase{"Growing", CP_GBK, "/a/b", "/", "//", 2, "//a//b"},
                    ReplaceCase{"NothingFound", CP_GBK, "abc", "x", "y", 0, "abc"},
                    ReplaceCase{"EmptyFrom", CP_GBK, "abc", "", "y", 0, "abc"}),
    [](const testing::TestParamInfo<ReplaceCase>& info) { return std::string(info.param.name); });

TEST(CStringTrim, RemovesTheSixWhiteSpacesAtBothEndsOnly) {
    CString text(" \t\n\v\f\ra b\t\r\n \f\v");
    // Each trim gets its own copy, so no result depends on an earlier one.
    CString left = text;
    CString right = text;
    EXPECT_EQ(text.Trim(), "a b");
    EXPECT_EQ(left.TrimLeft(), "a b\t\r\n \f\v");
    EXPECT_EQ(right.TrimRight(), " \t\n\v\f\ra b");
    CString blank(" \t\r\n");
    EXPECT_EQ(blank.Trim(), "");
}

TEST(CStringSubstrings, ClampToTheText) {
    const CString text("abcdef");
    EXPECT_EQ(text.Mid(2), "cdef");
    EXPECT_EQ(text.Mid(2, 3), "cde");
    EXPECT_EQ(text.Mid(4, 10), "ef");
    // A negative start becomes 0 and the count stays whole: "ab", not "a".
    EXPECT_EQ(text.Mid(-1, 2), "ab");
    EXPECT_EQ(text.Mid(6), "");
    EXPECT_EQ(text.Mid(9, 1), "");
    EXPECT_EQ(text.Mid(1, -1), "");
    EXPECT_EQ(text.Left(2), "ab");
    EXPECT_EQ(text.Left(10), "abcdef");
    EXPECT_EQ(text.Left(-1), "");
    EXPECT_EQ(text.Right(2), "ef");
    EXPECT_EQ(text.Right(10), "abcdef");
    EXPECT_EQ(text.Right(0), "");
}

TEST(CStringFormat, FormatsTextsOfAnyLengthAndItsOwnText) {
    // Long enough to outgrow a small fixed buffer.
    const std::string longValue(1000, 'v');
    CString text;
    text.Format("/Id %s/Count %d", longValue.c_str(), 42);
    EXPECT_EQ(text.Str(), "/Id " + longValue + "/Count 42");

    text = "ab";
    // The arguments point into the text being assigned, so the result must be complete before the
    // old characters are released.
    text.Format("%s-%s", text.GetString(), text.GetString());
    EXPECT_EQ(text, "ab-ab");
    EXPECT_EQ(FormatString("%u|%s", 7u, "x"), "7|x");
}

TEST(CStringBasics, NullTextsReadAsEmpty) {
    // A typed pointer, so the calls below choose the const char* overloads.
    const char* none = nullptr;
    CString text(none);
    EXPECT_TRUE(text.IsEmpty());
    text = "a";
    text += none;
    EXPECT_EQ(text, "a");
    text = none;
    EXPECT_EQ(text, "");
    // Null is not treated like the empty pattern here, which is found at start.
    EXPECT_EQ(CString("a").Find(none), -1);
    // A null replacement deletes the match, which still counts as one.
    EXPECT_EQ(CString("abc").Replace("b", none), 1);
}

}  // namespace
