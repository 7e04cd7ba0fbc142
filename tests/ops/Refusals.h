// Command lines the server must refuse, as an administrator could mistype them.
#pragma once

#include <string>
#include <vector>

// A command line the server must refuse: its exit status and the words of stderr that name the
// mistake.
struct Refusal {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> words;  // each in stderr
};
// Runs the server with each case's args and checks its status, that stderr holds every word, and
// that no bare errno number stands for words.
void ExpectRefusals(const std::vector<Refusal>& cases);
