// Text written into HTML pages, for every page the project serves or writes (the hall board's,
// the server's report).
#pragma once

#include <string>

namespace http {

// &, <, >, " and ' as entities: safe in element text and in quoted attribute values.
std::string HtmlEscape(const std::string& text);

}  // namespace http
