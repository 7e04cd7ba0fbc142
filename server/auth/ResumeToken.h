// Resume tokens: what a desk presents instead of the password to take its session back after its
// connection dropped or the server restarted (docs/protocol.md, "Resume").
//
// A token is 128 random bits from the kernel (getrandom), written as 32 lowercase hex digits.
// The server keeps only its SHA-256 hash (64 lowercase hex digits), so that a copy of the
// database or of the server's memory does not let anyone resume a session; the token itself is
// sent once, in the "Login" event, and never logged or stored.
#pragma once

#include <string>

namespace qserver {

// A fresh token; empty when the kernel gives no random bytes (the log-in then carries no token).
std::string NewResumeToken();

// The SHA-256 hash of token, as 64 lowercase hex digits; empty when the hash cannot be made.
std::string HashResumeToken(const std::string& token);

// True when a token presented by a desk has the form of one and exactly the hash stored, compared
// in constant time (Sha256Matches). An empty stored hash matches nothing.
bool ResumeTokenMatches(const std::string& presented, const std::string& storedHash);

}  // namespace qserver
