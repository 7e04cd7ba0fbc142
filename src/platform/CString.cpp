#include "platform/CString.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Decides whether byte offsets of one text begin characters of the current code page. Offsets
// must be asked in increasing order: the walker only moves forward from the last character start
// it knows, so a search over the whole text walks it at most once, and a stretch without bytes
// >= 0x80 (which are never part of a multibyte character) is skipped in one step.
class CharBoundaries {
public:
    explicit CharBoundaries(const std::string& text)
        : m_text(reinterpret_cast<const unsigned char*>(text.data())),
          m_length(text.size()),
          m_multibyte(_getmbcp() == CP_GBK || _getmbcp() == CP_UTF8_MB) {}

    bool Begins(size_t offset) {
        if (!m_multibyte) {
            return true;
        }
        while (m_start < offset) {
            const unsigned char* high = m_text + m_start;
            const unsigned char* end = m_text + offset;
            while (high < end && *high < 0x80) {
                ++high;
            }
            m_start = static_cast<size_t>(high - m_text);
            if (m_start < offset) {
                m_start += MbCharLength(reinterpret_cast<const char*>(m_text), m_length, m_start);
            }
        }
        return m_start == offset;
    }

    // The last character start reached; no match can begin between an offset that Begins
    // rejected and this one.
    size_t Reached() const { return m_start; }

private:
    const unsigned char* m_text;
    size_t m_length;
    bool m_multibyte;
    size_t m_start = 0;
};

// The first occurrence of sub (of subLength bytes) at or after from that begins a character;
// npos when there is none.
size_t FindAtBoundary(const std::string& text, CharBoundaries& boundaries, const char* sub,
                      size_t subLength, size_t from) {
    for (size_t at = text.find(sub, from, subLength); at != std::string::npos;
         at = text.find(sub, std::max(at + 1, boundaries.Reached()), subLength)) {
        if (boundaries.Begins(at)) {
            return at;
        }
    }
    return std::string::npos;
}

size_t ClampedStart(int start) {
    return start > 0 ? static_cast<size_t>(start) : 0;
}

}  // namespace

BOOL CString::IsEmpty() const {
    return m_text.empty() ? TRUE : FALSE;
}

int CString::Find(const char* sub, int start) const {
    const size_t from = ClampedStart(start);
    if (sub == nullptr || from > m_text.size()) {
        return -1;
    }
    const size_t subLength = std::strlen(sub);
    if (subLength == 0) {
        return static_cast<int>(from);
    }
    CharBoundaries boundaries(m_text);
    const size_t at = FindAtBoundary(m_text, boundaries, sub, subLength, from);
    return at == std::string::npos ? -1 : static_cast<int>(at);
}

int CString::Find(char ch, int start) const {
    const size_t from = ClampedStart(start);
    if (from >= m_text.size()) {
        return -1;
    }
    CharBoundaries boundaries(m_text);
    const size_t at = FindAtBoundary(m_text, boundaries, &ch, 1, from);
    return at == std::string::npos ? -1 : static_cast<int>(at);
}

CString CString::Mid(int first) const {
    return Mid(first, GetLength());
}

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
    const size_t keep = std::min(static_cast<size_t>(count), m_text.size());
    return CString(m_text.substr(m_text.size() - keep));
}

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
    CharBoundaries boundaries(m_text);
    std::string result;
    int replaced = 0;
    size_t copied = 0;
    for (size_t at = FindAtBoundary(m_text, boundaries, from, fromLength, 0);
         at != std::string::npos;
         at = FindAtBoundary(m_text, boundaries, from, fromLength, at + fromLength)) {
        result.append(m_text, copied, at - copied);
        result += replacement;
        copied = at + fromLength;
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
    va_copy(copy, args);
    const int needed = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (needed < 0) {
        m_text.clear();
        return;
    }
    if (static_cast<size_t>(needed) < sizeof small) {
        m_text.assign(small, static_cast<size_t>(needed));
        return;
    }
    std::string text(static_cast<size_t>(needed) + 1, '\0');
    std::vsnprintf(&text[0], text.size(), format, args);
    text.resize(static_cast<size_t>(needed));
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
