#include "text/MessageText.h"

#include "platform/MbSearch.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

namespace {

const char kPasswordKey[] = "/Password";

// True when the "/" at pos is the second slash of an escaped "//": an odd run of slashes ends
// right before it. The run is counted backwards once per candidate; candidates begin with the
// key, so runs are never counted twice and the search stays linear.
bool IsEscapedSlash(const CString& text, int pos) {
    int run = 0;
    for (int i = pos - 1; i >= 0 && text[i] == '/'; --i) {
        ++run;
    }
    return run % 2 == 1;
}

// The search key of GetStrValue: the key followed by one space, unless it already ends with one.
CString SpacedKey(const CString& key) {
    const int length = key.GetLength();
    if (length > 0 && key[length - 1] == ' ') {
        return key;
    }
    return key + " ";
}

// Narrows [start, end) of text to its part without leading and trailing white space.
void TrimRange(const CString& text, int& start, int& end) {
    while (start < end && IsTrimSpace(text[start])) {
        ++start;
    }
    while (end > start && IsTrimSpace(text[end - 1])) {
        --end;
    }
}

// Decimal conversion of the length bytes at digits as the C runtime's atoi does it (digits
// trimmed), saturating instead of overflowing.
int ParseDecimal(const char* digits, int length) {
    int i = 0;
    bool negative = false;
    if (i < length && (digits[i] == '+' || digits[i] == '-')) {
        negative = digits[i] == '-';
        ++i;
    }
    long long value = 0;
    for (; i < length && digits[i] >= '0' && digits[i] <= '9'; ++i) {
        value = value * 10 + (digits[i] - '0');
        if (value > static_cast<long long>(INT_MAX) + 1) {
            value = static_cast<long long>(INT_MAX) + 1;
        }
    }
    if (negative) {
        value = -value;
    }
    if (value > INT_MAX) {
        return INT_MAX;
    }
    return static_cast<int>(value < INT_MIN ? INT_MIN : value);
}

// FindKey over a search that may already have been used at offsets up to start.
int FindKeyFrom(CMbSearch& search, const CString& text, const CString& key, int start) {
    for (int pos = search.Find(key, start < 0 ? 0 : start); pos >= 0;
         pos = search.Find(key, pos + 1)) {
        if (text[pos] != '/' || !IsEscapedSlash(text, pos)) {
            return pos;
        }
    }
    return -1;
}

// FindValueEnd over a search that may already have been used at offsets up to keyPosition + 1.
int ValueEnd(CMbSearch& search, const CString& text, int keyPosition) {
    const int length = text.GetLength();
    if (keyPosition < -1) {
        keyPosition = -1;
    }
    if (keyPosition + 1 >= length) {
        return length;
    }
    int slash = search.Find('/', keyPosition + 1);
    while (slash >= 0) {
        if (slash == length - 1 || text[slash + 1] != '/') {
            return slash;
        }
        slash = search.Find('/', slash + 2);
    }
    return length;
}

}  // namespace

int FindKey(const CString& text, const CString& key, int start) {
    CMbSearch search(text);
    return FindKeyFrom(search, text, key, start);
}

BOOL HasKey(const CString& text, const CString& key) {
    CMbSearch search(text);
    for (int pos = FindKeyFrom(search, text, key, 0); pos >= 0;
         pos = FindKeyFrom(search, text, key, pos + 1)) {
        const int after = pos + key.GetLength();
        if (after >= text.GetLength() || text[after] == ' ' || text[after] == '/') {
            return TRUE;
        }
    }
    return FALSE;
}

CString GetStrValue(const CString& text, const CString& key) {
    if (text.IsEmpty()) {
        return CString();
    }
    const CString searchKey = SpacedKey(key);
    CMbSearch search(text);
    const int pos = FindKeyFrom(search, text, searchKey, 0);
    if (pos < 0) {
        return CString();
    }
    int start = pos + searchKey.GetLength();
    int end = ValueEnd(search, text, pos);
    TrimRange(text, start, end);
    if (end <= start) {
        return CString();
    }
    CString value(text.GetString() + start, end - start);
    // Most values hold neither escape: they are the trimmed bytes as they stand.
    const auto size = static_cast<size_t>(end - start);
    if (std::memchr(value.GetString(), '#', size) != nullptr ||
        std::memchr(value.GetString(), '/', size) != nullptr) {
        value.Replace("#(20)", " ");
        value.Replace("//", "/");
    }
    return value;
}

