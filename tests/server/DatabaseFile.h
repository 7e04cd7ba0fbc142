// A database file for a test: its path in a fresh folder under /tmp, removed with the folder (its
// journal, log and shared memory files too) when the object goes.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/TempDir.h"

namespace qserver {

// The rows of one query on the SQLite database at path (opened for reading), each row's columns
// joined with "|"; none when it cannot be read.
inline std::vector<std::string> SqliteRows(const std::string& path, const char* sql) {
    sqlite3* db = nullptr;
    std::vector<std::string> rows;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                const unsigned char* text = sqlite3_column_text(statement, i);
                row +=
                    (i ? "|" : "") + std::string(text ? reinterpret_cast<const char*>(text) : "");
            }
            rows.push_back(row);
        }
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
}

class DatabaseFile {
public:
    DatabaseFile() : m_path(m_dir.path() + "/queues.db") {}
    const std::string& path() const { return m_path; }
    // The file becomes a copy of source (a database kept as test data).
    void CopyFrom(const std::string& source) const {
        std::ifstream in(source, std::ios::binary);
        ASSERT_TRUE(in) << source;
        std::ofstream(m_path, std::ios::binary) << in.rdbuf();
    }

private:
    TempDir m_dir;
    std::string m_path;
};

}  // namespace qserver
