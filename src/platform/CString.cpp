/*
 * Implements a byte-indexed string whose whole state is one std::string. Searching and replacing
 * get their match positions from a CMbSearch built for that call, while cutting, trimming and
 * appending work on plain bytes. Left and the one-argument Mid go through the two-argument Mid,
 * and both printf-style entry points end in FormatV.
 */
#include "platform/CString.h"

#include "platform/MbSearch.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// A negative start counts as 0; cast directly, -1 would become the largest size_t.
size_t ClampedStart(int start) {
    return start > 0 ? static_cast<size_t>(start) : 0;
}

}  // namespace

BOOL CString::IsEmpty() const {
    return m_text.empty() ? TRUE : FALSE;
}

int CString::Find(const char* sub, int start) const {
    if (sub == nullptr) {
        return -1;
    }
    return CMbSearch(*this).Find(sub, std::strlen(sub), static_cast<int>(ClampedStart(start)));
}

int CString::Find(char ch, int start) const {
    const size_t from = ClampedStart(start);
    if (from >= m_text.size()) {
        return -1;
    }
    return CMbSearch(*this).Find(ch, static_cast<int>(from));
}

CString CString::Mid(int first) const {
    return Mid(first, GetLength());
}

// The range check comes first because substr throws when the start lies past the end. An oversized
// count is cut by substr itself: Mid(2) of "abcde" asks for 5 bytes and gets "cde".
CString CString::Mid(int first, int count) const {
    const size_t from = ClampedStart(first);
    if (from >= m_text.size() || count <= 0) {
        return CString();
    }
    return CString(m_text.substr(from, static_cast<size_t>(count)));
}

CString CString::Left(int count) const {
    return Mid(0, count);
}

CString CString::Right(int count) const {
    if (count <= 0) {
        return CString();
    }
    // Without the minimum the subtraction below would wrap: Right(5) of "abc" keeps 3 and starts
    // at 0.
    const size_t keep = std::min(static_cast<size_t>(count), m_text.size());
    return CString(m_text.substr(m_text.size() - keep));
}

// Testing single bytes cannot split a character: the bytes trimmed are all below 0x40, where
// neither GBK trailing bytes nor UTF-8 continuation bytes occur.
CString& CString::Trim() {
    return TrimRight().TrimLeft();
}

CString& CString::TrimLeft() {
    size_t first = 0;
    while (first < m_text.size() && IsTrimSpace(m_text[first])) {
        ++first;
    }
    m_text.erase(0, first);
    return *this;
}

CString& CString::TrimRight() {
    size_t end = m_text.size();
    while (end > 0 && IsTrimSpace(m_text[end - 1])) {
        --end;
    }
    m_text.erase(end);
    return *this;
}

int CString::Replace(const char* from, const char* to) {
    if (from == nullptr || *from == '\0') {
        return 0;
    }
    const size_t fromLength = std::strlen(from);
    const char* replacement = to != nullptr ? to : "";
    CMbSearch search(*this);
    std::string result;
    int replaced = 0;
    // Start of the source text not yet in result. Replacing "X" by "YY" in "aXbX" moves it 0, 2, 4
    // and gives "aYYbYY". m_text stays unchanged until the loop ends, because the indexes found
    // refer to it.
    size_t copied = 0;
    const int length = static_cast<int>(fromLength);
    for (int at = search.Find(from, fromLength, 0); at >= 0;
         at = search.Find(from, fromLength, at + length)) {
        result.append(m_text, copied, static_cast<size_t>(at) - copied);
        result += replacement;
        copied = static_cast<size_t>(at) + fromLength;
        ++replaced;
    }
    if (replaced > 0) {
        result.append(m_text, copied, std::string::npos);
        m_text = std::move(result);
    }
    return replaced;
}

void CString::Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    FormatV(format, args);
    va_end(args);
}

void CString::FormatV(const char* format, va_list args) {
    char small[256];
    va_list copy;
    // Measuring uses up an argument list, and a long result needs args for a second pass.
    va_copy(copy, args);
    const int needed = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (needed < 0) {
        m_text.clear();
        return;
    }
    // The returned length leaves out the terminating null, so 255 bytes still fit here and 256 do
    // not.
    if (static_cast<size_t>(needed) < sizeof small) {
        m_text.assign(small, static_cast<size_t>(needed));
        return;
    }
    std::string text(static_cast<size_t>(needed) + 1, '\0');
    std::vsnprintf(&text[0], text.size(), format, args);
    text.resize(static_cast<size_t>(needed));
    // Assigned only after formatting, so an argument may point into this string's own text.
    m_text = std::move(text);
}

CString& CString::operator=(const char* text) {
    if (text == nullptr) {
        m_text.clear();
    } else {
        m_text = text;
    }
    return *this;
}

CString& CString::operator+=(const CString& other) {
    m_text += other.m_text;
    return *this;
}

CString& CString::operator+=(const char* other) {
    if (other != nullptr) {
        m_text += other;
    }
    return *this;
}

CString& CString::operator+=(char ch) {
    m_text += ch;
    return *this;
}

CString operator+(const CString& a, const CString& b) {
    return CString(a.m_text + b.m_text);
}

CString operator+(const CString& a, const char* b) {
    CString result(a);
    result += b;
    return result;
}

CString operator+(const char* a, const CString& b) {
    CString result(a);
    result += b;
    return result;
}

CString FormatString(const char* format, ...) {
    CString result;
    va_list args;
    va_start(args, format);
    result.FormatV(format, args);
    va_end(args);
    return result;
}
