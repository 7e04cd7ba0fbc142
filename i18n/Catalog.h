// The texts meant for people in the site's language: gettext catalogs (po/<lang>.po, compiled by
// msgfmt into share/locale/<lang>/LC_MESSAGES/varnet.mo), read by Boost.Locale, which loads the
// .mo files itself: the language is the site's configuration, never the process's locale or
// environment, and no system locale needs to be installed.
//
// Where the catalogs are looked for, in this order: share/locale beside the program's folder
// (<prefix>/bin/../share/locale once installed; in the build tree every program's folder is one
// below the build's, whose share/locale the build fills), then the installation's locale folder
// as configured at build time.
//
// Threads: Translate may be called from any thread; each language's catalog is loaded once, at
// its first use.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

#include "i18n/Language.h"

namespace i18n {

// The text of msgid (an English text, the catalogs' key) in language: English is msgid itself;
// a text the catalog lacks (or a missing catalog) is msgid too. Each {name} of the text is then
// replaced by its value from values (the same names in every language, so that a translation may
// move them). xgettext finds the texts as Translate's second argument (po/CMakeLists.txt).
std::string Translate(Language language, const char* msgid,
                      std::initializer_list<std::pair<const char*, std::string>> values = {});

// Whether language's catalog was found (English needs none): what a test checks first, and a
// program may log.
bool HasCatalog(Language language);

}  // namespace i18n
