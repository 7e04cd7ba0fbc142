/*
 * Makes resume tokens and checks presented ones, hashing through the SHA-256 helpers so that
 * issuing and checking agree on the digest's form.
 */
#include "auth/ResumeToken.h"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>

#include "auth/Sha256.h"

namespace qserver {
namespace {

constexpr size_t kTokenBytes = 16;
constexpr size_t kTokenDigits = 2 * kTokenBytes;

bool IsToken(const std::string& token) {
    if (token.size() != kTokenDigits) {
        return false;
    }
    for (char ch : token) {
        // Uppercase digits are refused because HexDigits writes lowercase only.
        if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string NewResumeToken() {
    unsigned char bytes[kTokenBytes];
    size_t filled = 0;
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from filled until all 16 bytes are there; any other error yields an empty token.
    while (filled < sizeof(bytes)) {
        const ssize_t got = getrandom(bytes + filled, sizeof(bytes) - filled, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return {};
        }
        filled += static_cast<size_t>(got);
    }
    return HexDigits(bytes, sizeof(bytes));
}

std::string HashResumeToken(const std::string& token) {
    return Sha256Hex(token);
}

bool ResumeTokenMatches(const std::string& presented, const std::string& storedHash) {
    // The form is checked first: it is public, and a text of another form was never issued.
    return IsToken(presented) && Sha256Matches(presented, storedHash);
}

}  // namespace qserver
