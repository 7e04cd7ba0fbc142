// TempDir: a fresh folder under /tmp for a test's files (databases, configurations, logs, keys),
// removed with everything in it when the object goes. It is readable by every user (mode 0755),
// so that a server the test runs as another user finds its files there.
#pragma once

#include <string>

class TempDir {
public:
    // Makes /tmp/varnet-<purpose>-XXXXXX; path() is empty when it could not be made.
    explicit TempDir(const std::string& purpose = "test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    // Writes text to the file name in the folder, replacing what it held; the file's path.
    std::string Write(const std::string& name, const std::string& text) const;

private:
    std::string m_path;
};
