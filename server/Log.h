// The server's log: one line per event, in logfmt, on stderr (which journald keeps when the
// server runs as a service):
//
//   ts=2026-07-01T09:00:00.123Z level=info event=login worker=1001 desk=0101 conn=3
//
// A line has a level (debug < info < warn < error); lines below the level set are not written.
// Values that hold a space, "=", a quote, a backslash or a control byte are quoted, with \" \\ \n
// \r \t and \xNN escapes, so that one event is always one line and a name cannot forge a field.
//
// The writer is our own rather than spdlog: a line is a handful of key=value pairs written once
// to one stream, which journald stamps, rotates and ships; spdlog's sinks, rotation and async
// queues would go unused, and its format strings do not quote logfmt values.
//
// CONTRACT: never pass a secret (a password, a kiosk secret, a token) as a value.
// Thread-safe: a line is written with one fwrite under a lock.
#pragma once

#include <cstdio>
#include <string>

namespace qserver {

enum class LogLevel { Debug, Info, Warn, Error };

// The level below which lines are dropped (default Info).
void SetLogLevel(LogLevel level);
LogLevel GetLogLevel();
// "debug", "info", "warn" or "error"; false for anything else.
bool ParseLogLevel(const std::string& text, LogLevel& level);
// Where lines go (default stderr); REQUIRES: stream outlives its use. Tests point it at a file.
void SetLogStream(std::FILE* stream);

// One line, written when the object dies:  Log(LogLevel::Info, "login").Add("worker", id);
class Log {
public:
    Log(LogLevel level, const char* event);
    ~Log();
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    Log& Add(const char* key, const std::string& value);
    Log& Add(const char* key, const char* value);
    Log& Add(const char* key, long long value);
    Log& Add(const char* key, unsigned long long value);
    Log& Add(const char* key, int value) { return Add(key, static_cast<long long>(value)); }
    Log& Add(const char* key, unsigned value) {
        return Add(key, static_cast<unsigned long long>(value));
    }
    Log& Add(const char* key, long value) { return Add(key, static_cast<long long>(value)); }
    Log& Add(const char* key, unsigned long value) {
        return Add(key, static_cast<unsigned long long>(value));
    }
    Log& Add(const char* key, double value);

private:
    bool m_on;
    std::string m_line;
};

// A value as logfmt writes it (quoted and escaped where needed).
std::string LogfmtValue(const std::string& value);

}  // namespace qserver
