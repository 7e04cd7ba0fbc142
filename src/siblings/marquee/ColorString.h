// CColorString: a coloured text, an ordered list of pieces each with a text and a colour.
//
// A colour is an unsigned 32-bit number chosen by the display configuration; NO_COLOR
// (0xFFFFFFFF) marks a piece without a colour of its own, shown in the display's default colour.
#pragma once

#include <vector>

#include "platform/CString.h"

constexpr DWORD NO_COLOR = 0xFFFFFFFF;

class CColorString {
public:
    struct Piece {
        CString text;
        DWORD color;
    };

    CColorString() = default;
    // One piece without a colour of its own (none for an empty text).
    explicit CColorString(const CString& text);
    // One piece in that colour (none for an empty text).
    CColorString(const CString& text, DWORD color);
    virtual ~CColorString() = default;
    CColorString(const CColorString&) = default;
    CColorString& operator=(const CColorString&) = default;

    // The text form: every piece as its escaped text and its colour (a piece without a colour of
    // its own takes defaultColor), in the form FromString reads.
    virtual CString ToString(DWORD defaultColor = NO_COLOR) const;
    // Replaces the pieces with those of a text written by ToString; 0 when read, 1 when the
    // text is not of that form (the pieces unchanged).
    virtual DWORD FromString(const CString& text);

    // Appends the pieces of other, in order; returns a copy of the result.
    CColorString operator+=(const CColorString& other);

    BOOL IsEmpty() const { return m_pieces.empty() ? TRUE : FALSE; }
    int GetStringCount() const { return static_cast<int>(m_pieces.size()); }
    // REQUIRES: 0 <= index < GetStringCount().
    const Piece& GetPiece(int index) const { return m_pieces[index]; }
    // The texts of all pieces joined, without colours.
    CString GetPlainText() const;

    friend bool operator==(const CColorString& a, const CColorString& b);

private:
    std::vector<Piece> m_pieces;
};
