// The site's language tags and the display columns of texts, as tables of cases: the tags old
// and new files hold, and texts of every width class a clinic's names and a report's labels mix
// (ASCII, Chinese, fullwidth and halfwidth forms, combining marks, emoji, invalid bytes).
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "i18n/DisplayWidth.h"
#include "i18n/Language.h"

namespace {

using i18n::Language;

TEST(Language, TagsReadAsTheLanguageTheyName) {
    const struct {
        const char* tag;
        std::optional<Language> language;
    } cases[] = {
        {"en", Language::En},      {"EN", Language::En},   {"zh-CN", Language::ZhCN},
        {"zh-cn", Language::ZhCN}, {"zh", Language::ZhCN}, {"cmn", Language::ZhCN},
        {"ZH", Language::ZhCN},    {"", std::nullopt},     {"zh-TW", std::nullopt},
        {"fr", std::nullopt},      {"en-", std::nullopt},  {"zh_CN ", std::nullopt},
        {"chinese", std::nullopt}, {"e", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(i18n::ParseLanguage(c.tag), c.language) << '"' << c.tag << '"';
    }
}

TEST(Language, EachLanguageHasTheTagThatReadsBackAsIt) {
    for (Language language : {Language::En, Language::ZhCN}) {
        EXPECT_EQ(i18n::ParseLanguage(i18n::LanguageTag(language)), language);
    }
    EXPECT_STREQ(i18n::LanguageTag(Language::ZhCN), "zh-CN");
    EXPECT_STREQ(i18n::LanguageTag(Language::En), "en");
}

TEST(DisplayWidth, CountsTheColumnsATerminalGivesEachCharacter) {
    const struct {
        const char* text;
        std::size_t columns;
    } cases[] = {
        {"", 0},
        {"Room 1", 6},
        {"内科", 4},              // CJK ideographs: wide
        {"李小明", 6},            // a doctor's name
        {"内科A006号", 10},       // ideographs and ASCII mixed
        {"，。：", 6},            // CJK punctuation: wide
        {"ＡＢ１", 6},            // fullwidth forms: two each
        {"ｱｲ", 2},                // halfwidth katakana: one each
        {"e\xCC\x81", 1},         // e and a combining acute accent
        {"内\xCC\x81科", 4},      // a combining mark after a wide character
        {"\xF0\x9F\x98\x80", 2},  // an emoji: wide
        {"a\tb", 2},              // a control character takes no column
        {"\xFF"
         "a",
         2},              // an invalid byte takes one, as its replacement
        {"\xE5\x86", 1},  // a cut character: one replacement
        {"Müller", 6},    // Latin with a precomposed accent
        {"Ωμέγα", 5},     // Greek (ambiguous width): one each
    };
    for (const auto& c : cases) {
        EXPECT_EQ(i18n::DisplayWidth(c.text), c.columns) << '"' << c.text << '"';
    }
}

TEST(DisplayWidth, TruncatesPadsAndFitsByColumnsNeverCuttingACharacter) {
    const struct {
        const char* text;
        std::size_t columns;
        const char* truncated;
        const char* paddedRight;
        const char* paddedLeft;
        const char* fitted;
    } cases[] = {
        {"内科", 4, "内科", "内科", "内科", "内科"},
        {"内科", 6, "内科", "内科  ", "  内科", "内科  "},
        {"内科", 3, "内", "内科", "内科", "内 "},  // the wide 科 does not fit the last column
        {"内科", 1, "", "内科", "内科", " "},
        {"内科", 0, "", "内科", "内科", ""},
        {"Room 1", 4, "Room", "Room 1", "Room 1", "Room"},
        {"ab", 5, "ab", "ab   ", "   ab", "ab   "},
        {"e\xCC\x81x", 1, "e\xCC\x81", "e\xCC\x81x", "e\xCC\x81x", "e\xCC\x81"},  // keeps the mark
        {"A内", 2, "A", "A内", "A内", "A "},
        {"", 3, "", "   ", "   ", "   "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\" in " + std::to_string(c.columns));
        EXPECT_EQ(i18n::TruncateToWidth(c.text, c.columns), c.truncated);
        EXPECT_EQ(i18n::PadRight(c.text, c.columns), c.paddedRight);
        EXPECT_EQ(i18n::PadLeft(c.text, c.columns), c.paddedLeft);
        EXPECT_EQ(i18n::FitToWidth(c.text, c.columns), c.fitted);
        EXPECT_EQ(i18n::DisplayWidth(i18n::FitToWidth(c.text, c.columns)), c.columns);
    }
}

}  // namespace
