// ServerLife: the life of a serving varnet-qserver, from reading its configuration to its exit,
// as active server or as standby.
//
// A server refuses to start (exit 1, with the reason in the log) on a configuration that is not
// valid, on TLS settings it cannot use (a missing file, a key of another certificate), on an
// address it cannot listen on, when even the hard descriptor limit is too small for the
// configured connections (ProcessSetup.h), and on a database that is damaged (SQLite's quick
// check), cannot be written, or is in use by another server (the lock file FILE.lock names its
// pid), and on an operators' HTTP address beyond loopback without the configuration's token
// (OpsHttp::ListenProblem), and on the HTTP or HL7 listeners' TLS files it cannot use (a missing
// file, a key of another certificate: the log names the file); an option it cannot read
// (--listen, --http, --intake, --hl7, --arrivals) is a wrong
// command line (exit 2, the reason on stderr). Passwords are checked on a pool of threads
// (HashPool).
//
// SIGINT and SIGTERM tell every caller "Error" 12016, close the connections and exit with 0, or
// with 3 when the server had turned read-only after repeated store failures (commands were
// refused: the operator must look at the database before the next start). SIGHUP reads the
// configuration file again and applies it without closing a connection (ServerCore::Reload); a
// file that is not valid is refused and the running configuration kept, the reason in the log.
//
// On SQLite the server is active from its start to its end: the file is one server's. On
// PostgreSQL servers of a site share the database and the one that holds the site's lease is
// active (PostgresStore.h, docs/standby.md); the others are standby, and an active server that
// loses the lease becomes one again.
//
// Thread: one, the caller's, whose event loop (CEventLoop::Current) runs every timer and
// notification of the life; the password pool's threads never call it. Ownership: the life owns
// everything it serves with, each made when its state needs it: the configuration, the instance
// lock, the store (the SQLite store for its whole life; the PostgreSQL store from one try for the
// lease to the lease lost or the connection failed, then made anew), the network server and the
// standby responder (from the start to the end), the password pool, the core (while active; it
// refers to the store, the network server and the pool, which outlive it) and the operators'
// HTTP endpoint (while active, with --http), the intake API (with --intake) and the web console
// (with --console). options must outlive the life; the timers it sets on
// the loop are killed when it is destroyed.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/Options.h"
#include "config/Config.h"
#include "platform/Types.h"
#include "store/InstanceLock.h"

class CEventLoop;
class CTlsServerContext;

namespace qserver {

class ArrivalGenerator;
class ConsoleHttp;
class ConsoleLive;
class HashPool;
class NetworkServer;
class IntakeHttp;
class Hl7Intake;
class Hl7Listener;
class Webhooks;
class OpsHttp;
class PostgresStore;
class ServerCore;
class SqliteStore;
class StandbyResponder;
class Store;

class ServerLife {
public:
    // Starting -> Active (SQLite; PostgreSQL with the lease free) or Standby (PostgreSQL), before
    // the listeners are bound, so that the desks' first texts find the server in its state;
    // Standby -> Active (TakeOver, the lease taken) or Stopping (a signal); Active -> Standby
    // (LoseLease, the lease lost) or Stopping (a signal). A start that fails, before or after the
    // first state, ends the life at once with its exit status.
    enum class State {
        // Reading the configuration, checking the options, opening the store: nothing is
        // served yet.
        Starting,
        // Without a core: every desk is answered 12018 (StandbyResponder); the lease is tried
        // for every kLeasePollMs, on a connection made again when it failed.
        Standby,
        // The core serves on the store; the heartbeat proves the lease (PostgreSQL) every
        // kHeartbeatMs, and the operators' HTTP endpoint serves (--http).
        Active,
        // A signal asked to stop: the callers told 12016, the connections closed, the exit status
        // known.
        Stopping,
    };

    explicit ServerLife(const ServeOptions& options);
    ~ServerLife();
    ServerLife(const ServerLife&) = delete;
    ServerLife& operator=(const ServerLife&) = delete;

