// The lists of a hall display at scale: attaching list rows, adds and releases with rows,
// "WaitCount" over many queues, the caller lookup among thousands of callers, and the memory a
// flood of "pre_AddItem" can make the host hold within the caller's bounds.
//
// Every figure is taken through what the host runs: events through CCaller::OnData, rows through
// CCaller::CAttachQueuePtr, lookups through the caller socket; the baselines are measured in the
// same run (Main.cpp prints the ratios, repetition by repetition).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <charconv>
#include <memory>
#include <vector>

#include "BenchSupport.h"

namespace {

constexpr int kRepetitions = 5;

// A caller with a silent host window that holds one queue per id of ids, each with `clients`
// waiting clients, from a "Queues" event. Not logged in: the list events need no worker.
class DisplayCaller {
public:
    DisplayCaller(const std::vector<CString>& ids, int clients)
        : m_caller(new CCaller(&m_window, "0001")) {
        CString event = "/Data Queues/`QueueData`";
        for (size_t q = 0; q < ids.size(); ++q) {
            event += q == 0 ? "" : "`qData`";
            event += "/Id " + ids[q] + "/Name Queue " + ids[q];
            for (int c = 0; c < clients; ++c) {
                event +=
                    FormatString("`qClient`/Id %s%05d/Name \xC0\xEE%05d", ids[q].GetString(), c, c);
            }
        }
        m_caller->OnData(event);
    }
    ~DisplayCaller() { m_caller->Release(); }
    DisplayCaller(const DisplayCaller&) = delete;
    DisplayCaller& operator=(const DisplayCaller&) = delete;

