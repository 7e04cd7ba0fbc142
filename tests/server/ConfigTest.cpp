// The configuration file, its rules, and the password hashes.
#include <gtest/gtest.h>

#include "Config.h"
#include "ConfigReader.h"
#include "Passwords.h"

namespace qserver {
namespace {

const char* const kValid = R"({
  "queues": [{"id": "01", "name": "Internal", "ticketPrefix": "A"}, {"id": "02", "name": "Eyes"}],
  "workers": [{"id": "1001", "name": "Dr. Wang", "passwordHash": "$y$abc", "queues": ["02", "01"]}],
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
}

// Each message begins with the path of the field at fault and says what was expected.
TEST(ConfigTest, EveryFaultNamesItsFieldAndWhatWasExpected) {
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
             "workers": [{"id": "1001", "passwordHash": "$y$x", "queues": ["01", "09"]}]})",
         "workers[0].queues[1]:", "unknown queue \"09\""},
        {R"({"queues": [{"id": "01"}],
             "workers": [{"id": "1001", "passwordHash": "$y$x", "queues": [1]}]})",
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
         "limits.connections:", "at least 1"},
        {R"({"queues": [{"id": "01"}], "limits": {"clients": -5}})",
         "limits.clients:", "found the number -5"},
        {R"({"queues": [{"id": "01"}], "limits": {"clients": 2.5}})",
         "limits.clients:", "expected a whole number"},
        {R"({"queues": [{"id": "01"}], "limits": {"clients": "50"}})",
         "limits.clients:", "found the string \"50\""},
        {R"({"queues": [{"id": "01"}], "limits": {"maxTextBytes": 100}})",
         "limits.maxTextBytes:", "at least 256"},
        {R"({"queues": [{"id": "01"}], "limits": {"maxTextBytes": 4096, "maxSendQueueBytes": 4096}})",
         "limits.maxSendQueueBytes:", "at least limits.maxTextBytes + 4 = 4100"},
        {R"({"queues": [{"id": "01"}], "limits": []})", "limits:", "expected an object"},
        {R"({"queues": [{"id": "01"}], "codepage": 1252})",
         "codepage:", "expected 936 (GBK) or 65001 (UTF-8)"},
        {R"({"queues": [{"id": "01"}], "codepage": "936"})",
         "codepage:", "expected a whole number"},
    };
    for (const Case& c : cases) {
        Config config;
        std::string error;
        EXPECT_FALSE(ParseConfig(c.json, config, error)) << c.json;
        EXPECT_EQ(error.rfind(c.path, 0), 0u) << c.json << " gave: " << error;
        EXPECT_NE(error.find(c.expected), std::string::npos) << c.json << " gave: " << error;
    }
}

TEST(ConfigTest, TheNearestKeyIsSuggestedOnlyWhenItIsNear) {
    EXPECT_EQ(EditDistance("lcdAdress", "lcdAddress"), 1u);
    EXPECT_EQ(EditDistance("", "abc"), 3u);
    EXPECT_EQ(EditDistance("kitten", "sitting"), 3u);
    EXPECT_EQ(EditDistance("same", "same"), 0u);
}

TEST(ConfigTest, TheCodePageDefaultsToTheDesksGbk) {
    Config config;
    std::string error;
    ASSERT_TRUE(ParseConfig(R"({"queues": [{"id": "01"}]})", config, error)) << error;
    EXPECT_EQ(config.codePage, 936);
    ASSERT_TRUE(ParseConfig(R"({"codepage": 65001, "queues": [{"id": "01"}]})", config, error));
    EXPECT_EQ(config.codePage, 65001);
}

TEST(ConfigTest, AMissingFileIsReported) {
    Config config;
    std::string error;
    EXPECT_FALSE(LoadConfigFile("/nonexistent/clinic.json", config, error));
    EXPECT_NE(error.find("/nonexistent/clinic.json"), std::string::npos);
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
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
