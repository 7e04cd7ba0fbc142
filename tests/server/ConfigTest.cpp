// The configuration file, its rules, and the password hashes.
#include <gtest/gtest.h>

#include "auth/Passwords.h"
#include "config/AddressRange.h"
#include "config/Config.h"
#include "config/ConfigReader.h"

namespace qserver {
namespace {

// Exercises the path from configuration text to a checked Config and back, and the password hashes
// stored in it. ParseConfig fills a Config or leaves a message in the error string; accepted input
// is compared field by field, and in several tests FormatConfig's output is parsed again and must
// format to the same text. Refused input runs through tables that pair a document with parts of
// its message. ValidateConfig and CheckText are also called directly, the former on a SampleClinic
// altered in memory. The tests share only constant text such as kValid, so their order doesn't
// matter.
const char* const kValid = R"({
  "queues": [{"id": "01", "name": "Internal", "ticketPrefix": "A"}, {"id": "02", "name": "Eyes"}],
  "workers": [{"id": "1001", "name": "Dr. Wang", "passwordHash": "$y$j9T$ztPCiHwTH5PDn/CITg1Nz0$Yx5..fjvWw1TnRhJMBlbwfEWpPVvw0uyWN4zv9Mb3B.",
               "queues": ["02", "01"], "roles": ["queue-state"]}],
  "kiosks": [{"id": "K01", "secretHash": "$y$j9T$ztPCiHwTH5PDn/CITg1Nz0$Yx5..fjvWw1TnRhJMBlbwfEWpPVvw0uyWN4zv9Mb3B.", "queues": ["01"],
              "ticketsPerMinute": 12}],
  "desks": [{"address": "0101", "name": "Room 1", "lcdAddress": "11", "queues": ["01"]}],
  "limits": {"connections": 3, "clients": 50},
  "sessions": {"graceSeconds": 30},
  "dailyReset": {"hour": 4},
  "history": {"retentionDays": 90}
})";

// Covers one document that sets some members of a block and omits others, so it checks both that
// given values arrive and that omitted ones keep their defaults. It ends with a trip through
// FormatConfig and back.
TEST(ConfigTest, ReadsQueuesWorkersDesksAndLimits) {
    Config config;
    std::string error;
    // ASSERT rather than EXPECT: after a failed parse the comparisons below would say nothing
    // useful. The parser's message is streamed so that a failure shows its cause.
    ASSERT_TRUE(ParseConfig(kValid, config, error)) << error;
    ASSERT_EQ(config.queues.size(), 2u);
    EXPECT_EQ(config.queues[0].ticketPrefix, "A");
    // The order is the point here. The worker lists 02 before 01 while the queues block declares
    // 01 first, so sorting the list or rebuilding it in the order of the queues would fail this
    // line.
    EXPECT_EQ(config.FindWorker("1001")->queues, (std::vector<std::string>{"02", "01"}));
    EXPECT_EQ(config.FindDesk("0101")->lcdAddress, "11");
    EXPECT_EQ(config.limits.connections, 3u);
    EXPECT_EQ(config.limits.clients, 50u);
    // kValid has no callers limit. Comparing with a default-built Limits rather than a number lets
    // the default change without breaking this test, while still proving that a partly filled
    // block leaves its other members alone.
    EXPECT_EQ(config.limits.callers, Limits().callers);
    EXPECT_EQ(config.sessions.graceSeconds, 30u);
    // Same rule for sessions: only graceSeconds is given, so the token lifetime must stay at its
    // default.
    EXPECT_EQ(config.sessions.tokenTtlSeconds, SessionsConfig().tokenTtlSeconds);
    // The document gives an hour and nothing else, so naming dailyReset.hour is enough to switch
    // the reset on. A default Config, checked two lines below, has it off.
    EXPECT_TRUE(config.dailyReset.enabled);
    EXPECT_EQ(config.dailyReset.hour, 4u);
    EXPECT_FALSE(Config().dailyReset.enabled);
    EXPECT_EQ(config.history.retentionDays, 90u);
    // Shows that the 90 read above came from the document: without a history block the value would
    // be 365.
    EXPECT_EQ(Config().history.retentionDays, 365u);
    EXPECT_TRUE(config.FindWorker("1001")->HasRole("queue-state"));
    // FindKiosk returns a pointer, and the two lines after this one dereference it, so the test
    // has to stop here if the kiosk isn't found.
    ASSERT_NE(config.FindKiosk("K01"), nullptr);
    EXPECT_EQ(config.FindKiosk("K01")->queues, std::vector<std::string>{"01"});
    EXPECT_EQ(config.FindKiosk("K01")->ticketsPerMinute, 12u);
    // What FormatConfig writes reads back the same, the network block too.
    config.network.connectionsPerPeer = 99;
    // Set in memory because kValid has no network block. The entry must be valid CIDR, since the
    // text written from this Config goes through the same checks as a hand-written file.
    config.network.deskNetworks = {"10.20.0.0/16"};
    // A fresh object, so that a value FormatConfig failed to write shows up as a default instead
    // of surviving from the first parse.
    Config again;
    ASSERT_TRUE(ParseConfig(FormatConfig(config), again, error)) << error;
    // Comparing the two texts covers whatever FormatConfig writes without naming the members. It
    // can't notice a member left out of both texts, which is why the two network values are also
    // compared directly below.
    EXPECT_EQ(FormatConfig(again), FormatConfig(config));
    EXPECT_EQ(again.network.connectionsPerPeer, 99u);
    EXPECT_EQ(again.network.deskNetworks, std::vector<std::string>{"10.20.0.0/16"});
}

