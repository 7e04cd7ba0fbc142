// Worker passwords are kept only as salted crypt(3) hashes (yescrypt, "$y$").
#pragma once

#include <string>

namespace qserver {

// A new hash of password with a fresh random salt; empty when the system cannot make one.
std::string HashPassword(const std::string& password);

// True when password hashes to hash (compared in constant time). An empty or malformed hash
// matches no password.
bool VerifyPassword(const std::string& password, const std::string& hash);

// A hash that belongs to no worker, made once with a fresh salt as HashPassword makes one:
// verifying a password against it costs what verifying against a worker's hash costs, so that a
// log-in with an unknown id is answered no sooner than one with a wrong password and the timing
// does not tell which ids exist. Empty when the system cannot make one.
const std::string& DecoyHash();

}  // namespace qserver
