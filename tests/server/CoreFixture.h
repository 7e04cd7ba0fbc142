// A server core over an in-memory store whose output is recorded per connection, with a small
// configuration: queues 01, 02 and 03; worker 1001 calls from 01 then 02, worker 1002 from 02,
// worker 1003 from 03, worker 9001 (a display) watches all three; desks 0101, 0102 and 0103 (one
// queue each: 01, 02, 03) and 0900 (all three); worker 1001 may open and close its queues; kiosk
// K1 issues tickets for every queue. Every password and secret is "secret".
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "auth/Passwords.h"
#include "core/ServerCore.h"
#include "store/sqlite/SqliteStore.h"
#include "text/MessageText.h"

namespace qserver {

inline const std::string& SecretHash() {
    static const std::string hash = HashPassword("secret");
    return hash;
}

inline Config TestConfig() {
    Config config;
    config.queues = {
        {"01", "Internal", "", "A"}, {"02", "Surgery", "", "B"}, {"03", "Eyes", "", "C"}};
    config.workers = {{"1001", "Dr. Wang", SecretHash(), {"01", "02"}, {kRoleQueueState}},
                      {"1002", "Dr. Li", SecretHash(), {"02"}},
                      {"1003", "Dr. Zhang", SecretHash(), {"03"}},
                      {"9001", "Display", SecretHash(), {"01", "02", "03"}}};
    config.desks = {{"0101", "Room 1", "Room one", "11", "21", {"01"}},
                    {"0102", "Room 2", "", "12", "22", {"02"}},
                    {"0103", "Room 3", "", "13", "23", {"03"}},
                    {"0900", "Hall", "", "90", "", {"01", "02", "03"}}};
    config.kiosks = {{"K1", SecretHash(), {}, 1000}};
    return config;
}

class RecordingOutput : public Output {
public:
    void Send(int connection, const std::string& text) override {
        sent.emplace_back(connection, text);
    }
    std::vector<std::pair<int, std::string>> sent;
};

inline std::string Field(const std::string& text, const char* key) {
    return GetStrValue(CString(text), CString(key)).Str();
}

class CoreTest : public ::testing::Test {
protected:
    explicit CoreTest(const std::string& dbPath = "")
        : m_config(TestConfig()),
          m_store(std::make_unique<SqliteStore>(dbPath)),
          m_core(std::make_unique<ServerCore>(m_config, *m_store, m_out)) {}

    // A command of the caller at address on connection.
    void Command(int connection, const std::string& address, const std::string& command) {
        m_core->OnText(connection, "/CallerAddr " + address + " " + command);
    }
    void LogIn(int connection, const std::string& address, const std::string& worker,
               bool withClients = false) {
        Command(connection, address,
                "/Cmd Login /UserId " + worker + " /Password secret/CallerStyle Doctor /end");
        Command(connection, address,
                withClients ? "/Cmd GetMessage /Style Queues /State WithClient"
                            : "/Cmd GetMessage /Style Queues");
    }
    // The caller at address logs in as kiosk K1; the answer is taken from the record.
    void KioskLogIn(int connection, const std::string& address) {
        Command(connection, address, "/Cmd KioskLogin /KioskId K1 /Secret secret");
        const auto sent = m_out.sent;
        m_out.sent.clear();
        EXPECT_EQ(Kinds(To(sent, connection, address)), std::vector<std::string>{"KioskLogin"});
    }
    std::string Ticket(const std::string& queueId, const std::string& name) {
        return m_core->AddClient(queueId, name);
    }

    // The texts sent since the last call, as (connection, text) pairs; the record is emptied.
    std::vector<std::pair<int, std::string>> Take() {
        std::vector<std::pair<int, std::string>> sent;
        sent.swap(m_out.sent);
        return sent;
    }
    // The texts sent since the last Take to one caller, routing field removed.
    std::vector<std::string> To(const std::vector<std::pair<int, std::string>>& sent,
                                int connection, const std::string& address) {
        const std::string prefix = "/CallerAddr " + address + " ";
        std::vector<std::string> texts;
        for (const auto& entry : sent) {
            if (entry.first == connection && entry.second.rfind(prefix, 0) == 0) {
                texts.push_back(entry.second.substr(prefix.size()));
            }
        }
        return texts;
    }
    // The kinds ("/Data") of texts, in order.
    static std::vector<std::string> Kinds(const std::vector<std::string>& texts) {
        std::vector<std::string> kinds;
        for (const std::string& text : texts) {
            kinds.push_back(Field(text, "/Data"));
        }
        return kinds;
    }
    // The first text of a kind; empty when none.
    static std::string First(const std::vector<std::string>& texts, const std::string& kind) {
        for (const std::string& text : texts) {
            if (Field(text, "/Data") == kind) {
                return text;
            }
        }
        return {};
    }
    // The error code of the first "Error" among texts; -1 when none.
    static int ErrorCode(const std::vector<std::string>& texts) {
        const std::string error = First(texts, "Error");
        return error.empty() ? -1 : GetIntValue(CString(error), "/ErrorCode");
    }

    Config m_config;
    RecordingOutput m_out;
    std::unique_ptr<SqliteStore> m_store;
    std::unique_ptr<ServerCore> m_core;
};

}  // namespace qserver
