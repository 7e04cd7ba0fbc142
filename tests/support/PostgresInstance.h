// PostgresInstance: a PostgreSQL server of the test's own, from Debian's postgresql package:
// initdb into a fresh folder under /tmp, then postgres listening on a Unix socket in that folder
// only (no TCP port), with trust authentication for the user "varnet". PostgreSQL refuses to run
// as root, so when the test runs as root (CI) both run as the unprivileged user postgres (made by
// the package) or, without it, nobody. The server is stopped, and the folder removed, with the
// object.
//
// When the package is missing, or the server cannot start, Error says why (naming what is
// missing and how to install it): the tests fail on it with their names, never skip.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/TempDir.h"

class PostgresInstance {
public:
    PostgresInstance();
    ~PostgresInstance();
    PostgresInstance(const PostgresInstance&) = delete;
    PostgresInstance& operator=(const PostgresInstance&) = delete;

    // The test program's own instance: started at the first call, stopped at exit.
    static PostgresInstance& Shared();

    // Empty while the server runs; else why it does not.
    const std::string& Error() const { return m_error; }
    // A new, empty database; its connection string (a postgresql:// URI without a password).
    // Empty (and Error set) when it cannot be made.
    std::string NewDatabase();
    // The connection string of the database named name.
    std::string ConnectionString(const std::string& name) const;
    // Runs sql on the database of conninfo: its rows, the columns of each joined by "|". A failure
    // is one row "ERROR: " and the reason.
    static std::vector<std::string> Query(const std::string& conninfo, const std::string& sql);

    // Stops the server (a fast shutdown: the sessions are ended), and starts it again on the same
    // data (false, and Error says why, when it does not come up).
    void Stop();
    bool Start();

private:
    // Starts argv (ending with a null) as the server's user, its output appended to the file at
    // log; the child's pid, or -1.
    pid_t Spawn(const char* const argv[], const std::string& log) const;
    std::string m_binDir;
    TempDir m_dir{"pg"};
    uid_t m_uid = 0;
    gid_t m_gid = 0;
    bool m_switchUser = false;
    pid_t m_pid = -1;
    int m_databases = 0;
    std::string m_error;
};
