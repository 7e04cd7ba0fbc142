// Parse efficiency: reading what a "TransferItem" handler reads out of a 200-byte GBK event,
// against the cheapest possible look at the same bytes, one memchr pass.
#include <benchmark/benchmark.h>

#include <cstring>

#include "BenchSupport.h"

namespace {

void ParseMemchrBaseline(benchmark::State& state) {
    const CString event = TransferItemEvent();
    const char* bytes = event.GetString();
    const size_t length = static_cast<size_t>(event.GetLength());
    for (auto _ : state) {
        benchmark::DoNotOptimize(bytes);
        // A byte that never occurs: the pass runs over every byte.
        benchmark::DoNotOptimize(std::memchr(bytes, '\x01', length));
    }
    state.counters["bytes"] = static_cast<double>(length);
}
BENCHMARK(ParseMemchrBaseline);

// The section split, the fields of the event head, and the client record as the handler reads
// it into a client (the record of a client transferred into the worker's own list), the head
// indexed as the handler indexes it.
void ParseTransferItemFields(benchmark::State& state) {
    const CString event = TransferItemEvent();
    CStringArray pieces;
    auto* client = new CQClient();
    for (auto _ : state) {
        SplitString(event, pieces, "`QClientData`");
        const CString& head = pieces[0];
        const CFieldIndex headFields(head);
        benchmark::DoNotOptimize(GetStrValue(head, "/OldQueueId"));
        benchmark::DoNotOptimize(GetStrValue(head, "/NewQueueId"));
        benchmark::DoNotOptimize(GetIntValue(head, "/NewPos"));
        benchmark::DoNotOptimize(GetIntValue(head, "/QClientsCount"));
        benchmark::DoNotOptimize(client->FromString(pieces[1]));
    }
    client->Release();
    state.counters["bytes"] = static_cast<double>(event.GetLength());
}
BENCHMARK(ParseTransferItemFields);

}  // namespace
