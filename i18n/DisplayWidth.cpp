/*
 * Measures and cuts UTF-8 text in terminal columns by decoding one character at a time with
 * libunistring and adding up the widths. Padding and fitting build on these two loops, so one
 * width rule decides both where a text is cut and how many spaces it gets.
 */
#include "DisplayWidth.h"

#include <unistr.h>
#include <uniwidth.h>

namespace i18n {

namespace {

// The width of ambiguous characters (Greek, Cyrillic, box drawing) is that of a UTF-8 terminal
// outside a CJK legacy encoding: one column.
constexpr const char* kEncoding = "UTF-8";

const uint8_t* Bytes(std::string_view text) {
    return reinterpret_cast<const uint8_t*>(text.data());
}

}  // namespace

std::size_t DisplayWidth(std::string_view utf8) {
    std::size_t width = 0;
    const uint8_t* at = Bytes(utf8);
    const uint8_t* end = at + utf8.size();
    while (at < end) {
        ucs4_t character;
        // At least one byte is consumed even when the sequence is malformed (it decodes as
        // U+FFFD), so the loop ends on any input.
        at += u8_mbtouc(&character, at, end - at);
        int columns = uc_width(character, kEncoding);
        // uc_width gives -1 for control characters; cast to size_t unchecked, that would take a
        // column off the sum.
        if (columns > 0) {
            width += static_cast<std::size_t>(columns);
        }
    }
    return width;
}

std::string TruncateToWidth(std::string_view utf8, std::size_t columns) {
    std::size_t width = 0;
    const uint8_t* begin = Bytes(utf8);
    const uint8_t* at = begin;
    const uint8_t* end = begin + utf8.size();
    while (at < end) {
        ucs4_t character;
        int length = u8_mbtouc(&character, at, end - at);
        int taken = uc_width(character, kEncoding);
        std::size_t next = width + static_cast<std::size_t>(taken > 0 ? taken : 0);
        // Tested before at moves on, so a character is kept whole or not at all. A combining mark
        // adds 0 and still passes when width already equals columns.
        if (next > columns) {
            break;
        }
        width = next;
        at += length;
    }
    return std::string(utf8.substr(0, static_cast<std::size_t>(at - begin)));
}

std::string PadRight(std::string_view utf8, std::size_t columns) {
    std::string padded(utf8);
    std::size_t width = DisplayWidth(utf8);
    if (width < columns) {
        padded.append(columns - width, ' ');
    }
    return padded;
}

std::string PadLeft(std::string_view utf8, std::size_t columns) {
    std::size_t width = DisplayWidth(utf8);
    std::string padded(width < columns ? columns - width : 0, ' ');
    padded.append(utf8);
    return padded;
}

std::string FitToWidth(std::string_view utf8, std::size_t columns) {
    // Two wide characters fitted to 3 columns: the second would reach 4, so one is kept (2
    // columns) and one space follows.
    return PadRight(TruncateToWidth(utf8, columns), columns);
}

}  // namespace i18n
