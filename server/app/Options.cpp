/*
 * Turns argv into a CommandLine and offers the checks that follow once a command is chosen. Each
 * option is bound by reference to a field, so parsing fills the structs directly, and the command
 * is picked afterwards from what was filled. Addresses and arrivals stay text until
 * ReadServeAddresses splits them. LoadConfig and DemoPasswordProblem belong together: the first
 * produces the configuration, the second judges whether it may be used, and both take an empty
 * file name to mean the sample clinic.
 */
#include "app/Options.h"

#include <CLI/CLI.hpp>
#include <cstdio>

#include "app/ArrivalGenerator.h"
#include "app/ProcessSetup.h"
#include "platform/HostPort.h"

namespace qserver {

namespace {

// An option with a value, shown in --help as NAME TYPE.
template <typename T>
CLI::Option* AddValue(CLI::App& app, const std::string& name, T& field, const std::string& type,
                      const std::string& help) {
    // CLI11 keeps a reference to field and writes to it during parse, so the field must outlive
    // the app's parsing. The returned option lets callers chain checks and defaults.
    return app.add_option(name, field, help)->type_name(type);
}

// checkConfig and hashPassword are separate from options because they select another command
// instead of configuring the server; ParseCommandLine looks at them after parsing.
void AddServeOptions(CLI::App& app, ServeOptions& options, std::string& checkConfig,
                     bool& hashPassword) {
    AddValue(app, "--config", options.config, "FILE",
             "the configuration file, UTF-8 JSON (docs/operations.md, \"The configuration file\"; "
             "an example in "
             "share/doc/varnet/examples/clinic.json); default: the built-in sample clinic");
    // capture_default_str copies the field's value at this moment into the help text. The defaults
    // therefore live in the initializers of ServeOptions alone, and the fields must still hold
    // them when the options are added.
    AddValue(app, "--sample", options.sample, "LANGUAGE",
             "the language of the built-in sample clinic (without --config): its names and the "
             "words of its announcements, English or Chinese")
        ->check(CLI::IsMember({"en", "zh", "zh-CN"}))
        ->capture_default_str();
    AddValue(app, "--listen", options.listen, "ADDR:PORT",
             "the address and port to listen on: an IPv4 address, [IPv6] or a host name; port 0 "
             "takes a free one")
        ->capture_default_str();
    AddValue(app, "--db", options.db, "FILE|URI",
             "the SQLite database of tickets and scores, or a PostgreSQL database "
             "(postgresql://..., without a password: it is read from PGPASSFILE or ~/.pgpass), "
             "where servers of a site share it, one active, the others standby "
             "(docs/standby.md); default: SQLite in memory (lost at exit)");
    AddValue(app, "--arrivals", options.arrivals, "SEED:RATE",
             "adds simulated clients: RATE per minute (Poisson) in random queues, the same for "
             "the same SEED; default: none");
    AddValue(app, "--log-level", options.logLevel, "LEVEL",
             "the least level of the log lines written to stderr")
        ->check(CLI::IsMember({"debug", "info", "warn", "error"}))
        ->capture_default_str();
    // The bounds are int64_t like the field, so CLI11 compares in the field's own type. They run
    // from 1 ms to 3600000 ms, which is one hour.
    AddValue(app, "--slow-command-ms", options.slowCommandMs, "MS",
             "a command that takes longer (its text to its commit) is logged as slow_command")
        ->check(CLI::Range(int64_t{1}, int64_t{3600000}))
        ->capture_default_str();
    AddValue(app, "--http", options.http, "ADDR:PORT",
             "serves /healthz, /metrics (Prometheus) and /report over HTTP on this address (an "
             "IP address, [IPv6]); beyond loopback only with the configuration's "
             "opsHttp.tokenSha256; default: off");
    AddValue(app, "--intake", options.intake, "ADDR:PORT",
             "serves the intake API for other systems (/intake/v1/tickets, the configuration's "
             "intake.clients with their tokens) over HTTP on this address; default: off");
    AddValue(app, "--console", options.console, "ADDR:PORT",
             "serves the web console (/console/: the configuration's console.accounts and the "
             "workers log in) over HTTP on this address; beyond loopback only with TLS or the "
             "configuration's console.allowPlainHttp; default: off");
    AddValue(app, "--hl7", options.hl7, "ADDR:PORT",
             "listens for HL7 v2 messages over MLLP (ADT^A04 registers, ADT^A11 cancels; the "
             "configuration's hl7 block says who may send) on this address; default: off");
    // A non-empty value is what later selects this command, so there is no separate flag for it.
    AddValue(app, "--check-config", checkConfig, "FILE",
             "checks FILE, prints what is wrong (or that it is valid) and exits: 0 valid, 1 not");
    AddValue(app, "--tls-cert", options.tlsCert, "FILE",
             "the server's certificate (PEM) for TLS on the desks' connections; default: the "
             "configuration's tls.certFile, else plain TCP only");
    AddValue(app, "--tls-key", options.tlsKey, "FILE",
             "the private key (PEM) of --tls-cert; keep it readable by the server only");
    app.add_flag("--simulated-clock", options.simulatedClock,
                 "the clock is the one a kiosk sends (\"Clock\"): for the capacity simulator "
                 "(varnet-sim), which plays days faster than time passes; only with --listen on "
                 "a loopback address");
    app.add_flag("--tls-only", options.tlsOnly,
                 "refuses connections that do not begin TLS (needs a certificate)");
    app.add_flag("--allow-demo-passwords", options.allowDemoPasswords,
                 "serves a --config file (and lets --check-config pass one) whose workers or "
                 "kiosks keep the sample clinic's demo passwords (docs/examples/clinic.json's): "
                 "for a trial only, since the docs tell everyone these passwords");
    app.add_flag("--hash-password", hashPassword,
                 "prints the hash of a new password for \"passwordHash\" and exits: asks twice "
                 "without echo on a terminal, else reads one line from stdin");
}

// A subcommand on the database of a server, named by its --db (of the kind dbType).
CLI::App* AddDatabaseCommand(CLI::App& app, const std::string& name, const std::string& description,
                             std::string& db, const std::string& dbType) {
    // The app owns the subcommand, so the pointer is valid only as long as app is. The required
    // --db is demanded only when this subcommand is used; plain serving does not need it.
    CLI::App* command = app.add_subcommand(name, description);
    AddValue(*command, "--db", db, dbType, "the database of the server")->required();
    return command;
}

// The options of report, beside its --db.
void AddReportOptions(CLI::App& report, ReportOptions& options) {
    AddValue(report, "--site", options.site, "ID",
             "the site to report on (PostgreSQL); default: every site, each under its heading");
    AddValue(report, "--config", options.config, "FILE",
             "the configuration, for the names of queues and workers and the site's language; "
             "default: the names the server kept in the database, in English");
    // No default is captured here, unlike the server's --sample: the field starts empty, and
    // ReportCommand takes empty --config and --sample together as a report without a
    // configuration.
    report
        .add_option("--sample", options.sample,
                    "the sample clinic in this language in place of --config (its names and "
                    "language)")
        ->check(CLI::IsMember({"en", "zh", "zh-CN"}));
    AddValue(report, "--from", options.from, "YYYY-MM-DD",
             "the first day of the report, local time; default: the first day kept");
    AddValue(report, "--to", options.to, "YYYY-MM-DD",
             "the last day of the report (included), local time; default: the last day kept");
    AddValue(report, "--format", options.format, "FORMAT",
             "text (tables), csv, json, or html (one page with its charts, nothing fetched)")
        ->check(CLI::IsMember({"text", "csv", "json", "html"}))
        ->capture_default_str();
    // The "!" makes --no-csv-bom count negatively, so the callback gets a value above 0 for
    // --csv-bom and below 0 for its opposite. With neither flag it does not run, and csvBom stays
    // without a value, which is a third state: the site's language then decides.
    report.add_flag_function(
        "--csv-bom,!--no-csv-bom", [&options](std::int64_t count) { options.csvBom = count > 0; },
        "begin a CSV with UTF-8's byte-order mark, so that a spreadsheet reads its "
        "names as UTF-8 (or not); default: on when the site's language is zh-CN");
}

}  // namespace

std::optional<int> ParseCommandLine(int argc, char** argv, CommandLine& line) {
    CLI::App app{
        "varnet-qserver: the reference queue server of Varnet. It keeps the queues, "
        "workers and desks of one clinic and serves the desks' callers over TCP.",
        "varnet-qserver"};
    // The two literals are joined by the preprocessor's rules for adjacent strings, so
    // VARNET_VERSION must be defined as a quoted string.
    app.set_version_flag("--version", "varnet-qserver " VARNET_VERSION,
                         "prints the version and exits");
    app.set_help_flag("-h,--help", "prints this help and exits");
    // Bound by reference in the app, so it has to stay in scope until parse has run.
    bool hashPassword = false;
    AddServeOptions(app, line.serve, line.checkConfig, hashPassword);
    CLI::App* report = AddDatabaseCommand(
        app, "report",
        "prints the figures kept in a database (arrivals, waits, services, clients not served, "
        "scores; per worker, queue and hour) over the days asked for, and exits",
        line.report.db, "FILE|URI");
    AddReportOptions(*report, line.report);
    CLI::App* backup = AddDatabaseCommand(
        app, "backup",
        "copies the database, also while a server runs on it (SQLite's online backup: one "
        "consistent snapshot, the server goes on), into a single file, and exits",
        line.backup.db, "FILE");
    AddValue(*backup, "--to", line.backup.to, "OUT",
             "the backup file to write (replaced when the copy is whole and checked)")
        ->required();
    app.footer(
        "Signals: SIGINT and SIGTERM end the server (exit 0); SIGHUP reads --config again.\n"
        "Exit status: 0 done, 1 failed (the reason on stderr), 2 a wrong command line.");
    // CLI11 reports help and version as exceptions derived from ParseError. Their handlers must
    // come before the general one, or --help would be printed as a failure with status 2.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        // exit prints the help text and returns 0.
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // Printed here instead of through app.exit, which would return CLI11's own error numbers;
        // every wrong line is to end with status 2.
        PrintFailure(e.what());
        std::fprintf(stderr, "Run varnet-qserver --help for the options.\n");
        return 2;
    }
    // The order of the tests is the precedence when a line names several: "--check-config a.json
    // report --db b" checks a.json and prints no report. A subcommand converts to true when it
    // appeared on the line.
    line.command = hashPassword                ? Command::HashPassword
                   : !line.checkConfig.empty() ? Command::CheckConfig
                   : *report                   ? Command::Report
                   : *backup                   ? Command::Backup
                                               : Command::Serve;
    return std::nullopt;
}

