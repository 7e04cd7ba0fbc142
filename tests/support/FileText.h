// A file's whole text, as the tests write configurations and read logs, reports and keys.
#pragma once

#include <string>

// The whole file, byte for byte; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// Writes text to path, replacing what it held.
void WriteFile(const std::string& path, const std::string& text);
// Waits until the file holds what; false after timeoutMs.
bool AwaitInFile(const std::string& path, const std::string& what, int timeoutMs);