int GetIntValue(const CString& text, const CString& key) {
    if (text.IsEmpty()) {
        return -1;
    }
    CMbSearch search(text);
    const int pos = FindKeyFrom(search, text, key, 0);
    if (pos < 0) {
        return -1;
    }
    int start = pos + key.GetLength();
    int end = search.Find('/', pos + 1);
    if (end < 0) {
        end = text.GetLength();
    }
    TrimRange(text, start, end);
    return start < end ? ParseDecimal(text.GetString() + start, end - start) : 0;
}

int FindValueEnd(const CString& text, int keyPosition) {
    CMbSearch search(text);
    return ValueEnd(search, text, keyPosition);
}

CPieceReader::CPieceReader(const CString& text, const CString& delimiter)
    : m_text(text), m_delimiter(delimiter), m_search(text), m_end(text.GetLength()) {}

// The rest of the text is the range [m_begin, m_end) of the text: no copy is made per piece.
// Trimming removes only single-byte characters, so the rest always starts where a character does
// and a search from m_begin finds what a search in a copy of the rest would find.
bool CPieceReader::Next(const char*& piece, int& length) {
    const int delimiterLength = m_delimiter.GetLength();
    while (m_begin < m_end) {
        int found = delimiterLength == 0 ? -1 : m_search.Find(m_delimiter, m_begin);
        if (found < 0 || found + delimiterLength > m_end) {
            found = m_end;
        }
        int pieceBegin = m_begin;
        int pieceEnd = found;
        TrimRange(m_text, pieceBegin, pieceEnd);
        m_begin = found + delimiterLength;
        TrimRange(m_text, m_begin, m_end);
        if (pieceBegin < pieceEnd) {
            piece = m_text.GetString() + pieceBegin;
            length = pieceEnd - pieceBegin;
            return true;
        }
    }
    return false;
}

// The strings already in pieces take the new pieces, so that an array used again allocates
// nothing.
int SplitString(const CString& text, CStringArray& pieces, const CString& delimiter) {
    if (text.IsEmpty()) {
        return 0;
    }
    CPieceReader reader(text, delimiter);
    int stored = 0;
    const char* piece = nullptr;
    int length = 0;
    for (; reader.Next(piece, length); ++stored) {
        if (stored < pieces.GetSize()) {
            pieces[stored].Str().assign(piece, static_cast<size_t>(length));
        } else {
            pieces.Add(CString(piece, length));
        }
    }
    if (stored < pieces.GetSize()) {
        pieces.RemoveAt(stored, pieces.GetSize() - stored);
    }
    return 0;
}

CString EscapeValue(const CString& value) {
    const int length = value.GetLength();
    // The exact size, so that a short result stays in the string's own buffer.
    size_t size = value.Str().size() +
                  static_cast<size_t>(std::count(value.Str().begin(), value.Str().end(), '/'));
    if (length > 0 && value[0] == ' ') {
        size += 4;
    }
    if (length > 1 && value[length - 1] == ' ') {
        size += 4;
    }
    std::string escaped;
    escaped.reserve(size);
    for (int i = 0; i < length; ++i) {
        const char ch = value[i];
        if (ch == ' ' && (i == 0 || i == length - 1)) {
            escaped += "#(20)";
        } else {
            escaped += ch;
            if (ch == '/') {
                escaped += '/';
            }
        }
    }
    return CString(std::move(escaped));
}

bool RedactPasswords(const CString& text, CString& redacted) {
    const CString fieldKey = SpacedKey(kPasswordKey);
    CMbSearch search(text);
    int pos = FindKeyFrom(search, text, fieldKey, 0);
    if (pos < 0) {
        return false;
    }
    std::string shown;
    shown.reserve(static_cast<size_t>(text.GetLength()));
    int copied = 0;
    for (; pos >= 0; pos = FindKeyFrom(search, text, fieldKey, copied)) {
        shown.append(text.GetString() + copied, static_cast<size_t>(pos - copied));
        shown += kPasswordKey;
        copied = ValueEnd(search, text, pos);
    }
    shown.append(text.GetString() + copied, static_cast<size_t>(text.GetLength() - copied));
    redacted = CString(std::move(shown));
    return true;
}

CString RedactPasswords(const CString& text) {
    CString redacted;
    return RedactPasswords(text, redacted) ? redacted : text;
}
