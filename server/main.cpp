// varnet-qserver: the reference queue server. `varnet-qserver --help` describes every option.
//
// SIGINT and SIGTERM tell every caller "Error" 12016, close the connections and exit with 0, or
// with 3 when the server had turned read-only after repeated store failures (commands were
// refused: the operator must look at the database before the next start).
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
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "Arrivals.h"
#include "Config.h"
#include "HashPool.h"
#include "InstanceLock.h"
#include "Log.h"
#include "Network.h"
#include "PasswordPrompt.h"
#include "Passwords.h"
#include "Report.h"
#include "ServerCore.h"
#include "Store.h"
#include "platform/CodePage.h"
#include "platform/EventLoop.h"
#include "platform/HostPort.h"
#include "platform/Thread.h"

namespace {

// The exit status after a shutdown of a server that was read-only.
constexpr int kExitReadOnly = 3;

volatile std::sig_atomic_t g_stop = 0;

void OnSignal(int) {
    g_stop = 1;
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
};

void Fail(const std::string& message) {
    std::fprintf(stderr, "varnet-qserver: %s\n", message.c_str());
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

bool LoadConfig(const Options& options, qserver::Config& config) {
    if (options.config.empty()) {
        config = qserver::SampleClinic(options.sample);
        return true;
    }
    std::string error;
    if (!qserver::LoadConfigFile(options.config, config, error)) {
        Fail(options.config + ": " + error);
        return false;
    }
    return true;
}

int ReportCommand(const Options& options) {
    if (access(options.db.c_str(), R_OK) != 0) {
        Fail("report: " + options.db + ": " + std::strerror(errno));
        return 1;
    }
    qserver::Config config;
    if (!LoadConfig(options, config)) {
        return 1;
    }
    qserver::SqliteStore store(options.db, qserver::SqliteStore::ForReading{});
    if (!store.IsOpen()) {
        Fail(options.db + ": " + store.Error());
        return 1;
    }
    const qserver::Report report = qserver::BuildReport(store);
    std::fputs(qserver::FormatReport(report, &config).c_str(), stdout);
    return 0;
}

// The TLS settings of the configuration with the command line's over them, and the context they
// make; false (with a message on stderr) when they are incomplete or a file cannot be used.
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
        std::fprintf(stderr, "varnet-qserver: %s\n",
                     options.tlsOnly && tls.certFile.empty()
                         ? "--tls-only needs --tls-cert FILE and --tls-key FILE"
                         : problem.c_str());
        return false;
    }
    if (tls.certFile.empty()) {
        return true;
    }
    std::string error;
    context = CTlsServerContext::Load({tls.certFile, tls.keyFile}, error);
    if (!context) {
        Fail(error);
        return false;
    }
    struct stat status {};
    if (::stat(tls.keyFile.c_str(), &status) == 0 && (status.st_mode & 0077) != 0) {
        std::fprintf(stderr,
                     "varnet-qserver: warning: the key %s can be read by other users"
                     " (chmod 600 it)\n",
                     tls.keyFile.c_str());
    }
    std::fprintf(
        stderr, "varnet-qserver: TLS with %s; %s\n", tls.certFile.c_str(),
        tls.required ? "plain connections are refused" : "plain connections are served too");
    return true;
}

