// The secrets the server keeps only as their SHA-256: the resume tokens (ResumeToken.h), the
// operators' HTTP token (ops/OpsHttp.h) and the intake clients' tokens (intake/IntakeHttp.h); and
// the signature of the webhooks' events (intake/Webhooks.h). A copy of the database, of the
// configuration or of the server's memory then lets nobody present them.
#pragma once

#include <cstddef>
#include <string>

namespace qserver {

// bytes as lowercase hex digits, two per byte.
std::string HexDigits(const unsigned char* bytes, size_t size);

// The SHA-256 of text, as 64 lowercase hex digits; empty when the hash cannot be made.
std::string Sha256Hex(const std::string& text);

// The HMAC-SHA256 of message under key (a webhook's signature), as 64 lowercase hex digits;
// empty when it cannot be made.
std::string HmacSha256Hex(const std::string& key, const std::string& message);

// True when presented has exactly the hash storedHash (64 lowercase hex digits). The hashes are
// compared in constant time (their length is public: always 64), so that the time of a refusal
// does not tell how much of a guess was right. An empty stored hash matches nothing.
bool Sha256Matches(const std::string& presented, const std::string& storedHash);

}  // namespace qserver
