// The interactive desk: one service point in a terminal (ncurses), connected to a running queue
// server. Returns the process exit code.
#pragma once

#include <optional>
#include <string>

#include "i18n/Language.h"

struct TuiOptions {
    std::string host;
    unsigned port = 0;
    std::string address;
    std::string user;
    bool speak = false;  // speak each announcement through espeak-ng
    // The voice it speaks in: a language ("zh-CN", "en") or an espeak-ng voice (speech/Voices.h),
    // checked before the desk starts.
    std::string voice = "zh-CN";
    // TLS: the CA file the server's certificate must come from (empty: plain TCP), and the name
    // it must be issued for (empty: the host).
    std::string tlsCa;
    std::string tlsName;
    // The language of the screen; none: the site's, from the server's log-in answer (English
    // until the first log-in).
    std::optional<i18n::Language> language;
};

int RunTui(const TuiOptions& options);
