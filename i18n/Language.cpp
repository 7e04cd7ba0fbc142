/*
 * Maps configuration tags to Language values and back; several spellings read as Chinese, but only
 * one is ever written.
 */
#include "Language.h"

#include <cctype>

namespace i18n {

namespace {

bool SameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        // std::tolower is undefined for negative values other than EOF, which bytes above 0x7F
        // would be where char is signed.
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<Language> ParseLanguage(std::string_view tag) {
    if (SameIgnoringCase(tag, "en")) {
        return Language::En;
    }
    // Whole tags are compared, not prefixes: "zh-TW" matches none of these and yields no language.
    for (std::string_view chinese : {"zh-CN", "zh", "cmn"}) {
        if (SameIgnoringCase(tag, chinese)) {
            return Language::ZhCN;
        }
    }
    return std::nullopt;
}

const char* LanguageTag(Language language) {
    return language == Language::ZhCN ? "zh-CN" : "en";
}

const char* LanguageChoices() {
    return "\"zh-CN\" or \"en\"";
}

}  // namespace i18n