// Each message begins with the path of the field at fault and says what was expected.
TEST(ConfigTest, EveryFaultNamesItsFieldAndWhatWasExpected) {
    // One refused document and what its message must contain. For example, a queue id given as the
    // number 1 must yield a message that starts with "queues[0].id:" and also holds "expected a
    // string, found the number 1".
    struct Case {
        const char* json;
        const char* path;      // the message begins with it
        const char* expected;  // a part of the rest of the message
    };
    const Case cases[] = {
        {"not json", "not JSON", "parse error"},
        {"{\"queues\": [{\"id\": \"01\", \"name\": \"\xff\"}]}", "not JSON", "always UTF-8"},
        {R"([1, 2])", "expected an object", "an array"},
        {R"({"queues": [{"id": 1}]})", "queues[0].id:", "expected a string, found the number 1"},
        {R"({"queues": {"id": "01"}})", "queues:", "expected an array of objects"},
        {R"({"queues": ["01"]})", "queues[0]:", "expected an object, found the string \"01\""},
        {R"({})", "queues:", "missing"},
        {R"({"queues": [{"name": "x"}]})", "queues[0].id:", "missing"},
        {R"({"durability": "disk", "queues": [{"id": "01"}]})",
         "durability:", "expected \"process\" or \"power\", found \"disk\""},
        {R"({"durability": true, "queues": [{"id": "01"}]})", "durability:", "expected a string"},
        {R"({"queues": []})", "queues:", "no queue"},
        {R"({"queues": [{"id": "A1"}]})", "queues[0].id:", "digits"},
        {R"({"queues": [{"id": "01"}, {"id": "01"}]})", "queues[1].id:", "twice"},
        {R"({"queues": [{"id": "01", "name": "a`qData`"}]})", "queues[0].name:", "backtick"},
        {R"({"queues": [{"id": "01", "ticketPrefix": "A,B"}]})",
         "queues[0].ticketPrefix:", "not an id"},
        {R"({"queues": [{"id": "01"}], "workers": [{"id": "01", "passwordHash": "$y$x"}]})",
         "workers[0].id:", "also a queue id"},
        {R"({"queues": [{"id": "01"}], "workers": [{"id": "10,2", "passwordHash": "$y$x"}]})",
         "workers[0].id:", "not an id"},
        {R"({"queues": [{"id": "01"}], "workers": [{"id": "1001"}]})",
         "workers[0].passwordHash:", "--hash-password"},
        {R"({"queues": [{"id": "01"}], "workers": [{"id": "1001", "passwordHash": "demo1001"}]})",
         "workers[0].passwordHash:", "not a password hash"},
        {R"({"queues": [{"id": "01"}], "workers": [{"id": "1001", "passwordHash": "demo1001"}]})",
         "workers[0].passwordHash:", "--hash-password"},
        {R"({"queues": [{"id": "01"}], "workers": [{"id": "1001", "password": "demo1001"}]})",
         "workers[0].password:", "--hash-password"},
        {R"({"queues": [{"id": "01"}],
             "workers": [{"id": "1001", "passwordHash": "HASH", "queues": ["01", "09"]}]})",
         "workers[0].queues[1]:", "unknown queue \"09\""},
        {R"({"queues": [{"id": "01"}],
             "workers": [{"id": "1001", "passwordHash": "HASH", "queues": [1]}]})",
         "workers[0].queues[0]:", "expected a string"},
        {R"({"queues": [{"id": "01"}], "desks": [{"address": "0101"}]})",
         "desks[0].name:", "missing"},
        {R"({"queues": [{"id": "01"}], "desks": [{"address": "01/01", "name": "x"}]})",
         "desks[0].address:", "not an id"},
        {R"({"queues": [{"id": "01"}], "desks": [{"address": "0101", "name": "x"},
             {"address": "0101", "name": "y"}]})",
         "desks[1].address:", "twice"},
        {R"({"queues": [{"id": "01"}], "desks": [{"address": "1", "name": "x"},
             {"address": "2", "name": "y"}, {"address": "3", "name": "z", "lcdAddr": "11"}]})",
         "desks[2].lcdAddr:", "did you mean \"lcdAddress\"?"},
        {R"({"queues": [{"id": "01"}], "desks": [{"address": "1", "name": "x",
             "lcdAdress": "11"}]})",
         "desks[0].lcdAdress:", "did you mean \"lcdAddress\"?"},
        {R"({"queues": [{"id": "01", "nmae": "x"}]})", "queues[0].nmae:", "did you mean \"name\"?"},
        {R"({"queus": [{"id": "01"}]})", "queus:", "did you mean \"queues\"?"},
        {R"({"queues": [{"id": "01"}], "colour": "red"})",
         "colour:", "unknown key; the keys known here are"},
        {R"({"queues": [{"id": "01"}], "limits": {"conections": 3}})",
         "limits.conections:", "did you mean \"connections\"?"},
        {R"({"queues": [{"id": "01"}], "limits": {"connections": 0}})",
         "limits.connections:", "from 1 to 65536"},
        {R"({"queues": [{"id": "01"}], "limits": {"clients": -5}})",
         "limits.clients:", "found the number -5"},
        {R"({"queues": [{"id": "01"}], "limits": {"clients": 2.5}})",
         "limits.clients:", "expected a whole number"},
        {R"({"queues": [{"id": "01"}], "limits": {"clients": "50"}})",
         "limits.clients:", "found the string \"50\""},
        {R"({"queues": [{"id": "01"}], "limits": {"maxTextBytes": 100}})",
         "limits.maxTextBytes:", "from 256 to 1048576"},
        {R"({"queues": [{"id": "01"}], "limits": {"maxTextBytes": 4096, "maxSendQueueBytes": 4096}})",
         "limits.maxSendQueueBytes:", "at least limits.maxTextBytes + 4 = 4100"},
        {R"({"queues": [{"id": "01"}], "sessions": {"graceSeconds": -1}})",
         "sessions.graceSeconds:", "found the number -1"},
        {R"({"queues": [{"id": "01"}], "sessions": {"graceSeconds": 86401}})",
         "sessions.graceSeconds:", "86400"},
        {R"({"queues": [{"id": "01"}], "sessions": {"tokenTtlSeconds": 0}})",
         "sessions.tokenTtlSeconds:", "from 1 to 315360000, found the number 0"},
        {R"({"queues": [{"id": "01"}], "sessions": {"graceSecond": 5}})",
         "sessions.graceSecond:", "did you mean \"graceSeconds\"?"},
        {R"({"queues": [{"id": "01"}], "limits": []})", "limits:", "expected an object"},
        {R"({"queues": [{"id": "01"}], "dailyReset": {"hour": 24}})",
         "dailyReset.hour:", "from 0 to 23, found the number 24"},
        {R"({"queues": [{"id": "01"}], "dailyReset": {"hours": 3}})",
         "dailyReset.hours:", "did you mean \"hour\"?"},
        {R"({"queues": [{"id": "01"}], "history": {"retentionDays": 36501}})",
         "history.retentionDays:", "from 0 to 36500, found the number 36501"},
        {R"({"queues": [{"id": "01"}], "history": {"retentionDays": -1}})",
         "history.retentionDays:", "found the number -1"},
        {R"({"queues": [{"id": "01"}], "history": {"retentionDay": 30}})",
         "history.retentionDay:", "did you mean \"retentionDays\"?"},
        {R"({"queues": [{"id": "01"}], "codepage": 1252})",
         "codepage:", "expected 936 (GBK) or 65001 (UTF-8)"},
        {R"({"queues": [{"id": "01"}], "codepage": "936"})",
         "codepage:", "expected a whole number"},
        {R"({"queues": [{"id": "01"}], "tls": {"certFile": "/etc/q.pem"}})",
         "tls.keyFile:", "both a certificate file and a key file"},
        {R"({"queues": [{"id": "01"}], "tls": {"required": true}})",
         "tls.required:", "without tls.certFile and tls.keyFile"},
        {R"({"queues": [{"id": "01"}], "tls": {"certFile": "c", "keyFile": "k",
             "handshakeTimeoutSeconds": 0}})",
         "tls.handshakeTimeoutSeconds:", "from 1 to 300"},
        {R"({"queues": [{"id": "01"}], "tls": {"certFile": "c", "keyFile": "k",
             "handshakeTimeoutSeconds": 301}})",
         "tls.handshakeTimeoutSeconds:", "from 1 to 300"},
        {R"({"queues": [{"id": "01"}], "tls": {"required": "yes"}})", "tls.required:", "expected"},
        {R"({"queues": [{"id": "01"}], "tls": {"keyfile": "k"}})",
         "tls.keyfile:", "did you mean \"keyFile\"?"},
        // Limits: none negative, none beyond its range, no bound removed by a huge value.
        {R"({"queues": [{"id": "01"}], "limits": {"connections": -1}})",
         "limits.connections:", "found the number -1"},
        {R"({"queues": [{"id": "01"}], "limits": {"connections": 1000000}})",
         "limits.connections:", "from 1 to 65536"},
        {R"({"queues": [{"id": "01"}], "limits": {"maxTextBytes": 4294967295}})",
         "limits.maxTextBytes:", "from 256 to 1048576"},
        {R"({"queues": [{"id": "01"}], "limits": {"maxSendQueueBytes": 18446744073709551615}})",
         "limits.maxSendQueueBytes:", "to 1073741824"},
        {R"({"queues": [{"id": "01"}], "limits": {"callersPerConnection": 5000}})",
         "limits.callersPerConnection:", "from 1 to 4096"},
        {R"({"queues": [{"id": "01"}], "limits": {"ticketsPerQueuePerMinute": 0}})",
         "limits.ticketsPerQueuePerMinute:", "from 1"},
        {R"({"queues": [{"id": "01"}], "limits": {"maxDatabaseBytes": 100}})",
         "limits.maxDatabaseBytes:", "at least 65536"},
        {R"({"queues": [{"id": "01"}], "limits": {"minScore": 5, "maxScore": 1}})",
         "limits.maxScore:", "at least limits.minScore"},
        {R"({"queues": [{"id": "01"}], "limits": {"maxScore": 2147483647}})",
         "limits.maxScore:", "from -1000000 to 1000000"},
        // Hashes: yescrypt only, well-formed.
        {R"({"queues": [{"id": "01"}],
             "workers": [{"id": "1001", "passwordHash": "$1$abcdefgh$0123456789abcdefghijkl"}]})",
         "workers[0].passwordHash:", "not a yescrypt hash"},
        {R"({"queues": [{"id": "01"}], "workers": [{"id": "1001", "passwordHash": "$6$s$h"}]})",
         "workers[0].passwordHash:", "not a yescrypt hash"},
        {R"({"queues": [{"id": "01"}], "workers": [{"id": "1001", "passwordHash": "$y$j9T$x$y"}]})",
         "workers[0].passwordHash:", "malformed"},
        {R"({"queues": [{"id": "01"}],
             "workers": [{"id": "1001", "passwordHash": "HASH", "roles": ["queue-state", "admin"]}]})",
         "workers[0].roles[1]:", "unknown role"},
        // Names: refused, not cut.
        {R"({"queues": [{"id": "01", "name": "Eyes\u0000 and ears"}]})", "queues[0].name:", "NUL"},
        {R"({"queues": [{"id": "01"}],
             "workers": [{"id": "1001", "name": "Dr.\u0000Wang", "passwordHash": "HASH"}]})",
         "workers[0].name:", "NUL"},
        {R"({"queues": [{"id": "01"}], "desks": [{"address": "1", "name": "x\u0000"}]})",
         "desks[0].name:", "NUL"},
        // Kiosks.
        {R"({"queues": [{"id": "01"}], "kiosks": [{"id": "K 1", "secretHash": "HASH"}]})",
         "kiosks[0].id:", "not an id"},
        {R"({"queues": [{"id": "01"}], "kiosks": [{"id": "K1", "secretHash": "$1$x$y"}]})",
         "kiosks[0].secretHash:", "not a yescrypt hash"},
        {R"({"queues": [{"id": "01"}], "kiosks": [{"id": "K1"}]})",
         "kiosks[0].secretHash:", "missing"},
        {R"({"queues": [{"id": "01"}], "kiosks": [{"id": "K1", "secret": "demo"}]})",
         "kiosks[0].secret:", "never kept in the clear"},
        {R"({"queues": [{"id": "01"}],
             "kiosks": [{"id": "K1", "secretHash": "HASH", "queues": ["07"]}]})",
         "kiosks[0].queues[0]:", "unknown queue"},
        {R"({"queues": [{"id": "01"}],
             "kiosks": [{"id": "K1", "secretHash": "HASH", "ticketsPerMinute": -3}]})",
         "kiosks[0].ticketsPerMinute:", "found the number -3"},
        {R"({"queues": [{"id": "01"}],
             "kiosks": [{"id": "K1", "secretHash": "HASH", "ticketsPerMinute": 0}]})",
         "kiosks[0].ticketsPerMinute:", "from 1 to 100000"},
        {R"({"queues": [{"id": "01"}], "limits": {"maxPendingBytes": 10000000}})",
         "limits.maxPendingBytes:", "at least limits.maxSendQueueBytes"},
        {R"({"queues": [{"id": "01"}], "network": {"connectionsPerPeer": 0}})",
         "network.connectionsPerPeer:", "from 1 to 65536"},
        {R"({"queues": [{"id": "01"}], "network": {"loginTimeoutSeconds": 9999999}})",
         "network.loginTimeoutSeconds:", "from 0 to 604800"},
        {R"({"queues": [{"id": "01"}], "network": {"reservedConnections": 5}})",
         "network.reservedConnections:", "needs network.deskNetworks"},
        {R"({"queues": [{"id": "01"}], "limits": {"connections": 4},
             "network": {"reservedConnections": 4, "deskNetworks": ["10.0.0.0/8"]}})",
         "network.reservedConnections:", "leaves no connection"},
        {R"({"queues": [{"id": "01"}], "network": {"deskNetworks": ["10.1.2.3/16"]}})",
         "network.deskNetworks[0]:", "CIDR"},
        {R"({"queues": [{"id": "01"}], "network": {"deskNetworks": ["10.0.0.0/8", "10.0.0.0/33"]}})",
         "network.deskNetworks[1]:", "CIDR"},
        {R"({"queues": [{"id": "01"}], "network": {"deskNetworks": ["desk-room"]}})",
         "network.deskNetworks[0]:", "CIDR"},
        {R"({"queues": [{"id": "01"}], "network": {"idleTimeout": 5}})",
         "network.idleTimeout:", "unknown key"},
        // The operators' HTTP: the token's hash only, of its shape; the reports' bounds.
        {R"({"queues": [{"id": "01"}], "opsHttp": {"token": "s3cret"}})",
         "opsHttp.token:", "never kept in the clear"},
        {R"({"queues": [{"id": "01"}], "opsHttp": {"tokenSha256": "s3cret"}})",
         "opsHttp.tokenSha256:", "64 hex digits"},
        {R"({"queues": [{"id": "01"}], "opsHttp": {"tokenSha256":
             "g3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}})",
         "opsHttp.tokenSha256:", "not all hex"},
        {R"({"queues": [{"id": "01"}], "opsHttp": {"tokenSha256":
             "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"}})",
         "opsHttp.tokenSha256:", "an empty token"},
        {R"({"queues": [{"id": "01"}], "opsHttp": {"tokenSha": "x"}})",
         "opsHttp.tokenSha:", "did you mean \"tokenSha256\"?"},
        {R"({"queues": [{"id": "01"}], "reports": {"running": 0}})",
         "reports.running:", "from 1 to 16, found the number 0"},
        {R"({"queues": [{"id": "01"}], "reports": {"timeLimitSeconds": 3601}})",
         "reports.timeLimitSeconds:", "from 1 to 3600"},
        {R"({"queues": [{"id": "01"}], "reports": {"maxRows": 999}})",
         "reports.maxRows:", "from 1000 to 1000000000"},
        {R"({"queues": [{"id": "01"}], "reports": {"maxRows": -1}})",
         "reports.maxRows:", "found the number -1"},
        {R"({"queues": [{"id": "01"}], "intake": {"clients": [{"id": "his", "token": "t"}]}})",
         "intake.clients[0].token:", "never kept in the clear"},
        {R"({"queues": [{"id": "01"}], "intake": {"clients": [{"id": "his", "queues": ["01"]}]}})",
         "intake.clients[0].tokenSha256:", "64 hex digits"},
        {R"({"queues": [{"id": "01"}], "intake": {"clients": [{"tokenSha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "queues": ["01"]}]}})",
         "intake.clients[0].id:", "missing"},
        {R"({"queues": [{"id": "01"}], "intake": {"clients": [{"id": "his", "tokenSha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}]}})",
         "intake.clients[0].queues:", "at least one"},
        {R"({"queues": [{"id": "01"}], "intake": {"clients": [{"id": "his", "tokenSha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "queues": ["09"]}]}})",
         "intake.clients[0].queues[0]:", "unknown queue \"09\""},
        {R"({"queues": [{"id": "01"}], "intake": {"clients": [{"id": "his", "tokenSha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "queues": ["01"]},
             {"id": "his", "tokenSha256": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "queues": ["01"]}]}})",
         "intake.clients[1].id:", "used twice"},
        {R"({"queues": [{"id": "01"}], "intake": {"clients": [{"id": "his", "tokenSha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "queues": ["01"]},
             {"id": "lab", "tokenSha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "queues": ["01"]}]}})",
         "intake.clients[1].tokenSha256:", "another client"},
        {R"({"queues": [{"id": "01"}], "intake": {"clients": [{"id": "his", "tokenSha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "queues": ["01"],
             "webhook": {"url": "ftp://his/x", "secretFile": "/s"}}]}})",
         "intake.clients[0].webhook.url:", "http:// or https://"},
        {R"({"queues": [{"id": "01"}], "intake": {"clients": [{"id": "his", "tokenSha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "queues": ["01"],
             "webhook": {"url": "http://his/x"}}]}})",
         "intake.clients[0].webhook.secretFile:", "missing"},
        {R"({"queues": [{"id": "01"}], "intake": {"clients": [{"id": "his", "tokenSha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "queues": ["01"],
             "webhook": {"url": "http://his/x", "secretFile": "/s", "secret": "x"}}]}})",
         "intake.clients[0].webhook.secret:", "a file of its own"},
        {R"({"queues": [{"id": "01"}], "intake": {"clients": [{"id": "his", "tokenSha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "queues": ["01"],
             "webhook": {"url": "http://his/x", "secretFile": "/s", "timeoutSeconds": 61}}]}})",
         "intake.clients[0].webhook.timeoutSeconds:", "from 1 to 60"},
    };
    // Config and error are created anew for each row, so a message left by an earlier row can't
    // satisfy a later one.
    for (const Case& c : cases) {
        Config config;
        std::string error;
        // Copied into a string because the table holds constant literals and the placeholder has
        // to be replaced.
        std::string json = c.json;
        // Swaps the word HASH for a well-formed yescrypt hash, so that rows about queues, roles or
        // names get past the hash check. The search is case-sensitive and so leaves the keys
        // passwordHash and secretHash alone. It restarts from the beginning each time and ends
        // because the inserted text doesn't contain HASH; a replacement that did would loop
        // forever.
        for (size_t at; (at = json.find("HASH")) != std::string::npos;) {
            json.replace(
                at, 4, "$y$j9T$ztPCiHwTH5PDn/CITg1Nz0$Yx5..fjvWw1TnRhJMBlbwfEWpPVvw0uyWN4zv9Mb3B.");
        }
        // The document is streamed in each of these checks, since the table rows have no names and
        // a failure couldn't otherwise be traced to its row.
        EXPECT_FALSE(ParseConfig(json, config, error)) << c.json;
        // rfind with position 0 can match only at the very start, so this is a "starts with" test.
        // A plain find would be too weak: the message for limits.maxSendQueueBytes also mentions
        // limits.maxTextBytes, and a wrong leading path could slip through.
        EXPECT_EQ(error.rfind(c.path, 0), 0u) << c.json << " gave: " << error;
        // This part may stand anywhere in the message, so the wording around it can change without
        // touching the table.
        EXPECT_NE(error.find(c.expected), std::string::npos) << c.json << " gave: " << error;
    }
}

