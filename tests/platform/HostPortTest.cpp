// Addresses as people write them: host:port, [IPv6]:port, and what is wrong with the others.
#include <gtest/gtest.h>

#include "platform/HostPort.h"

namespace {

// Runs SplitHostPort over tables of address texts, comparing the host and port of the accepted
// ones and a part of the error message for the refused ones. The last test covers ResolveError,
// which gives an empty string on success, and HostForAddress, which puts an IPv6 address in
// brackets.
TEST(HostPort, SplitsHostsAndPortsOfEveryForm) {
    struct Case {
        const char* text;
        const char* host;
        UINT port;
    };
    const Case cases[] = {
        {"127.0.0.1:7700", "127.0.0.1", 7700},
        {"[::1]:7700", "::1", 7700},
        {"[fe80::1%lo]:0", "fe80::1%lo", 0},
        {"localhost:65535", "localhost", 65535},
    };
    for (const Case& c : cases) {
        std::string host, error;
        // Starts at 1 so that the case with port 0 passes only if the port was really stored.
        UINT port = 1;
        ASSERT_TRUE(SplitHostPort(c.text, host, port, error)) << c.text << ": " << error;
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(port, c.port);
    }
}

TEST(HostPort, NamesWhatIsWrong) {
    struct Case {
        const char* text;
        const char* error;  // a part of the message
    };
    // Without brackets "::1:7700" is ambiguous, since 7700 could be the last group of the address.
    // 65536 is the first number past the port range.
    const Case cases[] = {
        {"127.0.0.1", "wants HOST:PORT"},
        {":7700", "wants HOST:PORT"},
        {"::1:7700", "in brackets, [::1]:PORT"},
        {"[::1]7700", "wants [IPV6-ADDRESS]:PORT"},
        {"[::1", "wants [IPV6-ADDRESS]:PORT"},
        {"[]:7700", "has no host"},
        {"host:65536", "the port \"65536\""},
        {"host:-1", "from 0 to 65535"},
        {"host:", "from 0 to 65535"},
        {"host:12ab", "from 0 to 65535"},
    };
    for (const Case& c : cases) {
        std::string host, error;
        UINT port = 0;
        EXPECT_FALSE(SplitHostPort(c.text, host, port, error)) << c.text;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.text << " gave: " << error;
    }
}

TEST(HostPort, ResolverFailuresAreInTheResolversWords) {
    EXPECT_EQ(ResolveError("127.0.0.1"), "");
    EXPECT_EQ(ResolveError("::1"), "");
    // An empty name fails in the resolver without asking a name server.
    const std::string error = ResolveError("");
    EXPECT_NE(error, "");
    EXPECT_EQ(error.find("errno"), std::string::npos);
    // The brackets let a port follow: "[::1]" with ":7700" added is a form that SplitHostPort
    // accepts.
    EXPECT_EQ(HostForAddress("::1"), "[::1]");
    EXPECT_EQ(HostForAddress("127.0.0.1"), "127.0.0.1");
}

}  // namespace
