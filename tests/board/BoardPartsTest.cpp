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

// MaskName counts characters, not bytes: the three-character Chinese name has nine bytes in UTF-8,
// yet gets a single star between its first and last character.
TEST(NameMaskingTest, KeepsTheFirstAndLastCharacterOfUtf8Names) {
    struct Case {
        std::string name;
        NameMasking masking;
        std::string shown;
    };
    // With Middle, a star stands for each character between the first and the last. "Wang Li" has
    // seven characters, the space among them, so five stars go between W and i. Two characters
    // have nothing between them, so the second is starred instead; a single character stays
    // readable, and an empty name stays empty.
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
    // The variable starts without a value, so the next check also proves that a successful parse
    // writes it.
    NameMasking masking;
    EXPECT_TRUE(ParseNameMasking("hidden", masking));
    EXPECT_EQ(masking, NameMasking::Hidden);
    // The match is case-sensitive: "Middle" with a capital is refused, and the settings must spell
    // it "middle".
    EXPECT_FALSE(ParseNameMasking("Middle", masking));
}

TEST(HtmlEscapeTest, EveryMarkupCharacterBecomesAnEntity) {
    // The ampersand is the delicate one: it must be replaced in the input but not in the entities
    // just produced, or '<' would come out as "&amp;lt;". The expected text has each entity
    // escaped once.
    EXPECT_EQ(HtmlEscape("<img src=x onerror='a(\"1\")'>&"),
              "&lt;img src=x onerror=&#39;a(&quot;1&quot;)&#39;&gt;&amp;");
    // Characters outside ASCII pass through as they are; the page gets the UTF-8 bytes, not
    // numeric entities.
    EXPECT_EQ(HtmlEscape("李小明"), "李小明");
    // Each of the two bad bytes gets its own U+FFFD (EF BF BD in UTF-8), so two bytes become six
    // while the letters around them stay.
    EXPECT_EQ(ValidUtf8("ok\xC0\xAFok"), "ok\xEF\xBF\xBD\xEF\xBF\xBDok");  // an overlong '/'
}

// Makes a call with the fields these tests look at. The schedule tells rooms apart by roomAddress;
// room is the text for people, "Room 0101" for address 0101. The other fields keep their defaults.
Call CallOf(const std::string& ticket, const std::string& room) {
    Call call;
    call.ticket = ticket;
    call.roomAddress = room;
    call.room = "Room " + room;
    return call;
}

// The clock is a plain number handed to the schedule, so ten seconds of announcements run without
// waiting. The constructor takes the length of the recent list (3) and the minimum hold in
// milliseconds (1000).
TEST(CallScheduleTest, ABurstIsAnnouncedOneAtATimeEachForItsHoldTime) {
    CallSchedule schedule(3, 1000);
    for (int i = 1; i <= 5; ++i) {
        schedule.Add(CallOf("A00" + std::to_string(i), "010" + std::to_string(i)));
    }
    std::vector<std::pair<int64_t, std::string>> started;
    // The inner loop asks again at the same instant after a call has started. If the schedule let
    // two calls overlap, both would be recorded with the same time and the comparison below would
    // fail.
    for (int64_t now = 0; now <= 10000; now += 50) {
        while (std::optional<Call> call = schedule.Next(now)) {
            started.emplace_back(now, call->ticket);
            // The second call's audio is longer than the minimum: it holds longer.
            schedule.Hold(call->ticket == "A002" ? 1800 : 200);
        }
    }
    // A002 starts at 1000 and its audio ends at 2800, but A003 is expected at 3200: audio that
    // outlasts the minimum is followed by a pause of 400 ms. The short calls follow each other at
    // the 1000 ms minimum, as 3200, 4200 and 5200 show.
    const std::vector<std::pair<int64_t, std::string>> expected = {
        {0, "A001"}, {1000, "A002"}, {3200, "A003"}, {4200, "A004"}, {5200, "A005"}};
    EXPECT_EQ(started, expected);
    // The bound of three applies to the recent calls, not to the rooms: all five rooms called keep
    // an entry.
    EXPECT_EQ(schedule.Rooms().size(), 5u);
    ASSERT_EQ(schedule.Recent().size(), 3u);  // the last three, newest first
    EXPECT_EQ(schedule.Recent()[0].ticket, "A005");
    EXPECT_EQ(schedule.Recent()[2].ticket, "A003");
    // The hold's end is exclusive. A005 starts at 5200 and is current up to 6199; at 6200 there is
    // none, and the result is a null pointer. Both questions go back in time after the loop has
    // reached 10000, so the answer has to follow from the time passed in.
    EXPECT_EQ(schedule.Current(5200 + 999)->ticket, "A005");
    EXPECT_EQ(schedule.Current(5200 + 1000), nullptr);
}