// Checks explicit values, the normalising of the token digest and the defaults of both blocks.
TEST(ConfigTest, ReadsTheOperatorsHttpAndReportsBlocksWithTheirDefaults) {
    Config config;
    std::string error;
    // The digest is given in upper case on purpose: the parser must accept either case but keep
    // one form. The line breaks inside the raw string fall between JSON tokens, where white space
    // has no meaning.
    ASSERT_TRUE(ParseConfig(R"({"queues": [{"id": "01"}], "opsHttp": {"tokenSha256":
        "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08"},
        "reports": {"running": 3, "timeLimitSeconds": 20, "maxRows": 5000}})",
                            config, error))
        << error;
    // Written in lower case, as sha256sum prints it and as it is compared.
    EXPECT_EQ(config.opsHttp.tokenSha256,
              "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
    EXPECT_EQ(config.reports.running, 3u);
    EXPECT_EQ(config.reports.timeLimitSeconds, 20u);
    EXPECT_EQ(config.reports.maxRows, 5000u);
    Config again;
    // The second parse starts from the lower-case digest, so equal texts also show that
    // normalising it again changes nothing.
    ASSERT_TRUE(ParseConfig(FormatConfig(config), again, error)) << error;
    EXPECT_EQ(FormatConfig(again), FormatConfig(config));
    // Built without parsing, so these are the values the members start with. They are written out
    // as numbers here, so changing a default means changing this test too.
    const Config defaults;
    // An empty digest stands for no token configured. A digest that is given must have 64 hex
    // digits, so the two can't be confused.
    EXPECT_TRUE(defaults.opsHttp.tokenSha256.empty());
    EXPECT_EQ(defaults.reports.running, 2u);
    EXPECT_EQ(defaults.reports.timeLimitSeconds, 60u);
    EXPECT_EQ(defaults.reports.maxRows, 3000000u);
}

