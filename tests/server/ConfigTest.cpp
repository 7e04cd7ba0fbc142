// The configuration file, its rules, and the password hashes.
#include <gtest/gtest.h>

#include "Config.h"
#include "Passwords.h"
#include "platform/CodePage.h"

namespace qserver {
namespace {

const char* const kValid = R"({
  "queues": [{"id": "01", "name": "Internal", "ticketPrefix": "A"}, {"id": "02", "name": "Eyes"}],
  "workers": [{"id": "1001", "name": "Dr. Wang", "passwordHash": "$y$j9T$ztPCiHwTH5PDn/CITg1Nz0$Yx5..fjvWw1TnRhJMBlbwfEWpPVvw0uyWN4zv9Mb3B.",
               "queues": ["02", "01"], "roles": ["queue-state"]}],
  "kiosks": [{"id": "K01", "secretHash": "$y$j9T$ztPCiHwTH5PDn/CITg1Nz0$Yx5..fjvWw1TnRhJMBlbwfEWpPVvw0uyWN4zv9Mb3B.", "queues": ["01"],
              "ticketsPerMinute": 12}],
  "desks": [{"address": "0101", "name": "Room 1", "lcdAddress": "11", "queues": ["01"]}],
  "limits": {"connections": 3, "clients": 50}
})";

TEST(ConfigTest, ReadsQueuesWorkersDesksAndLimits) {
    Config config;
    std::string error;
    ASSERT_TRUE(ParseConfig(kValid, config, error)) << error;
    ASSERT_EQ(config.queues.size(), 2u);
    EXPECT_EQ(config.queues[0].ticketPrefix, "A");
    EXPECT_EQ(config.FindWorker("1001")->queues, (std::vector<std::string>{"02", "01"}));
    EXPECT_EQ(config.FindDesk("0101")->lcdAddress, "11");
    EXPECT_EQ(config.limits.connections, 3u);
    EXPECT_EQ(config.limits.clients, 50u);
    EXPECT_EQ(config.limits.callers, Limits().callers);
    EXPECT_TRUE(config.FindWorker("1001")->HasRole("queue-state"));
    ASSERT_NE(config.FindKiosk("K01"), nullptr);
    EXPECT_EQ(config.FindKiosk("K01")->queues, std::vector<std::string>{"01"});
    EXPECT_EQ(config.FindKiosk("K01")->ticketsPerMinute, 12u);
}

TEST(ConfigTest, RefusesWhatTheProtocolCannotCarry) {
    struct Case {
        const char* json;
        const char* error;  // a part of the message
    };
    const Case cases[] = {
        {"not json", "parse"},
        {R"({"queues": [{"id": 1}]})", "type"},
        {R"({"queues": []})", "no queue"},
        {R"({"queues": [{"id": "A1"}]})", "digits"},
        {R"({"queues": [{"id": "01"}, {"id": "01"}]})", "twice"},
        {R"({"queues": [{"id": "01", "name": "a`qData`"}]})", "backtick"},
        {R"({"queues": [{"id": "01"}], "workers": [{"id": "01", "passwordHash": "$y$x"}]})",
         "also a queue id"},
        {R"({"queues": [{"id": "01"}], "workers": [{"id": "10,2", "passwordHash": "$y$x"}]})",
         "not an id"},
        {R"({"queues": [{"id": "01"}], "workers": [{"id": "1001"}]})", "password hash"},
        {R"({"queues": [{"id": "01"}],
             "workers": [{"id": "1001", "passwordHash": "HASH", "queues": ["09"]}]})",
         "unknown queue"},
        {R"({"queues": [{"id": "01"}], "desks": [{"address": "0101"}]})", "no name"},
        {R"({"queues": [{"id": "01"}], "desks": [{"address": "01/01", "name": "x"}]})",
         "not an id"},
        {R"({"queues": [{"id": "01"}], "limits": {"connections": 0}})", "limits.connections"},
        {R"({"queues": [{"id": "01"}], "limits": {"maxTextBytes": 4096, "maxSendQueueBytes": 4096}})",
         "send queue"},
        // Limits: no negative value, none beyond its range, no bound removed by a huge one.
        {R"({"queues": [{"id": "01"}], "limits": {"connections": -1}})",
         "limits.connections is negative"},
        {R"({"queues": [{"id": "01"}], "limits": {"clients": 2.5}})", "not a whole number"},
        {R"({"queues": [{"id": "01"}], "limits": {"connections": 1000000}})",
         "limits.connections is 1000000"},
        {R"({"queues": [{"id": "01"}], "limits": {"maxTextBytes": 4294967295}})",
         "limits.maxTextBytes"},
        {R"({"queues": [{"id": "01"}], "limits": {"maxSendQueueBytes": 18446744073709551615}})",
         "limits.maxSendQueueBytes"},
        {R"({"queues": [{"id": "01"}], "limits": {"callersPerConnection": 0}})",
         "limits.callersPerConnection"},
        {R"({"queues": [{"id": "01"}], "limits": {"maxDatabaseBytes": 100}})",
         "limits.maxDatabaseBytes"},
        {R"({"queues": [{"id": "01"}], "limits": {"minScore": 5, "maxScore": 1}})", "minScore"},
        {R"({"queues": [{"id": "01"}], "limits": {"maxScore": 2147483647}})", "maxScore"},
        // Hashes: yescrypt only, well-formed.
        {R"({"queues": [{"id": "01"}],
             "workers": [{"id": "1001", "passwordHash": "$1$abcdefgh$0123456789abcdefghijkl"}]})",
         "not yescrypt"},
        {R"({"queues": [{"id": "01"}],
             "workers": [{"id": "1001", "passwordHash": "$6$salt$hash"}]})",
         "not yescrypt"},
        {R"({"queues": [{"id": "01"}], "workers": [{"id": "1001", "passwordHash": "$y$j9T$x$y"}]})",
         "malformed"},
        {R"({"queues": [{"id": "01"}],
             "workers": [{"id": "1001", "passwordHash": "HASH", "roles": ["admin"]}]})",
         "unknown role"},
        // Names: refused, not cut.
        {R"({"queues": [{"id": "01", "name": "Eyes\u0000 and ears"}]})", "NUL"},
        {R"({"queues": [{"id": "01"}],
             "workers": [{"id": "1001", "name": "Dr.\u0000Wang", "passwordHash": "HASH"}]})",
         "NUL"},
        // Kiosks.
        {R"({"queues": [{"id": "01"}], "kiosks": [{"id": "K 1", "secretHash": "HASH"}]})",
         "not an id"},
        {R"({"queues": [{"id": "01"}], "kiosks": [{"id": "K1", "secretHash": "$1$x$y"}]})",
         "not yescrypt"},
        {R"({"queues": [{"id": "01"}], "kiosks": [{"id": "K1"}]})", "no password hash"},
        {R"({"queues": [{"id": "01"}],
             "kiosks": [{"id": "K1", "secretHash": "HASH", "queues": ["07"]}]})",
         "unknown queue"},
        {R"({"queues": [{"id": "01"}],
             "kiosks": [{"id": "K1", "secretHash": "HASH", "ticketsPerMinute": -3}]})",
         "ticketsPerMinute"},
        {R"({"queues": [{"id": "01"}],
             "kiosks": [{"id": "K1", "secretHash": "HASH", "ticketsPerMinute": 0}]})",
         "ticketsPerMinute"},
    };
    for (const Case& c : cases) {
        Config config;
        std::string error;
        std::string json = c.json;
        for (size_t at; (at = json.find("HASH")) != std::string::npos;) {
            json.replace(
                at, 4, "$y$j9T$ztPCiHwTH5PDn/CITg1Nz0$Yx5..fjvWw1TnRhJMBlbwfEWpPVvw0uyWN4zv9Mb3B.");
        }
        EXPECT_FALSE(ParseConfig(json, config, error)) << c.json;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.json << " gave: " << error;
    }
}

