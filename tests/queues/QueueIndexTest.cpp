// The hashed lookup of a queue by the digits of its id follows every counted change of the list
// and of the queues' ids between two lookups, and answers as the first-match scan of the list
// would.
#include <gtest/gtest.h>

#include "QueueTestSupport.h"
#include "queues/QueueIndex.h"
#include "support/Records.h"

namespace {

class QueueIndex : public ::testing::Test {
protected:
    ~QueueIndex() override {
        while (!queues.IsEmpty()) {
            static_cast<CQueue*>(queues.RemoveHead())->Release();
        }
    }
    CQueue* Add(const char* id) {
        CQueue* queue = MakeQueue(CString("/Id ") + id + "/Name Q");
        queues.AddTail(queue);
        return queue;
    }
    CQueue* Find(const char* id) { return index.Find(queues, id); }

    CPtrList queues;
    CQueueIndex index;
};

TEST_F(QueueIndex, AnswersByTheDigitsOfTheIdAndTheFirstQueueThatHasThem) {
    CQueue* a01 = Add("A01");
    CQueue* q3 = Add("3");
    Add("ABC");
    CQueue* b01 = Add("B-0-1");
    struct Case {
        const char* id;
        CQueue* found;
    };
    const Case cases[] = {
        {"01", a01},    {"3", q3},        {"A01", nullptr}, {"", nullptr},
        {"1", nullptr}, {"013", nullptr}, {"0 1", nullptr}, {"99", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(Find(c.id), c.found);
    }
    // The first of two queues with the same digits leaves: the second answers.
    queues.RemoveAt(queues.Find(a01));
    a01->Release();
    EXPECT_EQ(Find("01"), b01);
}

TEST_F(QueueIndex, FollowsAdditionsRemovalsReplacementsAndNewIds) {
    CQueue* q1 = Add("1");
    EXPECT_EQ(Find("2"), nullptr);
    CQueue* q2 = Add("2");
    EXPECT_EQ(Find("2"), q2);

    // A queue put in front takes the id from the one behind it.
    CQueue* front = MakeQueue("/Id X2/Name Front");
    queues.AddHead(front);
    EXPECT_EQ(Find("2"), front);

    // A node given another queue answers with that one.
    CQueue* other = MakeQueue("/Id 7/Name Other");
    queues.SetAt(queues.Find(front), other);
    front->Release();
    EXPECT_EQ(Find("2"), q2);
    EXPECT_EQ(Find("7"), other);

    // New ids, by SetId and by a record read again.
    q1->SetId("11");
    EXPECT_EQ(Find("1"), nullptr);
    EXPECT_EQ(Find("11"), q1);
    q2->FromString("/Id 12/Name Renamed");
    EXPECT_EQ(Find("2"), nullptr);
    EXPECT_EQ(Find("12"), q2);

    // A queue written through a reference is no counted change, but a hit on its node is
    // checked: the queue that left is not returned.
    CQueue* written = MakeQueue("/Id 8/Name Written");
    queues.GetAt(queues.Find(other)) = written;
    other->Release();
    EXPECT_EQ(Find("7"), nullptr);
    EXPECT_EQ(Find("8"), written);

    queues.RemoveAll();
    for (CQueue* queue : {q1, q2, written}) {
        queue->Release();
    }
    EXPECT_EQ(Find("11"), nullptr);
}

}  // namespace
