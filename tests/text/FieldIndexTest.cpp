// Reads through a field index against reads that search the text: the same answers for every
// key on texts full of escapes, slash runs, sections and double-byte characters, and an index
// used only for the very string it was made of, as long as that string stays as it was.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "support/CallerHarness.h"
#include "text/FieldIndex.h"
#include "text/MessageText.h"

namespace {

struct Reads {
    CString str;
    int number;
    BOOL has;
    bool redacts;
    CString redacted;

    bool operator==(const Reads& other) const {
        return str == other.str && number == other.number && has == other.has &&
               redacts == other.redacts && redacted == other.redacted;
    }
};

Reads ReadAll(const CString& text, const CString& key) {
    Reads reads{GetStrValue(text, key), GetIntValue(text, key), HasKey(text, key), false, {}};
    reads.redacts = RedactPasswords(text, reads.redacted);
    return reads;
}

class FieldIndexByCodePage : public ::testing::TestWithParam<int> {};

// Keys that the index answers and keys that it hands back to the search (an inner "/", a
// leading "//", no leading "/"), on random texts of the bytes that shape fields.
TEST_P(FieldIndexByCodePage, AnswersAsTheSearchDoes) {
    ScopedCodePage codePage(GetParam());
    const char* const pieces[] = {
        "/",  "//", " ",  "K",        "Key",          "#(20)",      "`QClientData`",
        "12", "-3", "\t", "\xB2\x60", "\xE4\xB8\xAD", "/Password ", "e"};
    const char* const keys[] = {"/K",  "/Key", "/Key ", "/",         "/e",     "/Keye",
                                "/K/", "//K",  "Key",   "/Password", "/Key  ", ""};
    // Runs of slashes at the very start and end, one field alone, then random texts.
    const char* const fixed[] = {"/Key 1", "/K", "//Key 1/e 2", "///Key 1", "/", "/Key 1//", ""};
    std::mt19937 random(11);
    for (int round = 0; round < 3000; ++round) {
        std::string bytes;
        if (round < static_cast<int>(sizeof fixed / sizeof fixed[0])) {
            bytes = fixed[round];
        }
        const int count = round < 10 ? 0 : 1 + static_cast<int>(random() % 12);
        for (int i = 0; i < count; ++i) {
            bytes += pieces[random() % (sizeof pieces / sizeof pieces[0])];
        }
        const CString text(bytes);
        for (const char* key : keys) {
            const Reads searched = ReadAll(text, key);
            const CFieldIndex fields(text);
            ASSERT_EQ(CFieldIndex::Of(text), &fields);
            ASSERT_TRUE(ReadAll(text, key) == searched)
                << "key '" << key << "' in '" << bytes << "'";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(CodePages, FieldIndexByCodePage,
                         ::testing::Values(CP_GBK, CP_UTF8_MB, 1252));

TEST(FieldIndexTest, ServesOnlyTheStringItWasMadeOf) {
    const CString text = "/A 1/B 2";
    const CString copy = text;
    const CFieldIndex fields(text);
    EXPECT_EQ(CFieldIndex::Of(text), &fields);
    EXPECT_EQ(CFieldIndex::Of(copy), nullptr);
    EXPECT_EQ(GetStrValue(copy, "/B"), "2");
}

// A string changed under its index (against the contract) is searched, never read through the
// stale index: the answer is that of the new text.
TEST(FieldIndexTest, PassesOverAnIndexWhoseStringChanged) {
    CString text = "/A 1/B 2";
    const CFieldIndex fields(text);
    text = "/B 3/A 1234567890123456789012345";
    EXPECT_EQ(CFieldIndex::Of(text), nullptr);
    EXPECT_EQ(GetStrValue(text, "/B"), "3");
    EXPECT_EQ(GetIntValue(text, "/B"), 3);
}

// An index made while another is alive (a delivery inside a handler) serves its own string, and
// the outer one serves again once the inner one is gone.
TEST(FieldIndexTest, NestedIndexesEachServeTheirOwnString) {
    const CString outer = "/Data Outer/Q 1";
    const CFieldIndex outerFields(outer);
    {
        const CString inner = "/Data Inner/Q 2";
        const CFieldIndex innerFields(inner);
        EXPECT_EQ(CFieldIndex::Of(outer), &outerFields);
        EXPECT_EQ(CFieldIndex::Of(inner), &innerFields);
        EXPECT_EQ(GetIntValue(inner, "/Q"), 2);
        EXPECT_EQ(GetIntValue(outer, "/Q"), 1);
    }
    EXPECT_EQ(CFieldIndex::Of(outer), &outerFields);
}

// The queue list of a large clinic: more fields than the index holds in place.
TEST(FieldIndexTest, IndexesTextsOfThousandsOfFields) {
    std::string bytes;
    for (int i = 0; i < 3000; ++i) {
        bytes += "/F" + std::to_string(i) + " " + std::to_string(i * 7);
    }
    const CString text(bytes);
    const CFieldIndex fields(text);
    for (int i : {0, 47, 48, 49, 1500, 2999}) {
        EXPECT_EQ(GetIntValue(text, CString(("/F" + std::to_string(i) + " ").c_str())), i * 7);
    }
    EXPECT_FALSE(HasKey(text, "/F3000"));
}

}  // namespace
