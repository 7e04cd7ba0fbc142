/*
 * Ties a folder's life to an object, with an empty m_path standing for a folder that was not made.
 */
#include "support/TempDir.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "support/FileText.h"

TempDir::TempDir(const std::string& purpose) {
    std::string pattern = "/tmp/varnet-" + purpose + "-XXXXXX";
    // mkdtemp replaces the X's in pattern itself and makes the folder with mode 0700.
    if (mkdtemp(pattern.data()) != nullptr) {
        m_path = pattern;
        chmod(m_path.c_str(), 0755);
    }
}

TempDir::~TempDir() {
    if (!m_path.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
}

std::string TempDir::Write(const std::string& name, const std::string& text) const {
    const std::string path = m_path + "/" + name;
    WriteFile(path, text);
    return path;
}
