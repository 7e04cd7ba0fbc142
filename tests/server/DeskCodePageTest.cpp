// The desks' code page: a GBK desk against a configuration in UTF-8 with Chinese names receives
// the names in GBK, and what it sends in GBK is kept in UTF-8.
#include <gtest/gtest.h>

#include "CoreFixture.h"
#include "config/Config.h"
#include "store/sqlite/SqliteStore.h"
#include "support/ErrorCodeText.h"
#include "wire/DeskCodePage.h"

namespace qserver {
namespace {

// The bytes of the names in both encodings.
const std::string kInternalUtf8 = "\xe5\x86\x85\xe7\xa7\x91";                      // 内科
const std::string kInternalGbk = "\xc4\xda\xbf\xc6";                               // 内科
const std::string kDoctorUtf8 = "\xe6\x9d\x8e\xe5\x8c\xbb\xe7\x94\x9f";            // 李医生
const std::string kDoctorGbk = "\xc0\xee\xd2\xbd\xc9\xfa";                         // 李医生
const std::string kRoomUtf8 = "\xe4\xb8\x80\xe5\x8f\xb7\xe8\xaf\x8a\xe5\xae\xa4";  // 一号诊室
const std::string kRoomGbk = "\xd2\xbb\xba\xc5\xd5\xef\xca\xd2";                   // 一号诊室
const std::string kPatientUtf8 = "\xe5\xbc\xa0\xe4\xb8\x89";                       // 张三
const std::string kPatientGbk = "\xd5\xc5\xc8\xfd";                                // 张三

bool Holds(const std::string& text, const std::string& bytes) {
    return text.find(bytes) != std::string::npos;
}

TEST(DeskCodePageTest, ConvertsBothWaysAndMarksWhatTheOtherSideCannotHold) {
    DeskCodePage gbk(936);
    EXPECT_EQ(gbk.ToDesk("/Name " + kDoctorUtf8 + "/x"), "/Name " + kDoctorGbk + "/x");
    std::string fromDesk;
    EXPECT_TRUE(gbk.FromDesk("/Name " + kDoctorGbk + "/x", fromDesk));
    EXPECT_EQ(fromDesk, "/Name " + kDoctorUtf8 + "/x");
    EXPECT_EQ(gbk.ToDesk("plain ascii"), "plain ascii");
    // An emoji has no GBK form; a GBK lead byte without its trailing byte is broken.
    EXPECT_EQ(gbk.ToDesk("a\xf0\x9f\x98\x80" + kInternalUtf8), "a?" + kInternalGbk);
    std::string utf8Text;
    EXPECT_FALSE(gbk.FromDesk(kInternalGbk + "\xc4", utf8Text));
    EXPECT_EQ(utf8Text, kInternalUtf8 + "?");
    EXPECT_TRUE(gbk.Representable(kRoomUtf8));
    EXPECT_FALSE(gbk.Representable("\xf0\x9f\x98\x80"));

    DeskCodePage utf8(65001);
    EXPECT_EQ(utf8.ToDesk(kDoctorUtf8), kDoctorUtf8);
    EXPECT_TRUE(utf8.FromDesk(kDoctorUtf8, fromDesk));
    EXPECT_EQ(fromDesk, kDoctorUtf8);
}

TEST(DeskCodePageTest, TheConfigurationRefusesANameTheDesksCannotShow) {
    Config config;
    std::string error;
    const std::string json = R"({"queues": [{"id": "01", "name": "ok"}, {"id": "02",
        "name": "smile )"
                             "\xf0\x9f\x98\x80"
                             R"("}]})";
    EXPECT_FALSE(ParseConfig(json, config, error));
    EXPECT_EQ(error.rfind("queues[1].name: ", 0), 0u) << error;
    EXPECT_NE(error.find("code page 936 (GBK)"), std::string::npos) << error;
    const std::string utf8Desks = R"({"codepage": 65001, "queues": [{"id": "01", "name": ")"
                                  "\xf0\x9f\x98\x80"
                                  R"("}]})";
    EXPECT_TRUE(ParseConfig(utf8Desks, config, error)) << error;
}