// Reads all five network members, then checks the defaults against the size of site they have to
// serve.
TEST(ConfigTest, ReadsTheNetworkBlockAndItsDefaultsFitALargeSite) {
    Config config;
    std::string error;
    // The connection limit is part of the input because reservedConnections is checked against it:
    // 20 of 100 leaves 80 for others, whereas the refusal table has 4 of 4, which leaves none.
    // Reserving connections also requires deskNetworks to be given.
    ASSERT_TRUE(ParseConfig(R"({"queues": [{"id": "01"}], "limits": {"connections": 100},
        "network": {"loginTimeoutSeconds": 5, "idleTimeoutSeconds": 3600, "connectionsPerPeer": 8,
                    "reservedConnections": 20, "deskNetworks": ["10.20.0.0/16", "fd00::/8"]}})",
                            config, error))
        << error;
    EXPECT_EQ(config.network.loginTimeoutSeconds, 5u);
    EXPECT_EQ(config.network.idleTimeoutSeconds, 3600u);
    EXPECT_EQ(config.network.connectionsPerPeer, 8u);
    EXPECT_EQ(config.network.reservedConnections, 20u);
    // IPv4 and IPv6 networks may be mixed in one list, and they are kept as text in the order
    // written.
    EXPECT_EQ(config.network.deskNetworks, (std::vector<std::string>{"10.20.0.0/16", "fd00::/8"}));
    const Config defaults;
    EXPECT_GE(defaults.limits.connections, 1000u);  // 500 desks and their displays
    // A lower bound rather than an exact value: the default may be raised freely but must not fall
    // below what a large site needs.
    EXPECT_GE(defaults.limits.callers, 1000u);
    EXPECT_EQ(defaults.network.idleTimeoutSeconds, 0u);  // a waiting desk is never closed
    // The opposite of the idle timeout above: zero is within the accepted range, but the default
    // must put a limit on the time to log in.
    EXPECT_GT(defaults.network.loginTimeoutSeconds, 0u);
}

