/*
 * Runs the server from its start to its exit status as a state machine: standby, active, stopping.
 * Run checks the options in Prepare, opens the store and listeners in Open, then alternates
 * WaitForLease and ServeUntilQuit, which block in the event loop until a callback calls Quit. With
 * SQLite the server is active at once; with PostgreSQL it must first take the site's lease, and
 * m_core is made on taking it and dropped on losing it. The ops, intake, HL7 and console parts are
 * built on the core, so they start after it and are torn down before it.
 */
#include "app/ServerLife.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

#include "app/ArrivalGenerator.h"
#include "app/ProcessSetup.h"
#include "auth/HashPool.h"
#include "auth/Passwords.h"
#include "base/Log.h"
#include "console/ConsoleHttp.h"
#include "console/ConsoleLive.h"
#include "core/ServerCore.h"
#include "i18n/Catalog.h"
#include "intake/Hl7Intake.h"
#include "intake/Hl7Listener.h"
#include "intake/IntakeHttp.h"
#include "intake/Webhooks.h"
#include "network/NetworkServer.h"
#include "network/StandbyResponder.h"
#include "ops/OpsHttp.h"
#include "platform/EventLoop.h"
#include "platform/HostPort.h"
#include "platform/Thread.h"
#include "platform/Tls.h"
#include "store/postgres/PostgresStore.h"
#include "store/sqlite/SqliteStore.h"

