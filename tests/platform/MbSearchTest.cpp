// CMbSearch against the definition of a character start: the walk of MbCharLength from the start
// of the text, for needles of every first byte under each code page.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "platform/MbSearch.h"
#include "support/CallerHarness.h"

namespace {

// Whether byte sits inside a character of some two-byte text of the current code page.
bool ContinuesSomeCharacter(unsigned char byte) {
    for (int lead = 0x80; lead <= 0xFF; ++lead) {
        const char text[] = {static_cast<char>(lead), static_cast<char>(byte)};
        if (MbCharLength(text, 2, 0) == 2) {
            return true;
        }
    }
    return false;
}

// The first occurrence of needle at or after from that the walk from offset 0 reaches.
int ReferenceFind(const std::string& text, const std::string& needle, size_t from) {
    std::vector<bool> begins(text.size() + 1, false);
    for (size_t pos = 0; pos < text.size(); pos += MbCharLength(text.data(), text.size(), pos)) {
        begins[pos] = true;
    }
    begins[text.size()] = true;
    for (size_t at = text.find(needle, from); at != std::string::npos;
         at = text.find(needle, at + 1)) {
        if (begins[at]) {
            return static_cast<int>(at);
        }
    }
    return -1;
}

class MbSearchByCodePage : public ::testing::TestWithParam<int> {};

TEST_P(MbSearchByCodePage, ContinuationBytesAreThoseTheWalkPutsInsideACharacter) {
    ScopedCodePage codePage(GetParam());
    for (int byte = 0; byte <= 0xFF; ++byte) {
        EXPECT_EQ(MbCanContinue(static_cast<unsigned char>(byte)),
                  ContinuesSomeCharacter(static_cast<unsigned char>(byte)))
            << "byte " << byte;
    }
}

// Texts of slashes, backticks, letters and high bytes, so that needles of both kinds of first
// byte fall inside characters, begin them, and follow lead bytes without a valid trail; the
// UTF-8 leads of two, three and four bytes with the continuations they accept.
TEST_P(MbSearchByCodePage, SuccessiveFindsMatchTheWalk) {
    ScopedCodePage codePage(GetParam());
    const char alphabet[] = {'/',    '`',    'A',    ' ',    '\x81', '\xB0', '\xC4',
                             '\xE4', '\xBF', '\x7F', '\xC2', '\xF0', '\x90', '\xFE'};
    const std::string needles[] = {"/", "/A", "`", "`A", "A", "\xBF", "\xB0/", "\x81`", "\x90"};
    std::mt19937 random(7);
    for (int round = 0; round < 1000; ++round) {
        std::string bytes;
        for (int i = 0; i < 40; ++i) {
            bytes += alphabet[random() % sizeof alphabet];
        }
        const CString text(bytes);
        for (const std::string& needle : needles) {
            CMbSearch search(text);
            for (size_t from = 0; from <= bytes.size(); from += 1 + random() % 5) {
                ASSERT_EQ(search.Find(needle.data(), needle.size(), static_cast<int>(from)),
                          ReferenceFind(bytes, needle, from))
                    << "needle " << needle << " from " << from << " in round " << round;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(CodePages, MbSearchByCodePage,
                         ::testing::Values(CP_GBK, CP_UTF8_MB, 1252));

}  // namespace
