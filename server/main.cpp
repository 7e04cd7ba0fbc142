// varnet-qserver: the reference queue server.
//
//   varnet-qserver [--config FILE] [--listen ADDR:PORT] [--db FILE] [--arrivals SEED:RATE]
//                  [--tls-cert FILE --tls-key FILE [--tls-only]]
//   varnet-qserver report --db FILE [--config FILE]
//   varnet-qserver --hash-password        (reads a password from stdin, prints its hash)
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
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "Arrivals.h"
#include "Config.h"
#include "HashPool.h"
#include "InstanceLock.h"
#include "Network.h"
#include "Passwords.h"
#include "Report.h"
#include "ServerCore.h"
#include "Store.h"
#include "platform/EventLoop.h"
#include "platform/Thread.h"

namespace {

// The exit status after a shutdown of a server that was read-only.
constexpr int kExitReadOnly = 3;

volatile std::sig_atomic_t g_stop = 0;

void OnSignal(int) {
    g_stop = 1;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: varnet-qserver [--config FILE] [--listen ADDR:PORT] [--db FILE]"
                 " [--arrivals SEED:RATE]\n"
                 "                      [--tls-cert FILE --tls-key FILE [--tls-only]]\n"
                 "       varnet-qserver report --db FILE [--config FILE]\n"
                 "       varnet-qserver --hash-password\n");
    return 2;
}

int HashPasswordCommand() {
    std::string password;
    std::getline(std::cin, password);
    if (!password.empty() && password.back() == '\r') {
        password.pop_back();
    }
    const std::string hash = qserver::HashPassword(password);
    if (hash.empty()) {
        std::fprintf(stderr, "varnet-qserver: cannot hash the password\n");
        return 1;
    }
    std::printf("%s\n", hash.c_str());
    return 0;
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
    std::string listen = "127.0.0.1:7700";
    std::string db;
    std::string arrivals;
    std::string tlsCert;
    std::string tlsKey;
    bool tlsOnly = false;
};

bool ParseOptions(int argc, char** argv, int first, Options& options) {
    for (int i = first; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--tls-only") {
            options.tlsOnly = true;
            continue;
        }
        if (i + 1 >= argc) {
            return false;
        }
        std::string* target = arg == "--config"     ? &options.config
                              : arg == "--listen"   ? &options.listen
                              : arg == "--db"       ? &options.db
                              : arg == "--arrivals" ? &options.arrivals
                              : arg == "--tls-cert" ? &options.tlsCert
                              : arg == "--tls-key"  ? &options.tlsKey
                                                    : nullptr;
        if (!target) {
            return false;
        }
        *target = argv[++i];
    }
    return true;
}

bool LoadConfig(const Options& options, qserver::Config& config) {
    if (options.config.empty()) {
        config = qserver::SampleClinic();
        return true;
    }
    std::string error;
    if (!qserver::LoadConfigFile(options.config, config, error)) {
        std::fprintf(stderr, "varnet-qserver: %s: %s\n", options.config.c_str(), error.c_str());
        return false;
    }
    return true;
}

int ReportCommand(const Options& options) {
    if (options.db.empty() || access(options.db.c_str(), R_OK) != 0) {
        std::fprintf(stderr, "varnet-qserver: report needs an existing --db FILE\n");
        return 2;
    }
    qserver::Config config;
    if (!LoadConfig(options, config)) {
        return 1;
    }
    qserver::SqliteStore store(options.db, qserver::SqliteStore::ForReading{});
    if (!store.IsOpen()) {
        std::fprintf(stderr, "varnet-qserver: %s: %s\n", options.db.c_str(), store.Error().c_str());
        return 1;
    }
    const qserver::Report report = qserver::BuildReport(store.Events(), store.Scores());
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
        std::fprintf(stderr, "varnet-qserver: %s\n", error.c_str());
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
    qserver::Config config;
    if (!LoadConfig(options, config)) {
        return 1;
    }
    std::shared_ptr<CTlsServerContext> tlsContext;
    if (!SetUpTls(options, config.tls, tlsContext)) {
        return 1;
    }
    const size_t colon = options.listen.rfind(':');
    char* end = nullptr;
    const unsigned long port = colon == std::string::npos
                                   ? 70000
                                   : std::strtoul(options.listen.c_str() + colon + 1, &end, 10);
    if (colon == std::string::npos || colon == 0 || port > 65535 || *end != '\0') {
        std::fprintf(stderr, "varnet-qserver: --listen wants ADDR:PORT\n");
        return 2;
    }
    unsigned seed = 0;
    double perMinute = 0;
    if (!options.arrivals.empty() && !qserver::ParseArrivals(options.arrivals, seed, perMinute)) {
        std::fprintf(stderr, "varnet-qserver: --arrivals wants SEED:RATE\n");
        return 2;
    }
    std::string descriptors;
    if (!FitDescriptors(config.limits.connections, descriptors)) {
        std::fprintf(stderr, "varnet-qserver: %s\n", descriptors.c_str());
        return 1;
    }
    qserver::InstanceLock lock;
    std::string lockError;
    if (!options.db.empty() && !lock.Acquire(options.db, lockError)) {
        std::fprintf(stderr, "varnet-qserver: %s\n", lockError.c_str());
        return 1;
    }
    qserver::SqliteStore store(options.db, config.limits.maxDatabaseBytes);
    if (!store.IsOpen()) {
        std::fprintf(stderr, "varnet-qserver: %s: %s\n", options.db.c_str(), store.Error().c_str());
        return 1;
    }

    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    qserver::NetworkServer network(config.limits, config.network);
    if (tlsContext) {
        network.SetTls(tlsContext, config.tls.required,
                       static_cast<UINT>(config.tls.handshakeTimeoutSeconds * 1000));
    }
    qserver::HashPool passwords(PasswordThreads(), kPasswordQueue);
    // Made now, so that the first log-in with an unknown id does not make it on the loop.
    if (qserver::DecoyHash().empty()) {
        std::fprintf(stderr, "varnet-qserver: cannot make a password hash (crypt_gensalt)\n");
        return 1;
    }
    qserver::ServerCore core(config, store, network, &passwords);
    if (!core.StartError().empty()) {
        std::fprintf(stderr, "varnet-qserver: %s: %s\n", options.db.c_str(),
                     core.StartError().c_str());
        return 1;
    }
    network.SetCore(&core);
    const std::string address = options.listen.substr(0, colon);
    if (!network.Listen(address, static_cast<UINT>(port))) {
        std::fprintf(stderr, "varnet-qserver: cannot listen on %s (errno %u)\n",
                     options.listen.c_str(), static_cast<unsigned>(GetLastError()));
        return 1;
    }
    std::printf("listening on %s:%u\n", address.c_str(), network.Port());
    std::fflush(stdout);

    CEventLoop& loop = CEventLoop::Current();
    loop.SetTimer(100, [&loop] {
        if (g_stop) {
            loop.Quit();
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
                core.AddClient(queueId, "Visitor " + std::to_string(++visitor));
            }
        });
    }
    loop.Run();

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
    if (argc == 2 && std::string(argv[1]) == "--hash-password") {
        return HashPasswordCommand();
    }
    Options options;
    if (argc >= 2 && std::string(argv[1]) == "report") {
        return ParseOptions(argc, argv, 2, options) ? ReportCommand(options) : Usage();
    }
    return ParseOptions(argc, argv, 1, options) ? Serve(options) : Usage();
}
