// Helpers shared by the record classes of the queue data library for reading and writing their
// record texts. Not part of the interface that the caller core uses.
#pragma once

#include "platform/CString.h"
#include "platform/StringArray.h"

// The record's own fields: the text before its first section marker ("`"), so that a field of a
// record that follows (a queue's clients, a worker's desk) is never read as this record's.
CString RecordHead(const CString& text);

// The decimal value of the field key as a state word or count: 0 when the field is absent, empty
// or negative. key is given with the space that follows it ("/State "), so that only the field
// named exactly so is read ("/State " never reads "/StateText").
DWORD ReadWord(const CString& text, const char* key);

// The entries of a comma list, trimmed, without empty ones; and back.
void ReadList(const CString& list, CStringArray& entries);
CString JoinList(const CStringArray& entries);
