// CString: an 8-bit multibyte string (lengths and indexes in bytes) over std::string.
//
// Comparison is exact and case-sensitive, byte for byte. Find is multibyte-aware for the current
// code page (CodePage.h): a match never starts on the trailing byte of a double-byte character.
// In GBK a trailing byte can be 0x40-0x7E, which includes "`", "@" and the ASCII letters, so a
// marker is found only where it really begins a character.
#pragma once

#include <cstdarg>
#include <string>

#include "platform/CodePage.h"
#include "platform/Types.h"

class CString {
public:
    CString() = default;
    CString(const char* text) : m_text(text ? text : "") {}  // NOLINT: implicit, as on the platform
    CString(const char* text, int length) : m_text(text, length > 0 ? length : 0) {}
    CString(const std::string& text) : m_text(text) {}        // NOLINT
    CString(std::string&& text) : m_text(std::move(text)) {}  // NOLINT
    CString(char ch, int repeat) : m_text(repeat > 0 ? repeat : 0, ch) {}

    int GetLength() const { return static_cast<int>(m_text.size()); }
    BOOL IsEmpty() const;
    void Empty() { m_text.clear(); }
    char GetAt(int index) const { return m_text[index]; }
    char operator[](int index) const { return m_text[index]; }
    void SetAt(int index, char ch) { m_text[index] = ch; }

    const char* GetString() const { return m_text.c_str(); }
    operator const char*() const { return m_text.c_str(); }  // NOLINT
    const std::string& Str() const { return m_text; }
    std::string& Str() { return m_text; }

    // Index of the first occurrence of sub at or after start that begins a character; -1 when
    // there is none. An empty sub is found at start (when start <= length).
    int Find(const char* sub, int start = 0) const;
    int Find(const CString& sub, int start = 0) const { return Find(sub.GetString(), start); }
    int Find(char ch, int start = 0) const;

    // Substrings; counts are clamped to the text, so an out-of-range request gives what exists.
    CString Mid(int first) const;
    CString Mid(int first, int count) const;
    CString Left(int count) const;
    CString Right(int count) const;

    // Trimming of white space (space, tab, line feed, vertical tab, form feed, carriage return).
    CString& Trim();
    CString& TrimLeft();
    CString& TrimRight();

    // Replaces every non-overlapping occurrence of from, scanning left to right and character
    // aware; returns the number of replacements. An empty from replaces nothing.
    int Replace(const char* from, const char* to);

    // printf-style formatting into this string.
    void Format(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void FormatV(const char* format, va_list args);

    int Compare(const char* other) const { return m_text.compare(other ? other : ""); }

    CString& operator=(const char* text);
    CString& operator+=(const CString& other);
    CString& operator+=(const char* other);
    CString& operator+=(char ch);

    friend CString operator+(const CString& a, const CString& b);
    friend CString operator+(const CString& a, const char* b);
    friend CString operator+(const char* a, const CString& b);
    friend bool operator==(const CString& a, const CString& b) { return a.m_text == b.m_text; }
    friend bool operator==(const CString& a, const char* b) { return a.m_text == (b ? b : ""); }
    friend bool operator==(const char* a, const CString& b) { return b == a; }
    friend bool operator!=(const CString& a, const CString& b) { return !(a == b); }
    friend bool operator!=(const CString& a, const char* b) { return !(a == b); }
    friend bool operator!=(const char* a, const CString& b) { return !(b == a); }
    friend bool operator<(const CString& a, const CString& b) { return a.m_text < b.m_text; }

private:
    std::string m_text;
};

// A new CString formatted printf-style.
CString FormatString(const char* format, ...) __attribute__((format(printf, 1, 2)));

// True for the white space that trimming removes.
inline bool IsTrimSpace(char ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r';
}