// Checks parsing and membership together, for both address families and for input that isn't an
// address.
TEST(AddressRangeTest, NetworksContainTheirAddressesOnly) {
    // A range, an address to look up in it, and whether the address belongs.
    struct Case {
        const char* range;
        const char* address;
        bool inside;
    };
    const Case cases[] = {
        {"10.20.0.0/16", "10.20.255.1", true}, {"10.20.0.0/16", "10.21.0.1", false},
        {"192.168.1.7", "192.168.1.7", true},  {"192.168.1.7", "192.168.1.8", false},
        {"0.0.0.0/0", "8.8.8.8", true},        {"10.0.0.0/8", "::ffff:10.1.2.3", true},
        {"fd00::/8", "fd12::1", true},         {"fd00::/8", "fe80::1", false},
        {"10.0.0.0/8", "fd00::1", false},      {"127.0.0.8/29", "127.0.0.15", true},
        {"127.0.0.8/29", "127.0.0.16", false}, {"10.0.0.0/8", "not an address", false},
    };
    for (const Case& c : cases) {
        AddressRange range;
        // Contains means something only after a successful Parse, so a range that is refused ends
        // the test.
        ASSERT_TRUE(range.Parse(c.range)) << c.range;
        EXPECT_EQ(range.Contains(c.address), c.inside) << c.range << " " << c.address;
    }
}

