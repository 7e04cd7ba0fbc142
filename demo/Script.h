// The scripted clinic morning: the reference server on its sample clinic with seeded arrivals,
// three consulting rooms and the hall display on one connection, each step checked against the
// library's picture. Returns the process exit code: 0 when every step did what it should.
#pragma once

#include <string>

struct ScriptOptions {
    std::string serverPath;
    // varnet-board, started beside the server to show the hall board; empty: none.
    std::string boardPath;
    // Whether the run waits for Enter before the desks log off, so that the board can be looked at.
    bool stay = false;
    std::string arrivals = "2024:150";  // SEED:RATE, arrivals per minute
    bool color = false;
};

int RunScript(const ScriptOptions& options);
