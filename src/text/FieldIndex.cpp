#include "text/FieldIndex.h"

#include <cassert>
#include <cstring>

namespace {

thread_local const CFieldIndex* t_innermost = nullptr;

}  // namespace

// A "/" never continues a character of GBK or UTF-8, so a byte search finds every field start
// that the multibyte-aware search of MessageText would find.
CFieldIndex::CFieldIndex(const CString& text)
    : m_text(text),
      m_data(text.GetString()),
      m_length(text.GetLength()),
      m_outer(t_innermost),
      m_starts(m_inline.data()) {
    const char* const end = m_data + m_length;
    const char* slash = m_data;
    while ((slash = static_cast<const char*>(
                std::memchr(slash, '/', static_cast<size_t>(end - slash)))) != nullptr) {
        const char* last = slash;
        while (last + 1 < end && last[1] == '/') {
            ++last;
        }
        // A run of odd length ends with the slash that begins a field; the pairs before it are
        // escaped slashes of the value before.
        if ((last - slash) % 2 == 0) {
            Add(static_cast<int>(last - m_data));
        }
        slash = last + 1;
    }
    if (m_count > kInlineFields) {
        m_spill.push_back(m_length);
        m_starts = m_spill.data();
    } else {
        m_inline[m_count] = m_length;
    }
    t_innermost = this;
}

CFieldIndex::~CFieldIndex() {
    assert(t_innermost == this);
    t_innermost = m_outer;
}

void CFieldIndex::Add(int start) {
    if (m_count < kInlineFields) {
        m_inline[m_count] = start;
    } else {
        if (m_count == kInlineFields) {
            m_spill.assign(m_inline.begin(), m_inline.begin() + m_count);
        }
        m_spill.push_back(start);
    }
    ++m_count;
}

const CFieldIndex* CFieldIndex::Of(const CString& text) {
    for (const CFieldIndex* index = t_innermost; index != nullptr; index = index->m_outer) {
        if (&index->m_text == &text) {
            return index->m_data == text.GetString() && index->m_length == text.GetLength()
                       ? index
                       : nullptr;
        }
    }
    return nullptr;
}

bool CFieldIndex::CanLookUp(const char* key, int keyLength) {
    if (keyLength < 2 || key[0] != '/') {
        return false;
    }
    for (int i = 1; i < keyLength; ++i) {
        if (key[i] == '/') {
            return false;
        }
    }
    return true;
}

// A key holds no "/" but its first, so a match lies inside one field: comparing each field's
// first bytes finds what a search of the text would. The byte after the slash tells most fields
// apart; for a field of only "/" at the end of the text it is the terminating zero.
int CFieldIndex::Find(const char* key, int keyLength, bool spaced, int from, int& end) const {
    const int needed = keyLength + (spaced ? 1 : 0);
    int field = 0;
    while (field < m_count && m_starts[field] < from) {
        ++field;
    }
    for (; field < m_count; ++field) {
        const int start = m_starts[field];
        if (m_data[start + 1] != key[1]) {
            continue;
        }
        const int fieldEnd = m_starts[field + 1];
        if (fieldEnd - start < needed || (spaced && m_data[start + keyLength] != ' ')) {
            continue;
        }
        // Keys are short: a plain loop beats a call to memcmp.
        int same = 2;
        while (same < keyLength && m_data[start + same] == key[same]) {
            ++same;
        }
        if (same >= keyLength) {
            end = fieldEnd;
            return start;
        }
    }
    return -1;
}
