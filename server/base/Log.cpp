/*
 * Builds each log line in memory inside a Log object and writes it when that object dies. A
 * constructor compares the level with the global threshold and records the outcome in m_on; Begin
 * then writes the time, level and event, Add and AddPeer append pairs, and the destructor hands
 * the whole line to the stream. With m_on false nothing is appended or written. The threshold and
 * the stream are atomics shared by all threads, while one mutex guards the rate counts and another
 * the writing.
 */
#include "base/Log.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <map>
#include <mutex>

namespace qserver {
namespace {

std::atomic<LogLevel> g_level{LogLevel::Info};
// Null stands for stderr, which the destructor puts in at the moment it writes.
std::atomic<std::FILE*> g_stream{nullptr};
std::mutex g_write;

// The rate bound of one event name: lines written in the current second, and left out since the
// last one written.
struct EventCount {
    long long second = -1;
    int written = 0;
    // Not cleared when the second changes, so lines left out are still reported however much later
    // the next one is written.
    long long left = 0;
};
std::mutex g_countsLock;
// Entries are never erased, so event names must come from a small fixed set and not from text a
// peer sends.
std::map<std::string, EventCount> g_counts;

// ParseLogLevel compares with these same words, so a change here alters what is accepted as well
// as what is written.
const char* LevelName(LogLevel level) {
    switch (level) {
        case LogLevel::Debug:
            return "debug";
        case LogLevel::Info:
            return "info";
        case LogLevel::Warn:
            return "warn";
        default:
            return "error";
    }
}

// An empty value is quoted too, so that the pair reads key="". The loop takes unsigned bytes
// because a signed char of 0x80 or more would be negative and pass for a control byte; as it is,
// UTF-8 text alone asks for no quotes.
bool NeedsQuotes(const std::string& value) {
    if (value.empty()) {
        return true;
    }
    for (unsigned char ch : value) {
        if (ch <= ' ' || ch == '=' || ch == '"' || ch == '\\' || ch == 0x7f) {
            return true;
        }
    }
    return false;
}

// A peer's value as AddPeer writes it: cut to maxBytes, every byte outside printable ASCII and
// the backslash as \xNN.
std::string Printable(const std::string& value, size_t maxBytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    // The bound counts bytes of the input, not of the result: 64 bytes that all need escaping give
    // 256 characters, then the dots.
    const size_t end = value.size() < maxBytes ? value.size() : maxBytes;
    for (size_t i = 0; i < end; ++i) {
        const unsigned char ch = static_cast<unsigned char>(value[i]);
        if (ch >= 0x20 && ch < 0x7f && ch != '\\') {
            out += static_cast<char>(ch);
        } else {
            out += "\\x";
            // High four bits first: 0xe4 gives digits 14 and 4, hence \xe4.
            out += kHex[ch >> 4];
            out += kHex[ch & 0xf];
        }
    }
    if (end < value.size()) {
        out += "...";
    }
    return out;
}

}  // namespace

void SetLogLevel(LogLevel level) {
    g_level = level;
}

LogLevel GetLogLevel() {
    return g_level;
}

bool ParseLogLevel(const std::string& text, LogLevel& level) {
    // The match is exact, so "Info" is refused, and level keeps its old value on failure.
    for (LogLevel each : {LogLevel::Debug, LogLevel::Info, LogLevel::Warn, LogLevel::Error}) {
        if (text == LevelName(each)) {
            level = each;
            return true;
        }
    }
    return false;
}

void SetLogStream(std::FILE* stream) {
    g_stream = stream;
}

std::string LogfmtValue(const std::string& value) {
    if (!NeedsQuotes(value)) {
        return value;
    }
    std::string out = "\"";
    for (unsigned char ch : value) {
        switch (ch) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                // Control bytes without a short escape take the hex form, 0x1b becoming \x1b.
                // Bytes from 0x80 up pass unchanged, which keeps UTF-8 names readable.
                if (ch < ' ' || ch == 0x7f) {
                    static const char kHex[] = "0123456789abcdef";
                    out += "\\x";
                    out += kHex[ch >> 4];
                    out += kHex[ch & 15];
                } else {
                    out += static_cast<char>(ch);
                }
        }
    }
    return out + "\"";
}