// A call counts as "again" by ticket and room together. Add reports it at once, whether or not the
// earlier call has been announced.
TEST(CallScheduleTest, TheSameTicketFromTheSameRoomIsACallAgain) {
    CallSchedule schedule(6, 500);
    EXPECT_FALSE(schedule.Add(CallOf("B001", "0103")).again);
    EXPECT_TRUE(schedule.Add(CallOf("B001", "0103")).again);   // while the first still waits
    EXPECT_FALSE(schedule.Add(CallOf("B001", "0104")).again);  // another room
    ASSERT_TRUE(schedule.Next(0));
    schedule.Hold(0);
    // Room 0103 has been called before, but for another ticket, so B002 is a first call; its
    // repetition is not.
    EXPECT_FALSE(schedule.Add(CallOf("B002", "0103")).again);
    EXPECT_TRUE(schedule.Add(CallOf("B002", "0103")).again);
}

// A room's next call waiting behind a burst means the room's shown patient is no longer its own;
// the same ticket again (a call again) does not.
TEST(CallScheduleTest, ARoomWhoseNextCallWaitsHasCalledAnother) {
    // The room's shown ticket is compared with its waiting calls. When A001 is shown and B001,
    // A001 and A002 wait, room 0101 has called another because of A002; without A002 it has not,
    // since its own waiting call is for the ticket already shown.
    CallSchedule schedule(6, 1000);
    schedule.Add(CallOf("A001", "0101"));
    EXPECT_TRUE(schedule.CalledAnother("0101"));  // nothing shown yet, a call waits
    ASSERT_TRUE(schedule.Next(0));
    schedule.Hold(0);
    EXPECT_FALSE(schedule.CalledAnother("0101"));
    schedule.Add(CallOf("B001", "0102"));  // the hall is busy with it first
    schedule.Add(CallOf("A001", "0101"));
    EXPECT_FALSE(schedule.CalledAnother("0101"));
    schedule.Add(CallOf("A002", "0101"));
    EXPECT_TRUE(schedule.CalledAnother("0101"));
    // A room with neither a shown nor a waiting call has called nobody, so the answer is false.
    EXPECT_FALSE(schedule.CalledAnother("0103"));
}

// The third constructor argument bounds the waiting calls. With a bound of 2, adding A003 pushes
// out A001, and the remaining calls keep their order, so A002 is next.
TEST(CallScheduleTest, PastItsBoundTheOldestWaitingCallIsDropped) {
    CallSchedule schedule(6, 500, 2);
    schedule.Add(CallOf("A001", "0101"));
    schedule.Add(CallOf("A002", "0102"));
    schedule.Add(CallOf("A003", "0103"));
    EXPECT_EQ(schedule.Pending(), 2u);
    EXPECT_EQ(schedule.Next(0)->ticket, "A002");
}

