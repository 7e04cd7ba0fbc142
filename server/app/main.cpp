// varnet-qserver: the reference queue server. `varnet-qserver --help` describes every option.
//
// SIGINT and SIGTERM tell every caller "Error" 12016, close the connections and exit with 0, or
// with 3 when the server had turned read-only after repeated store failures (commands were
// refused: the operator must look at the database before the next start). SIGHUP reads the
// configuration file again and applies it without closing a connection (ServerCore::Reload); a
// file that is not valid is refused and the running configuration kept, the reason in the log.
//
// The serving server writes its log as logfmt lines on stderr (Log.h), its start failures too;
// the commands an operator runs at a terminal (--check-config, --hash-password, report, a wrong
// command line) answer in plain sentences.
//
// A server refuses to start (exit 1, with the reason on stderr) on a database that is damaged
// (SQLite's quick check), cannot be written, or is in use by another server (the lock file
// FILE.lock names its pid), and on TLS settings it cannot use (a missing file, a key of another
// certificate).
//
// At start the descriptor limit (RLIMIT_NOFILE) is raised to its hard limit when the configured
// connections need more than the soft one; when even the hard limit is too small the server
// says so and refuses to start. Passwords are checked on a pool of threads (HashPool).
//
// The command line is read with CLI11 (Debian's libcli11-dev): it writes the --help text from the
// options themselves (meaning, value and default), names an unknown option or a missing value,
// and has subcommands (report), which getopt_long would leave to hand-written code.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "app/ArrivalGenerator.h"
#include "app/PasswordPrompt.h"
#include "auth/HashPool.h"
#include "auth/Passwords.h"
#include "base/Log.h"
#include "config/Config.h"
#include "core/ServerCore.h"
#include "network/NetworkServer.h"
#include "network/StandbyResponder.h"
#include "ops/OpsHttp.h"
#include "ops/Report.h"
#include "platform/CodePage.h"
#include "platform/EventLoop.h"
#include "platform/HostPort.h"
#include "platform/Thread.h"
#include "store/InstanceLock.h"
#include "store/Store.h"
#include "store/postgres/PostgresStore.h"
#include "store/sqlite/Backup.h"
#include "store/sqlite/SqliteStore.h"

namespace {

// The exit status after a shutdown of a server that was read-only.
constexpr int kExitReadOnly = 3;

volatile std::sig_atomic_t g_stop = 0;
volatile std::sig_atomic_t g_reload = 0;

void OnSignal(int) {
    g_stop = 1;
}

void OnHangUp(int) {
    g_reload = 1;
}

// Descriptors the server needs besides its connections: standard streams, the listener, the
// loop's epoll, eventfds and timers, the database and its journal files, and one for a
// connection accepted only to be refused.
constexpr rlim_t kOtherDescriptors = 64;

// Makes room for the configured connections; false with a message when the system cannot.
bool FitDescriptors(size_t connections, std::string& message) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        message = "cannot read the descriptor limit (RLIMIT_NOFILE)";
        return false;
    }
    const rlim_t needed = static_cast<rlim_t>(connections) + kOtherDescriptors;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed) {
        if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed) {
            message = "limits.connections " + std::to_string(connections) + " needs " +
                      std::to_string(needed) + " descriptors, but the hard limit (ulimit -Hn) is " +
                      std::to_string(limit.rlim_max) +
                      ": raise it (LimitNOFILE= in a systemd unit) or lower limits.connections";
            return false;
        }
        limit.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            message = "cannot raise the descriptor limit to " + std::to_string(limit.rlim_max);
            return false;
        }
    }
    return true;
}

// A thread per core left beside the loop's, at least one, at most four: more would only let a
// brute force take more of the machine.
size_t PasswordThreads() {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores <= 2 ? 1 : std::min<size_t>(cores - 1, 4);
}
// Log-ins that may wait for a thread (a wave of 500 desks after a network drop takes a few
// seconds to check); more are refused with 12015 at once.
constexpr size_t kPasswordQueue = 512;

