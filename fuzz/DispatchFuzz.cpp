// The framing layer and the full dispatch: any byte stream from the server, cut into chunks, fed
// to a logged-in desk (FuzzWorld) through its connection, so that every handler is reached with
// any text.
//
// Input: the first byte chooses the chunk size (1 to 256 bytes; 0 sends the stream at once); the
// rest is the stream as the server writes it (length-prefixed frames).
#include <cstdint>

#include "FuzzWorld.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    FuzzWorld world;
    const size_t chunk = data[0] == 0 ? size : data[0];
    const char* stream = reinterpret_cast<const char*>(data) + 1;
    const size_t length = size - 1;
    for (size_t at = 0; at < length && world.socket() != nullptr; at += chunk) {
        world.FeedBytes(stream + at, length - at < chunk ? length - at : chunk);
    }
    return 0;
}
