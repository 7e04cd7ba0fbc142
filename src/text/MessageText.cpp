#include "text/MessageText.h"

#include "platform/MbSearch.h"

#include <algorithm>
#include <climits>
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

// Decimal conversion as the C runtime's atoi does it, saturating instead of overflowing.
int ParseDecimal(const CString& digits) {
    const int length = digits.GetLength();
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
    const int start = pos + searchKey.GetLength();
    const int end = ValueEnd(search, text, pos);
    if (end <= start) {
        return CString();
    }
    CString value = text.Mid(start, end - start);
    value.Trim();
    value.Replace("#(20)", " ");
    value.Replace("//", "/");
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
    const int start = pos + key.GetLength();
    int end = search.Find('/', pos + 1);
    if (end < 0) {
        end = text.GetLength();
    }
    if (end <= start) {
        return 0;
    }
    CString value = text.Mid(start, end - start);
    return ParseDecimal(value.Trim());
}

int FindValueEnd(const CString& text, int keyPosition) {
    CMbSearch search(text);
    return ValueEnd(search, text, keyPosition);
}

int SplitString(const CString& text, CStringArray& pieces, const CString& delimiter) {
    if (text.IsEmpty()) {
        return 0;
    }
    pieces.RemoveAll();
    // The rest of the text is the range [begin, end) of text: no copy is made per piece. Trimming
    // removes only single-byte characters, so the rest always starts where a character does and
    // a search from begin finds what a search in a copy of the rest would find.
    CMbSearch search(text);
    const int delimiterLength = delimiter.GetLength();
    int begin = 0;
    int end = text.GetLength();
    while (begin < end) {
        int found = delimiterLength == 0 ? -1 : search.Find(delimiter, begin);
        if (found < 0 || found + delimiterLength > end) {
            found = end;
        }
        CString piece = text.Mid(begin, found - begin);
        if (!piece.Trim().IsEmpty()) {
            pieces.Add(piece);
        }
        begin = found + delimiterLength;
        while (begin < end && IsTrimSpace(text[begin])) {
            ++begin;
        }
        while (end > begin && IsTrimSpace(text[end - 1])) {
            --end;
        }
    }
    return 0;
}

CString EscapeValue(const CString& value) {
    const int length = value.GetLength();
    std::string escaped;
    escaped.reserve(static_cast<size_t>(length) + 16);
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

CString RedactPasswords(const CString& text) {
    const CString fieldKey = SpacedKey(kPasswordKey);
    CMbSearch search(text);
    int pos = FindKeyFrom(search, text, fieldKey, 0);
    if (pos < 0) {
        return text;
    }
    std::string redacted;
    redacted.reserve(static_cast<size_t>(text.GetLength()));
    int copied = 0;
    for (; pos >= 0; pos = FindKeyFrom(search, text, fieldKey, copied)) {
        redacted.append(text.GetString() + copied, static_cast<size_t>(pos - copied));
        redacted += kPasswordKey;
        copied = ValueEnd(search, text, pos);
    }
    redacted.append(text.GetString() + copied, static_cast<size_t>(text.GetLength() - copied));
    return CString(std::move(redacted));
}
