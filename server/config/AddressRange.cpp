/*
 * Reads a network in CIDR form and tests addresses against it bit by bit. Parse and Contains both
 * convert through ToBytes, so an IPv4 address has the same four leading bytes whether written
 * plainly or mapped into IPv6.
 */
#include "config/AddressRange.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

namespace qserver {

bool AddressRange::ToBytes(const std::string& address, std::array<uint8_t, 16>& bytes, bool& v4) {
    bytes.fill(0);
    in_addr a4{};
    if (inet_pton(AF_INET, address.c_str(), &a4) == 1) {
        std::memcpy(bytes.data(), &a4, 4);
        v4 = true;
        return true;
    }
    in6_addr a6{};
    if (inet_pton(AF_INET6, address.c_str(), &a6) != 1) {
        return false;
    }
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(&a6, kMapped, sizeof kMapped) == 0) {
        std::memcpy(bytes.data(), reinterpret_cast<const uint8_t*>(&a6) + 12, 4);
        v4 = true;
        return true;
    }
    std::memcpy(bytes.data(), &a6, 16);
    v4 = false;
    return true;
}

bool AddressRange::Parse(const std::string& text) {
    const size_t slash = text.find('/');
    std::array<uint8_t, 16> bytes{};
    bool v4 = false;
    if (!ToBytes(text.substr(0, slash), bytes, v4)) {
        return false;
    }
    const unsigned bits = v4 ? 32 : 128;
    unsigned prefix = bits;
    if (slash != std::string::npos) {
        const std::string digits = text.substr(slash + 1);
        // Digits only, three at most, so strtoul never sees a sign, a space or an overflow.
        if (digits.empty() || digits.size() > 3 ||
            digits.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        prefix = static_cast<unsigned>(std::strtoul(digits.c_str(), nullptr, 10));
        if (prefix > bits) {
            return false;
        }
    }
    for (unsigned bit = prefix; bit < bits; ++bit) {
        if (bytes[bit / 8] & (0x80 >> (bit % 8))) {
            return false;
        }
    }
    // Assigned only after every check, so a failed Parse leaves the old range.
    m_bytes = bytes;
    m_v4 = v4;
    m_prefix = prefix;
    return true;
}

bool AddressRange::Contains(const std::string& address) const {
    std::array<uint8_t, 16> bytes{};
    bool v4 = false;
    if (!ToBytes(address, bytes, v4) || v4 != m_v4) {
        return false;
    }
    for (unsigned bit = 0; bit < m_prefix; ++bit) {
        const uint8_t mask = static_cast<uint8_t>(0x80 >> (bit % 8));
        if ((bytes[bit / 8] & mask) != (m_bytes[bit / 8] & mask)) {
            return false;
        }
    }
    return true;
}

}  // namespace qserver