// A name is checked as the desks read it, in their code page: GBK by default.
TEST(ConfigTest, NamesEndingInsideACharacterAreRefused) {
    struct Case {
        int codePage;
        std::string name;
        bool whole;
    };
    const Case cases[] = {
        {CP_GBK, "Zhang", true},
        {CP_GBK, "\xD5\xC5", true},    // a whole GBK character
        {CP_GBK, "Zhang\xD5", false},  // its lead byte alone
        {CP_GBK, "\xD5\xC5\xD5", false},
        {CP_UTF8_MB, "\xE5\xBC\xA0", true},  // a whole UTF-8 character
        {CP_UTF8_MB, "Zhang\xE5\xBC", false},
    };
    const int saved = _getmbcp();
    for (const Case& c : cases) {
        _setmbcp(c.codePage);
        EXPECT_EQ(CheckText(c.name).empty(), c.whole) << c.name;
        Config config = SampleClinic();
        config.queues[0].name = c.name;
        config.workers[0].name = c.name;
        EXPECT_EQ(ValidateConfig(config).empty(), c.whole) << c.name;
        config = SampleClinic();
        config.desks[0].callName = c.name;
        EXPECT_EQ(ValidateConfig(config).empty(), c.whole) << c.name;
    }
    _setmbcp(saved);
    EXPECT_NE(CheckText(std::string("Li\0Si", 5)), "");
}

// JSON text is UTF-8; it is kept in the desks' code page.
TEST(ConfigTest, NamesAreKeptInTheDesksCodePage) {
    const int saved = _getmbcp();
    _setmbcp(CP_GBK);
    Config config;
    std::string error;
    ASSERT_TRUE(ParseConfig(R"({"queues": [{"id": "01", "name": "\u5f20"}]})", config, error))
        << error;
    EXPECT_EQ(config.queues[0].name, "\xD5\xC5");
    _setmbcp(saved);
}

TEST(ConfigTest, AMissingFileIsReported) {
    Config config;
    std::string error;
    EXPECT_FALSE(LoadConfigFile("/nonexistent/clinic.json", config, error));
    EXPECT_NE(error.find("/nonexistent/clinic.json"), std::string::npos);
}

TEST(ConfigTest, SampleClinicKeepsTheRulesAndItsPasswordsMatch) {
    const Config clinic = SampleClinic();
    EXPECT_EQ(ValidateConfig(clinic), "");
    EXPECT_GE(clinic.queues.size(), 3u);
    for (const WorkerConfig& worker : clinic.workers) {
        EXPECT_TRUE(VerifyPassword("demo" + worker.id, worker.passwordHash)) << worker.id;
        EXPECT_FALSE(VerifyPassword("demo", worker.passwordHash)) << worker.id;
    }
}

TEST(ConfigTest, PasswordHashesAreSaltedAndNeverThePassword) {
    const std::string first = HashPassword("s3cret");
    const std::string second = HashPassword("s3cret");
    EXPECT_EQ(first.rfind("$y$", 0), 0u);
    EXPECT_NE(first, second);
    EXPECT_EQ(first.find("s3cret"), std::string::npos);
    EXPECT_TRUE(VerifyPassword("s3cret", first));
    EXPECT_TRUE(VerifyPassword("s3cret", second));
    EXPECT_FALSE(VerifyPassword("s3cre", first));
    EXPECT_FALSE(VerifyPassword("s3cret", ""));
    EXPECT_FALSE(VerifyPassword("s3cret", "plain"));
}

}  // namespace
}  // namespace qserver