int Serve(const Options& options) {
    using qserver::Log;
    using qserver::LogLevel;
    qserver::Config config;
    if (!LoadConfig(options, config)) {
        return 1;
    }
    std::shared_ptr<CTlsServerContext> tlsContext;
    if (!SetUpTls(options, config.tls, tlsContext)) {
        return 1;
    }
    std::string host;
    UINT port = 0;
    std::string error;
    if (!SplitHostPort(options.listen, host, port, error)) {
        Fail("--listen: " + error);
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
        Fail("cannot listen on " + options.listen + ": " + host + ": " + resolveError);
        return 1;
    }
    std::string descriptors;
    if (!FitDescriptors(config.limits.connections, descriptors)) {
        Fail(descriptors);
        return 1;
    }
    qserver::InstanceLock lock;
    std::string lockError;
    if (!options.db.empty() && !lock.Acquire(options.db, lockError)) {
        Fail(lockError);
        return 1;
    }
    qserver::SqliteStore store(options.db, config.limits.maxDatabaseBytes);
    if (!store.IsOpen()) {
        Fail((options.db.empty() ? std::string("the database in memory") : options.db) + ": " +
             store.Error());
        return 1;
    }

    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    Log(LogLevel::Info, "start")
        .Add("version", VARNET_VERSION)
        .Add("config", options.config.empty() ? "(sample clinic)" : options.config)
        .Add("db", options.db.empty() ? ":memory:" : options.db)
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
        Fail("cannot make a password hash (crypt_gensalt)");
        return 1;
    }
    qserver::ServerCore core(config, store, network, &passwords);
    if (!core.StartError().empty()) {
        Fail(options.db + ": " + core.StartError());
        return 1;
    }
    network.SetCore(&core);
    if (!network.Listen(host, port)) {
        Fail("cannot listen on " + options.listen + ": " +
             std::strerror(static_cast<int>(GetLastError())));
        return 1;
    }
    const std::string where =
        HostForAddress(network.Address()) + ":" + std::to_string(network.Port());
    std::printf("listening on %s\n", where.c_str());
    std::fflush(stdout);
    Log(LogLevel::Info, "listen").Add("addr", where);

    CEventLoop& loop = CEventLoop::Current();
    loop.SetTimer(100, [&loop] {
        if (g_stop) {
            loop.Quit();
        }
    });
    // Detached sessions whose grace period ended are logged off within a second of it.
    loop.SetTimer(1000, [&network, &core] { network.Gathered([&core] { core.Tick(); }); });
    std::vector<std::string> queueIds;
    for (const auto& queue : config.queues) {
        queueIds.push_back(queue.id);
    }
    qserver::ArrivalGenerator arrivals(seed, perMinute > 0 ? perMinute : 1, queueIds);
    if (perMinute > 0) {
        loop.SetTimer(1000, [&core, &arrivals, visitor = 0L]() mutable {
            for (const std::string& queueId : arrivals.NextSecond()) {
                core.AddClient(queueId, "Visitor " + std::to_string(++visitor));
            }
        });
    }
    loop.Run();

    Log(LogLevel::Info, "stop").Add("reason", "signal");
    core.Shutdown();
    for (int turn = 0; turn < 40 && network.PendingBytes() > 0; ++turn) {
        loop.RunOnce(25);
    }
    network.SetCore(nullptr);
    network.CloseAll();
    while (loop.RunOnce(0) > 0) {
    }
    if (core.ReadOnly()) {
        std::fprintf(stderr,
                     "varnet-qserver: stopped read-only after store failures: check the database"
                     " %s\n",
                     options.db.c_str());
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
                   "the configuration file, UTF-8 JSON (docs/configuration.md); default: the "
                   "built-in sample clinic")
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
                   "the SQLite database of tickets and scores; default: in memory (lost at exit)")
        ->type_name("FILE");
    app.add_option("--arrivals", options.arrivals,
                   "adds simulated clients: RATE per minute (Poisson) in random queues, the same "
                   "for the same SEED; default: none")
        ->type_name("SEED:RATE");
    app.add_option("--log-level", options.logLevel,
                   "the least level of the log lines written to stderr")
        ->check(CLI::IsMember({"debug", "info", "warn", "error"}))
        ->type_name("LEVEL")
        ->capture_default_str();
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
        "report", "prints the figures (waits, services, scores) kept in a database and exits");
    Options reportOptions;
    report->add_option("--db", reportOptions.db, "the database of the server")
        ->type_name("FILE")
        ->required();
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
    app.footer(
        "Signals: SIGINT and SIGTERM end the server (exit 0).\n"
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
    return Serve(options);
}
