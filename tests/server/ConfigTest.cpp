// The configuration file, its rules, and the password hashes.
#include <gtest/gtest.h>

#include "Config.h"
#include "Passwords.h"

namespace qserver {
namespace {

const char* const kValid = R"({
  "queues": [{"id": "01", "name": "Internal", "ticketPrefix": "A"}, {"id": "02", "name": "Eyes"}],
  "workers": [{"id": "1001", "name": "Dr. Wang", "passwordHash": "$y$abc", "queues": ["02", "01"]}],
  "desks": [{"address": "0101", "name": "Room 1", "lcdAddress": "11", "queues": ["01"]}],
  "limits": {"connections": 3, "clients": 50},
  "sessions": {"graceSeconds": 30}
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
    EXPECT_EQ(config.sessions.graceSeconds, 30);
    EXPECT_EQ(config.sessions.tokenTtlSeconds, SessionsConfig().tokenTtlSeconds);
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
             "workers": [{"id": "1001", "passwordHash": "$y$x", "queues": ["09"]}]})",
         "unknown queue"},
        {R"({"queues": [{"id": "01"}], "desks": [{"address": "0101"}]})", "no name"},
        {R"({"queues": [{"id": "01"}], "desks": [{"address": "01/01", "name": "x"}]})",
         "not an id"},
        {R"({"queues": [{"id": "01"}], "limits": {"connections": 0}})", "limit"},
        {R"({"queues": [{"id": "01"}], "limits": {"maxTextBytes": 4096, "maxSendQueueBytes": 4096}})",
         "send queue"},
        {R"({"queues": [{"id": "01"}], "sessions": {"graceSeconds": -1}})", "graceSeconds"},
        {R"({"queues": [{"id": "01"}], "sessions": {"tokenTtlSeconds": 0}})", "tokenTtlSeconds"},
        {R"({"queues": [{"id": "01"}], "sessions": {"graceSeconds": "2"}})", "type"},
    };
    for (const Case& c : cases) {
        Config config;
        std::string error;
        EXPECT_FALSE(ParseConfig(c.json, config, error)) << c.json;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.json << " gave: " << error;
    }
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
