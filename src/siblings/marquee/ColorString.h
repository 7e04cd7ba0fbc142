// CColorString: a coloured text, an ordered list of pieces each with a text and a colour.
//
// A colour is an unsigned 32-bit number chosen by the display configuration; NO_COLOR
// (0xFFFFFFFF) marks a piece without a colour of its own, shown in the display's default colour.
// Every piece has a text; an empty text adds no piece.
//
// Text form (ToString writes it, FromString reads it): the pieces in order, each written as its
// colour in decimal, ",", the length of its text in bytes in decimal, ":" and the text's bytes
// as they are, with nothing between pieces; no pieces give the empty text. For example the
// pieces "A12" in 255 and "a:b" without a colour are written "255,3:A124294967295,3:a:b".
// Because the text is counted, not delimited, every text (slashes, spaces, markers, any code
// page) and every colour reads back exactly.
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

    // The text form; a piece without a colour of its own is written with defaultColor.
    virtual CString ToString(DWORD defaultColor = NO_COLOR) const;
    // Replaces the pieces with those of a text in the text form; 0 when read, 1 when the text is
    // not of that form (a missing or too large number, a length past the end, an empty piece),
    // the pieces unchanged.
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
