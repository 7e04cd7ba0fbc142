/*
 * Runs the one-shot commands of the server's program and turns each outcome into an exit status.
 * The report takes the longest path: the days and the format are read first, then the kind of --db
 * decides between the sites of a PostgreSQL database and one SQLite file, and both branches hand
 * their opened store to RenderReport, which returns the whole text before it is printed. Results
 * go to stdout and failures through PrintFailure, so redirected output holds no error sentences.
 */
#include "app/AdminCommands.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "app/PasswordPrompt.h"
#include "app/ProcessSetup.h"
#include "auth/Passwords.h"
#include "config/Config.h"
#include "ops/Report.h"
#include "store/postgres/PostgresStore.h"
#include "store/sqlite/Backup.h"
#include "store/sqlite/SqliteStore.h"

namespace qserver {

namespace {

// The report of every site of a PostgreSQL database, each under its heading, or of one.
int PostgresReport(const ReportOptions& options, const Config& config, const ReportRange& range,
                   ReportFormat format) {
    PostgresStore store(options.db, PostgresStore::ForReading{});
    if (!store.IsOpen()) {
        PrintFailure("report: the PostgreSQL database: " + store.Error());
        return 1;
    }
    const std::vector<std::string> sites = store.Sites();
    // Both refusals below quote this list, so the operator sees what --site accepts: sites a and b
    // give "a, b", a database without sites gives "none".
    std::string known;
    for (const std::string& site : sites) {
        known += (known.empty() ? "" : ", ") + site;
    }
    known = known.empty() ? std::string("none") : known;
    // Checked ahead of the loop, because the loop skips each site that does not match: an unknown
    // name would print nothing and return 0.
    if (!options.site.empty() &&
        std::find(sites.begin(), sites.end(), options.site) == sites.end()) {
        PrintFailure("report: the database has no site \"" + options.site +
                     "\" (its sites: " + known + ")");
        return 1;
    }
    // A CSV, JSON or HTML report is one document: one site's.
    if (options.site.empty() && sites.size() > 1 && format != ReportFormat::Text) {
        PrintFailure("report: --format " + options.format +
                     " reports one site: name it with --site (the "
                     "database's sites: " +
                     known + ")");
        return 2;
    }
    for (const std::string& site : sites) {
        if (!options.site.empty() && site != options.site) {
            continue;
        }
        // One store object serves the sites in turn, so the site has to be set before RenderReport
        // reads from it.
        store.SetSite(site);
        const std::string body =
            RenderReport(store, range, &config, format, SiteWriting(config, options.csvBom));
        // The store's reads return plain rows, so a failure during rendering shows only in Error.
        // Printing waits for this check: a failed site prints none of its figures, though the
        // sites before it have already been written.
        if (!store.Error().empty()) {
            PrintFailure("report: the PostgreSQL database: " + store.Error());
            return 1;
        }
        if (options.site.empty() && format == ReportFormat::Text) {
            std::printf("Site %s\n\n", site.c_str());
        }
        std::fputs(body.c_str(), stdout);
    }
    return 0;
}

}  // namespace

int HashPasswordCommand() {
    std::string password;
    std::string error;
    // The second descriptor is stderr, which leaves stdout with the hash alone.
    if (!ReadNewPassword(STDIN_FILENO, STDERR_FILENO, password, error)) {
        PrintFailure(error);
        return 1;
    }
    const std::string hash = HashPassword(password);
    // An empty string is how HashPassword reports failure; printing it would pass for a result.
    if (hash.empty()) {
        PrintFailure("cannot hash the password");
        return 1;
    }
    std::printf("%s\n", hash.c_str());
    return 0;
}

int CheckConfigCommand(const std::string& path, bool allowDemoPasswords) {
    Config config;
    std::string error;
    if (!LoadConfigFile(path, config, error)) {
        PrintFailure(path + ": " + error);
        return 1;
    }
    // A file that loads can still end with status 1 here, by the same rule that
    // DemoPasswordProblem states for serving.
    const std::string demo = DemoPasswordProblem(path, config, allowDemoPasswords);
    if (!demo.empty()) {
        PrintFailure(demo);
        return 1;
    }
    std::printf("%s: valid (%zu queues, %zu workers, %zu desks)\n", path.c_str(),
                config.queues.size(), config.workers.size(), config.desks.size());
    return 0;
}

int ReportCommand(const ReportOptions& options) {
    ReportRange range;
    std::string error;
    // Read before any database is opened, so a mistyped day gives status 2 whatever --db names.
    if (!ParseReportRange(options.from, options.to, range, error)) {
        PrintFailure("report: " + error);
        return 2;
    }
    ReportFormat format = ReportFormat::Text;
    // The result is not looked at: --format was limited to its four values when the command line
    // was read.
    ParseReportFormat(options.format, format);
    // Without --config or --sample: no configuration, the names the database keeps.
    const bool configured = !options.config.empty() || !options.sample.empty();
    // RenderReport gets this object even when nothing is loaded into it; it is then a
    // default-constructed Config.
    Config config;
    if (PostgresStore::IsConnectionString(options.db)) {
        if (configured && !LoadConfig(options.config, options.sample, config, error)) {
            PrintFailure(error);
            return 1;
        }
        return PostgresReport(options, config, range, format);
    }
    if (!options.site.empty()) {
        PrintFailure("report: --site reads a PostgreSQL database; an SQLite file holds one site");
        return 2;
    }
    // Asking the system first gives a plain reason from errno, such as a missing file, before
    // SQLite is involved.
    if (access(options.db.c_str(), R_OK) != 0) {
        PrintFailure("report: " + options.db + ": " + std::strerror(errno));
        return 1;
    }
    if (configured && !LoadConfig(options.config, options.sample, config, error)) {
        PrintFailure(error);
        return 1;
    }
    SqliteStore store(options.db, SqliteStore::ForReading{});
    if (!store.IsOpen()) {
        PrintFailure(options.db + ": " + store.Error());
        return 1;
    }
    std::fputs(
        RenderReport(store, range, &config, format, SiteWriting(config, options.csvBom)).c_str(),
        stdout);
    return 0;
}

int BackupCommand(const BackupOptions& options) {
    std::string error;
    if (!BackupSqliteDatabase(options.db, options.to, error)) {
        PrintFailure("backup: " + error);
        return 1;
    }
    std::printf("%s: backed up to %s\n", options.db.c_str(), options.to.c_str());
    return 0;
}

}  // namespace qserver
