// Reading and writing the queue data records: clients, queues, workers and desks.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "siblings/tessera/Blackcoat.h"
#include "siblings/tessera/OperateWnd.h"
#include "siblings/tessera/QClient.h"
#include "siblings/tessera/Queue.h"
#include "support/CallerHarness.h"
#include "support/Records.h"

namespace {

// The record comes back even when the read result differs from the expected one, as EXPECT_EQ does
// not stop the test. A caller passes 1 to have a refusal expected.
template <class T>
Owned<T> Read(const CString& text, DWORD expectedResult = 0) {
    Owned<T> record(new T());
    EXPECT_EQ(record->FromString(text), expectedResult) << text;
    return record;
}

std::vector<CString> Entries(const CStringArray& array) {
    std::vector<CString> entries;
    for (int i = 0; i < array.GetSize(); ++i) {
        entries.push_back(array[i]);
    }
    return entries;
}

std::vector<CString> ClientIds(CQueue& queue) {
    std::vector<CString> ids;
    CPtrList& clients = queue.GetClientList();
    for (POSITION pos = clients.GetHeadPosition(); pos != nullptr;) {
        ids.push_back(static_cast<CQClient*>(clients.GetNext(pos))->GetId(0));
    }
    return ids;
}

TEST(QClientRecordTest, ReadsItsFields) {
    // State 48 is 16 + 32, the two flags checked below. The queue list is split at commas, with
    // blanks trimmed and the empty entry between 8 and 9 dropped.
    auto client = Read<CQClient>(
        FromUtf8("/Id 12/Name 张三/State 48/NextQueueId 7/NextQueues 7, 8,,9/LastQueueId 3"));
    EXPECT_EQ(client->GetId(0), "12");
    EXPECT_EQ(client->GetName(0), FromUtf8("张三"));
    EXPECT_EQ(client->GetState(), QCLIENT_SUSPENDED | QCLIENT_RETURN_VISIT);
    EXPECT_EQ(client->GetNextQueueId(), "7");
    EXPECT_EQ(Entries(client->GetAllNextQueues()), (std::vector<CString>{"7", "8", "9"}));
    EXPECT_EQ(client->GetLastQueueId(nullptr), "3");
}

TEST(QClientRecordTest, ReadsOnlyItsOwnHead) {
    // The second name below needs this code page: 81 60 is one GBK character there, so its 60 must
    // not end the head, and the /Id after it is still read.
    const ScopedCodePage gbk(CP_GBK);
    // The head ends at the first backtick marker, so Id 6, Name b and State 16 behind it are left
    // alone and the state stays 0.
    auto client = Read<CQClient>("/Id 5/Name a`QClientData`/Id 6/Name b/State 16");
    EXPECT_EQ(client->GetId(0), "5");
    EXPECT_EQ(client->GetName(0), "a");
    EXPECT_EQ(client->GetState(), 0u);
    // "乣" (81 60) ends in a backtick byte that is no marker.
    auto gbkName = Read<CQClient>("/Name \x81\x60x/Id 8");
    EXPECT_EQ(gbkName->GetName(0), "\x81\x60x");
    EXPECT_EQ(gbkName->GetId(0), "8");
}

TEST(QClientRecordTest, RejectsARecordWithoutIdAndKeepsItsFields) {
    auto client = Read<CQClient>("/Id 1/Name kept");
    // In turn: no Id, an Id with an empty value, empty text, an Id key with no space after it, and
    // an Id that stands behind a marker.
    const CString rejected[] = {"/Name x", "/Id /Name x", "", "/Id/Name x", "`x`/Id 2"};
    for (const CString& text : rejected) {
        EXPECT_EQ(client->FromString(text), 1u) << text;
        // A refused read changes neither field, so one client can serve all the cases.
        EXPECT_EQ(client->GetId(0), "1");
        EXPECT_EQ(client->GetName(0), "kept");
    }
}

TEST(QClientRecordTest, WritesARecordThatReadsBack) {
    auto original = Read<CQClient>("/Id 1");
    // The values hold what the text format itself uses: slashes, which must not be taken for the
    // start of a key, and outer blanks, which must come back untrimmed.
    original->SetId("A/1");
    original->SetName(" a//b ");
    original->SetState(0x30);
    original->SetNextQueueId("/7");
    original->GetAllNextQueues().Add("7");
    // A pipe does not split the list; 8|2 comes back as one entry.
    original->GetAllNextQueues().Add("8|2");
    original->SetLastQueueId("3 ");
    auto copy = Read<CQClient>(original->ToString());
    EXPECT_EQ(copy->GetId(0), "A/1");
    EXPECT_EQ(copy->GetName(0), " a//b ");
    EXPECT_EQ(copy->GetState(), 0x30u);
    EXPECT_EQ(copy->GetNextQueueId(), "/7");
    EXPECT_EQ(Entries(copy->GetAllNextQueues()), (std::vector<CString>{"7", "8|2"}));
    EXPECT_EQ(copy->GetLastQueueId(), "3 ");
}

TEST(QClientRecordTest, UpdateStateTakesOnlyTheKeysPresent) {
    const struct {
        const char* event;
        DWORD state;
        const char* nextQueueId;
    } cases[] = {
        {"/Data UpdateItem/QClientId 1/State 32", 32, "7"},
        {"/Data AssignItem/QClientId 1/NextQueueId 9", 16, "9"},
        {"/Data AssignItem/NextQueueId /State 0", 0, ""},
        {"/Data AssignItem/NextQueueId", 16, ""},
        {"/Data UpdateItem/QClientId 1", 16, "7"},
        {"/Data UpdateItem/StateText 5/NextQueueIds 4", 16, "7"},
        {"/Data UpdateItem/Name a//State 1//NextQueueId 2", 16, "7"},
    };
    // An absent key leaves its field at 16 or 7, while a NextQueueId with no value empties it.
    // Keys match whole, so StateText and NextQueueIds count for nothing, and a doubled slash
    // belongs to the Name value, so //State 1 sets no state.
    for (const auto& c : cases) {
        auto client = Read<CQClient>("/Id 1/State 16/NextQueueId 7");
        EXPECT_EQ(client->UpdateState(c.event), 0u);
        EXPECT_EQ(client->GetState(), c.state) << c.event;
        EXPECT_EQ(client->GetNextQueueId(), c.nextQueueId) << c.event;
    }
}

TEST(QueueRecordTest, ReadsItsFieldsAndItsClients) {
    // The section without an Id is skipped, so two of the three clients are kept; the blank before
    // /Id 33 does no harm.
    auto queue =
        Read<CQueue>(FromUtf8("/Id 3/Name 内科/ShowName 内一/State 1/MaxClients 40/MinClients 2"
                              "`qClient`/Id 31/Name a`qClient`/Name noid`qClient` /Id 33/Name c"));
    EXPECT_EQ(queue->GetId(), "3");
    EXPECT_EQ(queue->GetName(), FromUtf8("内科"));
    EXPECT_EQ(queue->GetShowName(), FromUtf8("内一"));
    EXPECT_EQ(queue->GetState(), 1u);
    EXPECT_EQ(queue->GetMaxClients(), 40u);
    EXPECT_EQ(queue->GetMinClients(), 2u);
    EXPECT_EQ(ClientIds(*queue), (std::vector<CString>{"31", "33"}));
    EXPECT_EQ(queue->GetCount(1), 2u);
}

TEST(QueueRecordTest, NeverTakesAClientFieldForItsOwn) {
    // The only Id here belongs to the client, so the queue counts as having none and is refused.
    Read<CQueue>("/Name q`qClient`/Id 31/Name a", 1);
    auto queue = Read<CQueue>("/Id 3/Name q`qClient`/Id 31/ShowName X/MaxClients 9");
    // With no ShowName in the head, the name stands in; the client's X and 9 are not taken.
    EXPECT_EQ(queue->GetShowName(), "q");
    EXPECT_EQ(queue->GetMaxClients(), 0u);
    EXPECT_EQ(ClientIds(*queue), (std::vector<CString>{"31"}));
}

TEST(QueueRecordTest, ARejectedRecordLeavesTheQueueAsItWas) {
    auto queue = Read<CQueue>("/Id 3/Name q`qClient`/Id 31");
    // A refusal must leave the list untouched as well: client 31 stays and 41 is not added.
    EXPECT_EQ(queue->FromString("/Name other`qClient`/Id 41"), 1u);
    EXPECT_EQ(queue->GetId(), "3");
    EXPECT_EQ(ClientIds(*queue), (std::vector<CString>{"31"}));

    // An accepted read replaces the list instead of adding to it, so 31 is gone.
    EXPECT_EQ(queue->FromString("/Id 4/Name r`qClient`/Id 41`qClient`/Id 42"), 0u);
    EXPECT_EQ(queue->GetId(), "4");
    EXPECT_EQ(ClientIds(*queue), (std::vector<CString>{"41", "42"}));
}

TEST(QueueRecordTest, WritesARecordThatReadsBack) {
    auto original = Read<CQueue>(
        "/Id Q1/Name a/ShowName x/State 5/MaxClients 7/MinClients 1"
        "`qClient`/Id 1/Name n1`qClient`/Id 2/Name n2");
    original->SetId("Q/1");
    original->SetName(" a/b ");
    auto copy = Read<CQueue>(original->ToString());
    EXPECT_EQ(copy->GetId(), "Q/1");
    EXPECT_EQ(copy->GetName(), " a/b ");
    EXPECT_EQ(copy->GetShowName(), "x");
    EXPECT_EQ(copy->GetState(), 5u);
    EXPECT_EQ(copy->GetMaxClients(), 7u);
    EXPECT_EQ(copy->GetMinClients(), 1u);
    EXPECT_EQ(ClientIds(*copy), (std::vector<CString>{"1", "2"}));
    EXPECT_EQ(copy->GetQClient("2")->GetName(0), "n2");
}

TEST(BlackcoatRecordTest, ReadsItsFieldsAndWritesNoPassword) {
    // The head stops at the login marker, so the Id stays 7. Only commas split the queue ids, so
    // 2|5 is one entry.
    auto worker = Read<CBlackcoat>(
        FromUtf8("/Id 7/Name 王医生/Password s3cr//et/QueueIds 1,2|5, 3`login`/Id 9"));
    EXPECT_EQ(worker->GetId(), "7");
    EXPECT_EQ(worker->GetName(), FromUtf8("王医生"));
    EXPECT_EQ(worker->GetPassword(), "s3cr/et");
    EXPECT_EQ(Entries(worker->GetQueueIds()), (std::vector<CString>{"1", "2|5", "3"}));

    const CString text = worker->ToString();
    // The password s3cr/et could appear with its slash doubled, as in the input, so the search
    // uses the part before the slash.
    EXPECT_EQ(text.Find("s3cr"), -1) << text;
    EXPECT_EQ(text.Find("/Password"), -1) << text;
    auto copy = Read<CBlackcoat>(text);
    EXPECT_EQ(copy->GetId(), "7");
    EXPECT_EQ(copy->GetName(), FromUtf8("王医生"));
    EXPECT_EQ(Entries(copy->GetQueueIds()), (std::vector<CString>{"1", "2|5", "3"}));
    EXPECT_EQ(copy->GetPassword(), "");

    EXPECT_EQ(worker->FromString("/Name x/Password y"), 1u);
    EXPECT_EQ(worker->GetId(), "7");
}

TEST(OperateWndRecordTest, ReadsItsFieldsAndNamesItsCall) {
    auto desk = Read<COperateWnd>(
        FromUtf8("/Name 3号/CallName 三诊室/LcdAddr 12/ScoreAddr 4/QueueIds 1,2"));
    EXPECT_EQ(desk->GetName(), FromUtf8("3号"));
    EXPECT_EQ(desk->GetCallName(), FromUtf8("三诊室"));
    EXPECT_EQ(desk->GetLcdAddr(), "12");
    EXPECT_EQ(desk->GetScoreAddr(), "4");
    EXPECT_EQ(Entries(desk->GetQueueIds()), (std::vector<CString>{"1", "2"}));

    auto copy = Read<COperateWnd>(desk->ToString());
    EXPECT_EQ(copy->GetCallName(), FromUtf8("三诊室"));
    EXPECT_EQ(copy->GetLcdAddr(), "12");

    // An empty CallName falls back to the Name.
    auto plain = Read<COperateWnd>("/Name D1/CallName /LcdAddr 5");
    EXPECT_EQ(plain->GetCallName(), "D1");

    // A desk is keyed by Name rather than Id: without a Name the read returns 1 and the address
    // stays 12.
    EXPECT_EQ(desk->FromString("/CallName x/LcdAddr 9"), 1u);
    EXPECT_EQ(desk->GetLcdAddr(), "12");
}

}  // namespace