namespace qserver {

namespace {

// The exit status after a shutdown of a server that was read-only.
constexpr int kExitReadOnly = 3;

// A thread per core left beside the loop's, at least one, at most four: more would only let a
// brute force take more of the machine.
size_t PasswordThreads() {
    const unsigned cores = std::thread::hardware_concurrency();
    // hardware_concurrency gives 0 when the count is unknown; the test sends that to one thread
    // and keeps cores - 1 from wrapping. Three cores give 2 threads, five give 4, and sixteen are
    // held at 4.
    return cores <= 2 ? 1 : std::min<size_t>(cores - 1, 4);
}
// Log-ins that may wait for a thread (a wave of 500 desks after a network drop takes a few
// seconds to check); more are refused with 12015 at once.
constexpr size_t kPasswordQueue = 512;

// Why the server does not start, as a line of its log.
void StartFailed(const std::string& reason) {
    Log(LogLevel::Error, "start_failed").Add("reason", reason);
}

}  // namespace

ServerLife::ServerLife(const ServeOptions& options)
    : m_options(options),
      m_postgres(PostgresStore::IsConnectionString(options.db)),
      m_loop(CEventLoop::Current()) {}

ServerLife::~ServerLife() {
    // The timers' callbacks capture this, so they must not outlive the object.
    for (const UINT timer : m_timers) {
        m_loop.KillTimer(timer);
    }
}

int ServerLife::Run() {
    // The optional holds an exit status only when the start is refused: 2 for addresses that
    // cannot be read, 1 for the other reasons.
    if (const std::optional<int> refused = Prepare()) {
        return *refused;
    }
    if (!Open()) {
        return 1;
    }
    while (m_state != State::Stopping) {
        if (m_state == State::Standby) {
            WaitForLease();
        } else {
            ServeUntilQuit();
        }
    }
    return Stop();
}

// These checks run before the store is opened, so a refusal leaves the database and its lock file
// alone. Their order matters: LoadConfig fills m_config, SetUpTls lays the command line's files
// over it, and the listen checks after ReadServeAddresses use the hosts it puts in m_addresses.
std::optional<int> ServerLife::Prepare() {
    std::string error;
    if (!LoadConfig(m_options.config, m_options.sample, m_config, error)) {
        StartFailed(error);
        return 1;
    }
    const std::string demo =
        DemoPasswordProblem(m_options.config, m_config, m_options.allowDemoPasswords);
    if (!demo.empty()) {
        StartFailed(demo);
        return 1;
    }
    if (!SetUpTls()) {
        return 1;
    }
    if (!ReadServeAddresses(m_options, m_addresses, error)) {
        // Unreadable addresses are a mistake on the command line, so they get a plain sentence and
        // status 2 instead of a start_failed line.
        PrintFailure(error);
        return 2;
    }
    // An empty --http option means no ops listener, so there is no address to judge; the console
    // check below follows the same rule.
    const std::string opsProblem =
        m_options.http.empty() ? std::string()
                               : OpsHttp::ListenProblem(m_addresses.httpHost, m_config.opsHttp,
                                                        "--http " + m_options.http);
    if (!opsProblem.empty()) {
        StartFailed(opsProblem);
        return 1;
    }
    const std::string consoleProblem =
        m_options.console.empty()
            ? std::string()
            : ConsoleHttp::ListenProblem(m_addresses.consoleHost, m_config.console,
                                         m_config.console.tls.Enabled(),
                                         "--console " + m_options.console);
    if (!consoleProblem.empty()) {
        StartFailed(consoleProblem);
        return 1;
    }
    const std::string resolveError = ResolveError(m_addresses.host);
    if (!resolveError.empty()) {
        StartFailed("cannot listen on " + m_options.listen + ": " + m_addresses.host + ": " +
                    resolveError);
        return 1;
    }
    if (!FitDescriptors(m_config.limits.connections, error)) {
        StartFailed(error);
        return 1;
    }
    return std::nullopt;
}

// The TLS settings of the configuration with the command line's over them, and the context they
// make; false (with the reason in the log) when they are incomplete or a file cannot be used.
// The context stays null when TLS is not asked for.
bool ServerLife::SetUpTls() {
    TlsConfig& tls = m_config.tls;
    // Either option replaces both files, so a certificate from the command line is not paired with
    // a key from the configuration. With only --tls-cert given, keyFile becomes empty and
    // ValidateTls has to judge that.
    if (!m_options.tlsCert.empty() || !m_options.tlsKey.empty()) {
        tls.certFile = m_options.tlsCert;
        tls.keyFile = m_options.tlsKey;
    }
    // The command line can only tighten this: without --tls-only the configuration's value stands.
    tls.required = tls.required || m_options.tlsOnly;
    const std::string problem = ValidateTls(tls);
    if (!problem.empty()) {
        StartFailed(m_options.tlsOnly && tls.certFile.empty()
                        ? "--tls-only needs --tls-cert FILE and --tls-key FILE"
                        : problem);
        return false;
    }
    if (tls.certFile.empty()) {
        return true;
    }
    std::string error;
    m_tls = CTlsServerContext::Load({tls.certFile, tls.keyFile}, error);
    if (!m_tls) {
        StartFailed(error);
        return false;
    }
    WarnIfKeyReadable(tls.keyFile);
    Log(LogLevel::Info, "tls")
        .Add("cert", tls.certFile)
        .Add("plain", tls.required ? "refused" : "served");
    return true;
}

// The steps depend on each other. MakeNetwork comes before the standby responder and the core,
// since both are built on the network. EnterFirstState comes before Listen, so the network has
// something to answer with when the first connection arrives. The timers come last because their
// callbacks use all of these. A step that fails ends the start with status 1.
bool ServerLife::Open() {
    if (!OpenStore()) {
        return false;
    }
    InstallSignalHandlers();
    Log(LogLevel::Info, "start")
        .Add("version", VARNET_VERSION)
        .Add("config", m_options.config.empty() ? "(sample clinic)" : m_options.config)
        .Add("db", m_options.db.empty() ? ":memory:" : m_options.db)
        .Add("site", m_config.site)
        .Add("durability", m_config.durability == Durability::Power ? "power" : "process")
        .Add("queues", m_config.queues.size())
        .Add("workers", m_config.workers.size())
        .Add("desks", m_config.desks.size())
        .Add("language", i18n::LanguageTag(m_config.language));
    // Without its catalog a Chinese site's reports and messages stay English: said once, here.
    if (!i18n::HasCatalog(m_config.language)) {
        Log(LogLevel::Warn, "catalog_missing")
            .Add("language", i18n::LanguageTag(m_config.language))
            .Add("reason",
                 "share/locale/zh_CN/LC_MESSAGES/varnet.mo not found beside the "
                 "program nor in the installation: texts stay in English");
    }
    if (!m_options.config.empty()) {
        for (const std::string& credential : DemoCredentials(m_config)) {
            Log(LogLevel::Warn, "demo_password")
                .Add("holder", credential)
                .Add("reason", "served with --allow-demo-passwords");
        }
    }
    MakeNetwork();
    // Made now, so that the first log-in with an unknown id does not make it on the loop.
    if (DecoyHash().empty()) {
        StartFailed("cannot make a password hash (crypt_gensalt)");
        return false;
    }
    m_standby = std::make_unique<StandbyResponder>(*m_network);
    // StartOps, StartIntake, StartHl7 and StartConsole return true when there is no core, so a
    // standby passes this chain with only the main listener open. WaitForLease calls them again
    // after a takeover.
    if (!EnterFirstState() || !Listen() || !StartOps() || !StartIntake() || !StartHl7() ||
        !StartConsole()) {
        return false;
    }
    const std::string where =
        HostForAddress(m_network->Address()) + ":" + std::to_string(m_network->Port());
    std::printf("listening on %s\n", where.c_str());
    // On a pipe stdout is buffered in blocks, so without the flush a program waiting for this line
    // could wait until the server exits.
    std::fflush(stdout);
    Log(LogLevel::Info, "listen").Add("addr", where);
    SetTimers();
    return true;
}

// SQLite: the file, one server's (the lock file keeps a second one out). PostgreSQL: the site's
// share of the database, opened once to be sure of it before the server listens.
bool ServerLife::OpenStore() {
    if (m_postgres) {
        m_shared = std::make_unique<PostgresStore>(m_options.db, m_config.site);
        if (!m_shared->IsOpen()) {
            StartFailed("the PostgreSQL database: " + m_shared->Error());
            return false;
        }
        return true;
    }
    std::string lockError;
    // A database in memory has no file to share and needs no lock. For a file the lock is taken
    // before SqliteStore is made, so a second server is turned away before it opens the database.
    if (!m_options.db.empty() && !m_lock.Acquire(m_options.db, lockError)) {
        StartFailed(lockError);
        return false;
    }
    m_sqlite = std::make_unique<SqliteStore>(m_options.db, m_config.limits.maxDatabaseBytes,
                                             m_config.durability);
    if (!m_sqlite->IsOpen()) {
        StartFailed((m_options.db.empty() ? std::string("the database in memory") : m_options.db) +
                    ": " + m_sqlite->Error());
        return false;
    }
    return true;
}

void ServerLife::MakeNetwork() {
    m_network = std::make_unique<NetworkServer>(m_config.limits, m_config.network);
    if (m_tls) {
        m_network->SetTls(m_tls, m_config.tls.required,
                          static_cast<UINT>(m_config.tls.handshakeTimeoutSeconds * 1000));
    }
    m_passwords = std::make_unique<HashPool>(PasswordThreads(), kPasswordQueue);
}

// With SQLite a failed Activate fails the start. With PostgreSQL the standby state and its
// responder are set before the lease is tried, so a lease held elsewhere leaves a server that can
// still answer its port.
bool ServerLife::EnterFirstState() {
    m_startedAt = std::chrono::steady_clock::now();
    if (!m_postgres) {
        return Activate();
    }
    // A server that finds the lease free is active before it listens.
    m_state = State::Standby;
    m_network->SetCore(m_standby.get());
    // The result of TakeOver is not passed on: when it fails, the server goes on as a standby and
    // PollLease tries again with a new connection.
    if (m_shared->TryLease()) {
        TakeOver();
    }
    return true;
}

bool ServerLife::Listen() {
    // A clock that a kiosk sets is the simulator's server's, never a clinic's.
    if (m_options.simulatedClock && m_addresses.host != "127.0.0.1" && m_addresses.host != "::1") {
        StartFailed(
            "--simulated-clock listens on a loopback address only (127.0.0.1 or ::1), "
            "not on " +
            m_options.listen);
        return false;
    }
    if (!m_network->Listen(m_addresses.host, m_addresses.port)) {
        StartFailed("cannot listen on " + m_options.listen + ": " +
                    std::strerror(static_cast<int>(GetLastError())));
        return false;
    }
    return true;
}

void ServerLife::SetTimers() {
    // The signal handlers only set flags, so this timer is what turns a signal into action,
    // normally within about 100 ms.
    m_timers.push_back(m_loop.SetTimer(100, [this] { OnSignals(); }));
    // Detached sessions whose grace period ended are logged off within a second of it; the daily
    // reset comes within a second of its hour.
    m_timers.push_back(m_loop.SetTimer(1000, [this] { Tick(); }));
    // The generator is made once and lives through lease changes; with perMinute at 0 there is
    // none, and no timer that would use it.
    if (m_addresses.perMinute > 0) {
        std::vector<std::string> queueIds;
        for (const auto& queue : m_config.queues) {
            queueIds.push_back(queue.id);
        }
        m_arrivals = std::make_unique<ArrivalGenerator>(m_addresses.seed, m_addresses.perMinute,
                                                        std::move(queueIds));
        m_timers.push_back(m_loop.SetTimer(1000, [this] { AddArrivals(); }));
    }
    // The standby tries for the lease (connecting again when its connection failed); the active
    // one proves it every kHeartbeatMs, which also keeps its idle session alive.
    if (m_postgres) {
        // Both timers run in either state, and each returns at once in the other's: PollLease when
        // there is a core, Heartbeat when there is none.
        m_timers.push_back(m_loop.SetTimer(kLeasePollMs, [this] { PollLease(); }));
        m_timers.push_back(m_loop.SetTimer(kHeartbeatMs, [this] { Heartbeat(); }));
    }
}

// Makes the core from the store and hands the network to it. SetCore and State::Active come last,
// so until the core is fully set up a standby's responder stays in place. After a failure m_core
// is null again, which is how the other methods tell a standby from an active server.
bool ServerLife::Activate() {
    m_core = std::make_unique<ServerCore>(m_config, TheStore(), *m_network, m_passwords.get());
    // On PostgreSQL a read of the state that failed is an error too: a core that started
    // without the site's tickets would give their numbers again.
    const std::string failure = !m_core->StartError().empty() ? m_core->StartError()
                                : m_postgres                  ? m_shared->Error()
                                                              : "";
    if (!failure.empty()) {
        StartFailed((m_postgres ? std::string("the PostgreSQL database") : m_options.db) + ": " +
                    failure);
        m_core.reset();
        return false;
    }
    if (m_postgres) {
        // When this check answers false, CheckLease has already marked the lease lost and told the
        // loop to quit, so the core's caller need not do either.
        m_core->SetLeaseCheck([this] { return CheckLease(); });
    }
    m_core->SetSlowCommandMs(m_options.slowCommandMs);
    if (m_options.simulatedClock) {
        m_core->UseSimulatedClock();
    }
    m_network->SetCore(m_core.get());
    m_state = State::Active;
    return true;
}

bool ServerLife::TakeOver() {
    if (!Activate()) {
        // Without a store PollLease opens a new connection before it tries for the lease again,
        // instead of using one on which the core could not start.
        m_shared.reset();
        return false;
    }
    // after_ms counts from EnterFirstState, and a later takeover does not restart it: a server
    // that waited 90 s logs about 90000, and a second takeover an hour on logs the whole time
    // since the start.
    Log(LogLevel::Info, "active")
        .Add("site", m_config.site)
        .Add("after_ms",
             static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - m_startedAt)
                                        .count()));
    return true;
}

