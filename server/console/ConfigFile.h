// The configuration file as the console reads and writes it: whole, and atomically, so that the
// server (a restart, SIGHUP, --check-config) never reads half of a change.
#pragma once

#include <string>

namespace qserver {

// The file's bytes in text; false with the reason (the path first) when it cannot be read.
bool ReadWholeFile(const std::string& path, std::string& text, std::string& error);

// Replaces the file at path with text: written to a temporary file in the same folder (so that
// the rename stays on one file system) with the mode of the file it replaces (0600 for a new
// one: the file holds hashes), flushed to the disk (fsync), renamed over path, and the folder
// flushed (fsync) so that the rename itself survives a power cut. False with the reason when a
// step fails; the file at path is then as it was and no temporary file is left.
bool WriteFileAtomically(const std::string& path, const std::string& text, std::string& error);

}  // namespace qserver
