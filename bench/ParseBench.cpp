// Parse efficiency: reading what a "TransferItem" handler reads out of a 200-byte GBK event,
// against a hand-written single pass over the same bytes that fills the same values and the same
// record class (the floor of any reader that keeps its values as CStrings).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "BenchSupport.h"

namespace {

// What the handler takes of the event head.
struct TransferHead {
    CString oldQueueId;
    CString newQueueId;
    int newPos = 0;
    int clientsCount = 0;
};

// Calls field(key, keyLength, value, valueLength) for each "/Key value" of bytes[0, length): a
// key runs from a '/' to the next space, its value to the next '/' (the event holds no escaped
// slash, and no GBK byte that continues a character is a '/').
template <typename Field>
void EachField(const char* bytes, const char* end, Field field) {
    const char* at = static_cast<const char*>(std::memchr(bytes, '/', end - bytes));
    while (at != nullptr) {
        const char* key = at + 1;
        const char* space = key;
        while (space < end && *space != ' ' && *space != '/') {
            ++space;
        }
        const char* value = space < end && *space == ' ' ? space + 1 : space;
        const char* next = static_cast<const char*>(std::memchr(value, '/', end - value));
        const char* valueEnd = next != nullptr ? next : end;
        field(key, static_cast<size_t>(space - key), value, static_cast<int>(valueEnd - value));
        at = next;
    }
}

template <size_t N>
bool Is(const char* key, size_t length, const char (&name)[N]) {
    return length == N - 1 && std::memcmp(key, name, N - 1) == 0;
}

// The baseline: one pass over the head and one over the record, every value copied once into
// its place.
void ParseHandWrittenPass(benchmark::State& state) {
    const CString event = TransferItemEvent();
    const char* bytes = event.GetString();
    const char* end = bytes + event.GetLength();
    static const char kMarker[] = "`QClientData`";
    TransferHead head;
    auto* client = new CQClient();
    for (auto _ : state) {
        benchmark::DoNotOptimize(bytes);
        const char* marker = static_cast<const char*>(
            memmem(bytes, static_cast<size_t>(end - bytes), kMarker, sizeof kMarker - 1));
        const char* headEnd = marker != nullptr ? marker : end;
        EachField(bytes, headEnd, [&](const char* key, size_t length, const char* value, int n) {
            if (Is(key, length, "OldQueueId")) {
                head.oldQueueId = CString(value, n);
            } else if (Is(key, length, "NewQueueId")) {
                head.newQueueId = CString(value, n);
            } else if (Is(key, length, "NewPos")) {
                head.newPos = std::atoi(value);
            } else if (Is(key, length, "QClientsCount")) {
                head.clientsCount = std::atoi(value);
            }
        });
        if (marker != nullptr) {
            CStringArray& next = client->GetAllNextQueues();
            EachField(marker + sizeof kMarker - 1, end,
                      [&](const char* key, size_t length, const char* value, int n) {
                          if (Is(key, length, "Id")) {
                              client->SetId(CString(value, n));
                          } else if (Is(key, length, "Name")) {
                              client->SetName(CString(value, n));
                          } else if (Is(key, length, "State")) {
                              client->SetState(static_cast<DWORD>(std::atol(value)));
                          } else if (Is(key, length, "NextQueueId")) {
                              client->SetNextQueueId(CString(value, n));
                          } else if (Is(key, length, "NextQueues")) {
                              next.RemoveAll();
                              for (const char* piece = value; piece < value + n;) {
                                  const char* comma = static_cast<const char*>(
                                      std::memchr(piece, ',', value + n - piece));
                                  const char* pieceEnd = comma != nullptr ? comma : value + n;
                                  next.Add(CString(piece, static_cast<int>(pieceEnd - piece)));
                                  piece = pieceEnd + 1;
                              }
                          } else if (Is(key, length, "LastQueueId")) {
                              client->SetLastQueueId(CString(value, n));
                          }
                      });
        }
        benchmark::DoNotOptimize(head);
        benchmark::DoNotOptimize(client);
    }
    if (head.newQueueId != "A02" || head.clientsCount != 12 || client->GetId(0) != "0042" ||
        client->GetAllNextQueues().GetSize() != 2 || client->GetLastQueueId() != "A01") {
        std::fprintf(stderr, "parse benchmark: the hand-written pass read the event wrong\n");
        std::abort();
    }
    client->Release();
    state.counters["bytes"] = static_cast<double>(event.GetLength());
}
BENCHMARK(ParseHandWrittenPass);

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
