// board::PageText: the words of the board's pages (the hall board, the kiosk, the ticket's page,
// the not-found page) in the site's language, from the catalogs the pages load themselves
// (web/i18n/<tag>.json, served at /static/i18n/<tag>.json).
//
// A catalog is one JSON object of texts by key; a text may hold {name} placeholders, filled by
// whoever shows it (the board for its HTML, the page script for what it draws). Every catalog has
// the same keys (tests/browser checks it).
//
// The board writes the static words into its HTML once at start: {{key}} in a page file becomes
// the key's text, HTML-escaped, and {lang} the language's tag (for <html lang>, which the page
// scripts read to load the same catalog). A key missing from the catalog is refused at start,
// so that a page never shows a key.
#pragma once

#include <map>
#include <string>

namespace board {

// Every from in text becomes to (the placeholders of the catalogs, the pages and the sentence).
void Replace(std::string& text, const std::string& from, const std::string& to);

// The pages' language for the configuration's `language`: "zh-CN" for zh-CN and for the older
// "zh", "cmn" (and the espeak-ng voice names beginning with them), "en" for anything else.
std::string PageLanguage(const std::string& configured);

class PageText {
public:
    // Reads web/i18n/<tag>.json. false with error when it cannot be read or is no object of texts.
    bool Load(const std::string& webRoot, const std::string& tag, std::string& error);
    const std::string& Tag() const { return m_tag; }
    // The key's text with each {name} of args replaced; the key itself when the catalog lacks it.
    std::string Text(const std::string& key,
                     const std::map<std::string, std::string>& args = {}) const;
    // The page file with its {{key}} and {lang} filled in. false with error for an unknown key.
    bool Fill(std::string& page, std::string& error) const;

private:
    std::string m_tag;
    std::map<std::string, std::string> m_texts;
};

}  // namespace board
