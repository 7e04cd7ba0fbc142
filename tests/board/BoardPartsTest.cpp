// The board's parts apart from I/O: the masking and escaping of names, the announcement schedule
// under bursts, the audio file, the QR code, the settings, the kiosk's record ids.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "BoardConfig.h"
#include "CallSchedule.h"
#include "Kiosk.h"
#include "QrSvg.h"
#include "Text.h"
#include "Voice.h"
#include "support/TempDir.h"

namespace board {
namespace {

TEST(NameMaskingTest, KeepsTheFirstAndLastCharacterOfUtf8Names) {
    struct Case {
        std::string name;
        NameMasking masking;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"李小明", NameMasking::Middle, "李*明"},
        {"欧阳小明", NameMasking::Middle, "欧**明"},
        {"李明", NameMasking::Middle, "李*"},
        {"李", NameMasking::Middle, "李"},
        {"Wang Li", NameMasking::Middle, "W*****i"},
        {"", NameMasking::Middle, ""},
        {"李小明", NameMasking::Hidden, ""},
        {"李小明", NameMasking::Full, "李小明"},
        // A broken byte counts as one character and is never passed on as it is.
        {"A\xFF"
         "B",
         NameMasking::Middle, "A*B"},
        {"A\xFF", NameMasking::Full, "A\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MaskName(c.name, c.masking), c.shown) << c.name;
    }
    NameMasking masking;
    EXPECT_TRUE(ParseNameMasking("hidden", masking));
    EXPECT_EQ(masking, NameMasking::Hidden);
    EXPECT_FALSE(ParseNameMasking("Middle", masking));
}

TEST(HtmlEscapeTest, EveryMarkupCharacterBecomesAnEntity) {
    EXPECT_EQ(HtmlEscape("<img src=x onerror='a(\"1\")'>&"),
              "&lt;img src=x onerror=&#39;a(&quot;1&quot;)&#39;&gt;&amp;");
    EXPECT_EQ(HtmlEscape("李小明"), "李小明");
    EXPECT_EQ(ValidUtf8("ok\xC0\xAFok"), "ok\xEF\xBF\xBD\xEF\xBF\xBDok");  // an overlong '/'
}

Call CallOf(const std::string& ticket, const std::string& room) {
    Call call;
    call.ticket = ticket;
    call.roomAddress = room;
    call.room = "Room " + room;
    return call;
}

TEST(CallScheduleTest, ABurstIsAnnouncedOneAtATimeEachForItsHoldTime) {
    CallSchedule schedule(3, 1000);
    for (int i = 1; i <= 5; ++i) {
        schedule.Add(CallOf("A00" + std::to_string(i), "010" + std::to_string(i)));
    }
    std::vector<std::pair<int64_t, std::string>> started;
    for (int64_t now = 0; now <= 10000; now += 50) {
        while (std::optional<Call> call = schedule.Next(now)) {
            started.emplace_back(now, call->ticket);
            // The second call's audio is longer than the minimum: it holds longer.
            schedule.Hold(call->ticket == "A002" ? 1800 : 200);
        }
    }
    const std::vector<std::pair<int64_t, std::string>> expected = {
        {0, "A001"}, {1000, "A002"}, {3200, "A003"}, {4200, "A004"}, {5200, "A005"}};
    EXPECT_EQ(started, expected);
    EXPECT_EQ(schedule.Rooms().size(), 5u);
    ASSERT_EQ(schedule.Recent().size(), 3u);  // the last three, newest first
    EXPECT_EQ(schedule.Recent()[0].ticket, "A005");
    EXPECT_EQ(schedule.Recent()[2].ticket, "A003");
    EXPECT_EQ(schedule.Current(5200 + 999)->ticket, "A005");
    EXPECT_EQ(schedule.Current(5200 + 1000), nullptr);
}

TEST(CallScheduleTest, TheSameTicketFromTheSameRoomIsACallAgain) {
    CallSchedule schedule(6, 500);
    EXPECT_FALSE(schedule.Add(CallOf("B001", "0103")).again);
    EXPECT_TRUE(schedule.Add(CallOf("B001", "0103")).again);   // while the first still waits
    EXPECT_FALSE(schedule.Add(CallOf("B001", "0104")).again);  // another room
    ASSERT_TRUE(schedule.Next(0));
    schedule.Hold(0);
    EXPECT_FALSE(schedule.Add(CallOf("B002", "0103")).again);
    EXPECT_TRUE(schedule.Add(CallOf("B002", "0103")).again);
}

TEST(CallScheduleTest, PastItsBoundTheOldestWaitingCallIsDropped) {
    CallSchedule schedule(6, 500, 2);
    schedule.Add(CallOf("A001", "0101"));
    schedule.Add(CallOf("A002", "0102"));
    schedule.Add(CallOf("A003", "0103"));
    EXPECT_EQ(schedule.Pending(), 2u);
    EXPECT_EQ(schedule.Next(0)->ticket, "A002");
}

TEST(VoiceTest, AnAnnouncementIsAWavOfTheChimeAndTheWords) {
    Voice voice("en", true);
    std::string error;
    ASSERT_TRUE(voice.Ready(error)) << error << " (Debian's espeak-ng-data)";
    const Voice::Audio words = voice.Render("Ticket A 0 0 1, please go to Room 1.");
    ASSERT_GT(words.wav.size(), 44u);
    EXPECT_EQ(words.wav.substr(0, 4), "RIFF");
    EXPECT_EQ(words.wav.substr(8, 8), "WAVEfmt ");
    const Voice::Audio chime = voice.Render("");
    EXPECT_GE(chime.durationMs, 1000u);
    EXPECT_GT(words.durationMs, chime.durationMs + 800);  // the words follow the chime

    Voice missing("no-such-language", false);
    EXPECT_FALSE(missing.Ready(error));
    EXPECT_NE(error.find("no voice 'no-such-language'"), std::string::npos) << error;
}

TEST(WavFileTest, TheHeaderCountsTheSamples) {
    const int16_t samples[] = {0, 1000, -1000};
    const std::string wav = WavFile(samples, 3, 16000);
    ASSERT_EQ(wav.size(), 44u + 6u);
    auto u32 = [&](size_t at) {
        return static_cast<uint32_t>(static_cast<unsigned char>(wav[at])) |
               static_cast<uint32_t>(static_cast<unsigned char>(wav[at + 1])) << 8 |
               static_cast<uint32_t>(static_cast<unsigned char>(wav[at + 2])) << 16 |
               static_cast<uint32_t>(static_cast<unsigned char>(wav[at + 3])) << 24;
    };
    EXPECT_EQ(u32(4), 36u + 6u);
    EXPECT_EQ(u32(24), 16000u);
    EXPECT_EQ(wav.substr(36, 4), "data");
    EXPECT_EQ(u32(40), 6u);
}

TEST(QrSvgTest, ATextBecomesAnSvgOfSquaresAndAnOverlongOneNothing) {
    const std::string svg = QrSvg("http://127.0.0.1:8080/ticket/0123456789abcdef0123456789abcdef");
    EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
    EXPECT_NE(svg.find("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 "),
              std::string::npos);
    EXPECT_NE(svg.find("h1v1h-1z"), std::string::npos);
    EXPECT_EQ(QrSvg(std::string(8000, 'x')), "");
}

TEST(RandomIdTest, IdsAre128BitsInHexAndDiffer) {
    std::set<std::string> ids;
    for (int i = 0; i < 100; ++i) {
        const std::string id = RandomId();
        ASSERT_EQ(id.size(), 32u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 100u);
}

class BoardConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_dir.path().empty());
        m_dir.Write("hall.pw", "secret-one\n");
    }
    bool Load(const std::string& json, BoardConfig& config, std::string& error) {
        return LoadBoardConfig(m_dir.Write("board.json", json), config, error);
    }
    TempDir m_dir;
};

