// The sample clinic in each of its languages, through the real server and the library: the voice
// and the LED texts of a call at a room and of its echo on the hall display, and the state word
// of a waiting row, all in the clinic's language. Desks in code page 936 (GBK), as by default.
#include <gtest/gtest.h>

#include "EndToEndTestKit.h"
#include "ServerProcess.h"
#include "support/LoopDriver.h"

namespace {

struct Language {
    const char* sample;
    std::vector<const char*> deskVoice;  // UTF-8
    const char* deskLed;
    std::vector<const char*> hallVoice;
    const char* hallLed;
    const char* waitingState;
};

class SampleClinicLanguageTest : public ::testing::TestWithParam<Language> {};

std::vector<CString> InCodePage(const std::vector<const char*>& utf8) {
    std::vector<CString> texts;
    for (const char* text : utf8) {
        texts.push_back(FromUtf8(text));
    }
    return texts;
}

// The state column of the first row of the caller's list of a queue.
CString FirstRowState(CCaller* caller, const char* queueId) {
    CListCtrl* list = caller->GetAttachPtr(queueId)->GetList();
    return list != nullptr && list->GetItemCount() > 0 ? list->GetItemText(0, 3) : CString();
}

TEST_P(SampleClinicLanguageTest, CallsAreAnnouncedInTheClinicsLanguage) {
    const Language& language = GetParam();
    ASSERT_FALSE(QServerBinary().empty()) << "the varnet-qserver binary of this build";
    ASSERT_EQ(_getmbcp(), CP_GBK);
    CServerProcess server;
    std::string error;
    ASSERT_TRUE(server.Start(
        QServerBinary(),
        {"--listen", "127.0.0.1:0", "--sample", language.sample, "--log-level", "warn"}, 5000,
        error))
        << error;
    RecordingWindow roomWindow, hallWindow;  // outlive the connection
    HostConnection host;
    CCaller* room = host.AddCaller(roomWindow, "0101");
    CCaller* hall = host.AddCaller(hallWindow, "0900", true);
    ASSERT_TRUE(host.Connect(static_cast<UINT>(server.Port())));
    ASSERT_TRUE(LogIn(room, roomWindow, "1001"));
    ASSERT_TRUE(LogIn(hall, hallWindow, "9001"));
    AttachLists(hall);

    ASSERT_EQ(IssueTicket(room, roomWindow, "01", "Visitor"), "A001");
    ASSERT_TRUE(RunLoopUntil([&] { return FirstRowState(hall, "01") != ""; }));
    EXPECT_EQ(FirstRowState(hall, "01"), FromUtf8(language.waitingState));

    roomWindow.Clear();
    hallWindow.Clear();
    room->Call("", "", FALSE);
    ASSERT_TRUE(
        RunLoopUntil([&] { return !roomWindow.Media().empty() && !hallWindow.Media().empty(); }));
    DrainLoop();
    EXPECT_EQ(CallSlices(*roomWindow.Media()[0]), InCodePage(language.deskVoice));
    EXPECT_EQ(ShownTexts(roomWindow)[0], std::string("11:") + FromUtf8(language.deskLed).Str());
    // The hall display names the room that called, not the hall.
    EXPECT_EQ(CallSlices(*hallWindow.Media()[0]), InCodePage(language.hallVoice));
    EXPECT_EQ(ShownTexts(hallWindow)[0], std::string("90:") + FromUtf8(language.hallLed).Str());
}

INSTANTIATE_TEST_SUITE_P(
    Languages, SampleClinicLanguageTest,
    ::testing::Values(Language{"en",
                               {"Number Internal A001", "Visitor",
                                "please go to Consulting room one"},
                               "A001 Visitor Consulting room one",
                               {"Number A001", "please go to Consulting room one"},
                               "A001 Consulting room one",
                               "waiting"},
                      Language{"zh",
                               {"请内科A001号", "Visitor", "到一号诊室就诊"},
                               "A001 Visitor 一号诊室",
                               {"请A001号", "到一号诊室就诊"},
                               "A001 一号诊室",
                               "正常"}),
    [](const ::testing::TestParamInfo<Language>& info) { return std::string(info.param.sample); });

}  // namespace
