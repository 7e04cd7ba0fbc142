// The rows of an attached queue's list control after sequences of adds, releases and moves,
// compared after every step with a plain model of the queue: a vector of ids. Every row must
// show, in the queue's order, its 1-based number, the client's id and the client itself as its
// item data, whatever rows the step had to renumber.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "QueueTestSupport.h"
#include "support/Records.h"

namespace {

// One operation of a sequence. The id is the client's number, which is also what the model stores.
// Adds and releases ignore pos, so the tables below pass 0 there.
struct Step {
    enum Kind { kAdd, kRelease, kMove } kind;
    int id;
    int pos;  // kMove only; -1 and positions past the end mean the tail
};

// Carries out each step twice, once on the real attached queue and once on a vector of ids, so
// that Mismatch can compare the two. The ids must be unique, because the vector is the model's
// only record of a client.
class RowModel {
public:
    // Fills the queue before the list control is attached, so the first comparison covers rows
    // made from clients already present. With initial 2 the record is "/Id 1/Name Q`qClient`/Id
    // 1/Name N1`qClient`/Id 2/Name N2"; with 0 the queue starts without clients.
    explicit RowModel(int initial) {
        CString record = "/Id 1/Name Q";
        for (int id = 1; id <= initial; ++id) {
            record += FormatString("`qClient`/Id %d/Name N%d", id, id);
            m_ids.push_back(id);
        }
        m_queue.reset(MakeQueue(record));
        m_list = new CListCtrl;
        m_attach = std::make_unique<CCaller::CAttachQueuePtr>(*m_queue, m_list);
    }

    void Apply(const Step& step) {
        switch (step.kind) {
            case Step::kAdd: {
                auto* client = new CQClient();
                client->FromString(FormatString("/Id %d/Name N%d", step.id, step.id));
                m_attach->AddQClient(client, 0);
                // The model puts an added client at the tail, so the real queue has to do the
                // same.
                m_ids.push_back(step.id);
                break;
            }
            case Step::kRelease:
                m_attach->ReleaseClient(
                    FormatString("/Data pre_ReleaseItem/QClientId %d", step.id));
                // For an unknown id Erase changes nothing, so the next comparison also proves that
                // the real release left the rows alone.
                Erase(step.id);
                break;
            case Step::kMove:
                m_attach->MoveClient(FormatString("/Data pre_MoveQClient/QClientId %d/NewPos %d",
                                                  step.id, step.pos));
                // The id is taken out before the position is applied, so NewPos counts places in
                // the list without the moved client. Moving 2 to 4 in 1,2,3,4,5,6 leaves 1,3,4,5,6
                // and then gives 1,3,4,5,2,6. An unknown id is not inserted.
                if (Erase(step.id)) {
                    const bool tail = step.pos < 0 || step.pos >= static_cast<int>(m_ids.size());
                    m_ids.insert(tail ? m_ids.end() : m_ids.begin() + step.pos, step.id);
                }
                break;
        }
    }

    // Every row against the model and the queue; an empty text when they agree.
    std::string Mismatch() const {
        std::vector<CString> expected;
        for (int id : m_ids) {
            expected.push_back(FormatString("%d", id));
        }
        // The queue's order is checked first, so a later message about a row points at the list
        // control and not at the queue.
        if (ClientIds(m_queue->GetClientList()) != expected) {
            return "the queue's order is not the model's";
        }
        // Equal counts are needed before the loop: it indexes expected by row and steps through
        // the clients with GetNext, and more rows than clients would run past both.
        if (m_list->GetItemCount() != static_cast<int>(m_ids.size())) {
            return "row count " + std::to_string(m_list->GetItemCount()) + ", model " +
                   std::to_string(m_ids.size());
        }
        CPtrList& clients = m_queue->GetClientList();
        POSITION pos = clients.GetHeadPosition();
        for (int row = 0; row < m_list->GetItemCount(); ++row) {
            auto* client = static_cast<CQClient*>(clients.GetNext(pos));
            if (m_list->GetItemText(row, 0) != FormatString("%d", row + 1)) {
                return "row " + std::to_string(row) + " numbered " +
                       m_list->GetItemText(row, 0).GetString();
            }
            if (m_list->GetItemText(row, 1) != expected[row]) {
                return "row " + std::to_string(row) + " shows id " +
                       m_list->GetItemText(row, 1).GetString();
            }
            // Correct texts are not enough: the row must also carry the pointer of the client at
            // the same place in the queue.
            if (m_list->GetItemData(row) != reinterpret_cast<DWORD_PTR>(client)) {
                return "row " + std::to_string(row) + " holds another client";
            }
        }
        return std::string();
    }

