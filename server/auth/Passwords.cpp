#include "auth/Passwords.h"

#include <crypt.h>

#include <cstring>
#include <memory>

namespace qserver {
namespace {

// crypt_r's state is large (about 32 KiB): kept on the heap, wiped after use.
std::string Crypt(const std::string& password, const char* setting) {
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof(crypt_data));
    const char* hash = crypt_r(password.c_str(), setting, data.get());
    std::string result = (hash && hash[0] == '$') ? hash : "";
    std::memset(data.get(), 0, sizeof(crypt_data));
    return result;
}

}  // namespace

std::string HashPassword(const std::string& password) {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!crypt_gensalt_rn("$y$", 0, nullptr, 0, salt, sizeof(salt))) {
        return {};
    }
    return Crypt(password, salt);
}

bool VerifyPassword(const std::string& password, const std::string& hash) {
    if (hash.empty() || hash[0] != '$') {
        return false;
    }
    const std::string computed = Crypt(password, hash.c_str());
    if (computed.size() != hash.size()) {
        return false;
    }
    unsigned char diff = 0;
    for (size_t i = 0; i < hash.size(); ++i) {
        diff |= static_cast<unsigned char>(computed[i] ^ hash[i]);
    }
    return diff == 0;
}

// What the decoy is a hash of does not matter: a log-in with an unknown id is refused whatever
// the verification says.
const std::string& DecoyHash() {
    static const std::string decoy = HashPassword("decoy");
    return decoy;
}

}  // namespace qserver
