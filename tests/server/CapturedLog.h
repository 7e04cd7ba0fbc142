// The server's log lines (Log.h) written while a CapturedLog lives, read back by the test.
#pragma once

#include <cstdio>
#include <string>

#include "base/Log.h"

namespace qserver {

class CapturedLog {
public:
    CapturedLog() : m_file(std::tmpfile()) { SetLogStream(m_file); }
    ~CapturedLog() {
        SetLogStream(nullptr);
        std::fclose(m_file);
    }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::string Text() const {
        std::fflush(m_file);
        std::rewind(m_file);
        std::string text;
        char buffer[4096];
        for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, m_file)) > 0;) {
            text.append(buffer, got);
        }
        return text;
    }

private:
    std::FILE* m_file;
};

}  // namespace qserver
