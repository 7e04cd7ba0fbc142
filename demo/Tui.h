// The interactive desk: one service point in a terminal (ncurses), connected to a running queue
// server. Returns the process exit code.
#pragma once

#include <string>

struct TuiOptions {
    std::string host;
    unsigned port = 0;
    std::string address;
    std::string user;
    bool speak = false;  // speak each announcement through espeak-ng
};

int RunTui(const TuiOptions& options);