    // Starts, serves until SIGINT or SIGTERM and stops: the process's exit status. Called once.
    int Run();

private:
    // Starting, the checks that open nothing: the configuration, TLS, the options read at start,
    // the listening address resolved, the descriptors. The exit status when the server cannot
    // start.
    std::optional<int> Prepare();
    bool SetUpTls();
    // Starting, the rest: the store, the signals, the network server and the pool, the first
    // state, the listeners, the timers. False (exit 1) when the server cannot start.
    bool Open();
    bool OpenStore();
    void MakeNetwork();
    // The server's first state: Active on SQLite (false when the core cannot serve); on
    // PostgreSQL Standby, or Active at once when the lease is free.
    bool EnterFirstState();
    bool Listen();
    void SetTimers();

    // The transitions.
    // Starting or Standby -> Active: makes the core on the store, which loads the site's state,
    // and serves with it; false (no core) when it cannot serve.
    bool Activate();
    // Standby -> Active on the lease just taken, with the time it took logged; false (the store
    // dropped, to be made again; still Standby) when the core cannot serve.
    bool TakeOver();
    // Active -> Standby, fenced: the callers are sent to the active server (ServerCore::StandBy),
    // their connections closed, the core and the store dropped.
    void LoseLease();
    // Stopping's work, once the loop has ended on a signal: the exit status.
    int Stop();

    // What Standby and Active do: turn the loop until it ends, then make the next transition.
    void WaitForLease();
    void ServeUntilQuit();

    // The operators' HTTP endpoint while Active, with --http; false when it cannot listen.
    bool StartOps();
    // The webhooks while Active, and the intake API with --intake; false when a webhook's secret
    // cannot be read or the API cannot listen.
    bool StartIntake();
    // The web console while Active, with --console; false when it cannot listen.
    bool StartConsole();
    // The HL7 listener while Active, with --hl7; false when its TLS files cannot be used or it
    // cannot listen.
    bool StartHl7();
    // The timers.
    void OnSignals();
    // SIGHUP's work, and the console's after it wrote the file: the file read again and applied
    // by the core. The reason it was refused (logged too); empty when it was applied.
    std::string Reload();
    void Tick();
    void AddArrivals();
    void PollLease();
    void Heartbeat();
    // The core's check before an answer that needs no commit (ServerCore::SetLeaseCheck).
    bool CheckLease();
    // The lease found lost while Active: the active run ends, in Standby.
    void LeaseLost();
    // Turns the loop while bytes wait to be written, for a second at most.
    void Drain();
    Store& TheStore();

    // Declared in the order they are made: each is destroyed before what it refers to.
    const ServeOptions& m_options;
    const bool m_postgres;
    CEventLoop& m_loop;
    State m_state = State::Starting;
    Config m_config;
    std::shared_ptr<CTlsServerContext> m_tls;  // null without TLS
    ServeAddresses m_addresses;
    InstanceLock m_lock;                       // SQLite
    std::unique_ptr<SqliteStore> m_sqlite;     // SQLite
    std::unique_ptr<PostgresStore> m_shared;   // PostgreSQL; null between two tries
    bool m_unreachable = false;                // the last try to connect failed (said once)
    std::unique_ptr<NetworkServer> m_network;  // from Open on
    std::unique_ptr<HashPool> m_passwords;
    std::unique_ptr<StandbyResponder> m_standby;
    std::unique_ptr<ServerCore> m_core;  // while Active, and Stopping from Active
    bool m_leaseLost = false;            // while Active: the run ends in Standby
    std::chrono::steady_clock::time_point m_startedAt;
    std::unique_ptr<OpsHttp> m_ops;
    std::unique_ptr<IntakeHttp> m_intake;
    std::unique_ptr<ConsoleHttp> m_console;
    std::unique_ptr<ConsoleLive> m_live;  // the console's live view, on m_console
    std::unique_ptr<Webhooks> m_webhooks;
    std::unique_ptr<Hl7Intake> m_hl7Intake;
    std::unique_ptr<Hl7Listener> m_hl7;            // refers to m_hl7Intake
    std::unique_ptr<ArrivalGenerator> m_arrivals;  // with --arrivals
    long m_visitors = 0;                           // the simulated clients added
    std::vector<UINT> m_timers;
};

}  // namespace qserver
