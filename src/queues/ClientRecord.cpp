/*
 * Builds a client from a record, replaces a client's next queue ids from an event, and shortens
 * event values for reports.
 */
#include "queues/ClientRecord.h"

#include "siblings/tessera/QClient.h"
#include "text/MessageText.h"

CQClient* ReadClientRecord(const CString& record) {
    auto* client = new CQClient();
    if (client->FromString(record) != 0) {
        client->Release();
        return nullptr;
    }
    return client;
}

void AssignNextQueues(CQClient& client, const CString& event) {
    CStringArray& nextQueues = client.GetAllNextQueues();
    nextQueues.RemoveAll();
    SplitString(GetStrValue(event, "/NextQueues"), nextQueues, ",");
}

CString QuotedForReport(const CString& value) {
    constexpr int kShown = 64;
    // A value of exactly 64 bytes is shown whole; one of 65 loses its last byte and gets the dots.
    if (value.GetLength() <= kShown) {
        return "\"" + value + "\"";
    }
    return "\"" + value.Left(kShown) + "\"...";
}
