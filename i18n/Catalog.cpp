#include "i18n/Catalog.h"

#include <unistd.h>

#include <algorithm>
#include <boost/locale/gnu_gettext.hpp>
#include <boost/locale/message.hpp>
#include <climits>
#include <exception>
#include <locale>
#include <mutex>
#include <optional>
#include <vector>

namespace i18n {

namespace {

constexpr const char* kDomain = "varnet";

// share/locale beside the folder of the running program.
std::string BesideProgram() {
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (length <= 0) {
        return {};
    }
    std::string program(path, static_cast<size_t>(length));
    const size_t folder = program.rfind('/');
    return folder == std::string::npos ? std::string()
                                       : program.substr(0, folder) + "/../share/locale";
}

using Messages = boost::locale::message_format<char>;

// The catalog of a language and country (gettext's zh_CN), or none when it cannot be read. The
// facet lives in the locale that holds it (a facet's life is its locale's).
std::optional<std::locale> Load(const char* language, const char* country) {
    boost::locale::gnu_gettext::messages_info info;
    info.language = language;
    info.country = country;
    info.encoding = "UTF-8";
    info.paths = {BesideProgram(), VARNET_LOCALEDIR};
    info.domains.emplace_back(kDomain);
    try {
        return std::locale(std::locale::classic(),
                           boost::locale::gnu_gettext::create_messages_facet<char>(info));
    } catch (const std::exception&) {
        return std::nullopt;  // a damaged file: the texts stay English
    }
}

// The catalog of each language but English, loaded at its first use.
const Messages* CatalogOf(Language language) {
    if (language == Language::En) {
        return nullptr;
    }
    static std::once_flag once;
    static std::optional<std::locale> chinese;
    std::call_once(once, [] { chinese = Load("zh", "CN"); });
    return chinese && std::has_facet<Messages>(*chinese) ? &std::use_facet<Messages>(*chinese)
                                                         : nullptr;
}

}  // namespace

std::string Translate(Language language, const char* msgid,
                      std::initializer_list<std::pair<const char*, std::string>> values) {
    const Messages* catalog = CatalogOf(language);
    const char* found = catalog ? catalog->get(0, nullptr, msgid) : nullptr;
    const std::string text = found && *found ? found : msgid;
    // One pass over the text: a value is never read again for the names it may hold.
    std::string filled;
    size_t at = 0;
    for (size_t open = text.find('{'); open != std::string::npos; open = text.find('{', at)) {
        const size_t close = text.find('}', open);
        if (close == std::string::npos) {
            break;
        }
        filled.append(text, at, open - at);
        const std::string name = text.substr(open + 1, close - open - 1);
        const auto value = std::find_if(values.begin(), values.end(),
                                        [&name](const auto& named) { return name == named.first; });
        filled += value != values.end() ? value->second : text.substr(open, close - open + 1);
        at = close + 1;
    }
    return filled.append(text, at, std::string::npos);
}

bool HasCatalog(Language language) {
    const Messages* catalog = CatalogOf(language);
    return language == Language::En || (catalog && catalog->get(0, nullptr, "") != nullptr);
}

}  // namespace i18n
