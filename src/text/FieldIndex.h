// CFieldIndex: where the fields of one text begin, found in one pass over it.
//
// A handler reads several fields of one event, and every read of MessageText.h would otherwise
// search the text from its start again. While a CFieldIndex of a text exists, GetStrValue,
// GetIntValue, HasKey and RedactPasswords called with that very string object look its keys up
// in the index instead; their results are exactly those of the search. The caller core indexes
// every event it dispatches and the records it reads, so nothing that reads them has to know.
//
// A field begins at a "/" that is not part of an escaped "//": the last slash of a run of odd
// length. It ends where the next field begins, or at the end of the text.
//
// REQUIRES: the text outlives the index and does not change while the index exists (it is
// read through const references meanwhile); an index whose text was changed anyway is passed
// over, never read. Indexes are local variables of one thread: they are destroyed in the reverse
// order of their construction, and each serves the thread that made it.
#pragma once

#include <array>
#include <vector>

#include "platform/CString.h"

class CFieldIndex {
public:
    explicit CFieldIndex(const CString& text);
    ~CFieldIndex();
    CFieldIndex(const CFieldIndex&) = delete;
    CFieldIndex& operator=(const CFieldIndex&) = delete;

    // The index of this very string object (not of an equal copy) made on this thread and still
    // alive; null when there is none.
    static const CFieldIndex* Of(const CString& text);

    // Whether key can be looked up: it begins with "/" followed by at least one byte, and holds
    // no other "/" (every key of the protocol). Another key is searched for in the text (a lone
    // "/" is found also at the first slash of an escaped "//").
    static bool CanLookUp(const char* key, int keyLength);

    // The offset of the first field at or after offset from whose bytes begin with the keyLength
    // bytes of key and, when spaced, continue with a space; -1 when there is none. end receives
    // where that field ends.
    // REQUIRES: CanLookUp(key, keyLength).
    int Find(const char* key, int keyLength, bool spaced, int from, int& end) const;

private:
    static constexpr int kInlineFields = 48;

    void Add(int start);
    // Add beyond the fields held in place: kept out of line, as most texts never need it.
    __attribute__((noinline)) void Spill(int start);

    const CString& m_text;
    const char* const m_data;
    const int m_length;
    const CFieldIndex* const m_outer;
    // The field starts in text order, followed by the text's length as the end of the last
    // field, and the byte after each field's slash: in m_inline and m_inlineSeconds, or in the
    // spill vectors once they outgrow them (the queue list can have thousands of fields, most
    // events a few dozen at most). The bytes fill m_blocks whole blocks of 16.
    int m_count = 0;
    int m_blocks = 0;
    std::array<int, kInlineFields + 1> m_inline;
    std::array<char, kInlineFields> m_inlineSeconds;
    std::vector<int> m_spill;
    std::vector<char> m_spillSeconds;
    const int* m_starts = m_inline.data();
    const char* m_seconds = m_inlineSeconds.data();
};
