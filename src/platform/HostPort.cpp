/*
 * Splits a written address into host and port, asks the system's resolver about a host, and puts
 * brackets around an IPv6 host.
 */
#include "platform/HostPort.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstdlib>

bool SplitHostPort(const std::string& text, std::string& host, UINT& port, std::string& error) {
    size_t colon;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            error = "\"" + text + "\" wants [IPV6-ADDRESS]:PORT";
            return false;
        }
        // For "[::1]:7700", close is 4, so host is "::1" and colon is 5.
        host = text.substr(1, close - 1);
        colon = close + 1;
    } else {
        // The last colon is taken, so a bare "::1:7700" leaves "::1" as host, which the test for a
        // further colon refuses.
        colon = text.rfind(':');
        if (colon == std::string::npos || colon == 0) {
            error = "\"" + text + "\" wants HOST:PORT";
            return false;
        }
        host = text.substr(0, colon);
        if (host.find(':') != std::string::npos) {
            error = "\"" + text + "\": an IPv6 address is written in brackets, [" + host + "]:PORT";
            return false;
        }
    }
    const std::string digits = text.substr(colon + 1);
    char* end = nullptr;
    // A port that is empty, signed or longer than five characters becomes 70000, which fails the
    // range test below; strtoul alone would accept a sign.
    const unsigned long value =
        digits.empty() || digits.size() > 5 || digits[0] == '-' || digits[0] == '+'
            ? 70000
            : std::strtoul(digits.c_str(), &end, 10);
    // end stays null when strtoul was not called; otherwise it must point at the terminator, so
    // "80x" fails. An empty host gets here only from "[]:PORT".
    if (value > 65535 || (end && *end != '\0') || host.empty()) {
        error = host.empty() ? "\"" + text + "\" has no host"
                             : "the port \"" + digits + "\" of \"" + text +
                                   "\" is not a number from 0 to 65535";
        return false;
    }
    port = static_cast<UINT>(value);
    return true;
}

std::string ResolveError(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int result = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (found) {
        ::freeaddrinfo(found);
    }
    return result == 0 ? std::string() : std::string(::gai_strerror(result));
}

std::string HostForAddress(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}
