// The message text: the shape of every protocol text and the operations that read it.
//
// A text is a run of key-and-value fields ("/Key value"), optionally followed by records that
// are introduced by backtick section markers ("`QClientData`"). A value starts after its key and
// one space and ends at the first "/" that is not doubled, or at the end of the text. Inside a
// value "//" stands for "/" and "#(20)" for a space, so that a value can hold a slash and keep a
// space at either end (values are trimmed).
//
// A key is recognised only where it begins a field: an occurrence whose slash is the second of
// an escaped "//" lies inside a value and is passed over, so that an escaped value can never be
// read as a field of its own.
//
// Every reading operation takes its key as a string or as a zero-terminated literal; the literal
// form saves making a string of it on every read.
//
// All searches are exact, case-sensitive and multibyte-aware: as with CString::Find, a match
// never starts inside a character of the current code page. Each operation takes time linear in
// the text's length, however many fields, markers or pieces it holds. None keeps state or reports
// an error.
#pragma once

#include "platform/CString.h"
#include "platform/MbSearch.h"
#include "platform/StringArray.h"

// The index of the first occurrence of key at or after start that begins a field (an occurrence
// whose "/" is the second slash of an escaped "//" lies inside a value and is passed over); -1
// when there is none. GetStrValue and GetIntValue find their keys with it.
int FindKey(const CString& text, const CString& key, int start = 0);

// Non-zero when key stands in text as a field, with a value or without one: a FindKey occurrence
// directly followed by a space, a "/" or the end of the text ("/Key" does not stand in "/Keys 1").
BOOL HasKey(const CString& text, const CString& key);
BOOL HasKey(const CString& text, const char* key);

// The unescaped, trimmed value of key ("/Key"; a space is appended unless the key ends with one),
// taken from its first field occurrence; empty when the text or the field is absent.
CString GetStrValue(const CString& text, const CString& key);
CString GetStrValue(const CString& text, const char* key);
// The same value into value, whose buffer is reused: a reader that keeps the string (a scratch
// string) reads long values without allocating for each.
void GetStrValue(const CString& text, const char* key, CString& value);

// The decimal value of key (taken exactly as given, without an added space) up to the next "/"
// of any kind, trimmed: optional sign, digits up to the first non-digit, 0 when there are none.
// -1 when the key is absent, which cannot be told from a present value of -1. A number beyond the
// range of int reads as INT_MAX or INT_MIN.
int GetIntValue(const CString& text, const CString& key);
int GetIntValue(const CString& text, const char* key);

// The index at which the value of the key starting at keyPosition ends: the first single "/"
// after keyPosition + 1, or the text's length.
int FindValueEnd(const CString& text, int keyPosition);

// Cuts text at every occurrence of delimiter into trimmed pieces and stores the non-empty ones in
// pieces (emptied first); returns 0. An empty text leaves pieces as they were. The strings that
// pieces already holds are reused for the new pieces, so that splitting into the same array
// again allocates only where a piece outgrows its string.
// An empty delimiter cuts nothing: the trimmed text is the only piece.
int SplitString(const CString& text, CStringArray& pieces, const CString& delimiter);

// The pieces that SplitString would store, one after the other, without copying them: a reader
// that needs a piece only briefly, or only some of the pieces, allocates nothing.
//
// REQUIRES: text outlives the reader and does not change while it is used.
class CPieceReader {
public:
    CPieceReader(const CString& text, CString delimiter);
    // The pieces of the bytes [begin, end) of text, as SplitString cuts a copy of them: a piece
    // of another reader is read further without being copied.
    // REQUIRES: 0 <= begin <= end <= text.GetLength(), both at the start of a character (the
    // bounds of a piece always are).
    CPieceReader(const CString& text, CString delimiter, int begin, int end);

    // The next piece: true with its first byte in piece and its length in length; false (piece
    // and length untouched) when there is none left.
    bool Next(const char*& piece, int& length);

private:
    const CString& m_text;
    const CString m_delimiter;
    CMbSearch m_search;
    int m_begin;
    int m_end;
};

// The form of value to insert into a text after "/Key ", such that GetStrValue reads back exactly
// value: every "/" doubled, and a space at either end written as "#(20)". Two texts cannot be
// carried: the literal "#(20)" (it always reads back as a space) and white space other than the
// space at either end (trimming removes it); such values read back with that text changed.
CString EscapeValue(const CString& value);

// EscapeValue(value).GetLength(), without making the escaped form.
int EscapedLength(const CString& value);

// The text with the value of every secret field ("/Password", a kiosk's "/Secret", a resume
// "/Token" or "/ResumeToken") left out (the key stays, directly followed by the next field): the
// form in which texts holding a secret are shown or logged.
CString RedactPasswords(const CString& text);

// The same form into redacted; false, with redacted untouched, when text holds no secret field
// and so is shown as it stands (no copy is made).
bool RedactPasswords(const CString& text, CString& redacted);
