// CStringArray: an ordered, index-addressed array of CString.
#pragma once

#include <vector>

#include "platform/CString.h"

class CStringArray {
public:
    int GetSize() const { return static_cast<int>(m_items.size()); }
    int GetCount() const { return GetSize(); }
    BOOL IsEmpty() const { return m_items.empty() ? TRUE : FALSE; }
    int GetUpperBound() const { return GetSize() - 1; }

    // REQUIRES: 0 <= index < GetSize() for GetAt, SetAt, ElementAt, operator[], RemoveAt.
    const CString& GetAt(int index) const { return m_items[index]; }
    CString& ElementAt(int index) { return m_items[index]; }
    const CString& operator[](int index) const { return m_items[index]; }
    CString& operator[](int index) { return m_items[index]; }
    void SetAt(int index, const CString& value) { m_items[index] = value; }

    // Appends; returns the new element's index.
    int Add(const CString& value);
    // Inserts before index (index == GetSize() appends).
    void InsertAt(int index, const CString& value);
    void RemoveAt(int index, int count = 1);
    void RemoveAll() { m_items.clear(); }

private:
    std::vector<CString> m_items;
};
