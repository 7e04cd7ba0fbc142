// Network addresses as people write them: "host:port", "192.0.2.1:7700", "[::1]:7700",
// "desk-server.local:7700". An IPv6 address takes brackets (its own colons would read as the
// port's); the brackets are not part of the host.
#pragma once

#include <string>

#include "platform/Types.h"

// Splits text into host and port (0 to 65535). False with a sentence in error naming what is
// wrong ("wants HOST:PORT", "the port ... is not a number from 0 to 65535", ...).
bool SplitHostPort(const std::string& text, std::string& host, UINT& port, std::string& error);

// Empty when host (an IPv4 or IPv6 address or a name) resolves; otherwise the resolver's own
// words (gai_strerror: "Name or service not known" ...). Asks the system's resolver, so a name
// may take the time a name server takes.
std::string ResolveError(const std::string& host);

// host written for an address: IPv6 addresses in brackets, so that ":port" can follow.
std::string HostForAddress(const std::string& host);
