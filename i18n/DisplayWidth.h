// The columns a UTF-8 text takes on a terminal or in a fixed-width table: East Asian wide and
// fullwidth characters (Chinese names) take two, combining marks none, control characters none,
// everything else one (Unicode's East Asian Width, from libunistring). Text tables measure and
// pad by this, never by bytes or code points, so that their columns line up with Chinese names.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace i18n {

// The columns the text takes. A byte that is not valid UTF-8 takes one (as the replacement
// character a terminal shows for it).
std::size_t DisplayWidth(std::string_view utf8);

// The longest beginning of the text that takes at most the given columns, never cutting a
// character (a wide character that would take the last column alone is left out) and keeping the
// combining marks of the last character it keeps.
std::string TruncateToWidth(std::string_view utf8, std::size_t columns);

// The text with spaces after it (PadRight) or before it (PadLeft) up to the given columns; a text
// that is already wider is returned whole.
std::string PadRight(std::string_view utf8, std::size_t columns);
std::string PadLeft(std::string_view utf8, std::size_t columns);

// The text in exactly the given columns: truncated, then padded on the right.
std::string FitToWidth(std::string_view utf8, std::size_t columns);

}  // namespace i18n