// First parses a document without a tls block, then one that fills in all four members.
TEST(ConfigTest, ReadsTheTlsSettingsAndKeepsTlsOffWithoutThem) {
    Config config;
    std::string error;
    // With no tls block the certificate path stays empty and TLS isn't demanded of clients.
    ASSERT_TRUE(ParseConfig(kValid, config, error)) << error;
    EXPECT_TRUE(config.tls.certFile.empty());
    EXPECT_FALSE(config.tls.required);
    // Parses into the same Config, which held no TLS settings after the first parse, so the values
    // compared below can only come from this text. Setting required is accepted because both files
    // are named; the refusal table shows it rejected without them.
    ASSERT_TRUE(ParseConfig(R"({"queues": [{"id": "01"}], "tls": {"certFile": "/etc/q/cert.pem",
        "keyFile": "/etc/q/key.pem", "required": true, "handshakeTimeoutSeconds": 5}})",
                            config, error))
        << error;
    EXPECT_EQ(config.tls.certFile, "/etc/q/cert.pem");
    EXPECT_EQ(config.tls.keyFile, "/etc/q/key.pem");
    EXPECT_TRUE(config.tls.required);
    EXPECT_EQ(config.tls.handshakeTimeoutSeconds, 5u);
}

// Tests the distance behind the "did you mean" hints, as the number of single-character
// insertions, deletions and substitutions. The refusal table covers its effect: lcdAdress gets a
// suggestion, while colour is near no known key and gets the list of keys instead.
TEST(ConfigTest, TheNearestKeyIsSuggestedOnlyWhenItIsNear) {
    // One inserted d turns the first into the second.
    EXPECT_EQ(EditDistance("lcdAdress", "lcdAddress"), 1u);
    // From an empty string, the distance is the length of the other: three insertions.
    EXPECT_EQ(EditDistance("", "abc"), 3u);
    // Three edits of two kinds: k becomes s, e becomes i, and a g is added at the end.
    EXPECT_EQ(EditDistance("kitten", "sitting"), 3u);
    EXPECT_EQ(EditDistance("same", "same"), 0u);
}

// The intake's clients and their webhooks read back as they were written.
TEST(ConfigTest, TheIntakeClientsReadBackWithTheirWebhooks) {
    Config config;
    std::string error;
    // The two clients differ on purpose. The first has an upper-case digest and a webhook that
    // leaves out its timeout; the second has no webhook. Their digests must differ too, as two
    // clients sharing one are refused.
    ASSERT_TRUE(ParseConfig(R"({"queues": [{"id": "01"}, {"id": "02"}], "intake": {"clients": [
        {"id": "his", "tokenSha256": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "queues": ["01", "02"],
         "webhook": {"url": "https://his.lan/events", "secretFile": "/etc/varnet/his.secret",
                     "maxPending": 50}},
        {"id": "lab", "tokenSha256": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "queues": ["02"]}]}})",
                            config, error))
        << error;
    ASSERT_EQ(config.intake.clients.size(), 2u);
    // Refers into config, so config must not be parsed into again while this name is in use. The
    // later parse goes into a separate object.
    const IntakeClientConfig& his = config.intake.clients[0];
    EXPECT_EQ(his.tokenSha256, std::string(64, 'a')) << "kept in lower case";
    EXPECT_EQ(his.queues, (std::vector<std::string>{"01", "02"}));
    EXPECT_EQ(his.webhook.url, "https://his.lan/events");
    // Not in the document, so this is the default, next to a maxPending that was given.
    EXPECT_EQ(his.webhook.timeoutSeconds, 5u);
    EXPECT_EQ(his.webhook.maxPending, 50u);
    // An empty address is how a client without a webhook is represented.
    EXPECT_TRUE(config.intake.clients[1].webhook.url.empty());
    Config again;
    ASSERT_TRUE(ParseConfig(FormatConfig(config), again, error)) << error;
    EXPECT_EQ(FormatConfig(again), FormatConfig(config));
    // Compared directly because a path missing from both formatted texts would still leave them
    // equal. The Config holds the path of the secret's file; a secret written into the webhook
    // block itself is refused.
    EXPECT_EQ(again.intake.clients[0].webhook.secretFile, "/etc/varnet/his.secret");
}

