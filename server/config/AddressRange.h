// AddressRange: an IPv4 or IPv6 network in CIDR form ("10.1.0.0/16", "192.168.1.20",
// "fd00::/8"; a plain address is the network of that one address), and whether a peer's address
// lies in it. An IPv4 peer seen through an IPv6 socket ("::ffff:10.1.2.3") counts as the IPv4
// address.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace qserver {

class AddressRange {
public:
    // False (and the range unchanged) when text is not such a network: a bad address, a prefix
    // length beyond the address's bits, or bits set past the prefix ("10.1.2.3/16" is refused,
    // so that a typo does not silently widen or narrow the range).
    bool Parse(const std::string& text);
    // address: a numeric IPv4 or IPv6 address, as the system names a peer.
    bool Contains(const std::string& address) const;

private:
    static bool ToBytes(const std::string& address, std::array<uint8_t, 16>& bytes, bool& v4);

    std::array<uint8_t, 16> m_bytes{};
    bool m_v4 = true;
    unsigned m_prefix = 0;
};

}  // namespace qserver
