/*
 * Converts a list of coloured pieces to and from one counted text, and joins and compares such
 * lists. Writing puts each piece's byte count before its bytes, so reading can cut by count and
 * never searches a piece for a delimiter. Reading collects into a local list that replaces the
 * held one only after the whole input parsed.
 */
#include "siblings/marquee/ColorString.h"

namespace {

// Reads the decimal number at text[pos] that ends with terminator; moves pos past the
// terminator. False when there is no digit, the number exceeds limit or the terminator is missing.
bool ReadNumber(const CString& text, int& pos, char terminator, unsigned long long limit,
                unsigned long long& number) {
    const int first = pos;
    number = 0;
    for (; pos < text.GetLength() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
        // Checking the limit after each digit keeps the 64-bit number from overflowing, however
        // many digits follow. Leading zeros pass: "007," reads as 7.
        number = number * 10 + static_cast<unsigned long long>(text[pos] - '0');
        if (number > limit) {
            return false;
        }
    }
    if (pos == first || pos >= text.GetLength() || text[pos] != terminator) {
        return false;
    }
    ++pos;
    return true;
}

}  // namespace

CColorString::CColorString(const CString& text) : CColorString(text, NO_COLOR) {}

CColorString::CColorString(const CString& text, DWORD color) {
    if (!text.IsEmpty()) {
        m_pieces.push_back(Piece{text, color});
    }
}

CString CColorString::ToString(DWORD defaultColor) const {
    CString text;
    for (const Piece& piece : m_pieces) {
        // With a real defaultColor the written piece reads back as having that colour of its own;
        // only NO_COLOR keeps it uncoloured.
        const DWORD color = piece.color == NO_COLOR ? defaultColor : piece.color;
        text += FormatString("%u,%d:", static_cast<unsigned>(color), piece.text.GetLength());
        text += piece.text;
    }
    return text;
}

DWORD CColorString::FromString(const CString& text) {
    std::vector<Piece> pieces;
    int pos = 0;
    // For "255,3:A12" pos goes 0, 4, 6, 9. Empty input skips the loop and clears the pieces.
    while (pos < text.GetLength()) {
        unsigned long long color = 0;
        unsigned long long length = 0;
        if (!ReadNumber(text, pos, ',', 0xFFFFFFFFull, color) ||
            !ReadNumber(text, pos, ':', 0xFFFFFFFFull, length) || length == 0 ||
            length > static_cast<unsigned long long>(text.GetLength() - pos)) {
            return 1;
        }
        pieces.push_back(Piece{text.Mid(pos, static_cast<int>(length)), static_cast<DWORD>(color)});
        pos += static_cast<int>(length);
    }
    m_pieces = std::move(pieces);
    return 0;
}

CColorString CColorString::operator+=(const CColorString& other) {
    const std::vector<Piece> appended = other.m_pieces;  // other may be this text
    m_pieces.insert(m_pieces.end(), appended.begin(), appended.end());
    return *this;
}

CString CColorString::GetPlainText() const {
    CString text;
    for (const Piece& piece : m_pieces) {
        text += piece.text;
    }
    return text;
}

bool operator==(const CColorString& a, const CColorString& b) {
    // Piece boundaries count: "ab" as one piece differs from "a" and "b" in the same colour.
    if (a.m_pieces.size() != b.m_pieces.size()) {
        return false;
    }
    for (size_t i = 0; i < a.m_pieces.size(); ++i) {
        if (a.m_pieces[i].text != b.m_pieces[i].text ||
            a.m_pieces[i].color != b.m_pieces[i].color) {
            return false;
        }
    }
    return true;
}