// An open store gets here only after EnterFirstState found the lease taken, since LoseLease and a
// failed TakeOver both drop m_shared. It gets one more direct try; otherwise the loop runs until
// PollLease has the lease and quits it.
void ServerLife::WaitForLease() {
    if (!m_shared || !m_shared->IsOpen() || !m_shared->TryLease()) {
        Log(LogLevel::Info, "standby").Add("site", m_config.site);
        m_loop.Run();  // until the lease is taken, or a signal
    }
    // A signal and a taken lease end Run in the same way, so the stop is tested first; otherwise a
    // server asked to stop would build a core and open its listeners.
    if (StopAsked()) {
        m_state = State::Stopping;
        return;
    }
    if (TakeOver()) {
        // The results are not used here: a listener that cannot start logs its own failure and the
        // server stays active without it, whereas the same failure in Open ends the start.
        StartOps();
        StartIntake();
        StartConsole();
        StartHl7();
    }
    // else a new connection, a new try
}

void ServerLife::ServeUntilQuit() {
    m_loop.Run();  // until a signal, or the lease lost
    // A stop wins when the lease was lost as well, and a quit with neither reason also ends the
    // server.
    if (StopAsked() || !m_leaseLost) {
        m_state = State::Stopping;
        return;
    }
    LoseLease();
}

