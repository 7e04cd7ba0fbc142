/*
 * Separates a record's own fields from the records after it and converts its number and comma-list
 * fields, using MessageText for parsing.
 */
#include "siblings/tessera/RecordText.h"

#include "text/MessageText.h"

CString RecordHead(const CString& text) {
    const int marker = text.Find('`');
    return marker < 0 ? text : text.Left(marker);
}

DWORD ReadWord(const CString& text, const char* key) {
    const int value = GetIntValue(text, key);
    // An absent key reads as -1, which the cast alone would turn into 4294967295.
    return value < 0 ? 0 : static_cast<DWORD>(value);
}

void ReadList(const CString& list, CStringArray& entries) {
    if (list.IsEmpty()) {
        // SplitString leaves its array untouched for an empty text, so the old entries would
        // otherwise stay.
        entries.RemoveAll();
    } else {
        SplitString(list, entries, ",");
    }
}

CString JoinList(const CStringArray& entries) {
    CString joined;
    for (int i = 0; i < entries.GetSize(); ++i) {
        if (i > 0) {
            joined += ',';
        }
        joined += entries[i];
    }
    return joined;
}