struct Options {
    std::string config;
    std::string sample = "en";
    std::string listen = "127.0.0.1:7700";
    std::string db;
    std::string arrivals;
    std::string logLevel = "info";
    std::string checkConfig;
    bool hashPassword = false;
    std::string tlsCert;
    std::string tlsKey;
    bool tlsOnly = false;
    // report
    std::string from;
    std::string to;
    std::string format = "text";
    // backup
    std::string backupTo;
    std::string http;
    int64_t slowCommandMs = qserver::kDefaultSlowCommandMs;
    std::string site;  // the report's
};

// A command's answer at a terminal.
void Fail(const std::string& message) {
    std::fprintf(stderr, "varnet-qserver: %s\n", message.c_str());
}

// Why the server does not start, as a line of its log.
void StartFailed(const std::string& reason) {
    qserver::Log(qserver::LogLevel::Error, "start_failed").Add("reason", reason);
}

int HashPasswordCommand() {
    std::string password;
    std::string error;
    if (!qserver::ReadNewPassword(STDIN_FILENO, STDERR_FILENO, password, error)) {
        Fail(error);
        return 1;
    }
    const std::string hash = qserver::HashPassword(password);
    if (hash.empty()) {
        Fail("cannot hash the password");
        return 1;
    }
    std::printf("%s\n", hash.c_str());
    return 0;
}

int CheckConfigCommand(const std::string& path) {
    qserver::Config config;
    std::string error;
    if (!qserver::LoadConfigFile(path, config, error)) {
        Fail(path + ": " + error);
        return 1;
    }
    std::printf("%s: valid (%zu queues, %zu workers, %zu desks)\n", path.c_str(),
                config.queues.size(), config.workers.size(), config.desks.size());
    return 0;
}

// The configuration file of options, or the sample clinic without one; false with the reason
// in error.
bool LoadConfig(const Options& options, qserver::Config& config, std::string& error) {
    if (options.config.empty()) {
        config = qserver::SampleClinic(options.sample);
        return true;
    }
    if (!qserver::LoadConfigFile(options.config, config, error)) {
        error = options.config + ": " + error;
        return false;
    }
    return true;
}

// SIGHUP: the file again, applied by the core; refused (and logged) when it is not valid.
void Reload(const Options& options, qserver::ServerCore& core) {
    qserver::Config next;
    std::string error;
    if (options.config.empty()) {
        qserver::Log(qserver::LogLevel::Warn, "reload_refused")
            .Add("reason", "the server runs the built-in sample clinic: there is no file to read");
        return;
    }
    if (!LoadConfig(options, next, error)) {
        qserver::Log(qserver::LogLevel::Error, "reload_refused")
            .Add("file", options.config)
            .Add("reason", error + "; the running configuration is kept");
        return;
    }
    core.Reload(next);
}

// The report of every site of a PostgreSQL database, each under its heading, or of one.
int PostgresReport(const Options& options, const qserver::Config& config,
                   const qserver::ReportRange& range, qserver::ReportFormat format) {
    qserver::PostgresStore store(options.db, qserver::PostgresStore::ForReading{});
    if (!store.IsOpen()) {
        Fail("report: the PostgreSQL database: " + store.Error());
        return 1;
    }
    const std::vector<std::string> sites = store.Sites();
    std::string known;
    for (const std::string& site : sites) {
        known += (known.empty() ? "" : ", ") + site;
    }
    known = known.empty() ? std::string("none") : known;
    if (!options.site.empty() &&
        std::find(sites.begin(), sites.end(), options.site) == sites.end()) {
        Fail("report: the database has no site \"" + options.site + "\" (its sites: " + known +
             ")");
        return 1;
    }
    // A CSV, JSON or HTML report is one document: one site's.
    if (options.site.empty() && sites.size() > 1 && format != qserver::ReportFormat::Text) {
        Fail("report: --format " + options.format +
             " reports one site: name it with --site (the "
             "database's sites: " +
             known + ")");
        return 2;
    }
    for (const std::string& site : sites) {
        if (!options.site.empty() && site != options.site) {
            continue;
        }
        store.SetSite(site);
        const std::string body = qserver::RenderReport(store, range, &config, format);
        if (!store.Error().empty()) {
            Fail("report: the PostgreSQL database: " + store.Error());
            return 1;
        }
        if (options.site.empty() && format == qserver::ReportFormat::Text) {
            std::printf("Site %s\n\n", site.c_str());
        }
        std::fputs(body.c_str(), stdout);
    }
    return 0;
}