// This test needs the speech data to be installed, so Ready is asserted first and its error names
// the package to look for.
TEST(VoiceTest, AnAnnouncementIsAWavOfTheChimeAndTheWords) {
    Voice voice("en", true);
    std::string error;
    ASSERT_TRUE(voice.Ready(error)) << error << " (Debian's espeak-ng-data)";
    const Voice::Audio words = voice.Render(speech::SentencePieces(
        "Ticket {ticket}, please go to {room}.", {"A001", "Room 1", "", ""}, false));
    // 44 bytes is the size of the WAV header alone; anything beyond it is sound.
    ASSERT_GT(words.wav.size(), 44u);
    EXPECT_EQ(words.wav.substr(0, 4), "RIFF");
    // Offset 8 skips "RIFF" and the four-byte size after it, which depends on the audio.
    EXPECT_EQ(words.wav.substr(8, 8), "WAVEfmt ");
    // Rendering no words leaves the chime alone, which gives the length to measure the spoken
    // announcement against.
    const Voice::Audio chime = voice.Render({});
    EXPECT_GE(chime.durationMs, 1000u);
    EXPECT_GT(words.durationMs, chime.durationMs + 800);  // the words follow the chime

    // An unknown language shows up in Ready, not in the constructor, and the error has to name the
    // language so that the setting can be found.
    Voice missing("no-such-language", false);
    EXPECT_FALSE(missing.Ready(error));
    EXPECT_NE(error.find("no voice 'no-such-language'"), std::string::npos) << error;
}

// Three 16-bit samples make 6 bytes of data, so the file is the 44-byte header plus 6, 50 bytes in
// all.
TEST(WavFileTest, TheHeaderCountsTheSamples) {
    const int16_t samples[] = {0, 1000, -1000};
    const std::string wav = WavFile(samples, 3, 16000);
    ASSERT_EQ(wav.size(), 44u + 6u);
    // Reads a little-endian 32-bit number byte by byte, whatever the byte order of the machine.
    // The step through unsigned char matters: a byte of 0x80 or more could otherwise be
    // sign-extended and set the upper bits.
    auto u32 = [&](size_t at) {
        return static_cast<uint32_t>(static_cast<unsigned char>(wav[at])) |
               static_cast<uint32_t>(static_cast<unsigned char>(wav[at + 1])) << 8 |
               static_cast<uint32_t>(static_cast<unsigned char>(wav[at + 2])) << 16 |
               static_cast<uint32_t>(static_cast<unsigned char>(wav[at + 3])) << 24;
    };
    // The RIFF size leaves out its own first 8 bytes: 50 - 8 = 42. The sizes here and at offset 40
    // must both follow the sample count, or players misjudge the end of the sound.
    EXPECT_EQ(u32(4), 36u + 6u);
    EXPECT_EQ(u32(24), 16000u);
    EXPECT_EQ(wav.substr(36, 4), "data");
    EXPECT_EQ(u32(40), 6u);
}

TEST(QrSvgTest, ATextBecomesAnSvgOfSquaresAndAnOverlongOneNothing) {
    const std::string svg = QrSvg("http://127.0.0.1:8080/ticket/0123456789abcdef0123456789abcdef");
    // rfind with position 0 looks at the start only, so this is a prefix check.
    EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
    EXPECT_NE(svg.find("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 "),
              std::string::npos);
    // This path piece draws a square one unit wide: right, down, back left, closed.
    EXPECT_NE(svg.find("h1v1h-1z"), std::string::npos);
    // Lower-case letters need the QR code's byte mode, which holds at most 2953 bytes, so 8000
    // cannot fit. The result is then an empty string, which callers must be ready for.
    EXPECT_EQ(QrSvg(std::string(8000, 'x')), "");
}

// A device proves itself with its whole token and nothing else: not a part of it, not more, not
// another device's with a byte changed.
TEST(KioskDeviceTest, OnlyAWholeTokenOfADeviceProvesIt) {
    // The test only looks tokens up: the status callback does nothing, and no line here starts the
    // link. The keeper is declared before the kiosk that is given it, so it is destroyed after it.
    KioskSettings settings;
    settings.id = "K01";
    settings.devices = {{"entrance", "entrance-0123456789ab", {}},
                        {"lift", "lift-0123456789abcdef", {}}};
    LinkKeeperSettings link;
    link.servers = {ServerAddress{"127.0.0.1", 7}};
    CLinkKeeper keeper(nullptr, link);
    Kiosk kiosk(settings, keeper, [](const std::string&, const TicketStatus&) {});
    // The near misses are a letter in the other case, one character less, one more and a trailing
    // newline. The newline shows that trimming belongs to the reading of a token file, not to the
    // lookup. An empty token must match no device.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"entrance-0123456789ab", "entrance"},
        {"lift-0123456789abcdef", "lift"},
        {"entrance-0123456789aB", ""},
        {"entrance-0123456789a", ""},
        {"entrance-0123456789abc", ""},
        {"lift-0123456789abcdef\n", ""},
        {"1", ""},
        {"", ""},
    };
    for (const auto& [token, device] : cases) {
        const KioskDevice* found = kiosk.Device(token);
        // Device returns null for an unknown token; the empty name stands for that in the table.
        EXPECT_EQ(found != nullptr ? found->name : "", device) << token;
    }
}

