// The catalogs as the build compiled them (po/zh_CN.po, found beside this program's folder):
// texts in Chinese for zh-CN whatever the process's locale, English as the text itself, a text
// the catalog lacks in English, and the named values put in their places in each language.
#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "i18n/Catalog.h"

namespace {

using i18n::Language;

TEST(Catalog, TextsComeInTheLanguageAskedForWithTheirValuesInPlace) {
    // The C locale, as on a machine without installed locales: the catalog is read all the same.
    ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
    ASSERT_TRUE(i18n::HasCatalog(Language::ZhCN)) << "share/locale/zh_CN/LC_MESSAGES/varnet.mo";
    EXPECT_TRUE(i18n::HasCatalog(Language::En));
    const struct {
        Language language;
        const char* msgid;
        std::string text;
    } cases[] = {
        {Language::ZhCN, "Per worker", "按人员"},
        {Language::En, "Per worker", "Per worker"},
        {Language::ZhCN, "Nothing in this stretch.", "此时段内无数据。"},
        {Language::ZhCN, "no such text in any catalog", "no such text in any catalog"},
        {Language::En, "{from} to {to}", "2026-07-01 to 2026-07-02"},
        {Language::ZhCN, "{from} to {to}", "2026-07-01 至 2026-07-02"},
        {Language::ZhCN, "Arrivals {arrivals}, served {served}, not served {notServed}",
         "到达 9，已服务 7，未服务 2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(i18n::Translate(c.language, c.msgid,
                                  {{"from", "2026-07-01"},
                                   {"to", "2026-07-02"},
                                   {"arrivals", "9"},
                                   {"served", "7"},
                                   {"notServed", "2"}}),
                  c.text)
            << c.msgid;
    }
}

TEST(Catalog, AValueIsPutInEveryPlaceOfItsNameAndNeverReadAsAPlaceItself) {
    EXPECT_EQ(i18n::Translate(Language::En, "{a}-{a}", {{"a", "x"}}), "x-x");
    // A value that holds a placeholder's text stays as it is.
    EXPECT_EQ(i18n::Translate(Language::En, "{a} {b}", {{"a", "{b}"}, {"b", "y"}}), "{b} y");
    EXPECT_EQ(i18n::Translate(Language::En, "{a}", {{"a", "{a}{a}"}}), "{a}{a}");
}

}  // namespace