void ServerLife::LoseLease() {
    Log(LogLevel::Error, "lease lost").Add("site", m_config.site).Add("error", m_shared->Error());
    // Each part goes before what it was built on: m_live before m_console, m_hl7 before
    // m_hl7Intake, and all of them before m_core. Stop keeps the same order.
    m_live.reset();
    m_console.reset();
    m_hl7.reset();
    m_hl7Intake.reset();
    m_intake.reset();
    m_webhooks.reset();
    m_ops.reset();
    m_core->StandBy();
    // Bytes still queued for the connections get their chance to go out before CloseConnections.
    // The core stays in place meanwhile, because the loop turns in Drain and timers may still call
    // it.
    Drain();
    m_network->SetCore(m_standby.get());
    m_network->CloseConnections();
    // The core goes before the store it was built on. A null m_core lets PollLease work again, and
    // a null m_shared makes it connect anew.
    m_core.reset();
    m_shared.reset();
    m_leaseLost = false;  // also what the timers said while the callers were told
    m_state = State::Standby;
}

int ServerLife::Stop() {
    Log(LogLevel::Info, "stop").Add("reason", "signal");
    m_live.reset();
    m_console.reset();
    m_hl7.reset();
    m_hl7Intake.reset();
    m_intake.reset();
    m_webhooks.reset();
    m_ops.reset();
    if (m_core) {
        m_core->Shutdown();
    }
    Drain();
    // The core is detached only after Drain, and before CloseAll, so no core is set on the network
    // while its connections are closed.
    m_network->SetCore(nullptr);
    m_network->CloseAll();
    while (m_loop.RunOnce(0) > 0) {
    }
    // m_core is kept until here because it decides the status: 3 when it was read-only, otherwise
    // 0, also for a standby that has no core.
    if (m_core && m_core->ReadOnly()) {
        Log(LogLevel::Error, "stopped_read_only")
            .Add("db", m_options.db)
            .Add("reason", "the server was read-only after store failures: check the database");
        return kExitReadOnly;
    }
    return 0;
}