// 32 hex digits of 4 bits each are 128 bits. The set drops duplicates, so its size of 100 at the
// end shows that no id was drawn twice.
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

// GoogleTest makes a new fixture for each test, so files written by one test do not reach another.
// The settings below name their secret files without a directory; those files are written to the
// same directory as board.json.
class BoardConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without
        // its directory.
        ASSERT_FALSE(m_dir.path().empty());
        m_dir.Write("hall.pw", "secret-one\n");
    }
    // Writes the text under the same name on each call and loads it at once, so a test can try
    // many configurations in a row. The result is the loader's own; on failure the reason is in
    // error.
    bool Load(const std::string& json, BoardConfig& config, std::string& error) {
        return LoadBoardConfig(m_dir.Write("board.json", json), config, error);
    }
    TempDir m_dir;
};

// One secret of each kind comes from a file and one from the environment. The files end in a
// newline and the expected values do not: the loader has to strip it, or a login with the password
// would fail.
TEST_F(BoardConfigTest, SecretsComeFromTheirFileOrVariable) {
    ::setenv("VARNET_TEST_KIOSK_SECRET", "kiosk-two", 1);
    ::setenv("VARNET_TEST_KIOSK_TOKEN", "lift-0123456789abcdef", 1);
    m_dir.Write("entrance.token", "entrance-0123456789ab\n");
    BoardConfig config;
    std::string error;
    ASSERT_TRUE(Load(R"({"server": "10.0.0.5:7700", "bind": "0.0.0.0:8081", "nameMasking": "full",
        "displays": [{"id": "hall", "address": "0900", "workerId": "9001", "passwordFile": "hall.pw"}],
        "kiosk": {"id": "K01", "secretEnv": "VARNET_TEST_KIOSK_SECRET",
                  "devices": [{"name": "entrance", "tokenFile": "entrance.token"},
                              {"name": "lift", "tokenEnv": "VARNET_TEST_KIOSK_TOKEN"}]}})",
                     config, error))
        << error;
    // The token file is gone before the checks, so the token compared below must have been read
    // during the load, not later from its path.
    unlink((m_dir.path() + "/entrance.token").c_str());
    ASSERT_EQ(config.servers.size(), 1u);
    EXPECT_EQ(config.servers[0].host, "10.0.0.5");
    EXPECT_EQ(config.servers[0].port, 7700u);
    EXPECT_EQ(config.bindAddress, "0.0.0.0");
    EXPECT_EQ(config.bindPort, 8081);
    EXPECT_EQ(config.masking, NameMasking::Full);
    ASSERT_EQ(config.displays.size(), 1u);
    EXPECT_EQ(config.displays[0].password, "secret-one");
    EXPECT_EQ(config.kiosk.secret, "kiosk-two");
    // Devices keep the order of the file, whichever source their tokens come from.
    ASSERT_EQ(config.kiosk.devices.size(), 2u);
    EXPECT_EQ(config.kiosk.devices[0].name, "entrance");
    EXPECT_EQ(config.kiosk.devices[0].token, "entrance-0123456789ab");
    EXPECT_EQ(config.kiosk.devices[1].name, "lift");
    EXPECT_EQ(config.kiosk.devices[1].token, "lift-0123456789abcdef");
    ::unsetenv("VARNET_TEST_KIOSK_SECRET");
    ::unsetenv("VARNET_TEST_KIOSK_TOKEN");
}