Config ChineseClinic(int codePage) {
    Config config;
    config.codePage = codePage;
    config.queues = {{"01", kInternalUtf8, "", "A"}};
    config.workers = {{"1001", kDoctorUtf8, SecretHash(), {"01"}}};
    config.desks = {{"0101", kRoomUtf8, kRoomUtf8, "11", "21", {"01"}}};
    config.kiosks = {{"K1", SecretHash(), {}, 1000}};
    return config;
}

class ChineseDeskTest : public ::testing::TestWithParam<int> {
protected:
    ChineseDeskTest()
        : m_config(ChineseClinic(GetParam())),
          m_store(""),
          m_core(std::make_unique<ServerCore>(m_config, m_store, m_out)) {
        _setmbcp(CP_UTF8_MB);  // as the server's main sets it
    }
    ~ChineseDeskTest() override { _setmbcp(m_savedCodePage); }

    std::string AllSent() {
        std::string all;
        for (const auto& [connection, text] : m_out.sent) {
            all += text + "\n";
        }
        m_out.sent.clear();
        return all;
    }
    void Command(const std::string& text, const std::string& address = "0101") {
        m_core->OnText(1, "/CallerAddr " + address + " " + text);
    }

    int m_savedCodePage = _getmbcp();
    Config m_config;
    RecordingOutput m_out;
    SqliteStore m_store;
    std::unique_ptr<ServerCore> m_core;
};

TEST_P(ChineseDeskTest, NamesReachTheDeskInItsCodePageAndComeBackAsUtf8) {
    const bool gbk = GetParam() == 936;
    Command("/Cmd Login /UserId 1001 /Password secret/CallerStyle Doctor /end");
    Command("/Cmd GetMessage /Style Queues");
    const std::string login = AllSent();
    ASSERT_TRUE(Holds(login, "/Data Login")) << login;
    // The answer says which code page the names are in.
    EXPECT_TRUE(Holds(login, "/CodePage " + std::to_string(GetParam()) + "/")) << login;
    // And the site's language, which the desk's screens may follow.
    EXPECT_TRUE(Holds(login, "/Language en/")) << login;
    EXPECT_TRUE(Holds(login, gbk ? kDoctorGbk : kDoctorUtf8)) << login;
    EXPECT_TRUE(Holds(login, gbk ? kRoomGbk : kRoomUtf8)) << login;
    EXPECT_TRUE(Holds(login, gbk ? kInternalGbk : kInternalUtf8)) << login;
    if (gbk) {
        EXPECT_FALSE(Holds(login, kDoctorUtf8)) << "UTF-8 bytes reached a GBK desk";
        EXPECT_FALSE(Holds(login, kInternalUtf8)) << "UTF-8 bytes reached a GBK desk";
    }

    // A name typed at a kiosk arrives in its code page and is kept in UTF-8, also a name of one
    // character whose UTF-8 bytes would not pair up as GBK (张: E5 BC A0).
    Command("/Cmd KioskLogin /KioskId K1 /Secret secret", "kiosk");
    ASSERT_TRUE(Holds(AllSent(), "/Data KioskLogin"));
    const std::string zhang = gbk ? kPatientGbk.substr(0, 2) : kPatientUtf8.substr(0, 3);
    for (const std::string& name : {gbk ? kPatientGbk : kPatientUtf8, zhang}) {
        Command("/Cmd AddClient /QueueId 01 /Name " + name, "kiosk");
        const std::string ticket = AllSent();
        EXPECT_TRUE(Holds(ticket, "/Data Ticket")) << ticket;
        EXPECT_TRUE(Holds(ticket, name)) << ticket;
    }
    // A name cut inside a character is refused, not kept with a "?".
    Command("/Cmd AddClient /QueueId 01 /Name " + kPatientGbk.substr(0, 3), "kiosk");
    const std::string refused = AllSent();
    EXPECT_TRUE(Holds(refused, ErrorCodeField(SERVER_ERROR_BAD_ARGUMENT))) << refused;
    const std::vector<TicketRow> open = m_store.OpenTickets();
    ASSERT_EQ(open.size(), 2u);
    EXPECT_EQ(open[0].name, kPatientUtf8);
    EXPECT_EQ(open[1].name, kPatientUtf8.substr(0, 3));
}

INSTANTIATE_TEST_SUITE_P(CodePages, ChineseDeskTest, ::testing::Values(936, 65001));

}  // namespace
}  // namespace qserver