// A standby has no core to report on (a load balancer finds its port closed).
bool ServerLife::StartOps() {
    if (m_options.http.empty() || !m_core) {
        return true;
    }
    m_ops = std::make_unique<OpsHttp>(m_loop, *m_core, *m_network, TheStore(), m_options.db);
    std::string httpError;
    if (!m_ops->Start(m_addresses.httpHost, static_cast<uint16_t>(m_addresses.httpPort), httpError,
                      ListenerTlsFiles(m_config.opsHttp.tls))) {
        m_ops.reset();
        Log(LogLevel::Error, "http_failed").Add("addr", m_options.http).Add("error", httpError);
        return false;
    }
    Log(LogLevel::Info, "http_listen")
        .Add("addr", HostForAddress(m_addresses.httpHost) + ":" + std::to_string(m_ops->Port()))
        .Add("token", m_config.opsHttp.tokenSha256.empty() ? "none" : "required")
        .Add("tls", m_config.opsHttp.tls.Enabled() ? "on" : "off");
    return true;
}

bool ServerLife::StartIntake() {
    if (!m_core) {
        return true;
    }
    std::string error;
    // The webhooks do not depend on the intake listener, so they start before the --intake option
    // is looked at and run without one.
    m_webhooks = std::make_unique<Webhooks>(m_loop, *m_core, TheStore());
    if (!m_webhooks->Start(error)) {
        m_webhooks.reset();
        Log(LogLevel::Error, "webhooks_failed").Add("error", error);
        return false;
    }
    if (m_options.intake.empty()) {
        return true;
    }
    m_intake = std::make_unique<IntakeHttp>(m_loop, *m_core, TheStore());
    if (!m_intake->Start(m_addresses.intakeHost, static_cast<uint16_t>(m_addresses.intakePort),
                         error, ListenerTlsFiles(m_config.intake.tls))) {
        m_intake.reset();
        Log(LogLevel::Error, "intake_failed").Add("addr", m_options.intake).Add("error", error);
        return false;
    }
    Log(LogLevel::Info, "intake_listen")
        .Add("addr",
             HostForAddress(m_addresses.intakeHost) + ":" + std::to_string(m_intake->Port()))
        .Add("clients", m_config.intake.clients.size())
        .Add("tls", m_config.intake.tls.Enabled() ? "on" : "off");
    return true;
}