// The board fails over like a desk: the servers of the list are tried in their order; without
// any, the local server.
TEST_F(BoardConfigTest, ServersAreTriedInTheOrderListed) {
    // The part every configuration here needs. The server fragments bring their own trailing
    // comma, so the empty one still gives valid JSON.
    const std::string display =
        R"("displays": [{"id": "hall", "address": "0900", "workerId": "9001", "passwordFile": "hall.pw"}])";
    struct Case {
        std::string servers;
        std::vector<std::pair<std::string, UINT>> expected;
    };
    // The brackets of an IPv6 address separate it from the port and are gone from the stored host.
    // A single "server" becomes a list of one, so the rest of the program has one form to deal
    // with.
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
        // Comparing whole vectors checks the order and the number of servers, not merely that each
        // is present.
        std::vector<std::pair<std::string, UINT>> got;
        for (const ServerAddress& server : config.servers) {
            got.emplace_back(server.host.GetString(), server.port);
        }
        EXPECT_EQ(got, c.expected) << c.servers;
    }
}

TEST_F(BoardConfigTest, AWrongSettingIsNamed) {
    // A valid display, so that a case built on it fails for its own mistake and not for a missing
    // display.
    const std::string display =
        R"("displays": [{"id": "hall", "address": "0900", "workerId": "9001", "passwordFile": "hall.pw"}])";
    struct Case {
        std::string json;
        std::string error;
    };
    // Messages give the path of the setting, with indexes from 0: of "a:1" and "b" the second
    // lacks a port, hence servers[1]. The device named "a b" also has a token that is too short,
    // yet the name is reported, so the name must be checked before the token. A prefix of 33 bits
    // is refused because an IPv4 address has 32.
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
        {"{" + display + R"(, "kiosk": {"id": "K01", "secretFile": "hall.pw"}})",
         "kiosk.devices must list at least one kiosk device"},
        {"{" + display + R"(, "kiosk": {"id": "K01", "secretFile": "hall.pw", "devices": []}})",
         "kiosk.devices must list at least one kiosk device"},
        // secret-one: ten characters, too short for a token.
        {"{" + display +
             R"(, "kiosk": {"id": "K01", "secretFile": "hall.pw", "devices": [{"name": "a", "tokenFile": "hall.pw"}]}})",
         "kiosk.devices[0]: the token must be at least 16 of A-Z a-z 0-9 _ -"},
        {"{" + display +
             R"(, "kiosk": {"id": "K01", "secretFile": "hall.pw", "devices": [{"name": "a b", "tokenFile": "hall.pw"}]}})",
         "kiosk.devices[0].name must be letters, digits, _ and -"},
        {"{" + display +
             R"(, "kiosk": {"id": "K01", "secretFile": "hall.pw", "devices": [{"name": "a"}]}})",
         "kiosk.devices[0] names neither tokenFile nor tokenEnv"},
        {"{" + display + R"(, "screens": ["10.0.0.21", "10.0.20.0/33"]})",
         "screens[1] must be an IP address or a prefix (address/bits), not '10.0.20.0/33'"},
        {"{" + display + R"(, "screens": ["tv.clinic.lan"]})", "screens[0] must be an IP address"},
        {"{" + display + R"(, "maxPagesPerAddress": 0})",
         "maxPagesPerAddress and maxConnectionsPerAddress are at least 1"},
    };
    for (const Case& c : cases) {
        BoardConfig config;
        std::string error;
        EXPECT_FALSE(Load(c.json, config, error)) << c.json;
        // A part of the message is enough, so wording after it may change, but the setting's name
        // may not.
        EXPECT_NE(error.find(c.error), std::string::npos) << c.json << ": " << error;
    }
}