// Safe against a power loss unless the site chooses otherwise; the choice reads back.
TEST(ConfigTest, DurabilityDefaultsToPowerLossSafe) {
    Config config;
    std::string error;
    ASSERT_TRUE(ParseConfig(R"({"queues": [{"id": "01"}]})", config, error)) << error;
    // The document says nothing about durability, so this is the default in force for a minimal
    // file.
    EXPECT_EQ(config.durability, Durability::Power);
    // Parsed into the same Config, so the value has to be overwritten, not just filled in where
    // none was set.
    ASSERT_TRUE(
        ParseConfig(R"({"durability": "process", "queues": [{"id": "01"}]})", config, error))
        << error;
    EXPECT_EQ(config.durability, Durability::Process);
    // The trip is made with the choice that isn't the default. Had FormatConfig dropped the key, a
    // Power setting would still seem to read back correctly, while Process would return as Power.
    Config again;
    ASSERT_TRUE(ParseConfig(FormatConfig(config), again, error)) << error;
    EXPECT_EQ(again.durability, Durability::Process);
}

// Checks the default and the other accepted value; the refusal table shows that 1252 is rejected.
// The JSON key is codepage, all in lower case, unlike the member's name.
TEST(ConfigTest, TheCodePageDefaultsToTheDesksGbk) {
    Config config;
    std::string error;
    ASSERT_TRUE(ParseConfig(R"({"queues": [{"id": "01"}]})", config, error)) << error;
    EXPECT_EQ(config.codePage, 936);
    ASSERT_TRUE(ParseConfig(R"({"codepage": 65001, "queues": [{"id": "01"}]})", config, error));
    EXPECT_EQ(config.codePage, 65001);
}

// A name is checked in the code page it is kept in: the configuration's in UTF-8, a ticket's in
// the desks' (GBK by default).
TEST(ConfigTest, NamesEndingInsideACharacterAreRefused) {
    // A name as raw bytes, the code page to read it in, and whether it must be accepted. The name
    // is a std::string because two rows contain a NUL, which would end a C string early.
    struct Case {
        int codePage;
        std::string name;
        bool whole;
    };
    // Whether a GBK name is whole depends on reading it from the start. D5 C5 D5 is one pair and a
    // lone lead byte, so it is refused, but D5 41 C5 D5 is two pairs and passes although it ends
    // in the same byte. The NUL rows give their lengths, 5 and 3, so that the bytes from the NUL
    // on are part of the name; they are refused even though no character is cut.
    const Case cases[] = {
        {936, "Zhang", true},
        {936, "\xD5\xC5", true},    // a whole GBK character
        {936, "Zhang\xD5", false},  // its lead byte alone
        {936, "\xD5\xC5\xD5", false},
        {936, "\xD5\x41\xC5\xD5", true},  // a trailing byte in the ASCII range
        {65001, "\xE5\xBC\xA0", true},    // a whole UTF-8 character
        {65001, "Zhang\xE5\xBC", false},  // two of its three bytes
        {65001, "\xF0\x9F\x98", false},   // three of four
        {65001, "\xF0\x9F\x98\x80", true},
        {936, std::string("Li\0Si", 5), false},
        {65001, std::string("Li\0", 3), false},
    };
    for (const Case& c : cases) {
        // CheckText returns a message, empty when the text is acceptable, so emptiness is compared
        // with the expected result.
        EXPECT_EQ(CheckText(c.name, c.codePage).empty(), c.whole) << c.name;
        // GBK rows end here. Names in a configuration are UTF-8 whatever the desks use, so these
        // bytes would be judged by the wrong rule below.
        if (c.codePage != 65001) {
            continue;
        }
        // The configuration's names are UTF-8 (desks in UTF-8 too, so that any character goes).
        Config config = SampleClinic();
        config.codePage = 65001;
        // Only this name differs from a clinic that passes validation, so the result depends on it
        // alone.
        config.queues[0].name = c.name;
        EXPECT_EQ(ValidateConfig(config).empty(), c.whole) << c.name;
        // Starts again from an unaltered clinic. Otherwise the bad queue name would still be
        // there, and the worker's name would seem to be checked even if it weren't.
        config = SampleClinic();
        config.codePage = 65001;
        config.workers[0].name = c.name;
        EXPECT_EQ(ValidateConfig(config).empty(), c.whole) << c.name;
        config = SampleClinic();
        config.codePage = 65001;
        // Sets the desk's callName, not its name, to show that this member gets the same check.
        config.desks[0].callName = c.name;
        EXPECT_EQ(ValidateConfig(config).empty(), c.whole) << c.name;
    }
}

// A file that can't be opened must make the load fail with both the path and the system's reason
// in the message.
TEST(ConfigTest, AMissingFileIsReported) {
    Config config;
    std::string error;
    EXPECT_FALSE(LoadConfigFile("/nonexistent/clinic.json", config, error));
    EXPECT_NE(error.find("/nonexistent/clinic.json"), std::string::npos);
    // This is the usual POSIX text for a missing file, so the check relies on the platform giving
    // its message in English.
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
}

// The built-in clinic has to satisfy the same rules as a file from disk. Other tests depend on
// this, since they alter one member of it and blame that member for the result.
TEST(ConfigTest, SampleClinicKeepsTheRulesAndItsPasswordsMatch) {
    const Config clinic = SampleClinic();
    // ValidateConfig returns the fault as text, so an empty string means that none was found.
    EXPECT_EQ(ValidateConfig(clinic), "");
    EXPECT_GE(clinic.queues.size(), 3u);
    for (const WorkerConfig& worker : clinic.workers) {
        // A sample password is the word demo followed by the worker's id, so id 1001 would have
        // demo1001. Changing an id in the sample therefore calls for a new hash as well.
        EXPECT_TRUE(VerifyPassword("demo" + worker.id, worker.passwordHash)) << worker.id;
        // The shared beginning alone must not match, which would happen if the id had been left
        // out when the hash was made.
        EXPECT_FALSE(VerifyPassword("demo", worker.passwordHash)) << worker.id;
    }
}

