// Client record steps shared by the queue event handlers and the attached queues, and the form in
// which those handlers name a value of an event they drop.
#pragma once

#include "platform/CString.h"

class CQClient;

// A new client record read from record; null when the record is rejected (the rejected record is
// given back at once).
CQClient* ReadClientRecord(const CString& record);

// Replaces the client's next queue ids with the comma-separated items of the event's
// "/NextQueues" (blank items dropped; no items when the key is absent or empty).
void AssignNextQueues(CQClient& client, const CString& event);

// A value of an event as a report of a dropped event shows it: quoted, at most 64 bytes of it
// (a longer one is cut, and "..." follows the closing quote).
CString QuotedForReport(const CString& value);