int ReportCommand(const Options& options) {
    qserver::ReportRange range;
    std::string error;
    if (!qserver::ParseReportRange(options.from, options.to, range, error)) {
        Fail("report: " + error);
        return 2;
    }
    qserver::ReportFormat format = qserver::ReportFormat::Text;
    qserver::ParseReportFormat(options.format, format);
    qserver::Config config;
    if (qserver::PostgresStore::IsConnectionString(options.db)) {
        if (!LoadConfig(options, config, error)) {
            Fail(error);
            return 1;
        }
        return PostgresReport(options, config, range, format);
    }
    if (!options.site.empty()) {
        Fail("report: --site reads a PostgreSQL database; an SQLite file holds one site");
        return 2;
    }
    if (access(options.db.c_str(), R_OK) != 0) {
        Fail("report: " + options.db + ": " + std::strerror(errno));
        return 1;
    }
    if (!LoadConfig(options, config, error)) {
        Fail(error);
        return 1;
    }
    qserver::SqliteStore store(options.db, qserver::SqliteStore::ForReading{});
    if (!store.IsOpen()) {
        Fail(options.db + ": " + store.Error());
        return 1;
    }
    std::fputs(qserver::RenderReport(store, range, &config, format).c_str(), stdout);
    return 0;
}

int BackupCommand(const Options& options) {
    std::string error;
    if (!qserver::BackupSqliteDatabase(options.db, options.backupTo, error)) {
        Fail("backup: " + error);
        return 1;
    }
    std::printf("%s: backed up to %s\n", options.db.c_str(), options.backupTo.c_str());
    return 0;
}

// The TLS settings of the configuration with the command line's over them, and the context they
// make; false (with the reason in the log) when they are incomplete or a file cannot be used.
// context stays null when TLS is not asked for.
bool SetUpTls(const Options& options, qserver::TlsConfig& tls,
              std::shared_ptr<CTlsServerContext>& context) {
    if (!options.tlsCert.empty() || !options.tlsKey.empty()) {
        tls.certFile = options.tlsCert;
        tls.keyFile = options.tlsKey;
    }
    tls.required = tls.required || options.tlsOnly;
    const std::string problem = qserver::ValidateTls(tls);
    if (!problem.empty()) {
        StartFailed(options.tlsOnly && tls.certFile.empty()
                        ? "--tls-only needs --tls-cert FILE and --tls-key FILE"
                        : problem);
        return false;
    }
    if (tls.certFile.empty()) {
        return true;
    }
    std::string error;
    context = CTlsServerContext::Load({tls.certFile, tls.keyFile}, error);
    if (!context) {
        StartFailed(error);
        return false;
    }
    struct stat status {};
    if (::stat(tls.keyFile.c_str(), &status) == 0 && (status.st_mode & 0077) != 0) {
        qserver::Log(qserver::LogLevel::Warn, "tls_key_readable")
            .Add("file", tls.keyFile)
            .Add("reason", "the key can be read by other users (chmod 600 it)");
    }
    qserver::Log(qserver::LogLevel::Info, "tls")
        .Add("cert", tls.certFile)
        .Add("plain", tls.required ? "refused" : "served");
    return true;
}