TEST_F(BoardConfigTest, SecretsComeFromTheirFileOrVariable) {
    ::setenv("VARNET_TEST_KIOSK_SECRET", "kiosk-two", 1);
    BoardConfig config;
    std::string error;
    ASSERT_TRUE(Load(R"({"server": "10.0.0.5:7700", "bind": "0.0.0.0:8081", "nameMasking": "full",
        "displays": [{"id": "hall", "address": "0900", "workerId": "9001", "passwordFile": "hall.pw"}],
        "kiosk": {"id": "K01", "secretEnv": "VARNET_TEST_KIOSK_SECRET"}})",
                     config, error))
        << error;
    ASSERT_EQ(config.servers.size(), 1u);
    EXPECT_EQ(config.servers[0].host, "10.0.0.5");
    EXPECT_EQ(config.servers[0].port, 7700u);
    EXPECT_EQ(config.bindAddress, "0.0.0.0");
    EXPECT_EQ(config.bindPort, 8081);
    EXPECT_EQ(config.masking, NameMasking::Full);
    ASSERT_EQ(config.displays.size(), 1u);
    EXPECT_EQ(config.displays[0].password, "secret-one");
    EXPECT_EQ(config.kiosk.secret, "kiosk-two");
    ::unsetenv("VARNET_TEST_KIOSK_SECRET");
}

