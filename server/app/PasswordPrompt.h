// Reading a new password for --hash-password.
//
// On a terminal the password is asked for on the terminal without echo, twice, and the two must
// match; otherwise one line is read from the input (a script's pipe or file), its line end
// removed. An empty password is refused either way: it would let anybody log in.
#pragma once

#include <string>

namespace qserver {

// in: the descriptor read from (0 for stdin); prompts and warnings go to prompt (a terminal's
// descriptor, 2 for stderr). False with a sentence in error when the password is empty, the two
// differ, the input ended or the terminal could not be set.
bool ReadNewPassword(int in, int prompt, std::string& password, std::string& error);

}  // namespace qserver
