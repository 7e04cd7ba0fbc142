// The board's text helpers: escaping for HTML and the masking of patients' names. Texts are UTF-8
// (the board converts the library's code page texts once, where they enter the board).
#pragma once

#include <string>

#include "http/Html.h"

namespace board {

// How a patient's name is shown.
enum class NameMasking {
    Middle,  // every character but the first and the last becomes '*': 李小明 -> 李*明, Li -> L*
    Hidden,  // no name at all
    Full,    // the name as the server has it
};

// Reads "middle", "hidden" or "full"; false for anything else.
bool ParseNameMasking(const std::string& text, NameMasking& masking);

// The name as masking shows it. Characters are UTF-8 code points; a byte that is not valid UTF-8
// counts as one character, so that the masked text is never longer than the name.
std::string MaskName(const std::string& name, NameMasking masking);

// &, <, >, " and ' as entities (the HTTP layer's, shared with the server's report).
using http::HtmlEscape;

// Text that is valid UTF-8: every invalid byte becomes U+FFFD.
std::string ValidUtf8(const std::string& text);

}  // namespace board
