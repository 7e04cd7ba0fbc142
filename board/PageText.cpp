/*
 * Turns a language's JSON catalog into the words of the pages. Load must succeed first, since it
 * gives the texts and the tag that Text and Fill read. Text looks up one key and tolerates a
 * missing one, while Fill rewrites a whole page in place and stops at the first key it cannot
 * resolve.
 */
#include "PageText.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "Text.h"

namespace board {

namespace {

bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// The search resumes after the inserted text, so a value that contains from is not replaced again.
// An empty from would be found everywhere and the loop would not end.
void Replace(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

std::string PageLanguage(const std::string& configured) {
    return StartsWith(configured, "zh") || StartsWith(configured, "cmn") ? "zh-CN" : "en";
}

bool PageText::Load(const std::string& webRoot, const std::string& tag, std::string& error) {
    const std::string path = webRoot + "/i18n/" + tag + ".json";
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read the pages' catalog " + path;
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    try {
        // Parsing and conversion both finish before the assignment, so a bad catalog leaves the
        // former texts and tag as they were.
        m_texts = nlohmann::json::parse(text.str()).get<std::map<std::string, std::string>>();
    } catch (const nlohmann::json::exception& e) {
        error = "the pages' catalog " + path + " is no JSON object of texts: " + e.what();
        return false;
    }
    m_tag = tag;
    return true;
}

std::string PageText::Text(const std::string& key,
                           const std::map<std::string, std::string>& args) const {
    auto it = m_texts.find(key);
    std::string text = it == m_texts.end() ? key : it->second;
    for (const auto& [name, value] : args) {
        Replace(text, "{" + name + "}", value);
    }
    return text;
}

bool PageText::Fill(std::string& page, std::string& error) const {
    // This runs before the {{key}} pass and also matches inside double braces: {{lang}} would
    // become {en}, so lang cannot serve as a key.
    Replace(page, "{lang}", m_tag);
    for (size_t at = page.find("{{"); at != std::string::npos; at = page.find("{{", at)) {
        const size_t end = page.find("}}", at);
        if (end == std::string::npos) {
            error = "a {{ without }}";
            return false;
        }
        const std::string key = page.substr(at + 2, end - at - 2);
        auto it = m_texts.find(key);
        if (it == m_texts.end()) {
            error = "the catalog " + m_tag + " has no text '" + key + "'";
            return false;
        }
        const std::string text = HtmlEscape(it->second);
        page.replace(at, end + 2 - at, text);
        // Stepping past the inserted text keeps braces within a catalog text from being read as
        // another key.
        at += text.size();
    }
    return true;
}

}  // namespace board
