/*
 * Keeps address prefixes as raw network-order bytes with a bit count and tests socket addresses
 * against them. Literals are first parsed into a socket address, so text and sockaddr input go
 * through the same normalisation, in which an IPv4-mapped IPv6 address becomes plain IPv4. The
 * text and key functions use it too, so a client gets the same key through either kind of
 * listener.
 */
#include "AddressSet.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>

namespace http {

namespace {

// The family and bytes of a socket address, an IPv4-mapped IPv6 address as IPv4. false for
// another family.
bool Bytes(const sockaddr* address, bool& v6, const uint8_t*& bytes) {
    if (address == nullptr) {
        return false;
    }
    if (address->sa_family == AF_INET) {
        v6 = false;
        bytes = reinterpret_cast<const uint8_t*>(
            &reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
        return true;
    }
    if (address->sa_family == AF_INET6) {
        const in6_addr& six = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        v6 = !IN6_IS_ADDR_V4MAPPED(&six);
        // A mapped address holds its IPv4 part in the last 4 of its 16 bytes. The pointer leads
        // into the caller's address, so it is valid only as long as that is.
        bytes = six.s6_addr + (v6 ? 0 : 12);
        return true;
    }
    return false;
}

// A literal as a socket address (port 0).
bool Parse(const std::string& text, sockaddr_storage& storage) {
    storage = {};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        return true;
    }
    return false;
}

}  // namespace

bool AddressSet::Add(const std::string& text) {
    const size_t slash = text.find('/');
    sockaddr_storage storage;
    if (!Parse(text.substr(0, slash), storage)) {
        return false;
    }
    Entry entry;
    const uint8_t* bytes = nullptr;
    Bytes(reinterpret_cast<const sockaddr*>(&storage), entry.v6, bytes);
    const unsigned width = entry.v6 ? 128 : 32;
    std::memcpy(entry.bytes.data(), bytes, width / 8);
    entry.bits = width;
    if (slash != std::string::npos) {
        const std::string bits = text.substr(slash + 1);
        char* end = nullptr;
        const unsigned long value = std::strtoul(bits.c_str(), &end, 10);
        // strtoul alone would accept a sign or leading blanks, as in "/+8", hence the digits
        // check. An overflowing number becomes ULONG_MAX and fails the width test.
        if (bits.empty() || *end != '\0' || value > width ||
            bits.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        entry.bits = static_cast<unsigned>(value);
    }
    m_entries.push_back(entry);
    return true;
}

bool AddressSet::Matches(bool v6, const uint8_t* bytes) const {
    for (const Entry& entry : m_entries) {
        if (entry.v6 != v6) {
            continue;
        }
        // Whole bytes are compared first, then the leading bits of the next one: a /20 gives whole
        // 2, rest 4 and mask 0xF0. A /0 compares nothing and matches every address of its family.
        const unsigned whole = entry.bits / 8;
        const unsigned rest = entry.bits % 8;
        if (std::memcmp(entry.bytes.data(), bytes, whole) != 0) {
            continue;
        }
        const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
        // rest is tested first because a full-length prefix has no byte at index whole: for a /128
        // that index would be 16. Bits beyond the prefix are masked off, so an entry may carry
        // host bits.
        if (rest == 0 || ((entry.bytes[whole] ^ bytes[whole]) & mask) == 0) {
            return true;
        }
    }
    return false;
}

bool AddressSet::Contains(const sockaddr* address) const {
    bool v6 = false;
    const uint8_t* bytes = nullptr;
    return Bytes(address, v6, bytes) && Matches(v6, bytes);
}

bool AddressSet::Contains(const std::string& address) const {
    sockaddr_storage storage;
    // Takes a plain address only; a prefix or any other text does not parse and counts as not
    // contained.
    return Parse(address, storage) && Contains(reinterpret_cast<const sockaddr*>(&storage));
}

std::string AddressText(const sockaddr* address) {
    bool v6 = false;
    const uint8_t* bytes = nullptr;
    if (!Bytes(address, v6, bytes)) {
        return {};
    }
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(v6 ? AF_INET6 : AF_INET, bytes, text, sizeof text);
    return text;
}

std::string AddressKey(const sockaddr* address) {
    bool v6 = false;
    const uint8_t* bytes = nullptr;
    if (!Bytes(address, v6, bytes)) {
        return {};
    }
    if (!v6) {
        return AddressText(address);
    }
    uint8_t prefix[16] = {};
    // Only the first 8 bytes are copied and the rest stay zero, so fd00:1:2:3::5 and fd00:1:2:3::9
    // both give "fd00:1:2:3::/64".
    std::memcpy(prefix, bytes, 8);
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, prefix, text, sizeof text);
    return std::string(text) + "/64";
}

}  // namespace http