bool ReadServeAddresses(const ServeOptions& options, ServeAddresses& addresses,
                        std::string& error) {
    // Parsed without a test for empty, unlike the addresses below, because the server always needs
    // this one. SplitHostPort puts its reason in error, and the option's name is set before it so
    // the sentence tells which address is meant.
    if (!SplitHostPort(options.listen, addresses.host, addresses.port, error)) {
        error = "--listen: " + error;
        return false;
    }
    // An option that was not given is skipped, which leaves its host empty and its port 0. The
    // same pattern holds for the other listeners below. On a failure the addresses read so far
    // stay filled, so a caller should use them only after true.
    if (!options.http.empty() &&
        !SplitHostPort(options.http, addresses.httpHost, addresses.httpPort, error)) {
        error = "--http: " + error;
        return false;
    }
    if (!options.hl7.empty() &&
        !SplitHostPort(options.hl7, addresses.hl7Host, addresses.hl7Port, error)) {
        error = "--hl7: " + error;
        return false;
    }
    if (!options.intake.empty() &&
        !SplitHostPort(options.intake, addresses.intakeHost, addresses.intakePort, error)) {
        error = "--intake: " + error;
        return false;
    }
    if (!options.console.empty() &&
        !SplitHostPort(options.console, addresses.consoleHost, addresses.consolePort, error)) {
        error = "--console: " + error;
        return false;
    }
    // ParseArrivals returns no reason, so the sentence is built here with the text as given and a
    // valid example. Without the option, seed and perMinute keep their 0.
    if (!options.arrivals.empty() &&
        !ParseArrivals(options.arrivals, addresses.seed, addresses.perMinute)) {
        error = "--arrivals: \"" + options.arrivals + "\" wants SEED:RATE (e.g. 7:2.5)";
        return false;
    }
    return true;
}

