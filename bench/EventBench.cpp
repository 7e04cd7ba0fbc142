// Event cost: one received text through CCallerSocket::OnProcess to its handler and back, with
// a host window that does nothing, for the common kinds; and the caller lookup on its own.
#include <benchmark/benchmark.h>

#include "BenchSupport.h"

namespace {

// Every iteration handles one text of events, routed to the callers of targets in turn: each
// target is sent the whole of events before the next one, so that every caller's state stays the
// same round after round.
void RunEvents(benchmark::State& state, const std::vector<CString>& events, int callers,
               const std::vector<int>& targets) {
    LoggedInRoom room(callers);
    std::vector<CString> texts;
    for (const int target : targets) {
        for (const CString& event : events) {
            texts.push_back(LoggedInRoom::Routed(target, event));
        }
    }
    // One round first, so that buffers have grown as in steady state.
    for (const CString& text : texts) {
        room.socket().OnProcess(text);
    }
    size_t next = 0;
    const uint64_t allocationsBefore = ThreadAllocations();
    for (auto _ : state) {
        benchmark::DoNotOptimize(room.socket().OnProcess(texts[next]));
        next = next + 1 == texts.size() ? 0 : next + 1;
    }
    state.counters["allocs_per_event"] =
        static_cast<double>(ThreadAllocations() - allocationsBefore) /
        static_cast<double>(state.iterations());
}

// Every caller of the room in turn, as a host's callers receive their events: none of them stays
// warm in the caches while the others wait.
void EventMix(benchmark::State& state) {
    const int callers = static_cast<int>(state.range(0));
    std::vector<int> everyone;
    for (int i = 0; i < callers; ++i) {
        everyone.push_back(i);
    }
    RunEvents(state, CommonEventMix(), callers, everyone);
}
BENCHMARK(EventMix)->Arg(1)->Arg(100);

// One kind of the mix at a time (the argument is its place in the mix), to the last of 100
// callers: where the mix's time goes.
void EventOfMix(benchmark::State& state) {
    const CString event = CommonEventMix()[static_cast<size_t>(state.range(0))];
    state.SetLabel(GetStrValue(event, "/Data").GetString());
    RunEvents(state, {event}, 100, {99});
}
BENCHMARK(EventOfMix)->DenseRange(0, 4);

// The same texts to the first and to the last of 100 callers only: their difference is what the
// place of a caller in the list costs.
void EventMixFirstCaller(benchmark::State& state) {
    RunEvents(state, CommonEventMix(), static_cast<int>(state.range(0)), {0});
}
BENCHMARK(EventMixFirstCaller)->Arg(100);

void EventMixLastCaller(benchmark::State& state) {
    const int callers = static_cast<int>(state.range(0));
    RunEvents(state, CommonEventMix(), callers, {callers - 1});
}
BENCHMARK(EventMixLastCaller)->Arg(100);

void CallerLookup(benchmark::State& state) {
    const int callers = static_cast<int>(state.range(0));
    LoggedInRoom room(callers);
    const CString address = RoomAddress(callers - 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(room.socket().GetCaller(address));
    }
}
BENCHMARK(CallerLookup)->Arg(1)->Arg(100);

}  // namespace
