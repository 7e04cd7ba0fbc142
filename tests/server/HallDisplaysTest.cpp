// What the core tells the hall displays beyond the classic events: "DeskState" (the whole list
// with the queue list and after a reload, each change of a desk's state to the watchers of its
// queues only) and "ClientDone" (how a visit closed), as texts on the wire.
#include <algorithm>
#include <string>
#include <vector>

#include "CoreFixture.h"

namespace qserver {
namespace {

// The "DeskState" texts among texts.
std::vector<std::string> DeskStates(const std::vector<std::string>& texts) {
    std::vector<std::string> found;
    std::copy_if(texts.begin(), texts.end(), std::back_inserter(found),
                 [](const std::string& text) { return Field(text, "/Data") == "DeskState"; });
    return found;
}

std::string One(const std::string& address, const std::string& name, const std::string& state) {
    return "/Data DeskState/All FALSE/`desk`/PhyAddr " + address + "/WndName " + name + "/State " +
           state;
}

TEST_F(CoreTest, AWatcherGetsEveryDeskThenEachChangeOfTheDesksOfItsQueues) {
    LogIn(1, "0101", "1001");
    LogIn(1, "0103", "1003", true);  // a watcher of 03 alone
    Take();
    LogIn(2, "0900", "9001", true);
    EXPECT_EQ(DeskStates(To(Take(), 2, "0900")),
              std::vector<std::string>{"/Data DeskState/All TRUE/`desk`/PhyAddr 0101/WndName Room "
                                       "one/State idle`desk`/PhyAddr 0102/WndName Room 2/State "
                                       "closed`desk`/PhyAddr 0103/WndName Room 3/State idle"});
    Ticket("01", "Zhao");
    Ticket("01", "Qian");
    Take();

    struct Step {
        const char* command;  // of desk 0101
        const char* told;     // the hall's "DeskState" of 0101; empty: none
    };
    const Step steps[] = {
        {"/Cmd Call /QClientId /QueueId /Done FALSE", "serving"},
        {"/Cmd CallAgain/end", ""},
        {"/Cmd BeginSrv", ""},
        {"/Cmd Pause", "paused"},
        {"/Cmd Call /QClientId /QueueId /Done TRUE", "serving"},
        {"/Cmd EndSrv /MinQueueId ", "idle"},
        {"/Cmd LogOff /UserId 1001 /end", "closed"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.command);
        Command(1, "0101", step.command);
        const auto sent = Take();
        const std::vector<std::string> told = DeskStates(To(sent, 2, "0900"));
        EXPECT_EQ(told, *step.told ? std::vector<std::string>{One("0101", "Room one", step.told)}
                                   : std::vector<std::string>{});
        EXPECT_TRUE(DeskStates(To(sent, 1, "0103")).empty());  // 0101 serves none of its queues
        EXPECT_TRUE(DeskStates(To(sent, 1, "0101")).empty());  // nor is a desk told of itself
    }
}

TEST_F(CoreTest, AReloadTellsTheWatchersTheWholeListWithoutTheRemovedDesk) {
    LogIn(1, "0102", "1002");
    LogIn(2, "0900", "9001", true);
    Take();
    Config next = m_config;
    next.desks.erase(next.desks.begin() + 1);  // 0102
    ASSERT_EQ(m_core->Reload(next), "");
    EXPECT_EQ(DeskStates(To(Take(), 2, "0900")),
              std::vector<std::string>{"/Data DeskState/All TRUE/`desk`/PhyAddr 0101/WndName Room "
                                       "one/State closed`desk`/PhyAddr 0103/WndName Room 3/State "
                                       "closed"});
    // Added again, the desk is told afresh when its doctor comes back.
    ASSERT_EQ(m_core->Reload(m_config), "");
    Take();
    LogIn(1, "0102", "1002");
    EXPECT_EQ(DeskStates(To(Take(), 2, "0900")),
              std::vector<std::string>{One("0102", "Room 2", "idle")});
}

TEST_F(CoreTest, TheWatchersOfTheQueueLearnHowAVisitClosed) {
    LogIn(1, "0101", "1001");
    LogIn(2, "0900", "9001", true);
    for (const char* name : {"a", "b", "c", "d"}) {
        Ticket("01", name);
    }
    Take();
    struct Step {
        std::vector<const char*> commands;  // of desk 0101
        const char* done;                   // the "ClientDone" the hall gets; empty: none
    };
    const Step steps[] = {
        {{"/Cmd Call /QClientId /QueueId /Done TRUE"}, ""},
        {{"/Cmd RemoveQClient/Type Over"}, "A001 hungup"},
        {{"/Cmd Call /QClientId /QueueId /Done TRUE", "/Cmd BeginSrv", "/Cmd EndSrv /MinQueueId "},
         "A002 ended"},
        {{"/Cmd Call /QClientId /QueueId /Done TRUE", "/Cmd Call /QClientId /QueueId /Done TRUE"},
         "A003 passed"},
        {{"/Cmd Call /QClientId /QueueId /Done FALSE"}, ""},  // back to the queue: not closed
        {{"/Cmd HandUp /QClientId A003"}, ""},                // closed already: refused
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.commands.back());
        for (const char* command : step.commands) {
            Command(1, "0101", command);
        }
        std::vector<std::string> done;
        for (const std::string& text : To(Take(), 2, "0900")) {
            if (Field(text, "/Data") == "ClientDone") {
                EXPECT_EQ(Field(text, "/QueueId"), "01");
                EXPECT_EQ(Field(text, "/PhyAddr"), "0101");
                done.push_back(Field(text, "/QClientId") + " " + Field(text, "/Outcome"));
            }
        }
        EXPECT_EQ(done,
                  *step.done ? std::vector<std::string>{step.done} : std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace qserver
