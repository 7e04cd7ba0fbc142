/*
 * Reads and writes whole files in binary mode, and polls a file until a given text appears in it.
 */
#include "support/FileText.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

bool AwaitInFile(const std::string& path, const std::string& what, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Reads the whole file anew each round, so a file that does not exist yet just counts as
    // empty. The first look comes before the deadline check.
    while (ReadFile(path).find(what) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}