bool ServerLife::StartHl7() {
    if (m_options.hl7.empty() || !m_core) {
        return true;
    }
    std::shared_ptr<CTlsServerContext> tls;
    std::string error;
    const ListenerTlsConfig& files = m_config.hl7.tls;
    if (files.Enabled()) {
        WarnIfKeyReadable(files.keyFile);
        tls = CTlsServerContext::Load({files.certFile, files.keyFile}, error);
    }
    m_hl7Intake = std::make_unique<Hl7Intake>(*m_core, TheStore());
    m_hl7 = std::make_unique<Hl7Listener>(m_loop, *m_hl7Intake, m_config.hl7);
    // A plain listener is started with a null context too, so a failed load is tested apart.
    // Without this test a listener configured for TLS would be started just like a plain one.
    if ((files.Enabled() && !tls) ||
        !m_hl7->Start(m_addresses.hl7Host, static_cast<uint16_t>(m_addresses.hl7Port), tls,
                      error)) {
        m_hl7.reset();
        m_hl7Intake.reset();
        Log(LogLevel::Error, "hl7_failed").Add("addr", m_options.hl7).Add("error", error);
        return false;
    }
    Log(LogLevel::Info, "hl7_listen")
        .Add("addr", HostForAddress(m_addresses.hl7Host) + ":" + std::to_string(m_hl7->Port()))
        .Add("senders", m_config.hl7.senders.size())
        .Add("tls", files.Enabled() ? "on" : "off");
    return true;
}