// The address phones are given: a wildcard bind without one is refused, a loopback one warned of;
// a trailing '/' goes.
TEST(PublicAddressTest, AWildcardBindNeedsItAndALoopbackOneIsWarnedOf) {
    struct Case {
        std::string bind;
        std::string publicUrl;
        bool kiosk;
        bool ok;
        std::string said;  // in the error when refused, else in the warning (empty: none)
        std::string url;   // publicUrl after the check
    };
    const std::vector<Case> cases = {
        {"0.0.0.0", "", false, false, "set publicUrl (or --public-url)", ""},
        {"::", "", true, false, "bind :: listens on every address", ""},
        {"0.0.0.0", "http://hall-pc:8080/", true, true, "", "http://hall-pc:8080"},
        {"10.0.0.5", "", true, true, "", ""},
        {"127.0.0.1", "", false, true, "", ""},
        {"127.0.0.1", "", true, true, "the tickets' QR codes hold an address no phone can open",
         ""},
        {"0.0.0.0", "https://localhost", true, true, "is a loopback address", "https://localhost"},
        {"0.0.0.0", "http://127.1.2.3:80", true, true, "is a loopback address",
         "http://127.1.2.3:80"},
        {"::", "http://[::1]:8080", true, true, "is a loopback address", "http://[::1]:8080"},
        {"::", "http://[fd00::5]:8080", true, true, "", "http://[fd00::5]:8080"},
        {"0.0.0.0", "hall-pc:8080", true, false, "publicUrl must be http://HOST[:PORT]", ""},
        {"0.0.0.0", "http://", true, false, "publicUrl must be http://HOST[:PORT]", ""},
    };
    for (const Case& c : cases) {
        BoardConfig config;
        config.bindAddress = c.bind;
        config.publicUrl = c.publicUrl;
        // An empty kiosk id means that the board has no kiosk.
        config.kiosk.id = c.kiosk ? "K01" : "";
        std::string warning;
        std::string error;
        const bool ok = CheckPublicAddress(config, warning, error);
        EXPECT_EQ(ok, c.ok) << c.bind << " " << c.publicUrl << ": " << error;
        const std::string& said = c.ok ? warning : error;
        // An accepted case with no expected text must leave the warning empty; a needless warning
        // fails the test.
        if (c.said.empty()) {
            EXPECT_EQ(said, "") << c.bind << " " << c.publicUrl;
        } else {
            EXPECT_NE(said.find(c.said), std::string::npos)
                << c.bind << " " << c.publicUrl << ": " << said;
        }
        // After a refusal the content of publicUrl is left open; it is compared only when the
        // check succeeds.
        if (c.ok) {
            EXPECT_EQ(config.publicUrl, c.url) << c.bind << " " << c.publicUrl;
        }
    }
}

