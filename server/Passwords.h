// Worker passwords are kept only as salted crypt(3) hashes (yescrypt, "$y$").
#pragma once

#include <string>

namespace qserver {

// A new hash of password with a fresh random salt; empty when the system cannot make one.
std::string HashPassword(const std::string& password);

// True when password hashes to hash (compared in constant time). An empty or malformed hash
// matches no password.
bool VerifyPassword(const std::string& password, const std::string& hash);

}  // namespace qserver
