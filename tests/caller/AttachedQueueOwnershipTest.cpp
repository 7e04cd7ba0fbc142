// Attached queues that share a host list control: whatever the order in which copies are
// destroyed and released, the control's window is destroyed once, with its last owner.
#include <gtest/gtest.h>

#include "caller/CallerTestKit.h"

namespace {

using Attached = CCaller::CAttachQueuePtr;

class AttachedQueueOwnership : public ::testing::Test {
protected:
    void TearDown() override { queue->Release(); }

    CQueue* queue = new CQueue(nullptr);
    ListCtrlCounts counts;
};

TEST_F(AttachedQueueOwnership, ControlOutlivesEveryCopyButTheLast) {
    struct Case {
        const char* name;
        bool copyFirst;       // the copy goes before the source
        bool copyViaRelease;  // the copy is released (else deleted)
    };
    const Case cases[] = {
        {"copy released, then source", true, true},
        {"copy deleted, then source", true, false},
        {"source, then copy released", false, true},
        {"source, then copy deleted", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        counts = ListCtrlCounts();
        auto* control = new CountingListCtrl(counts);
        auto* source = new Attached(*queue, control);
        auto* copy = new Attached(*source);
        EXPECT_EQ(copy->GetList(), control);
        EXPECT_EQ(&copy->GetQueue(), queue);

        auto disposeCopy = [&] {
            if (c.copyViaRelease) {
                copy->Release();
            } else {
                delete copy;
            }
        };
        if (c.copyFirst) {
            disposeCopy();
        } else {
            source->Release();
        }
        EXPECT_EQ(counts.windowsDestroyed, 0);
        EXPECT_EQ(counts.deleted, 0);
        EXPECT_EQ(control->GetColumnCount(), 4);  // still usable by the remaining owner
        if (c.copyFirst) {
            source->Release();
        } else {
            disposeCopy();
        }
        EXPECT_EQ(counts.windowsDestroyed, 1);
        EXPECT_EQ(counts.deleted, 1);
    }
}

// The host hands a control to the caller's attached queue by assignment; the control the
// assignment replaces goes with its last owner.
TEST_F(AttachedQueueOwnership, AssignmentHandsOverAndReplacesControls) {
    ListCtrlCounts replaced;
    auto* mine = new Attached(*queue, new CountingListCtrl(replaced));
    auto* control = new CountingListCtrl(counts);
    {
        Attached fromHost(*queue, control);
        *mine = fromHost;
        EXPECT_EQ(replaced.windowsDestroyed, 1);
        EXPECT_EQ(replaced.deleted, 1);
    }
    EXPECT_EQ(mine->GetList(), control);
    EXPECT_EQ(counts.deleted, 0);
    mine->Release();
    EXPECT_EQ(counts.windowsDestroyed, 1);
    EXPECT_EQ(counts.deleted, 1);
}

}  // namespace
