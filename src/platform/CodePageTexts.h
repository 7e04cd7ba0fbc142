// CCodePageTexts: texts written in UTF-8 in the source (labels, the words of an announcement),
// read in the current code page.
//
// Each text is converted with FromUtf8 when it is first read under a code page and kept until the
// code page changes, so that a word that every call or every row uses is not converted each time.
//
// REQUIRES: the texts outlive the object (string literals). An object serves one thread: keep it
// thread_local where several threads may read it.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <vector>

#include "platform/CString.h"

class CCodePageTexts {
public:
    CCodePageTexts(std::initializer_list<const char*> utf8);

    // The text at index (in the order given) in the current code page.
    // REQUIRES: index is below the number of texts given.
    const CString& operator[](size_t index);

private:
    std::vector<const char*> m_utf8;
    std::vector<CString> m_converted;
    int m_codePage = -1;  // the code page m_converted is in; -1 before the first read
};
