// The desk window's reading of what the server sends, without a server: the code page and the
// site's language of a "Login" answer, a text that is not valid in the desk's code page (what
// the desk says against a server that does not tell its code page), and the call timer's repeat
// given to the screen as the call's own slices.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "DeskWindow.h"

namespace {

class Recorder : public DeskObserver {
public:
    void OnCallerEvent(CDeskWindow&, WPARAM) override {}
    void OnAnnouncement(CDeskWindow&, const CMediaMsg& media, const std::string&) override {
        std::vector<std::string> slices;
        const CPtrList& calls = media.GetCallSlices();
        for (POSITION pos = calls.GetHeadPosition(); pos != nullptr;) {
            slices.push_back(static_cast<const CString*>(calls.GetNext(pos))->GetString());
        }
        announced.push_back(slices);
    }
    void OnQueueState(CDeskWindow&, CCaller::CAttachQueuePtr*) override {}
    void OnTalk(CDeskWindow&, WPARAM, const std::string&) override {}
    void OnDisconnected(CDeskWindow&) override {}
    void OnDevice(CDeskWindow&, const std::string&) override {}
    void OnSession(CDeskWindow&, WPARAM, const LinkEvent&) override {}

    std::vector<std::vector<std::string>> announced;
};

class CodePageScope {
public:
    explicit CodePageScope(int codePage) { _setmbcp(codePage); }
    ~CodePageScope() { _setmbcp(m_saved); }

private:
    int m_saved = _getmbcp();
};

void Receive(CDeskWindow& window, const std::string& text) {
    window.WindowProc(NotifyRawText, 0, reinterpret_cast<LPARAM>(text.c_str()));
}

TEST(DeskWindowTest, ReadsTheServersCodePageAndLanguageAndNoticesInvalidText) {
    const std::string gbkInternal = "\xc4\xda\xbf\xc6";  // 内科 in GBK: no UTF-8
    struct Case {
        int deskCodePage;
        std::vector<std::string> received;
        int serverCodePage;
        std::optional<i18n::Language> language;
        bool invalid;
    };
    const Case cases[] = {
        {65001,
         {"/CallerAddr 0101 /Data Login/UserId 1001/CodePage 936/Language zh-CN/`login`/Name " +
          gbkInternal},
         936,
         i18n::Language::ZhCN,
         true},
        {936,
         {"/CallerAddr 0101 /Data Login/UserId 1001/CodePage 936/Language en/`login`/Name " +
          gbkInternal},
         936,
         i18n::Language::En,
         false},
        // An older server: no code page, no language; only the text tells.
        {65001,
         {"/Data Login/UserId 1001/`login`/Name Room 1",
          "/Data Queues/`QueueData`/Name " + gbkInternal},
         0,
         std::nullopt,
         true},
        {65001, {"/Data Login/UserId 1001/`login`/Name Room 1"}, 0, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.received.back());
        CodePageScope codePage(c.deskCodePage);
        Recorder recorder;
        CDeskWindow window("Room 1", recorder);
        for (const std::string& text : c.received) {
            Receive(window, text);
        }
        EXPECT_EQ(window.ServerCodePage(), c.serverCodePage);
        EXPECT_EQ(window.ServerLanguage(), c.language);
        EXPECT_EQ(window.ReceivedInvalidText(), c.invalid);
    }
}

// The timer repeats the call's slices joined into one; the screen gets them apart again. A
// one-slice message that is not the call's text is passed on as it came.
TEST(DeskWindowTest, TheTimersRepeatComesAsTheCallsOwnSlices) {
    Recorder recorder;
    CDeskWindow window("Room 3", recorder);
    auto* call = new CMediaMsg;
    for (const char* slice : {"Number Surgery B002", "Visitor 7", "please go to Room 3"}) {
        call->AddCallSlice(slice);
    }
    call->AddColorShowSlice(CColorString(), "13");
    window.WindowProc(NotifyMedia, 0, reinterpret_cast<LPARAM>(call));
    for (const char* single : {"Number Surgery B002Visitor 7please go to Room 3", "Other text"}) {
        auto* repeat = new CMediaMsg;
        repeat->AddCallSlice(single);
        window.WindowProc(NotifyMedia, 0, reinterpret_cast<LPARAM>(repeat));
    }
    const std::vector<std::string> slices = {"Number Surgery B002", "Visitor 7",
                                             "please go to Room 3"};
    ASSERT_EQ(recorder.announced.size(), 3u);
    EXPECT_EQ(recorder.announced[0], slices);
    EXPECT_EQ(recorder.announced[1], slices);
    EXPECT_EQ(recorder.announced[2], std::vector<std::string>{"Other text"});
}

}  // namespace

namespace {

// The priority class in the heads of the server's texts: kept per ticket, a later text without
// one leaves it, another ticket's is its own.
TEST(DeskWindowTest, KeepsEachTicketsPriorityClassFromTheServersTexts) {
    Recorder recorder;
    CDeskWindow window("Room 1", recorder);
    Receive(window,
            "/Data pre_AddItem/NewQueueId 01/QClientId A002/NewPos 1/Priority elderly/`Queue`");
    Receive(window, "/Data pre_AddItem/NewQueueId 01/QClientId A003/NewPos 2/`Queue`");
    Receive(window,
            "/Data TransferItem/OldQueueId 01/NewQueueId 1001/NewPos 0/QClientId A002/"
            "`QClientData`");
    EXPECT_EQ(window.PriorityOf("A002"), "elderly");
    EXPECT_EQ(window.PriorityOf("A003"), "");
    Receive(window,
            "/Data TransferItem/OldQueueId 01/NewQueueId 1001/NewPos 0/QClientId A003/"
            "Priority emergency/`QClientData`");
    EXPECT_EQ(window.PriorityOf("A003"), "emergency");
}

}  // namespace
