// Coloured texts: pieces, and a text form that reads back every text and colour exactly.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "siblings/marquee/ColorString.h"

namespace {

using Pieces = std::vector<std::pair<CString, DWORD>>;

// Flattens a text into pairs of content and colour, in order, so that one comparison covers both
// and also shows where the pieces split.
Pieces PiecesOf(const CColorString& text) {
    Pieces pieces;
    for (int i = 0; i < text.GetStringCount(); ++i) {
        pieces.emplace_back(text.GetPiece(i).text, text.GetPiece(i).color);
    }
    return pieces;
}

TEST(ColorStringTest, PiecesAppendInOrder) {
    CColorString text;
    EXPECT_TRUE(text.IsEmpty());
    text += CColorString("A7", 255);
    // An empty text adds no piece, and the next one, given no colour, gets NO_COLOR.
    text += CColorString("");
    text += CColorString(" desk");
    EXPECT_EQ(PiecesOf(text), (Pieces{{"A7", 255}, {" desk", NO_COLOR}}));
    // Appending a text to itself has to copy the two pieces it had at the start. A loop that
    // followed the growing list would not end.
    text += text;
    EXPECT_EQ(text.GetStringCount(), 4);
    EXPECT_EQ(text.GetPlainText(), "A7 deskA7 desk");
    EXPECT_TRUE(CColorString("", 3).IsEmpty());
}

TEST(ColorStringTest, TheTextFormIsCounted) {
    CColorString text("A12", 255);
    text += CColorString("a:b");
    // Each piece is colour, comma, length, colon, text, with nothing between pieces. In
    // "A124294967295" only the count 3 tells that the text ends after "A12" and the next colour
    // begins.
    EXPECT_EQ(text.ToString(), "255,3:A124294967295,3:a:b");
    // The argument stands in for NO_COLOR only: the second piece becomes 7 while 255 stays.
    EXPECT_EQ(text.ToString(7), "255,3:A127,3:a:b");
    EXPECT_EQ(CColorString().ToString(), "");
}

TEST(ColorStringTest, EveryTextAndColourReadsBack) {
    // These texts hold the form's own commas, colons and digits, record-like slashes, and bytes
    // outside ASCII. The one with a zero byte needs its length of 8 given, or it would end after
    // "nul".
    const Pieces pieces = {
        {"/", 0},
        {"//Id 3/", 255},
        {" lead", NO_COLOR},
        {"trail ", 0xFFFFFFFE},
        {"12,3:", 1},
        {":", 2},
        {"`color`255", 3},
        {"#(20)", 4},
        {"\t\n", 5},
        {"\xB2\x60\xB2\x41\x81\x60", 6},
        {"\xE5\xBC\xA0", 7},
        {std::string("nul\0byte", 8), 8},
    };
    CColorString original;
    for (const auto& piece : pieces) {
        original += CColorString(piece.first, piece.second);
    }
    // The piece already there must be gone after reading, so FromString replaces rather than
    // appends.
    CColorString read("replaced", 1);
    EXPECT_EQ(read.FromString(original.ToString()), 0u);
    EXPECT_EQ(PiecesOf(read), pieces);
    EXPECT_TRUE(read == original);

    EXPECT_EQ(read.FromString(""), 0u);
    EXPECT_TRUE(read.IsEmpty());
}

TEST(ColorStringTest, RejectsTextsNotOfTheFormAndKeepsItsPieces) {
    // 4294967296 is one more than a DWORD holds, and "1,0:" is refused as an empty piece. In
    // "1,1:a1,5:bc" the first piece is good but the second claims 5 bytes and has 2, so the pieces
    // must not be replaced before the whole text has been checked.
    const CString rejected[] = {
        "x",    "255",  "255,",   "255,3",  "255,3:ab",    "4294967296,1:a", "1,0:",
        ",1:a", "1,:a", "1,1:a2", "-1,1:a", "1,1:a1,5:bc", "1;1:a",          "1,99999999999:a",
    };
    for (const CString& text : rejected) {
        CColorString kept("kept", 9);
        EXPECT_EQ(kept.FromString(text), 1u) << text;
        EXPECT_EQ(PiecesOf(kept), (Pieces{{"kept", 9}})) << text;
    }
}

}  // namespace
