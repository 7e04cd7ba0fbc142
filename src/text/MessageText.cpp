#include "text/MessageText.h"

#include "platform/MbSearch.h"
#include "text/FieldIndex.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace {

const char kPasswordKey[] = "/Password";
const char kSpacedPasswordKey[] = "/Password ";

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
int FindKeyFrom(CMbSearch& search, const CString& text, std::string_view key, int start) {
    for (int pos = search.Find(key.data(), key.size(), start < 0 ? 0 : start); pos >= 0;
         pos = search.Find(key.data(), key.size(), pos + 1)) {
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

// Whether text begins with key, followed by a space when spaced.
bool BeginsWithKey(const CString& text, std::string_view key, bool spaced) {
    const std::string& bytes = text.Str();
    return bytes.compare(0, key.size(), key) == 0 && (!spaced || bytes[key.size()] == ' ');
}

// The first field at or after from that begins with key (followed by a space when spaced), as
// GetStrValue reads it: its offset, or -1; end receives where its value ends. A text with an
// index in scope is answered from the index. A key that begins the text (the routing field of
// every received text) is found there without a search: nothing can come before it.
int LocateField(const CString& text, std::string_view key, bool spaced, int from, int& end) {
    const CFieldIndex* index = CFieldIndex::Of(text);
    if (index != nullptr && CFieldIndex::CanLookUp(key.data(), static_cast<int>(key.size()))) {
        return index->Find(key.data(), static_cast<int>(key.size()), spaced, from, end);
    }
    CMbSearch search(text);
    int pos = 0;
    if (from > 0 || !BeginsWithKey(text, key, spaced)) {
        pos = spaced ? FindKeyFrom(search, text, std::string(key) + " ", from)
                     : FindKeyFrom(search, text, key, from);
    }
    if (pos >= 0) {
        end = ValueEnd(search, text, pos);
    }
    return pos;
}

BOOL HasKeyOf(const CString& text, std::string_view key) {
    int end = 0;
    for (int pos = LocateField(text, key, false, 0, end); pos >= 0;
         pos = LocateField(text, key, false, pos + 1, end)) {
        const int after = pos + static_cast<int>(key.size());
        if (after >= text.GetLength() || text[after] == ' ' || text[after] == '/') {
            return TRUE;
        }
    }
    return FALSE;
}

void StrValueInto(const CString& text, std::string_view key, CString& value) {
    value.Empty();
    if (text.IsEmpty()) {
        return;
    }
    // The key is read followed by one space, unless it already ends with one.
    const bool spaced = key.empty() || key.back() != ' ';
    int end = 0;
    const int pos = LocateField(text, key, spaced, 0, end);
    if (pos < 0) {
        return;
    }
    int start = pos + static_cast<int>(key.size()) + (spaced ? 1 : 0);
    TrimRange(text, start, end);
    if (end <= start) {
        return;
    }
    const char* const bytes = text.GetString();
    value.Str().assign(bytes + start, static_cast<size_t>(end - start));
    // Most values hold neither escape: they are the trimmed bytes as they stand. Values are short,
    // so one look at each byte costs less than a search for each escape.
    for (int i = start; i < end; ++i) {
        if (bytes[i] == '#' || bytes[i] == '/') {
            value.Replace("#(20)", " ");
            value.Replace("//", "/");
            break;
        }
    }
}

CString StrValueOf(const CString& text, std::string_view key) {
    CString value;
    StrValueInto(text, key, value);
    return value;
}

// The number ends at the first "/" of any kind, an escaped one included: at or before the end of
// the field's value.
int IntValueOf(const CString& text, std::string_view key) {
    if (text.IsEmpty()) {
        return -1;
    }
    int end = 0;
    const int pos = LocateField(text, key, false, 0, end);
    if (pos < 0) {
        return -1;
    }
    int start = pos + static_cast<int>(key.size());
    if (start < end) {
        const void* slash =
            std::memchr(text.GetString() + pos + 1, '/', static_cast<size_t>(end - pos - 1));
        if (slash != nullptr) {
            end = static_cast<int>(static_cast<const char*>(slash) - text.GetString());
        }
    }
    TrimRange(text, start, end);
    return start < end ? ParseDecimal(text.GetString() + start, end - start) : 0;
}

}  // namespace

int FindKey(const CString& text, const CString& key, int start) {
    CMbSearch search(text);
    return FindKeyFrom(search, text, key.Str(), start);
}

BOOL HasKey(const CString& text, const CString& key) {
    return HasKeyOf(text, key.Str());
}

BOOL HasKey(const CString& text, const char* key) {
    return HasKeyOf(text, key);
}

CString GetStrValue(const CString& text, const CString& key) {
    return StrValueOf(text, key.Str());
}

CString GetStrValue(const CString& text, const char* key) {
    return StrValueOf(text, key);
}

void GetStrValue(const CString& text, const char* key, CString& value) {
    StrValueInto(text, key, value);
}

int GetIntValue(const CString& text, const CString& key) {
    return IntValueOf(text, key.Str());
}

int GetIntValue(const CString& text, const char* key) {
    return IntValueOf(text, key);
}

int FindValueEnd(const CString& text, int keyPosition) {
    CMbSearch search(text);
    return ValueEnd(search, text, keyPosition);
}

CPieceReader::CPieceReader(const CString& text, CString delimiter)
    : CPieceReader(text, std::move(delimiter), 0, text.GetLength()) {}

CPieceReader::CPieceReader(const CString& text, CString delimiter, int begin, int end)
    : m_text(text), m_delimiter(std::move(delimiter)), m_search(text), m_begin(begin), m_end(end) {}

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

int EscapedLength(const CString& value) {
    const int length = value.GetLength();
    int size = length + static_cast<int>(std::count(value.Str().begin(), value.Str().end(), '/'));
    if (length > 0 && value[0] == ' ') {
        size += 4;
    }
    if (length > 1 && value[length - 1] == ' ') {
        size += 4;
    }
    return size;
}

CString EscapeValue(const CString& value) {
    const int length = value.GetLength();
    // The exact size, so that a short result stays in the string's own buffer.
    std::string escaped;
    escaped.reserve(static_cast<size_t>(EscapedLength(value)));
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

namespace {

// The keys whose values are secrets: a worker's password, a kiosk's secret, a resume token (the
// "/Token" of the resume command, the "/ResumeToken" of the log-in answer).
struct SecretKey {
    const char* key;
    const char* spaced;  // the key as it is followed by its value
};
const SecretKey kSecretKeys[] = {{kPasswordKey, kSpacedPasswordKey},
                                 {"/Secret", "/Secret "},
                                 {"/Token", "/Token "},
                                 {"/ResumeToken", "/ResumeToken "}};

// The text with the values of one secret key left out; false when it has none.
bool RedactKey(const CString& text, const SecretKey& secret, CString& redacted) {
    int end = 0;
    if (LocateField(text, secret.key, true, 0, end) < 0) {
        return false;
    }
    const std::string_view fieldKey = secret.spaced;
    CMbSearch search(text);
    int pos = FindKeyFrom(search, text, fieldKey, 0);
    std::string shown;
    shown.reserve(static_cast<size_t>(text.GetLength()));
    int copied = 0;
    for (; pos >= 0; pos = FindKeyFrom(search, text, fieldKey, copied)) {
        shown.append(text.GetString() + copied, static_cast<size_t>(pos - copied));
        shown += secret.key;
        copied = ValueEnd(search, text, pos);
    }
    shown.append(text.GetString() + copied, static_cast<size_t>(text.GetLength() - copied));
    redacted = CString(std::move(shown));
    return true;
}

}  // namespace

bool RedactPasswords(const CString& text, CString& redacted) {
    bool any = false;
    for (const SecretKey& secret : kSecretKeys) {
        CString next;
        if (RedactKey(any ? redacted : text, secret, next)) {
            redacted = std::move(next);
            any = true;
        }
    }
    return any;
}

CString RedactPasswords(const CString& text) {
    CString redacted;
    return RedactPasswords(text, redacted) ? redacted : text;
}
