/*
 * Computes SHA-256 digests and HMACs through OpenSSL and returns them as 64 lowercase hex digits,
 * with an empty string standing for failure.
 */
#include "auth/Sha256.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <memory>

namespace qserver {

std::string HexDigits(const unsigned char* bytes, size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * size);
    for (size_t i = 0; i < size; ++i) {
        // High half first: byte 0xAF becomes "af", and 0x05 keeps its leading zero as "05".
        hex += kDigits[bytes[i] >> 4];
        hex += kDigits[bytes[i] & 0xF];
    }
    return hex;
}

std::string Sha256Hex(const std::string& text) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // The checks run left to right and stop at the first failure, so no step uses a null or
    // uninitialised context.
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), text.data(), text.size()) != 1 ||
        EVP_DigestFinal_ex(context.get(), digest, &size) != 1) {
        return {};
    }
    return HexDigits(digest, size);
}

bool Sha256Matches(const std::string& presented, const std::string& storedHash) {
    if (storedHash.empty()) {
        return false;
    }
    const std::string hash = Sha256Hex(presented);
    // The sizes are compared first because CRYPTO_memcmp reads hash.size() bytes from both; a
    // failed digest leaves hash empty, which cannot equal the size of the non-empty storedHash.
    return hash.size() == storedHash.size() &&
           CRYPTO_memcmp(hash.data(), storedHash.data(), hash.size()) == 0;
}

std::string HmacSha256Hex(const std::string& key, const std::string& message) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest,
              &size)) {
        return {};
    }
    return HexDigits(digest, size);
}

}  // namespace qserver
