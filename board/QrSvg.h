// board::QrSvg: a text as a QR code (libqrencode), drawn as an SVG image of black squares.
#pragma once

#include <string>

namespace board {

// The SVG document of text's QR code (error correction M, a quiet zone of four modules), or an
// empty string when the text is too long for a QR code.
std::string QrSvg(const std::string& text);

}  // namespace board