bool LoadConfig(const std::string& file, const std::string& sample, Config& config,
                std::string& error) {
    // A file takes precedence: sample is ignored as soon as a file is named.
    if (file.empty()) {
        config = SampleClinic(sample);
        return true;
    }
    if (!LoadConfigFile(file, config, error)) {
        error = file + ": " + error;
        return false;
    }
    return true;
}

std::string DemoPasswordProblem(const std::string& file, const Config& config,
                                bool allowDemoPasswords) {
    // An empty file name means the built-in sample clinic, whose demo passwords are expected, so
    // only a configuration read from a file is examined.
    if (file.empty() || allowDemoPasswords) {
        return "";
    }
    const std::vector<std::string> found = DemoCredentials(config);
    if (found.empty()) {
        return "";
    }
    std::string names;
    for (size_t i = 0; i < found.size(); ++i) {
        // Joins the names as a sentence would: a, b and c become "a, b and c", two names become "a
        // and b", and a single one stands alone. The test for i == 0 comes first, so a lone name,
        // which is also the last, gets no "and".
        names += (i == 0 ? "" : i + 1 == found.size() ? " and " : ", ") + found[i];
    }
    return file + ": " + names +
           (found.size() == 1 ? " keeps the sample clinic's demo password"
                              : " keep the sample clinic's demo passwords") +
           " (\"demo\" and the id, printed in the docs); "
           "give each its own with --hash-password, or pass --allow-demo-passwords for a trial";
}

}  // namespace qserver
