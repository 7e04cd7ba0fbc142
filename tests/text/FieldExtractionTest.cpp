// Reading fields and sections out of message texts, also across double-byte characters whose
// trailing byte is a backtick or a letter (GBK: "乣" is 81 60, "瞏" is B2 60, "睞" is B2 41).
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "support/CallerHarness.h"
#include "text/MessageText.h"

namespace {

// The bytes are spelled as escapes, so the tests do not depend on the encoding of this source
// file. The second character of kGbkNames ends in 0x41, the letter A.
const char kGbkBacktick[] = "\x81\x60";       // 乣
const char kGbkNames[] = "\xB2\x60\xB2\x41";  // 瞏睞

// Copies the array into a vector, whose operator== lets EXPECT_EQ compare the number, order and
// content of the pieces in one go.
std::vector<CString> Pieces(const CStringArray& array) {
    std::vector<CString> pieces;
    for (int i = 0; i < array.GetSize(); ++i) {
        pieces.push_back(array[i]);
    }
    return pieces;
}

struct StrCase {
    CString text;
    const char* key;
    CString expected;
};

// A single slash ends a value, while "//" stands for one slash inside it. A run is read in pairs
// from the left: "a///b" is "a", an escaped slash and then the end, giving "a/". Plain blanks
// around a value are trimmed but "#(20)" survives as a blank, as " x " shows. When a key occurs
// twice the first field wins, and a missing key reads as an empty string, just like a field
// without a value.
TEST(GetStrValueTest, ReadsTheValueOfTheFirstField) {
    const ScopedCodePage gbk(CP_GBK);
    const StrCase cases[] = {
        {"/Data Login/UserId 12", "/Data", "Login"},
        {"/Data Login/UserId 12", "/UserId", "12"},
        {"/Name a//b#(20)/Next x", "/Name", "a/b "},
        {"/QClientId/QueueId 3", "/QClientId", ""},
        {"", "/Name", ""},
        {"/Name  x  /Id 1", "/Name", "x"},
        {"/A 1/A 2", "/A", "1"},
        {"/Name x/", "/Name", "x"},
        {"/Name x//", "/Name", "x/"},
        {"/Name a///b", "/Name", "a/"},
        {"/Name #(20)x#(20)/Id 1", "/Name", " x "},
        {"/Data Login", "/Data ", "Login"},
        {"/Other 1", "/Name", ""},
        // An occurrence after an escaped slash lies inside a value and is not a field.
        {"/Name a//Id 9/Id 3", "/Id", "3"},
        {"/Name a//Id 9", "/Id", ""},
        {"/Name a////Id 9/Id 3", "/Id", "3"},
        {"/Name a///Id 9", "/Id", "9"},
        {CString("/Name ") + kGbkNames + "/Id 1", "/Name", kGbkNames},
        {CString("/Name ") + kGbkBacktick + "/Id 1", "/Id", "1"},
    };
    for (const StrCase& c : cases) {
        EXPECT_EQ(GetStrValue(c.text, c.key), c.expected) << c.text << " " << c.key;
    }
}

struct IntCase {
    CString text;
    const char* key;
    int expected;
};

// A missing key gives -1 and a key without a number gives 0, so a stored -1 cannot be told from a
// missing field. The key matches as a prefix here: "/Count5 7" read with "/Count" gives 5. Numbers
// out of range are clamped to INT_MAX or INT_MIN.
TEST(GetIntValueTest, ReadsDecimalsUpToTheNextSlash) {
    const IntCase cases[] = {
        {"/Count 12/Next 1", "/Count", 12},
        {"/Count abc", "/Count", 0},
        {"/Count", "/Count", 0},
        {"", "/Count", -1},
        {"/NewPos 3//4", "/NewPos", 3},
        {"/Count5 7", "/Count", 5},
        {"/Other 1", "/Count", -1},
        {"/Count  -5 /X", "/Count", -5},
        {"/Count +8", "/Count", 8},
        {"/Count 12ab", "/Count", 12},
        {"/Count - 3", "/Count", 0},
        {"/Count 99999999999", "/Count", INT_MAX},
        {"/Count -99999999999", "/Count", INT_MIN},
        {"/Name a//Count 9/Count 4", "/Count", 4},
    };
    for (const IntCase& c : cases) {
        EXPECT_EQ(GetIntValue(c.text, c.key), c.expected) << c.text << " " << c.key;
    }
}

// The result is the index of the ending slash, or the text length if there is none. In "/A x//y/B"
// the pair at 4 and 5 is skipped and the slash at 7 ends the value. The slash at keyPosition
// itself does not count.
TEST(FindValueEndTest, StopsAtTheFirstSingleSlash) {
    const struct {
        const char* text;
        int keyPosition;
        int expected;
    } cases[] = {
        {"/A x/B y", 0, 4}, {"/A x//y/B", 0, 7}, {"/A x", 0, 4},      {"/A x/", 0, 4},
        {"/A x//", 0, 6},   {"/A x/B y", 4, 8},  {"/A x////B", 0, 9}, {"", 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FindValueEnd(c.text, c.keyPosition), c.expected) << c.text;
    }
}

struct SplitCase {
    CString text;
    const char* delimiter;
    std::vector<CString> expected;
};

// An empty text leaves the array as it was, but a text of blanks empties it. An empty delimiter
// yields the whole text as one piece.
TEST(SplitStringTest, StoresTrimmedNonEmptyPieces) {
    const ScopedCodePage gbk(CP_GBK);
    const CString gbkLogin = CString("/Name ") + kGbkBacktick + "login`x";
    const SplitCase cases[] = {
        {"x , , y", ",", {"x", "y"}},
        {",x,", ",", {"x"}},
        {"   ", ",", {}},
        {"", ",", {"old"}},
        {"`|`rec", "`|`", {"rec"}},
        {"/Data Login`login`/Id 1 `login` /Name d", "`login`", {"/Data Login", "/Id 1", "/Name d"}},
        {"ab", "abc", {"ab"}},
        {"a, ", ", ", {"a"}},
        {"a", "", {"a"}},
        // A marker whose backtick is the trailing byte of a character is not a marker.
        {gbkLogin + "`login`/Id 7", "`login`", {gbkLogin, "/Id 7"}},
        {CString(kGbkBacktick) + "|`b", "`|`", {CString(kGbkBacktick) + "|`b"}},
        {CString("\xB2\x41") + "B,c", "AB", {CString("\xB2\x41") + "B,c"}},
    };
    for (const SplitCase& c : cases) {
        CStringArray pieces;
        // The old entry shows whether a split replaced the content or left it alone.
        pieces.Add("old");
        EXPECT_EQ(SplitString(c.text, pieces, c.delimiter), 0);
        EXPECT_EQ(Pieces(pieces), c.expected) << c.text << " at " << c.delimiter;
    }
}

TEST(SplitStringTest, CutsAtEveryMarkerOfALongText) {
    const ScopedCodePage gbk(CP_GBK);
    CString text;
    std::vector<CString> expected;
    for (int i = 0; i < 2000; ++i) {
        // Each piece ends in a false marker, whose first backtick belongs to the GBK character,
        // directly before the real marker of the next round. Cutting at the false one would leave
        // a lone 0x81 at the end of the piece.
        expected.push_back(FormatString("/Id %d/Name %sqClient`", i, kGbkBacktick));
        text += "`qClient`" + expected.back();
    }
    CStringArray pieces;
    SplitString(text, pieces, "`qClient`");
    EXPECT_EQ(Pieces(pieces), expected);
}

// Unlike GetIntValue, HasKey does not accept a prefix: "/NextQueueIds" does not count as
// "/NextQueueId". The key must be followed by a blank, a slash or the end of the text.
TEST(HasKeyTest, TellsAFieldWithOrWithoutValueFromALongerKey) {
    const struct {
        const char* text;
        BOOL expected;
    } cases[] = {
        {"/A 1/NextQueueId 7", TRUE},
        {"/A 1/NextQueueId /B 2", TRUE},
        {"/A 1/NextQueueId/B 2", TRUE},
        {"/A 1/NextQueueId", TRUE},
        {"/A 1/NextQueueIds 4", FALSE},
        {"/A a//NextQueueId 7", FALSE},
        {"", FALSE},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HasKey(c.text, "/NextQueueId"), c.expected) << c.text;
    }
}

}  // namespace