    CCaller& caller() { return *m_caller; }
    // Gives queue id a list control, filled with its rows.
    CListCtrl* GiveList(const CString& id) {
        auto* list = new CListCtrl;
        CCaller::CAttachQueuePtr withList(*m_caller->GetAttachQueue(id), list);
        *m_caller->GetAttachPtr(id) = withList;
        return list;
    }

private:
    SilentWindow m_window;
    CCaller* m_caller;
};

std::vector<CString> QueueIds(int count) {
    std::vector<CString> ids;
    for (int q = 0; q < count; ++q) {
        ids.push_back(FormatString("%04d", q + 1));
    }
    return ids;
}

CString AddEvent(const CString& queueId, const CString& clientId) {
    return "/Data pre_AddItem/NewQueueId " + queueId + "/QClientId " + clientId +
           "/NewPos -1`Queue`/Id " + clientId + "/Name \xC0\xEE" + clientId;
}

// Attaching the rows of two queues of n clients each (two list controls made and filled); the
// controls are let go outside the timed region.
void AttachRows(benchmark::State& state) {
    const int clients = static_cast<int>(state.range(0));
    DisplayCaller display(QueueIds(2), clients);
    CQueue& first = *display.caller().GetAttachQueue("0001");
    CQueue& second = *display.caller().GetAttachQueue("0002");
    for (auto _ : state) {
        auto a = std::make_unique<CCaller::CAttachQueuePtr>(first, new CListCtrl);
        auto b = std::make_unique<CCaller::CAttachQueuePtr>(second, new CListCtrl);
        benchmark::DoNotOptimize(a->GetList()->GetItemCount() + b->GetList()->GetItemCount());
        state.PauseTiming();
        a.reset();
        b.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(AttachRows)
    ->Arg(1000)
    ->Arg(5000)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(kRepetitions);

// One "pre_AddItem" at the tail of a queue of 1,000 waiting clients, with (1) or without (0) a
// list control. Every 100 adds the 100 clients are taken off again outside the timed region, so
// the queue holds 1,000 to 1,100.
void AddAtTail(benchmark::State& state) {
    constexpr int kBatch = 100;
    DisplayCaller display(QueueIds(1), 1000);
    if (state.range(0) != 0) {
        display.GiveList("0001");
    }
    CCaller::CAttachQueuePtr& attach = *display.caller().GetAttachPtr("0001");
    std::vector<CString> ids;
    std::vector<CString> events;
    for (int i = 0; i < kBatch; ++i) {
        ids.push_back(FormatString("T%05d", i));
        events.push_back(AddEvent("0001", ids.back()));
    }
    int next = 0;
    for (auto _ : state) {
        display.caller().OnData(events[next]);
        if (++next == kBatch) {
            state.PauseTiming();
            for (int i = kBatch - 1; i >= 0; --i) {
                attach.ReleaseQClient(ids[i]);
            }
            next = 0;
            state.ResumeTiming();
        }
    }
    state.SetLabel(state.range(0) != 0 ? "with rows" : "without rows");
}
BENCHMARK(AddAtTail)->Arg(0)->Arg(1)->Repetitions(kRepetitions);

// One "pre_ReleaseItem" of the head of a queue of 1,000 clients with a list control (the 999 rows
// below move up and are numbered anew); the client is added again at the tail outside the timed
// region.
void ReleaseHeadWithRows(benchmark::State& state) {
    DisplayCaller display(QueueIds(1), 1000);
    display.GiveList("0001");
    CQueue& queue = *display.caller().GetAttachQueue("0001");
    CCaller::CAttachQueuePtr& attach = *display.caller().GetAttachPtr("0001");
    for (auto _ : state) {
        const CString head = static_cast<CQClient*>(queue.GetClientList().GetHead())->GetId(0);
        display.caller().OnData("/Data pre_ReleaseItem/QueueId 0001/QClientId " + head);
        state.PauseTiming();
        auto* client = new CQClient();
        client->SetId(head);
        client->SetName("back");
        attach.AddQClient(client, 0);
        state.ResumeTiming();
    }
}
BENCHMARK(ReleaseHeadWithRows)->Repetitions(kRepetitions);

// The baseline of the release: one pass that writes the index text of each of 1,000 rows of a
// list control filled as an attached queue fills it, with the same pause per iteration.
void NumberRowsPass(benchmark::State& state) {
    DisplayCaller display(QueueIds(1), 1000);
    CListCtrl* list = display.GiveList("0001");
    for (auto _ : state) {
        char number[16];
        const int count = list->GetItemCount();
        for (int row = 0; row < count; ++row) {
            *std::to_chars(number, number + sizeof number - 1, row + 1).ptr = '\0';
            list->SetItemText(row, 0, number);
        }
        state.PauseTiming();
        benchmark::ClobberMemory();
        state.ResumeTiming();
    }
}
BENCHMARK(NumberRowsPass)->Repetitions(kRepetitions);

// A "WaitCount" with one entry per queue of the caller, over 10 or 1,000 queues.
void WaitCountQueues(benchmark::State& state) {
    const std::vector<CString> ids = QueueIds(static_cast<int>(state.range(0)));
    DisplayCaller display(ids, 0);
    CString event = "/Data WaitCount/AllQueue ";
    for (size_t q = 0; q < ids.size(); ++q) {
        event += (q == 0 ? "" : "`|`") + ids[q] + FormatString(",%d", static_cast<int>(q % 50));
    }
    for (auto _ : state) {
        display.caller().OnData(event);
    }
}
BENCHMARK(WaitCountQueues)->Arg(10)->Arg(1000)->Repetitions(kRepetitions);

// 5,000 callers on one socket (not connected, not logged in): what the socket's routing costs.
class CallerCrowd {
public:
    explicit CallerCrowd(int count) {
        for (int i = 0; i < count; ++i) {
            m_callers.AddTail(new CCaller(&m_window, RoomAddress(i)));
        }
        m_socket = new RoomSocket(&m_callers);
        m_socket->GetCaller(RoomAddress(0));  // the index is built once before timing
    }
    ~CallerCrowd() {
        delete m_socket;
        while (!m_callers.IsEmpty()) {
            static_cast<CCaller*>(m_callers.RemoveHead())->Release();
        }
    }
    RoomSocket& socket() { return *m_socket; }
    CPtrList& callers() { return m_callers; }

private:
    SilentWindow m_window;
    CPtrList m_callers;
    RoomSocket* m_socket = nullptr;
};

constexpr int kCrowd = 5000;

// The lookup of the last caller's address (the baseline of the routing figures).
void CrowdLookupKnown(benchmark::State& state) {
    CallerCrowd crowd(kCrowd);
    const CString address = RoomAddress(kCrowd - 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(crowd.socket().GetCaller(address));
    }
}
BENCHMARK(CrowdLookupKnown)->Repetitions(kRepetitions);

// The lookup of an address no caller has.
void CrowdLookupUnknown(benchmark::State& state) {
    CallerCrowd crowd(kCrowd);
    const CString address = "9999";
    for (auto _ : state) {
        benchmark::DoNotOptimize(crowd.socket().GetCaller(address));
    }
}
BENCHMARK(CrowdLookupUnknown)->Repetitions(kRepetitions);

// A change of the caller list (the last caller leaves and joins again at the tail) followed by
// the lookup of its address, among 50 or 5,000 callers: the index is updated by the two
// changes, not built again, so the cost does not grow with the list.
void CrowdListChange(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    CallerCrowd crowd(count);
    const CString address = RoomAddress(count - 1);
    for (auto _ : state) {
        void* last = crowd.callers().RemoveTail();
        crowd.callers().AddTail(last);
        benchmark::DoNotOptimize(crowd.socket().GetCaller(address));
    }
}
BENCHMARK(CrowdListChange)->Arg(50)->Arg(kCrowd)->Repetitions(kRepetitions);

// The heap a caller holds (glibc's count of bytes in use), in bytes.
size_t HeapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// 1,000,000 "pre_AddItem" events from a hostile server into the queues of one caller: into one
// queue or spread over 100 (the first argument), within the default bounds (second argument 1)
// or with bounds that never stop it (0: what the host held before the bounds), the first queue
// with a list control or without (third argument 1 or 0). Reports the heap the caller holds
// afterwards, the clients it holds and the events it dropped.
void HostileAdds(benchmark::State& state) {
    const int queues = static_cast<int>(state.range(0));
    for (auto _ : state) {
        const size_t before = HeapInUse();
        const std::vector<CString> ids = QueueIds(queues);
        auto display = std::make_unique<DisplayCaller>(ids, 0);
        if (state.range(1) == 0) {
            CCaller::CLimits unbounded;
            unbounded.maxQueueClients = 0xFFFFFFFF;
            unbounded.maxCallerClients = 0xFFFFFFFF;
            display->caller().SetLimits(unbounded);
        }
        if (state.range(2) != 0) {
            display->GiveList(ids[0]);
        }
        for (int i = 0; i < 1000000; ++i) {
            display->caller().OnData(
                AddEvent(ids[static_cast<size_t>(i % queues)], FormatString("H%07d", i)));
        }
        state.counters["held_MiB"] = static_cast<double>(HeapInUse() - before) / (1024.0 * 1024.0);
        state.counters["dropped"] = static_cast<double>(display->caller().GetDroppedEventCount());
        uint64_t held = 0;
        for (POSITION pos = display->caller().GetQueues().GetHeadPosition(); pos != nullptr;) {
            held += static_cast<CQueue*>(display->caller().GetQueues().GetNext(pos))->GetCount(1);
        }
        state.counters["clients"] = static_cast<double>(held);
    }
}
BENCHMARK(HostileAdds)
    ->Args({1, 1, 0})
    ->Args({1, 1, 1})
    ->Args({100, 1, 0})
    ->Args({1, 0, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
