// CMbSearch: successive searches in one text, each finding what CString::Find finds (a match
// begins a character of the current code page), in a single pass over the text.
//
// A sub whose first byte cannot continue a character (MbCanContinue: "/", ",", "#" and every
// byte below 0x40 in GBK) is found by a plain byte search. For any other sub, whether a match
// begins a character is learnt from the bytes before it (MbStartAtOrAfter); a search object keeps
// the last character start it learnt, so that a parser that searches one text many times at
// increasing offsets (fields, markers, pieces) looks at each byte at most once.
//
// REQUIRES: the text outlives the search object and does not change while it is used.
#pragma once

#include <cstddef>
#include <string>

#include "platform/CString.h"

class CMbSearch {
public:
    explicit CMbSearch(const CString& text);

    // The first occurrence of sub (subLength bytes) at or after from that begins a character;
    // -1 when there is none or from is outside the text. An empty sub is found at from. Offsets
    // that do not decrease from one call to the next keep the pass single; a smaller one walks
    // again from the start.
    int Find(const char* sub, size_t subLength, int from);
    int Find(const CString& sub, int from) {
        return Find(sub.GetString(), static_cast<size_t>(sub.GetLength()), from);
    }
    int Find(char ch, int from) { return Find(&ch, 1, from); }

private:
    // The first occurrence of sub (subLength > 0 bytes) at or after from, byte for byte; npos
    // when there is none.
    size_t FindBytes(const char* sub, size_t subLength, size_t from) const;
    // Whether offset begins a character, learnt back to the last start known.
    bool Begins(size_t offset);

    const std::string& m_text;
    bool m_multibyte;
    size_t m_start = 0;
};