// The board fails over like a desk: the servers of the list are tried in their order; without
// any, the local server.
TEST_F(BoardConfigTest, ServersAreTriedInTheOrderListed) {
    const std::string display =
        R"("displays": [{"id": "hall", "address": "0900", "workerId": "9001", "passwordFile": "hall.pw"}])";
    struct Case {
        std::string servers;
        std::vector<std::pair<std::string, UINT>> expected;
    };
    const std::vector<Case> cases = {
        {R"("servers": ["10.0.0.5:7700", "[fd00::6]:7701", "standby.clinic.lan:7700"],)",
         {{"10.0.0.5", 7700}, {"fd00::6", 7701}, {"standby.clinic.lan", 7700}}},
        {R"("server": "10.0.0.5:7702",)", {{"10.0.0.5", 7702}}},
        {"", {{"127.0.0.1", 7700}}},
    };
    for (const Case& c : cases) {
        BoardConfig config;
        std::string error;
        ASSERT_TRUE(Load("{" + c.servers + display + "}", config, error)) << c.servers << error;
        std::vector<std::pair<std::string, UINT>> got;
        for (const ServerAddress& server : config.servers) {
            got.emplace_back(server.host.GetString(), server.port);
        }
        EXPECT_EQ(got, c.expected) << c.servers;
    }
}

TEST_F(BoardConfigTest, AWrongSettingIsNamed) {
    const std::string display =
        R"("displays": [{"id": "hall", "address": "0900", "workerId": "9001", "passwordFile": "hall.pw"}])";
    struct Case {
        std::string json;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"{" + display + ", \"colour\": 1}", "unknown setting the configuration.colour"},
        {"{" + display + ", \"nameMasking\": \"half\"}",
         "nameMasking must be middle, hidden or full"},
        {"{" + display + ", \"server\": \"host\"}", "server must be host:port"},
        {"{" + display + ", \"servers\": [\"a:1\", \"b\"]}", "servers[1] must be host:port"},
        {"{" + display + ", \"servers\": []}", "servers must list at least one host:port"},
        {"{" + display + ", \"servers\": \"a:1\"}", "the configuration.servers has the wrong type"},
        {"{" + display + ", \"server\": \"a:1\", \"servers\": [\"b:2\"]}",
         "give server or servers, not both"},
        {"{" + display + ", \"lastCalls\": \"six\"}",
         "the configuration.lastCalls has the wrong type"},
        {"{\"displays\": []}", "displays must list at least one display"},
        {R"({"displays": [{"id": "a/b", "address": "0900", "workerId": "9001", "passwordFile": "hall.pw"}]})",
         "displays[0].id must be letters, digits"},
        {R"({"displays": [{"id": "hall", "address": "0900", "workerId": "9001"}]})",
         "displays[0] names neither passwordFile nor passwordEnv"},
        {R"({"displays": [{"id": "hall", "address": "0900", "workerId": "9001", "passwordEnv": "VARNET_TEST_UNSET"}]})",
         "the environment variable VARNET_TEST_UNSET is not set"},
        {"{" + display + ", \"kiosk\": {\"id\": \"K01\", \"secretFile\": \"none.secret\"}}",
         "kiosk.secretFile: cannot read"},
    };
    for (const Case& c : cases) {
        BoardConfig config;
        std::string error;
        EXPECT_FALSE(Load(c.json, config, error)) << c.json;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.json << ": " << error;
    }
}

}  // namespace
}  // namespace board
