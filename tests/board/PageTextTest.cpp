// The pages' words: the language the pages take from the configuration's `language`, the
// catalog's texts with their placeholders, and the page files filled in at the board's start.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "PageText.h"
#include "support/TempDir.h"

namespace board {
namespace {

// Each pair is a configured value and the page tag expected for it. An empty value and the
// unlisted "fr" both come out as "en".
TEST(PageLanguageTest, ReadsTheSiteLanguageAndItsOlderNames) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"zh-CN", "zh-CN"}, {"zh", "zh-CN"}, {"cmn", "zh-CN"}, {"cmn-latn-pinyin", "zh-CN"},
        {"en", "en"},       {"en-us", "en"}, {"", "en"},       {"fr", "en"},
    };
    for (const auto& [configured, tag] : cases) {
        EXPECT_EQ(PageLanguage(configured), tag) << configured;
    }
}

class PageTextTest : public ::testing::Test {
protected:
    // Load() writes its catalog into this folder, so it is made before each test body runs.
    void SetUp() override { std::filesystem::create_directory(m_dir.path() + "/i18n"); }
    // Puts the catalog on disk, replacing the previous case's, and reads it back into m_text. The
    // language is fixed, which is why the expected errors name zh-CN.
    bool Load(const std::string& catalog, std::string& error) {
        m_dir.Write("i18n/zh-CN.json", catalog);
        return m_text.Load(m_dir.path(), "zh-CN", error);
    }

    TempDir m_dir{"pagetext"};
    PageText m_text;
};

TEST_F(PageTextTest, FillsThePageWithEscapedTextsAndItsLanguage) {
    std::string error;
    ASSERT_TRUE(Load(
        R"({"board.idle": "请等候叫号", "x": "<b>&\"", "ticket.called": "请到{room}就诊"})", error))
        << error;
    // {lang} is filled in, while {what}, an unknown name in single braces, must stay as it stands.
    // The doubled {{x}} checks that a repeated key is replaced each time.
    std::string page = "<html lang=\"{lang}\"><p>{{board.idle}}</p><p>{{x}}{{x}}</p>{what}";
    ASSERT_TRUE(m_text.Fill(page, error)) << error;
    EXPECT_EQ(page,
              "<html lang=\"zh-CN\"><p>请等候叫号</p><p>&lt;b&gt;&amp;&quot;&lt;b&gt;&amp;&quot;</"
              "p>{what}");
    EXPECT_EQ(m_text.Text("ticket.called", {{"room", "儿科一诊室"}}), "请到儿科一诊室就诊");
    // Text() answers an unknown key with the key itself, whereas Fill() refuses a page that uses
    // one.
    EXPECT_EQ(m_text.Text("no.such"), "no.such");
}

TEST_F(PageTextTest, RefusesWhatWouldShowAKeyOrNoCatalog) {
    struct Case {
        std::string catalog;
        std::string page;
        std::string error;  // a part of the error
    };
    // The first two catalogs load and fail in Fill(); the other three already fail in Load(), so
    // their page stays empty.
    const std::vector<Case> cases = {
        {R"({"a": "A"})", "{{a}} {{b}}", "the catalog zh-CN has no text 'b'"},
        {R"({"a": "A"})", "{{a", "a {{ without }}"},
        {R"(["a"])", "", "is no JSON object of texts"},
        {R"({"a": 1})", "", "is no JSON object of texts"},
        {"{", "", "is no JSON object of texts"},
    };
    for (const Case& c : cases) {
        std::string error;
        std::string page = c.page;
        const bool loaded = Load(c.catalog, error);
        // Fill() is skipped after a failed Load(), so error still holds the reason from the step
        // that failed.
        const bool filled = loaded && m_text.Fill(page, error);
        EXPECT_FALSE(filled) << c.catalog << " " << c.page;
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    std::string error;
    // Only zh-CN.json was written to the folder, so loading "en" finds no file.
    PageText none;
    EXPECT_FALSE(none.Load(m_dir.path(), "en", error));
    EXPECT_NE(error.find("cannot read the pages' catalog"), std::string::npos) << error;
}

}  // namespace
}  // namespace board
