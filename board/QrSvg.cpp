/*
 * Encodes a text with libqrencode and writes the dark modules as unit squares of a single SVG
 * path. The viewBox is counted in modules, so the image scales to any size.
 */
#include "QrSvg.h"

#include <qrencode.h>

namespace board {

std::string QrSvg(const std::string& text) {
    QRcode* code = QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M);
    if (code == nullptr) {
        return {};
    }
    const int width = code->width;
    const int margin = 4;
    // The margin counts on both sides: a code 21 modules wide gives 29.
    const int size = width + 2 * margin;
    std::string svg =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " +
        std::to_string(size) + " " + std::to_string(size) +
        "\" shape-rendering=\"crispEdges\">"
        "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/><path fill=\"#000\" d=\"";
    for (int y = 0; y < width; ++y) {
        for (int x = 0; x < width; ++x) {
            // Only the lowest bit tells dark from light; libqrencode uses the others for the
            // module's role.
            if (code->data[y * width + x] & 1) {
                svg += "M" + std::to_string(x + margin) + "," + std::to_string(y + margin) +
                       "h1v1h-1z";
            }
        }
    }
    svg += "\"/></svg>\n";
    QRcode_free(code);
    return svg;
}

}  // namespace board