// Relies on the enumerators being declared in rising severity: with the threshold at Info, Debug
// is off and Warn is on.
Log::Log(LogLevel level, const char* event) : m_on(level >= g_level.load()) {
    if (m_on) {
        Begin(level, event, 0);
    }
}

Log::Log(LogLevel level, const char* event, Bounded) : m_on(level >= g_level.load()) {
    if (!m_on) {
        return;
    }
    // The steady clock keeps a change of the wall clock from stretching or repeating a counting
    // second.
    const long long second = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    long long dropped = 0;
    {
        // Held for the counting only; the line is formatted after the lock is released.
        std::lock_guard<std::mutex> lock(g_countsLock);
        EventCount& count = g_counts[event];
        if (count.second != second) {
            count.second = second;
            count.written = 0;
        }
        // With a limit of 50, 120 lines in one second give 50 written and 70 counted in left; the
        // first line of a later second then carries dropped=70.
        if (count.written >= kLogLinesPerSecond) {
            ++count.left;
            // Turns the object silent: the Adds that follow and the destructor all test m_on.
            m_on = false;
            return;
        }
        ++count.written;
        dropped = count.left;
        count.left = 0;
    }
    Begin(level, event, dropped);
}

void Log::Begin(LogLevel level, const char* event, long long dropped) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm utc{};
    gmtime_r(&now.tv_sec, &utc);
    char stamp[64];
    // Milliseconds are cut, not rounded: 123456789 ns is written as .123.
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  now.tv_nsec / 1000000);
    m_line.reserve(128);
    m_line += "ts=";
    m_line += stamp;
    m_line += " level=";
    m_line += LevelName(level);
    m_line += " event=";
    m_line += LogfmtValue(event);
    if (dropped > 0) {
        // Goes through Add, so m_on must already be true when Begin is called.
        Add("dropped", dropped);
    }
}

Log::~Log() {
    if (!m_on) {
        return;
    }
    m_line += '\n';
    std::FILE* stream = g_stream.load();
    if (!stream) {
        stream = stderr;
    }
    // Keeps lines of different threads from mixing; the flush below sends each line on at once
    // instead of leaving it in the stream's buffer.
    std::lock_guard<std::mutex> lock(g_write);
    std::fwrite(m_line.data(), 1, m_line.size(), stream);
    std::fflush(stream);
}

Log& Log::Add(const char* key, const std::string& value) {
    if (m_on) {
        m_line += ' ';
        // The key is written as it is, unescaped, so it must be a plain word without spaces,
        // quotes or "=".
        m_line += key;
        m_line += '=';
        m_line += LogfmtValue(value);
    }
    return *this;
}

Log& Log::AddPeer(const char* key, const std::string& value) {
    if (!m_on) {
        return *this;
    }
    // Printable leaves only printable ASCII, its backslashes all beginning \xNN escapes: only a
    // quote needs escaping inside the quotes.
    const std::string printable = Printable(value, kPeerValueBytes);
    if (!NeedsQuotes(printable)) {
        return Add(key, printable);
    }
    // Going through Add here would escape a second time and turn \xe4 into \\xe4, so the pair is
    // appended directly.
    std::string quoted = "\"";
    for (char ch : printable) {
        quoted += ch == '"' ? "\\\"" : std::string(1, ch);
    }
    m_line += ' ';
    m_line += key;
    m_line += '=';
    m_line += quoted + '"';
    return *this;
}

Log& Log::Add(const char* key, const char* value) {
    // A null pointer is logged as an empty value, key="".
    return Add(key, std::string(value ? value : ""));
}

Log& Log::Add(const char* key, long long value) {
    return m_on ? Add(key, std::to_string(value)) : *this;
}

Log& Log::Add(const char* key, unsigned long long value) {
    return m_on ? Add(key, std::to_string(value)) : *this;
}

Log& Log::Add(const char* key, double value) {
    if (!m_on) {
        return *this;
    }
    char text[32];
    // Three decimals, so 0.0004 is logged as 0.000.
    std::snprintf(text, sizeof text, "%.3f", value);
    return Add(key, std::string(text));
}

}  // namespace qserver