    int Size() const { return static_cast<int>(m_ids.size()); }
    int IdAt(int index) const { return m_ids[index]; }

private:
    // Tells whether the id was there, which lets a move skip its insertion. It returns right after
    // erasing, because the iterator is no longer valid then.
    bool Erase(int id) {
        for (auto it = m_ids.begin(); it != m_ids.end(); ++it) {
            if (*it == id) {
                m_ids.erase(it);
                return true;
            }
        }
        return false;
    }

    Owned<CQueue> m_queue;
    CListCtrl* m_list;  // owned by m_attach
    // Declared after m_queue and therefore destroyed before it, while the queue it was made from
    // still exists.
    std::unique_ptr<CCaller::CAttachQueuePtr> m_attach;
    std::vector<int> m_ids;
};

TEST(RowIndexModel, SequencesOfAddsReleasesAndMovesKeepEveryRowNumberedInQueueOrder) {
    using S = Step;
    struct Case {
        const char* name;
        int initial;
        std::vector<Step> steps;
    };
    // The fourth moving step by step, from 1,2,3,4,5,6: 2 to 4 gives 1,3,4,5,2,6; 5 to 1 gives
    // 1,5,3,4,2,6; 6 to 0 gives 6,1,5,3,4,2; 1 to -1 gives 6,5,3,4,2,1.
    const Case cases[] = {
        {"attach only", 5, {}},
        {"attach an empty queue, then adds",
         0,
         {{S::kAdd, 1, 0}, {S::kAdd, 2, 0}, {S::kAdd, 3, 0}}},
        {"release the head, then the tail, then the middle",
         6,
         {{S::kRelease, 1, 0}, {S::kRelease, 6, 0}, {S::kRelease, 3, 0}}},
        {"release down to nothing and add again",
         2,
         {{S::kRelease, 2, 0}, {S::kRelease, 1, 0}, {S::kAdd, 7, 0}, {S::kRelease, 7, 0}}},
        {"release an unknown id", 3, {{S::kRelease, 42, 0}}},
        {"move down, up, to the head and to the tail",
         6,
         {{S::kMove, 2, 4}, {S::kMove, 5, 1}, {S::kMove, 6, 0}, {S::kMove, 1, -1}}},
        {"move past the end and onto its own place",
         4,
         {{S::kMove, 1, 99}, {S::kMove, 3, 1}, {S::kMove, 4, 3}}},
        {"move of a single client and of an unknown id",
         1,
         {{S::kMove, 1, 0}, {S::kMove, 1, -1}, {S::kMove, 9, 0}}},
        {"adds, moves and releases mixed",
         3,
         {{S::kAdd, 4, 0},
          {S::kMove, 4, 0},
          {S::kRelease, 2, 0},
          {S::kAdd, 5, 0},
          {S::kMove, 1, 2},
          {S::kRelease, 4, 0},
          {S::kMove, 5, 0},
          {S::kAdd, 6, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RowModel model(c.initial);
        ASSERT_EQ(model.Mismatch(), "") << "after attaching";
        for (size_t i = 0; i < c.steps.size(); ++i) {
            model.Apply(c.steps[i]);
            ASSERT_EQ(model.Mismatch(), "") << "after step " << i;
        }
    }
}

// A long run of random steps (a fixed seed, so that a failure repeats) over a queue that grows
// and shrinks between empty and a few dozen clients.
TEST(RowIndexModel, RandomStepsKeepEveryRowNumberedInQueueOrder) {
    std::mt19937 random(20261225);
    RowModel model(10);
    // The first id not used by the initial ten. It only grows, so a released id never comes back.
    int nextId = 11;
    for (int i = 0; i < 3000; ++i) {
        // Of the ten values, 0 to 3 release, 4 to 6 move and 7 to 9 add. An empty queue always
        // adds, which also keeps the modulo by Size() from dividing by zero.
        const int choice = static_cast<int>(random() % 10);
        Step step{Step::kAdd, nextId, 0};
        if (model.Size() > 0 && choice < 4) {
            step = {Step::kRelease, model.IdAt(static_cast<int>(random() % model.Size())), 0};
        } else if (model.Size() > 0 && choice < 7) {
            // With 10 clients this gives -1 to 10, so both spellings of the tail occur. The cast
            // comes before the subtraction, as an unsigned 0 minus 1 would wrap.
            const int pos = static_cast<int>(random() % (model.Size() + 2)) - 1;
            step = {Step::kMove, model.IdAt(static_cast<int>(random() % model.Size())), pos};
        } else {
            // The step prepared above already holds the old number; only an add that is really
            // made uses it up.
            ++nextId;
        }
        model.Apply(step);
        ASSERT_EQ(model.Mismatch(), "") << "after step " << i << " (kind " << step.kind << ", id "
                                        << step.id << ", pos " << step.pos << ")";
    }
}

}  // namespace
