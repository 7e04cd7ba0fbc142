// The languages a site speaks: one setting for the server's configuration and the board's, read
// from the values "zh-CN" and "en" (older files' "zh" and "cmn" read as zh-CN). Every screen,
// report and server message meant for people follows it.
#pragma once

#include <optional>
#include <string_view>

namespace i18n {

enum class Language { En, ZhCN };

// The language a tag names, regardless of case ("zh-CN", "zh-cn", "zh", "cmn", "en"); none for
// any other text.
std::optional<Language> ParseLanguage(std::string_view tag);

// The tag a configuration file holds for the language: "en" or "zh-CN" (BCP 47, as HTML's lang
// attribute and the catalogs of the pages take it).
const char* LanguageTag(Language language);

// The values ParseLanguage takes, as a message lists them: "\"zh-CN\" or \"en\"".
const char* LanguageChoices();

}  // namespace i18n
