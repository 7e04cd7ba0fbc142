// The commands an operator runs at a terminal besides serving: each does its one thing, answers
// in plain sentences (a failure on stderr through PrintFailure) and returns the process's exit
// status: 0 done, 1 failed, 2 a wrong command line.
#pragma once

#include <string>

#include "app/Options.h"

namespace qserver {

// --hash-password: reads a new password (PasswordPrompt.h) and prints its hash for
// "passwordHash".
int HashPasswordCommand();

// --check-config FILE: says whether the file is a valid configuration, and what is wrong when it
// is not; a file with the sample clinic's demo passwords is not, unless allowDemoPasswords.
int CheckConfigCommand(const std::string& path, bool allowDemoPasswords);

// report: the figures of an SQLite file, or of the sites of a PostgreSQL database (every site,
// each under its heading, or the one named), over the days asked for.
int ReportCommand(const ReportOptions& options);

// backup: SQLite's online backup of the database into one file.
int BackupCommand(const BackupOptions& options);

}  // namespace qserver
