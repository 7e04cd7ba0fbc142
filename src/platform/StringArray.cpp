/*
 * Implements the growing and shrinking operations of a string array over a vector.
 */
#include "platform/StringArray.h"

#include <algorithm>

int CStringArray::Add(const CString& value) {
    m_items.push_back(value);
    return GetUpperBound();
}

void CStringArray::InsertAt(int index, const CString& value) {
    m_items.insert(m_items.begin() + index, value);
}

void CStringArray::RemoveAt(int index, int count) {
    // Clamps to the tail: with 5 items, RemoveAt(3, 10) removes 2.
    const int removed = std::min(count, GetSize() - index);
    if (removed > 0) {
        m_items.erase(m_items.begin() + index, m_items.begin() + index + removed);
    }
}
