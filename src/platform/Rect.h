// CRect: a rectangle by its edges, right and bottom exclusive.
#pragma once

#include "platform/Types.h"

struct RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};
using LPRECT = RECT*;

// Adds no fields to RECT, so copying from a RECT loses nothing.
class CRect : public RECT {
public:
    CRect() : RECT{0, 0, 0, 0} {}
    CRect(LONG l, LONG t, LONG r, LONG b) : RECT{l, t, r, b} {}
    CRect(const RECT& other) : RECT(other) {}  // NOLINT

    LONG Width() const { return right - left; }
    LONG Height() const { return bottom - top; }
    // Inverted edges count as empty too: left 10 and right 5 give a width of -5.
    BOOL IsRectEmpty() const { return (Width() <= 0 || Height() <= 0) ? TRUE : FALSE; }

    // Compares edges, not areas, so two empty rectangles at different places are unequal.
    friend bool operator==(const CRect& a, const CRect& b) {
        return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
    }
    friend bool operator!=(const CRect& a, const CRect& b) { return !(a == b); }
};
