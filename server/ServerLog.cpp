/*
 * Formats log lines for stderr, with a separate counter for each kind, so that a flood of one kind
 * does not use up another's allowance.
 */
#include "ServerLog.h"

#include <chrono>
#include <cstdio>
#include <map>

namespace qserver {
namespace {

struct KindCount {
    long long second = -1;
    int written = 0;
    long long left = 0;  // lines left out since the last one written
};

}  // namespace

void LogEvent(const char* kind, const std::string& line) {
    static std::map<std::string, KindCount> counts;  // the loop's thread only
    const long long second = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    KindCount& count = counts[kind];
    if (count.second != second) {
        count.second = second;
        count.written = 0;
    }
    // With the limit at 50, 120 events in one second write 50 lines and bring left to 70. A new
    // second resets written but not left, so the next line of this kind, however late, reports the
    // 70.
    if (count.written >= kLogLinesPerSecond) {
        ++count.left;
        return;
    }
    ++count.written;
    if (count.left > 0) {
        std::fprintf(stderr, "varnet-qserver: %s (%lld more %s lines were left out)\n",
                     line.c_str(), count.left, kind);
        count.left = 0;
    } else {
        std::fprintf(stderr, "varnet-qserver: %s\n", line.c_str());
    }
}

void LogAlways(const std::string& line) {
    std::fprintf(stderr, "varnet-qserver: %s\n", line.c_str());
}

std::string Printable(const std::string& value, size_t maxBytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    // The cut counts input bytes: 64 of them can grow to 256 characters, since an escape takes
    // four.
    const size_t end = value.size() < maxBytes ? value.size() : maxBytes;
    for (size_t i = 0; i < end; ++i) {
        const unsigned char ch = static_cast<unsigned char>(value[i]);
        // Escaping the backslash keeps a typed \x0a (written \x5cx0a) distinct from a real newline
        // (written \x0a).
        if (ch >= 0x20 && ch < 0x7f && ch != '\\') {
            out += static_cast<char>(ch);
        } else {
            out += "\\x";
            out += kHex[ch >> 4];
            out += kHex[ch & 0xf];
        }
    }
    if (end < value.size()) {
        out += "...";
    }
    return out;
}

}  // namespace qserver