bool ServerLife::StartConsole() {
    if (m_options.console.empty() || !m_core) {
        return true;
    }
    std::string error;
    // When the constructor of ConsoleHttp throws, m_console stays null and the test below takes
    // the failure path with the exception's text in error.
    try {
        ConsoleHttp::Options options;
        options.webRoot = ConsoleHttp::DefaultWebRoot();
        options.tls = m_config.console.tls.Enabled();
        options.configFile = m_options.config;
        options.reload = [this] {
            std::string refused;
            // refused is captured by reference and returned right after, so this relies on
            // Gathered running the callback before it returns.
            m_network->Gathered([this, &refused] { refused = Reload(); });
            return refused;
        };
        m_console = std::make_unique<ConsoleHttp>(m_loop, *m_core, TheStore(), *m_passwords,
                                                  std::move(options));
        m_live = std::make_unique<ConsoleLive>(m_loop, *m_console);
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (!m_console ||
        !m_console->Start(m_addresses.consoleHost, static_cast<uint16_t>(m_addresses.consolePort),
                          error, ListenerTlsFiles(m_config.console.tls))) {
        m_live.reset();
        m_console.reset();
        Log(LogLevel::Error, "console_failed").Add("addr", m_options.console).Add("error", error);
        return false;
    }
    Log(LogLevel::Info, "console_listen")
        .Add("addr",
             HostForAddress(m_addresses.consoleHost) + ":" + std::to_string(m_console->Port()))
        .Add("accounts", m_config.console.accounts.size())
        .Add("tls", m_config.console.tls.Enabled() ? "on" : "off");
    return true;
}

void ServerLife::OnSignals() {
    if (StopAsked()) {
        m_loop.Quit();
    }
    // The request is taken before the state is looked at, so a SIGHUP to a standby is refused for
    // good and not saved up for its takeover.
    if (!TakeReloadAsked()) {
        return;
    }
    if (m_core) {
        m_network->Gathered([this] { Reload(); });
    } else {
        Log(LogLevel::Warn, "reload_refused")
            .Add("reason",
                 "a standby applies no configuration: it serves with the one "
                 "it started with once it takes the lease");
    }
}

// SIGHUP: the file again, applied by the core; refused (and logged) when it is not valid.
std::string ServerLife::Reload() {
    if (m_options.config.empty()) {
        const std::string reason =
            "the server runs the built-in sample clinic: there is no file to read";
        Log(LogLevel::Warn, "reload_refused").Add("reason", reason);
        return reason;
    }
    // The file is read into a Config of its own, so one that fails to load or is refused leaves
    // the running configuration alone.
    Config next;
    std::string error;
    if (!LoadConfig(m_options.config, m_options.sample, next, error)) {
        Log(LogLevel::Error, "reload_refused")
            .Add("file", m_options.config)
            .Add("reason", error + "; the running configuration is kept");
        m_core->RecordReload(false);
        return error;
    }
    const std::string demo =
        DemoPasswordProblem(m_options.config, next, m_options.allowDemoPasswords);
    if (!demo.empty()) {
        Log(LogLevel::Error, "reload_refused")
            .Add("file", m_options.config)
            .Add("reason", demo + "; the running configuration is kept");
        return demo;
    }
    std::string refused = m_core->Reload(next);
    // The webhooks follow only once the core has accepted, and they take the configuration from
    // the core. Their refusal is logged but not returned, so the console still sees the reload as
    // applied.
    if (refused.empty() && m_webhooks && !m_webhooks->Configure(m_core->GetConfig(), error)) {
        Log(LogLevel::Error, "webhooks_reload_refused")
            .Add("reason", error + "; the webhooks keep their receivers as they were");
    }
    return refused;
}

void ServerLife::Tick() {
    if (m_core) {
        m_network->Gathered([this] { m_core->Tick(); });
    }
}

void ServerLife::AddArrivals() {
    for (const std::string& queueId : m_arrivals->NextSecond()) {
        // NextSecond is called without a core too, so the generator keeps its pace. Visitors it
        // makes meanwhile are dropped and use up no number.
        if (m_core) {
            m_core->AddClient(queueId, "Visitor " + std::to_string(++m_visitors));
        }
    }
}

void ServerLife::PollLease() {
    if (m_core) {
        return;
    }
    if (!m_shared || !m_shared->IsOpen()) {
        m_shared = std::make_unique<PostgresStore>(m_options.db, m_config.site);
        if (!m_shared->IsOpen()) {
            // m_unreachable holds an outage to one log line: the first failed connection sets it,
            // and the next one that opens clears it.
            if (!m_unreachable) {
                Log(LogLevel::Error, "database").Add("error", m_shared->Error());
            }
            m_unreachable = true;
            return;
        }
        m_unreachable = false;
    }
    // The lease is only taken here; WaitForLease builds the core once Run has returned, outside
    // this timer's callback.
    if (m_shared->TryLease()) {
        m_loop.Quit();
    }
}

void ServerLife::Heartbeat() {
    // The test of m_core also guards m_shared, which can be null while the server is a standby.
    if (m_core && !m_shared->HoldsLease(true)) {
        LeaseLost();
    }
}

bool ServerLife::CheckLease() {
    if (m_shared->HoldsLease()) {
        return true;
    }
    LeaseLost();
    return false;
}

// Only sets the flag and quits, because CheckLease can come here from inside the core. Destroying
// the core at this point would pull it from under its own call; ServeUntilQuit does it after the
// loop has returned.
void ServerLife::LeaseLost() {
    m_leaseLost = true;
    m_loop.Quit();
}

void ServerLife::Drain() {
    // The limit of 40 turns keeps a peer that does not read from holding up a stop or a change to
    // standby; with nothing pending the loop ends at once.
    for (int turn = 0; turn < 40 && m_network->PendingBytes() > 0; ++turn) {
        m_loop.RunOnce(25);
    }
}

Store& ServerLife::TheStore() {
    // Needs the store to exist: m_shared is null between a lost lease and the next connection, so
    // the start methods test m_core first. The cast gives both branches the type Store, as the two
    // store classes do not convert to each other.
    return m_postgres ? static_cast<Store&>(*m_shared) : *m_sqlite;
}

}  // namespace qserver