// Each key changed alone between the running configuration and the one a reload reads: the
// reload names exactly the keys it does not apply, and nothing for those it does.
TEST_F(BoardConfigTest, AReloadNamesEveryChangedKeyItCannotApply) {
    // Second versions of the secrets, with other contents: pointing a setting at one of them
    // changes the value loaded, not just the file name. The tokens keep to the minimum length of
    // 16, or the load itself would fail.
    m_dir.Write("hall2.pw", "secret-two\n");
    m_dir.Write("entrance.token", "entrance-0123456789ab\n");
    m_dir.Write("entrance2.token", "entrance-ba9876543210\n");
    m_dir.Write("kiosk.secret", "kiosk-one\n");
    m_dir.Write("kiosk2.secret", "kiosk-two\n");
    // The cases below edit this text by search and replace. Its spelling and spacing, and
    // "displays" as the first key, are therefore part of the test: changing them means changing
    // the cases.
    const std::string running =
        R"({"displays": [{"id": "hall", "address": "0900", "workerId": "9001", )"
        R"("passwordFile": "hall.pw"}], "kiosk": {"id": "K01", "secretFile": "kiosk.secret", )"
        R"("devices": [{"name": "entrance", "tokenFile": "entrance.token"}]}})";
    struct Case {
        std::string from, to;            // the running file's text, and what the reload reads
        std::vector<std::string> named;  // what the reload names; empty: it applies the change
    };
    // A key added at the top, to the display, to the kiosk.
    const auto top = [](const std::string& key) {
        // The key goes in front of "displays": a maxPages key turns {"displays" into {"maxPages":
        // 40, "displays". The empty list at the end says that a reload applies the change, unless
        // naming fills it.
        return Case{"{\"displays\"", "{" + key + ", \"displays\"", {}};
    };
    const auto display = [](const std::string& key) {
        return Case{"\"passwordFile\"", key + ", \"passwordFile\"", {}};
    };
    const auto kiosk = [](const std::string& key) {
        return Case{"\"secretFile\"", key + ", \"secretFile\"", {}};
    };
    // Takes the case by value and returns the copy with its expected names filled in, so the
    // helpers above serve both kinds of case.
    const auto naming = [](Case c, std::vector<std::string> named) {
        c.named = std::move(named);
        return c;
    };
    // "server" is reported as "servers", since both fill the same list. Display keys are named one
    // by one with their index, while a kiosk setting, its secret included, is reported as "kiosk"
    // as a whole. A display's password and a device's token are applied without a restart.
    // Defaults written out are no change: loaded values are compared, not text.
    const Case cases[] = {
        naming(top(R"("server": "10.0.0.9:7700")"), {"servers"}),
        naming(top(R"("servers": ["127.0.0.1:7700", "10.0.0.6:7700"])"), {"servers"}),
        naming(top(R"("serverTlsCa": "ca.pem")"), {"serverTlsCa"}),
        top(R"("serverTlsCa": "", "serverTlsName": "")"),  // the defaults, given
        naming(top(R"("bind": "127.0.0.1:9090")"), {"bind"}),
        naming(top(R"("publicUrl": "http://hall-pc:8080")"), {"publicUrl"}),
        naming(top(R"("screens": ["10.0.0.21"])"), {"screens"}),
        naming(top(R"("maxPages": 40)"), {"maxPages"}),
        naming(top(R"("maxPagesPerAddress": 2)"), {"maxPagesPerAddress"}),
        naming(top(R"("maxConnectionsPerAddress": 4)"), {"maxConnectionsPerAddress"}),
        top(R"("clinicName": "Another")"),
        naming(top(R"("language": "zh-CN")"), {"language"}),
        top(R"("sentence": "{ticket} to {room}")"),
        naming(top(R"("lastCalls": 3)"), {"lastCalls"}),
        naming(top(R"("minDisplaySeconds": 9)"), {"minDisplaySeconds"}),
        naming(top(R"("chime": false)"), {"chime"}),
        naming(top(R"("nameMasking": "full")"), {"nameMasking"}),
        naming(top(R"("codePage": 65001)"), {"codePage"}),
        naming(top(R"("webRoot": "/srv/pages")"), {"webRoot"}),
        naming(display(R"("title": "Hall")"), {"displays[0].title"}),
        naming(display(R"("rooms": ["0101"])"), {"displays[0].rooms"}),
        naming(display(R"("led": ["%ClientId%"])"), {"displays[0].led"}),
        naming(display(R"("ledAddress": "91")"), {"displays[0].ledAddress"}),
        naming(display(R"("nameMasking": "hidden")"), {"displays[0].nameMasking"}),
        naming(kiosk(R"("ticketsPerMinute": 3)"), {"kiosk"}),
        naming(kiosk(R"("minutesPerTicket": 2)"), {"kiosk"}),
        naming(kiosk(R"("display": "hall")"), {"kiosk"}),
        {"hall.pw", "hall2.pw", {}},                // the display's password
        {"entrance.token", "entrance2.token", {}},  // a device's token
        {"kiosk.secret", "kiosk2.secret", {"kiosk"}},
        {"9001", "9002", {"displays[0].workerId"}},
        {"0900", "0901", {"displays[0].address"}},
        {"\"id\": \"hall\"", "\"id\": \"wing\"", {"displays[0].id"}},
    };
    BoardConfig before;
    std::string error;
    ASSERT_TRUE(Load(running, before, error)) << error;
    // Each case edits a fresh copy of the running text, so changes do not add up from one case to
    // the next.
    for (const Case& c : cases) {
        std::string text = running;
        // The replaced text has to occur in the running one: otherwise find returns npos and
        // replace throws std::out_of_range. The first occurrence is the one changed.
        text.replace(text.find(c.from), c.from.size(), c.to);
        SCOPED_TRACE(text);
        BoardConfig next;
        ASSERT_TRUE(Load(text, next, error)) << error;
        // The whole list is compared, so a key named without need fails the test just as a missing
        // one does.
        EXPECT_EQ(RestartKeys(before, next), c.named);
    }
}

}  // namespace
}  // namespace board