int Serve(const Options& options) {
    using qserver::Log;
    using qserver::LogLevel;
    qserver::Config config;
    std::string error;
    if (!LoadConfig(options, config, error)) {
        StartFailed(error);
        return 1;
    }
    std::shared_ptr<CTlsServerContext> tlsContext;
    if (!SetUpTls(options, config.tls, tlsContext)) {
        return 1;
    }
    std::string host;
    UINT port = 0;
    if (!SplitHostPort(options.listen, host, port, error)) {
        Fail("--listen: " + error);
        return 2;
    }
    std::string httpHost;
    UINT httpPort = 0;
    if (!options.http.empty() && !SplitHostPort(options.http, httpHost, httpPort, error)) {
        Fail("--http: " + error);
        return 2;
    }
    unsigned seed = 0;
    double perMinute = 0;
    if (!options.arrivals.empty() && !qserver::ParseArrivals(options.arrivals, seed, perMinute)) {
        Fail("--arrivals: \"" + options.arrivals + "\" wants SEED:RATE (e.g. 7:2.5)");
        return 2;
    }
    const std::string resolveError = ResolveError(host);
    if (!resolveError.empty()) {
        StartFailed("cannot listen on " + options.listen + ": " + host + ": " + resolveError);
        return 1;
    }
    std::string descriptors;
    if (!FitDescriptors(config.limits.connections, descriptors)) {
        StartFailed(descriptors);
        return 1;
    }
    // SQLite: the file, one server's (the lock file keeps a second one out); the server is
    // active from the start. PostgreSQL: the server is a standby until it takes its site's
    // lease, and again after it lost it (PostgresStore.h).
    const bool postgres = qserver::PostgresStore::IsConnectionString(options.db);
    qserver::InstanceLock lock;
    std::unique_ptr<qserver::SqliteStore> sqlite;
    std::unique_ptr<qserver::PostgresStore> shared;
    if (postgres) {
        shared = std::make_unique<qserver::PostgresStore>(options.db, config.site);
        if (!shared->IsOpen()) {
            StartFailed("the PostgreSQL database: " + shared->Error());
            return 1;
        }
    } else {
        std::string lockError;
        if (!options.db.empty() && !lock.Acquire(options.db, lockError)) {
            StartFailed(lockError);
            return 1;
        }
        sqlite = std::make_unique<qserver::SqliteStore>(options.db, config.limits.maxDatabaseBytes,
                                                        config.durability);
        if (!sqlite->IsOpen()) {
            StartFailed((options.db.empty() ? std::string("the database in memory") : options.db) +
                        ": " + sqlite->Error());
            return 1;
        }
    }

    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    struct sigaction hangUp {};
    hangUp.sa_handler = OnHangUp;
    sigemptyset(&hangUp.sa_mask);
    sigaction(SIGHUP, &hangUp, nullptr);

    Log(LogLevel::Info, "start")
        .Add("version", VARNET_VERSION)
        .Add("config", options.config.empty() ? "(sample clinic)" : options.config)
        .Add("db", options.db.empty() ? ":memory:" : options.db)
        .Add("site", config.site)
        .Add("durability", config.durability == qserver::Durability::Power ? "power" : "process")
        .Add("queues", config.queues.size())
        .Add("workers", config.workers.size())
        .Add("desks", config.desks.size());
    qserver::NetworkServer network(config.limits, config.network);
    if (tlsContext) {
        network.SetTls(tlsContext, config.tls.required,
                       static_cast<UINT>(config.tls.handshakeTimeoutSeconds * 1000));
    }
    qserver::HashPool passwords(PasswordThreads(), kPasswordQueue);
    // Made now, so that the first log-in with an unknown id does not make it on the loop.
    if (qserver::DecoyHash().empty()) {
        StartFailed("cannot make a password hash (crypt_gensalt)");
        return 1;
    }
    CEventLoop& loop = CEventLoop::Current();
    qserver::StandbyResponder standby(network);
    std::unique_ptr<qserver::ServerCore> core;  // while the server is active
    bool leaseLost = false;
    // Makes the core on the store, which loads the site's state; false when it cannot serve.
    auto activate = [&]() {
        core = std::make_unique<qserver::ServerCore>(
            config, postgres ? static_cast<qserver::Store&>(*shared) : *sqlite, network,
            &passwords);
        // On PostgreSQL a read of the state that failed is an error too: a core that started
        // without the site's tickets would give their numbers again.
        const std::string failure = !core->StartError().empty() ? core->StartError()
                                    : postgres                  ? shared->Error()
                                                                : "";
        if (!failure.empty()) {
            StartFailed((postgres ? std::string("the PostgreSQL database") : options.db) + ": " +
                        failure);
            core.reset();
            return false;
        }
        if (postgres) {
            core->SetLeaseCheck([&] {
                if (shared->HoldsLease()) {
                    return true;
                }
                leaseLost = true;
                loop.Quit();
                return false;
            });
        }
        core->SetSlowCommandMs(options.slowCommandMs);
        network.SetCore(core.get());
        return true;
    };
    const auto startedAt = std::chrono::steady_clock::now();
    // Makes the server active on the lease it took; false (the store dropped, to be made again)
    // when it cannot serve.
    auto takeOver = [&] {
        if (!activate()) {
            shared.reset();
            return false;
        }
        Log(LogLevel::Info, "active")
            .Add("site", config.site)
            .Add("after_ms",
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - startedAt)
                                            .count()));
        return true;
    };
    if (postgres) {
        // A server that finds the lease free is active before it listens.
        network.SetCore(&standby);
        if (shared->TryLease()) {
            takeOver();
        }
    } else if (!activate()) {
        return 1;
    }
    if (!network.Listen(host, port)) {
        StartFailed("cannot listen on " + options.listen + ": " +
                    std::strerror(static_cast<int>(GetLastError())));
        return 1;
    }
    // The operators' listener serves while the server is active: a standby has no core to
    // report on (a load balancer finds its port closed).
    std::unique_ptr<qserver::OpsHttp> ops;
    auto startOps = [&] {
        if (options.http.empty() || !core) {
            return true;
        }
        ops = std::make_unique<qserver::OpsHttp>(
            loop, *core, network, postgres ? static_cast<qserver::Store&>(*shared) : *sqlite);
        std::string httpError;
        if (!ops->Start(httpHost, static_cast<uint16_t>(httpPort), httpError)) {
            ops.reset();
            Log(LogLevel::Error, "http_failed").Add("addr", options.http).Add("error", httpError);
            return false;
        }
        Log(LogLevel::Info, "http_listen")
            .Add("addr", HostForAddress(httpHost) + ":" + std::to_string(ops->Port()));
        return true;
    };
    if (!startOps()) {
        return 1;
    }
    const std::string where =
        HostForAddress(network.Address()) + ":" + std::to_string(network.Port());
    std::printf("listening on %s\n", where.c_str());
    std::fflush(stdout);
    Log(LogLevel::Info, "listen").Add("addr", where);

    loop.SetTimer(100, [&loop, &options, &network, &core] {
        if (g_stop) {
            loop.Quit();
        }
        if (g_reload) {
            g_reload = 0;
            if (core) {
                network.Gathered([&options, &core] { Reload(options, *core); });
            } else {
                Log(LogLevel::Warn, "reload_refused")
                    .Add("reason",
                         "a standby applies no configuration: it serves with the one "
                         "it started with once it takes the lease");
            }
        }
    });
    // Detached sessions whose grace period ended are logged off within a second of it; the daily
    // reset comes within a second of its hour.
    loop.SetTimer(1000, [&network, &core] {
        if (core) {
            network.Gathered([&core] { core->Tick(); });
        }
    });
    std::vector<std::string> queueIds;
    for (const auto& queue : config.queues) {
        queueIds.push_back(queue.id);
    }
    qserver::ArrivalGenerator arrivals(seed, perMinute > 0 ? perMinute : 1, queueIds);
    if (perMinute > 0) {
        loop.SetTimer(1000, [&core, &arrivals, visitor = 0L]() mutable {
            for (const std::string& queueId : arrivals.NextSecond()) {
                if (core) {
                    core->AddClient(queueId, "Visitor " + std::to_string(++visitor));
                }
            }
        });
    }
    // The standby tries for the lease (connecting again when its connection failed); the active
    // one proves it every kHeartbeatMs, which also keeps its idle session alive.
    bool unreachable = false;  // the last try to connect failed (said once)
    if (postgres) {
        loop.SetTimer(qserver::kLeasePollMs, [&] {
            if (core) {
                return;
            }
            if (!shared || !shared->IsOpen()) {
                shared = std::make_unique<qserver::PostgresStore>(options.db, config.site);
                if (!shared->IsOpen()) {
                    if (!unreachable) {
                        Log(LogLevel::Error, "database").Add("error", shared->Error());
                    }
                    unreachable = true;
                    return;
                }
                unreachable = false;
            }
            if (shared->TryLease()) {
                loop.Quit();
            }
        });
        loop.SetTimer(qserver::kHeartbeatMs, [&] {
            if (core && !shared->HoldsLease(true)) {
                leaseLost = true;
                loop.Quit();
            }
        });
    }
    auto drain = [&] {
        for (int turn = 0; turn < 40 && network.PendingBytes() > 0; ++turn) {
            loop.RunOnce(25);
        }
    };
    for (;;) {
        if (!core) {
            if (!shared || !shared->IsOpen() || !shared->TryLease()) {
                Log(LogLevel::Info, "standby").Add("site", config.site);
                loop.Run();  // until the lease is taken, or a signal
            }
            if (g_stop) {
                break;
            }
            if (!takeOver()) {
                continue;  // a new connection, a new try
            }
            startOps();
        }
        loop.Run();
        if (g_stop || !leaseLost) {
            break;
        }
        // Fenced: the callers are sent to the active server; this one waits as a standby.
        Log(LogLevel::Error, "lease lost").Add("site", config.site).Add("error", shared->Error());
        ops.reset();
        core->StandBy();
        drain();
        network.SetCore(&standby);
        network.CloseConnections();
        core.reset();
        shared.reset();
        leaseLost = false;  // also what the timers said while the callers were told
    }

    Log(LogLevel::Info, "stop").Add("reason", "signal");
    ops.reset();
    if (core) {
        core->Shutdown();
    }
    drain();
    network.SetCore(nullptr);
    network.CloseAll();
    while (loop.RunOnce(0) > 0) {
    }
    if (core && core->ReadOnly()) {
        Log(LogLevel::Error, "stopped_read_only")
            .Add("db", options.db)
            .Add("reason", "the server was read-only after store failures: check the database");
        return kExitReadOnly;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Every text of the server is UTF-8 (the configuration, the store, the log); the library's
    // records it builds are read in the same. The desks' code page is converted to at the edge
    // (DeskCodePage).
    _setmbcp(CP_UTF8_MB);
    Options options;
    CLI::App app{
        "varnet-qserver: the reference queue server of Varnet. It keeps the queues, "
        "workers and desks of one clinic and serves the desks' callers over TCP.",
        "varnet-qserver"};
    app.set_version_flag("--version", "varnet-qserver " VARNET_VERSION,
                         "prints the version and exits");
    app.set_help_flag("-h,--help", "prints this help and exits");
    app.add_option("--config", options.config,
                   "the configuration file, UTF-8 JSON (docs/protocol.md, section 9; an example "
                   "in share/doc/varnet/examples/clinic.json); default: the built-in sample clinic")
        ->type_name("FILE");
    app.add_option("--sample", options.sample,
                   "the language of the built-in sample clinic (without --config): its names and "
                   "the words of its announcements, English or Chinese")
        ->check(CLI::IsMember({"en", "zh"}))
        ->type_name("LANGUAGE")
        ->capture_default_str();
    app.add_option("--listen", options.listen,
                   "the address and port to listen on: an IPv4 address, [IPv6] or a host name; "
                   "port 0 takes a free one")
        ->type_name("ADDR:PORT")
        ->capture_default_str();
    app.add_option("--db", options.db,
                   "the SQLite database of tickets and scores, or a PostgreSQL database "
                   "(postgresql://..., without a password: it is read from PGPASSFILE or "
                   "~/.pgpass), where servers of a site share it, one active, the others standby "
                   "(docs/standby.md); default: SQLite in memory (lost at exit)")
        ->type_name("FILE|URI");
    app.add_option("--arrivals", options.arrivals,
                   "adds simulated clients: RATE per minute (Poisson) in random queues, the same "
                   "for the same SEED; default: none")
        ->type_name("SEED:RATE");
    app.add_option("--log-level", options.logLevel,
                   "the least level of the log lines written to stderr")
        ->check(CLI::IsMember({"debug", "info", "warn", "error"}))
        ->type_name("LEVEL")
        ->capture_default_str();
    app.add_option("--slow-command-ms", options.slowCommandMs,
                   "a command that takes longer (its text to its commit) is logged as "
                   "slow_command")
        ->check(CLI::Range(int64_t{1}, int64_t{3600000}))
        ->type_name("MS")
        ->capture_default_str();
    app.add_option("--http", options.http,
                   "serves /healthz, /metrics (Prometheus) and /report over HTTP on this "
                   "address (an IP address, [IPv6]; a loopback or management one); default: off")
        ->type_name("ADDR:PORT");
    app.add_option("--check-config", options.checkConfig,
                   "checks FILE, prints what is wrong (or that it is valid) and exits: 0 valid, "
                   "1 not")
        ->type_name("FILE");
    app.add_option("--tls-cert", options.tlsCert,
                   "the server's certificate (PEM) for TLS on the desks' connections; default: "
                   "the configuration's tls.certFile, else plain TCP only")
        ->type_name("FILE");
    app.add_option("--tls-key", options.tlsKey,
                   "the private key (PEM) of --tls-cert; keep it readable by the server only")
        ->type_name("FILE");
    app.add_flag("--tls-only", options.tlsOnly,
                 "refuses connections that do not begin TLS (needs a certificate)");
    app.add_flag("--hash-password", options.hashPassword,
                 "prints the hash of a new password for \"passwordHash\" and exits: asks twice "
                 "without echo on a terminal, else reads one line from stdin");
    CLI::App* report = app.add_subcommand(
        "report",
        "prints the figures kept in a database (arrivals, waits, services, clients not served, "
        "scores; per worker, queue and hour) over the days asked for, and exits");
    Options reportOptions;
    report->add_option("--db", reportOptions.db, "the database of the server")
        ->type_name("FILE|URI")
        ->required();
    report
        ->add_option("--site", reportOptions.site,
                     "the site to report on (PostgreSQL); default: every site, each under its "
                     "heading")
        ->type_name("ID");
    report
        ->add_option("--config", reportOptions.config,
                     "the configuration, for the names of queues and workers; default: the "
                     "sample clinic")
        ->type_name("FILE");
    report
        ->add_option("--sample", reportOptions.sample,
                     "the language of the sample clinic (without --config)")
        ->check(CLI::IsMember({"en", "zh"}))
        ->capture_default_str();
    report
        ->add_option("--from", reportOptions.from,
                     "the first day of the report, local time; default: the first day kept")
        ->type_name("YYYY-MM-DD");
    report
        ->add_option("--to", reportOptions.to,
                     "the last day of the report (included), local time; default: the last day "
                     "kept")
        ->type_name("YYYY-MM-DD");
    report
        ->add_option("--format", reportOptions.format,
                     "text (tables), csv, json, or html (one page with its charts, nothing "
                     "fetched)")
        ->check(CLI::IsMember({"text", "csv", "json", "html"}))
        ->type_name("FORMAT")
        ->capture_default_str();
    CLI::App* backup = app.add_subcommand(
        "backup",
        "copies the database, also while a server runs on it (SQLite's online backup: one "
        "consistent snapshot, the server goes on), into a single file, and exits");
    Options backupOptions;
    backup->add_option("--db", backupOptions.db, "the database of the server")
        ->type_name("FILE")
        ->required();
    backup
        ->add_option("--to", backupOptions.backupTo,
                     "the backup file to write (replaced when the copy is whole and checked)")
        ->type_name("OUT")
        ->required();
    app.footer(
        "Signals: SIGINT and SIGTERM end the server (exit 0); SIGHUP reads --config again.\n"
        "Exit status: 0 done, 1 failed (the reason on stderr), 2 a wrong command line.");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        Fail(e.what());
        std::fprintf(stderr, "Run varnet-qserver --help for the options.\n");
        return 2;
    }
    qserver::LogLevel level = qserver::LogLevel::Info;
    qserver::ParseLogLevel(options.logLevel, level);
    qserver::SetLogLevel(level);
    if (options.hashPassword) {
        return HashPasswordCommand();
    }
    if (!options.checkConfig.empty()) {
        return CheckConfigCommand(options.checkConfig);
    }
    if (*report) {
        return ReportCommand(reportOptions);
    }
    if (*backup) {
        return BackupCommand(backupOptions);
    }
    return Serve(options);
}
