// The process-wide multibyte code page that every CString is read in.
//
// 936 (GBK, the default) and 65001 (UTF-8) are double-byte/multibyte aware; any other value is
// treated as a single-byte code page. The code page decides where characters begin (so that a
// search never matches inside a character) and in which bytes the library's built-in Chinese
// labels are written.
#pragma once

#include <cstddef>

class CString;

constexpr int CP_GBK = 936;
constexpr int CP_UTF8_MB = 65001;

// Sets the current code page; returns 0. Not thread-safe: set it once, at start-up.
int _setmbcp(int codePage);
int _getmbcp();

// Length in bytes of the character that starts at text[pos] in the current code page, never past
// len. REQUIRES: pos < len. A lead byte without its trailing byte counts as one byte.
size_t MbCharLength(const char* text, size_t len, size_t pos);

// The first character start at or after pos, given that known (<= pos <= len) starts one. Only
// the bytes between known and pos that could belong to the character covering pos are looked at,
// so a caller that moves known up to the result each time passes over every byte of a text at
// most once.
size_t MbStartAtOrAfter(const char* text, size_t len, size_t known, size_t pos);

// Whether byte can stand inside a character of the current code page, after its first byte (a
// GBK trailing byte, a UTF-8 continuation byte; none in a single-byte code page). A byte that
// cannot begins a character wherever it occurs.
bool MbCanContinue(unsigned char byte);

// Converts a UTF-8 text into the current code page (GBK bytes under 936, unchanged under 65001
// and single-byte code pages). Characters that the code page cannot hold become "?".
CString FromUtf8(const char* utf8);

// Converts a text of the current code page to UTF-8, for display on a UTF-8 terminal or log.
// Invalid sequences become U+FFFD.
CString ToUtf8(const CString& text);
