// A database file for a test: its path in a fresh folder under /tmp, removed with its journal,
// log and shared memory files when the object goes.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace qserver {

class DatabaseFile {
public:
    DatabaseFile() {
        char pattern[] = "/tmp/qserver-test-XXXXXX";
        m_dir = mkdtemp(pattern);
        m_path = m_dir + "/queues.db";
    }
    ~DatabaseFile() {
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
            unlink((m_path + suffix).c_str());
        }
        rmdir(m_dir.c_str());
    }
    DatabaseFile(const DatabaseFile&) = delete;
    DatabaseFile& operator=(const DatabaseFile&) = delete;
    const std::string& path() const { return m_path; }
    // The file becomes a copy of source (a database kept as test data).
    void CopyFrom(const std::string& source) const {
        std::ifstream in(source, std::ios::binary);
        ASSERT_TRUE(in) << source;
        std::ofstream(m_path, std::ios::binary) << in.rdbuf();
    }

private:
    std::string m_dir;
    std::string m_path;
};

}  // namespace qserver
