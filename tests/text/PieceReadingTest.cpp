// Reading pieces without copies: CPieceReader yields what SplitString stores, SplitString reuses
// the strings of its array, and the redaction that tells when there is nothing to redact.
#include <gtest/gtest.h>

#include <vector>

#include "support/CallerHarness.h"
#include "text/MessageText.h"

namespace {

std::vector<CString> ReadAll(const CString& text, const CString& delimiter) {
    CPieceReader reader(text, delimiter);
    std::vector<CString> pieces;
    const char* piece = nullptr;
    int length = 0;
    while (reader.Next(piece, length)) {
        pieces.emplace_back(piece, length);
    }
    return pieces;
}

std::vector<CString> Split(const CString& text, const CString& delimiter) {
    CStringArray array;
    SplitString(text, array, delimiter);
    std::vector<CString> pieces;
    for (int i = 0; i < array.GetSize(); ++i) {
        pieces.push_back(array[i]);
    }
    return pieces;
}

TEST(PieceReader, ReadsWhatSplitStringStores) {
    ScopedCodePage codePage(CP_GBK);
    struct Case {
        const char* text;
        const char* delimiter;
        std::vector<CString> pieces;
    };
    const Case cases[] = {
        {"A01,12`|`A02,7`|` `|`A03,30 ", "`|`", {"A01,12", "A02,7", "A03,30"}},
        {" a , ,b,", ",", {"a", "b"}},
        {"/Id 1`QClientData`/Id 2`QClientData`/Id 3", "`QClientData`", {"/Id 1", "/Id 2", "/Id 3"}},
        // The backtick that is the trailing byte of a GBK character does not cut.
        {"x\x81`|`y`|`z", "`|`", {"x\x81`|`y", "z"}},
        {"  only  ", "", {"only"}},
        {"   ", ",", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ReadAll(c.text, c.delimiter), c.pieces) << c.text;
        EXPECT_EQ(Split(c.text, c.delimiter), c.pieces) << c.text;
    }
}

TEST(PieceReader, SplittingIntoTheSameArrayReplacesItsPieces) {
    CStringArray pieces;
    SplitString("first piece of many,second piece of many,third piece of many", pieces, ",");
    ASSERT_EQ(pieces.GetSize(), 3);
    const char* kept = pieces[0].GetString();
    SplitString("one,two", pieces, ",");
    ASSERT_EQ(pieces.GetSize(), 2);
    EXPECT_EQ(pieces[0], "one");
    EXPECT_EQ(pieces[1], "two");
    // The first string took the new piece in its own buffer.
    EXPECT_EQ(pieces[0].GetString(), kept);
    SplitString("", pieces, ",");
    EXPECT_EQ(pieces.GetSize(), 2);
}

TEST(RedactPasswordsInto, LeavesTheTextAloneWithoutAPassword) {
    CString redacted = "untouched";
    EXPECT_FALSE(RedactPasswords("/Cmd Login /UserId 7/Passwords x", redacted));
    EXPECT_EQ(redacted, "untouched");
    EXPECT_TRUE(RedactPasswords("/Cmd Login /Password secret/CallerStyle 1", redacted));
    EXPECT_EQ(redacted, "/Cmd Login /Password/CallerStyle 1");
}

}  // namespace
