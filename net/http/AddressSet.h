// http::AddressSet: a set of client addresses and prefixes ("10.0.0.21", "10.0.20.0/24",
// "fd00:1::/64"), IPv4 and IPv6. An IPv4 client seen through an IPv6 listener (::ffff:a.b.c.d)
// matches its IPv4 form.
//
// AddressKey: what the server counts a client's connections and streams by: the IPv4 address, or
// the /64 prefix of an IPv6 one (one host's privacy addresses change within it at will).
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace http {

class AddressSet {
public:
    // Adds an address or a prefix (address/bits). false when text is neither, or the bits do not
    // fit its family.
    bool Add(const std::string& text);
    bool Contains(const sockaddr* address) const;
    // address: a literal, as Request::peer gives it.
    bool Contains(const std::string& address) const;
    bool Empty() const { return m_entries.empty(); }

private:
    struct Entry {
        bool v6 = false;
        std::array<uint8_t, 16> bytes{};
        unsigned bits = 0;
    };
    bool Matches(bool v6, const uint8_t* bytes) const;
    std::vector<Entry> m_entries;
};

// The address as text without the port ("10.0.0.21", "fd00::5"); empty for another family.
std::string AddressText(const sockaddr* address);
// The key a client is counted by (see above); empty for another family.
std::string AddressKey(const sockaddr* address);

}  // namespace http
