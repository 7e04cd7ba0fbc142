/*
 * Finds PostgreSQL's programs, makes a data folder with initdb and keeps one postgres child that
 * is reached through a socket in the same temporary folder. The constructor takes these steps in
 * order and ends in Start; a failing step leaves its reason in m_error and skips the rest. Start
 * and Stop share m_pid, which is above 0 only while there is a child to signal and reap.
 * NewDatabase and Query are plain libpq clients that need nothing but a connection string.
 */
#include "PostgresInstance.h"

#include "support/FileText.h"

#include <fcntl.h>
#include <glob.h>
#include <grp.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

// Where initdb is: on the PATH, or in Debian's versioned folder (which is not on the PATH).
std::string FindBinDir() {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    size_t start = 0;
    // The bound is inclusive so that start can stand just past the last colon. For "/a:/b" (size
    // 5) start goes 0, 3, 6 and the loop ends; empty entries are skipped.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        end = end == std::string::npos ? dirs.size() : end;
        const std::string dir = dirs.substr(start, end - start);
        if (!dir.empty() && access((dir + "/initdb").c_str(), X_OK) == 0 &&
            access((dir + "/postgres").c_str(), X_OK) == 0) {
            return dir;
        }
        start = end + 1;
    }
    glob_t found{};
    std::string dir;
    if (glob("/usr/lib/postgresql/*/bin/initdb", 0, nullptr, &found) == 0 && found.gl_pathc > 0) {
        dir = found.gl_pathv[found.gl_pathc - 1];  // the newest: glob sorts
        // Cuts the program's name: "/usr/lib/postgresql/16/bin/initdb" becomes
        // "/usr/lib/postgresql/16/bin".
        dir.erase(dir.rfind('/'));
    }
    globfree(&found);
    return dir;
}

}  // namespace

// Returning early leaves m_pid at -1, so the destructor's Stop has nothing to do and the object
// only reports its error.
PostgresInstance::PostgresInstance() {
    m_binDir = FindBinDir();
    if (m_binDir.empty()) {
        m_error =
            "PostgreSQL is not installed: no initdb and postgres on the PATH or in "
            "/usr/lib/postgresql/*/bin (tools/install-deps installs Debian's package postgresql)";
        return;
    }
    if (m_dir.path().empty()) {
        m_error = "cannot make a folder under /tmp for PostgreSQL";
        return;
    }
    if (geteuid() == 0) {
        // PostgreSQL refuses to run as root.
        const passwd* user = getpwnam("postgres");
        user = user ? user : getpwnam("nobody");
        if (!user) {
            m_error =
                "the tests run as root and there is neither a user postgres nor nobody to "
                "run PostgreSQL as";
            return;
        }
        m_switchUser = true;
        m_uid = user->pw_uid;
        m_gid = user->pw_gid;
        // The folder was made by root, and initdb, run as the other user, must create the data
        // folder and its log in it.
        if (chown(m_dir.path().c_str(), m_uid, m_gid) != 0) {
            m_error = "cannot give " + m_dir.path() + " to the user of PostgreSQL";
            return;
        }
    }
    // Narrows the 0755 that TempDir sets. The socket lies in this folder and the server asks for
    // no password, so the folder's mode limits which users can connect.
    chmod(m_dir.path().c_str(), 0700);
    // initdb, as the server's user, its output in the folder.
    const std::string initdb = m_binDir + "/initdb";
    const std::string data = m_dir.path() + "/data";
    const std::string log = m_dir.path() + "/initdb.log";
    // The superuser is named varnet because the connection strings and the ping in Start use that
    // name. -N spares the wait for the disk.
    const char* argv[] = {initdb.c_str(), "-D",         data.c_str(), "-A",   "trust", "-U",
                          "varnet",       "--locale=C", "-E",         "UTF8", "-N",    nullptr};
    const pid_t child = Spawn(argv, log);
    int status = 0;
    // The exit status is read only after WIFEXITED holds. The 126 and 127 with which Spawn's child
    // gives up count as failures here too.
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        m_error = "initdb failed: " + ReadFile(log);
        return;
    }
    Start();
}

PostgresInstance& PostgresInstance::Shared() {
    static PostgresInstance instance;
    return instance;
}

PostgresInstance::~PostgresInstance() {
    // Runs before the members are destroyed, so the server is gone when m_dir removes the folder
    // it works in.
    Stop();
}