// Hashes one password twice and checks the form of the result, its salt and what verification
// accepts.
TEST(ConfigTest, PasswordHashesAreSaltedAndNeverThePassword) {
    const std::string first = HashPassword("s3cret");
    const std::string second = HashPassword("s3cret");
    // The prefix marks yescrypt, the only kind of hash the configuration accepts, so a new hash
    // can be pasted into a file.
    EXPECT_EQ(first.rfind("$y$", 0), 0u);
    // Equal passwords must give different text because a new salt is drawn for each call. Stored
    // hashes therefore can't be compared with one another to check a password; VerifyPassword has
    // to be used.
    EXPECT_NE(first, second);
    EXPECT_EQ(first.find("s3cret"), std::string::npos);
    EXPECT_TRUE(VerifyPassword("s3cret", first));
    // Both hashes verify although they differ, since the salt is carried inside the hash and no
    // other record of it is needed.
    EXPECT_TRUE(VerifyPassword("s3cret", second));
    // One character short, so a match on the beginning of the password isn't enough.
    EXPECT_FALSE(VerifyPassword("s3cre", first));
    // An empty stored hash matches nothing, so an account without a hash doesn't accept a
    // password. Text that isn't a hash, on the next line, is likewise a plain mismatch.
    EXPECT_FALSE(VerifyPassword("s3cret", ""));
    EXPECT_FALSE(VerifyPassword("s3cret", "plain"));
}

// The site's language: its tags (the older "zh" and "cmn" too), English when left out, the
// announcement's words following it unless the announcement block names its own language, and
// what FormatConfig writes reading back the same.
TEST(ConfigTest, TheSitesLanguageIsReadAndTheAnnouncementFollowsIt) {
    // The members text is placed directly before the queues key, so a row that isn't empty must
    // end with a comma. The two expected languages are of different kinds: the site's is an enum
    // value, the announcement's is the short text "zh" or "en", even where the file says zh-CN.
    const struct {
        const char* members;  // beside the queues
        i18n::Language site;
        const char* announcement;  // its language
    } cases[] = {
        {"", i18n::Language::En, "zh"},  // as before the key: the announcement's own default
        {R"("language": "zh-CN",)", i18n::Language::ZhCN, "zh"},
        {R"("language": "zh",)", i18n::Language::ZhCN, "zh"},
        {R"("language": "cmn",)", i18n::Language::ZhCN, "zh"},
        {R"("language": "en",)", i18n::Language::En, "en"},
        {R"("language": "zh-CN", "announcement": {"language": "en"},)", i18n::Language::ZhCN, "en"},
        {R"("language": "en", "announcement": {"language": "zh-CN"},)", i18n::Language::En, "zh"},
        {R"("announcement": {"language": "cmn"},)", i18n::Language::En, "zh"},
    };
    for (const auto& c : cases) {
        // Adds the row's text to any failure inside this pass of the loop, including those that
        // don't stream it themselves.
        SCOPED_TRACE(c.members);
        // An empty row gives {"queues": [{"id": "01"}]}, and the row for English gives
        // {"language": "en","queues": [{"id": "01"}]}.
        const std::string json = std::string("{") + c.members + R"("queues": [{"id": "01"}]})";
        Config config;
        std::string error;
        ASSERT_TRUE(ParseConfig(json, config, error)) << error;
        EXPECT_EQ(config.language, c.site);
        EXPECT_EQ(config.announcement.language, c.announcement);
        // The language tag alone isn't enough: the words to be spoken must also be the defaults of
        // that language, not those of the one in force before.
        EXPECT_EQ(config.announcement.voiceCall, DefaultAnnouncement(c.announcement).voiceCall);
        Config again;
        ASSERT_TRUE(ParseConfig(FormatConfig(config), again, error)) << error;
        EXPECT_EQ(again.language, config.language);
        // The first row makes this matter. There the site is English but the announcement is
        // Chinese, and a file that says only "language": "en" would read back with an English
        // announcement. FormatConfig therefore has to write the announcement's own language as
        // well.
        EXPECT_EQ(again.announcement.language, config.announcement.language);
    }
    // Here the path and the wording form one expected beginning, instead of being split as in the
    // larger table. The zh-TW row shows that a tag isn't accepted just because it starts with zh.
    const struct {
        const char* json;
        const char* message;
    } refused[] = {
        {R"({"language": "fr", "queues": [{"id": "01"}]})",
         "language: expected \"zh-CN\" or \"en\" (\"zh\" and \"cmn\" read as \"zh-CN\"), found "
         "\"fr\""},
        {R"({"language": 1, "queues": [{"id": "01"}]})", "language: expected a string"},
        {R"({"announcement": {"language": "zh-TW"}, "queues": [{"id": "01"}]})",
         "announcement.language: expected \"zh-CN\" or \"en\""},
    };
    for (const auto& r : refused) {
        Config config;
        std::string error;
        EXPECT_FALSE(ParseConfig(r.json, config, error)) << r.json;
        // Anchored at the start, but the message may go on after the expected text.
        EXPECT_EQ(error.rfind(r.message, 0), 0u) << error;
    }
    // SampleClinic takes the short tag and the full one alike, and both lead to the same enum
    // value.
    EXPECT_EQ(SampleClinic("zh").language, i18n::Language::ZhCN);
    EXPECT_EQ(SampleClinic("zh-CN").language, i18n::Language::ZhCN);
    EXPECT_EQ(SampleClinic("en").language, i18n::Language::En);
}

}  // namespace
}  // namespace qserver