pid_t PostgresInstance::Spawn(const char* const argv[], const std::string& log) const {
    const pid_t child = fork();
    if (child == 0) {
        // The user is switched last: after setuid the process no longer has the right to change
        // its groups.
        if (m_switchUser &&
            (setgroups(0, nullptr) != 0 || setgid(m_gid) != 0 || setuid(m_uid) != 0)) {
            // _exit, not exit: the child is a copy of the test program, and exit would run its
            // static destructors, such as that of Shared's instance.
            _exit(126);
        }
        // PostgreSQL's programs find themselves from the working directory, which the user of
        // the server may not be allowed into (a checkout under /root): its own folder is.
        if (chdir(m_dir.path().c_str()) != 0) {
            _exit(126);
        }
        // Opened after the switch, so a new log belongs to the server's user. O_APPEND keeps the
        // output of earlier starts when the server is started again.
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
        execv(argv[0], const_cast<char* const*>(argv));
        _exit(127);
    }
    return child;
}

// Needs the data folder that initdb made, and no server still running here, since m_pid is
// overwritten.
bool PostgresInstance::Start() {
    const std::string postgres = m_binDir + "/postgres";
    const std::string data = m_dir.path() + "/data";
    const std::string log = m_dir.path() + "/postgres.log";
    // A small server: the tests run several at once. No fsync: the tests end the servers that
    // use it, never the machine.
    const char* argv[] = {postgres.c_str(),     "-D",   data.c_str(),          "-k",
                          m_dir.path().c_str(), "-c",   "listen_addresses=",   "-c",
                          "fsync=off",          "-c",   "shared_buffers=16MB", "-c",
                          "max_connections=40", nullptr};
    m_pid = Spawn(argv, log);
    const std::string ping = "host=" + m_dir.path() + " user=varnet dbname=postgres";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        // A running process is not enough: PQping gives PQPING_OK only once the server accepts
        // connections.
        if (PQping(ping.c_str()) == PQPING_OK) {
            m_error.clear();
            return true;
        }
        int status = 0;
        // The child ended by itself and is now reaped. Clearing m_pid keeps Stop from signalling a
        // pid the system may have given to another process.
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Reached after an early exit or after 20 s. In the second case m_pid is still set, so Stop
    // can end the slow server.
    m_error = "PostgreSQL did not start: " + ReadFile(log);
    return false;
}

void PostgresInstance::Stop() {
    if (m_pid <= 0) {
        return;
    }
    kill(m_pid, SIGINT);  // a fast shutdown
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    // With WNOHANG, 0 means the child still runs; its pid, or -1 on an error, ends the loop.
    while (waitpid(m_pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(m_pid, SIGKILL);
            // Waits without a limit, as SIGKILL cannot be caught, so that no zombie is left.
            waitpid(m_pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    m_pid = -1;
}

std::string PostgresInstance::ConnectionString(const std::string& name) const {
    // The URI names no host between the slashes; a host parameter that begins with "/" is taken by
    // libpq as the folder of the socket.
    return "postgresql:///" + name + "?host=" + m_dir.path() + "&user=varnet";
}

std::string PostgresInstance::NewDatabase() {
    if (!m_error.empty()) {
        return {};
    }
    // Counted up before use, so the names are t1, t2 and so on, and a failed attempt does not give
    // its name to the next.
    const std::string name = "t" + std::to_string(++m_databases);
    const std::vector<std::string> made =
        Query(ConnectionString("postgres"), "CREATE DATABASE " + name);
    // A successful CREATE DATABASE yields no rows, so any row is the "ERROR: " one. The error
    // stays set and turns away later calls until a Start succeeds.
    if (!made.empty()) {
        m_error = "cannot make a database: " + made[0];
        return {};
    }
    return ConnectionString(name);
}

std::vector<std::string> PostgresInstance::Query(const std::string& conninfo,
                                                 const std::string& sql) {
    std::vector<std::string> rows;
    PGconn* conn = PQconnectdb(conninfo.c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
        rows.push_back("ERROR: " + std::string(PQerrorMessage(conn)));
        // libpq wants PQfinish even for a connection that failed, and the message must be copied
        // before it.
        PQfinish(conn);
        return rows;
    }
    PGresult* result = PQexec(conn, sql.c_str());
    const ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_TUPLES_OK) {
        for (int row = 0; row < PQntuples(result); ++row) {
            std::string line;
            for (int column = 0; column < PQnfields(result); ++column) {
                // A NULL reads as an empty text: the columns 1, NULL, x give "1||x".
                line += (column ? "|" : "") + std::string(PQgetvalue(result, row, column));
            }
            rows.push_back(line);
        }
    } else if (status != PGRES_COMMAND_OK) {
        rows.push_back("ERROR: " + std::string(PQresultErrorMessage(result)));
    }
    PQclear(result);
    PQfinish(conn);
    return rows;
}
