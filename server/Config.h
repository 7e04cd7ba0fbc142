// The configuration of the queue server: its queues, workers and desks, and the limits that
// bound what a connection can make it hold.
//
// A configuration is read from a JSON file (ParseConfig) or is the built-in sample clinic
// (SampleClinic). Both are checked by the same rules (ValidateConfig), so that the protocol can
// carry every id: ids are made of letters, digits, "_" and "-" only (they travel in comma and "|"
// lists and after section markers), queue ids are digits only (a desk finds a queue by the digits
// of its id), a worker id is never also a queue id (the worker's own list is addressed by the
// worker's id where a queue id goes), and no name holds a backtick (it would begin a section).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qserver {

struct QueueConfig {
    std::string id;
    std::string name;
    std::string showName;      // what displays show; empty: the name
    std::string ticketPrefix;  // the letters before a ticket's number; empty: "Q" and the id
};

struct WorkerConfig {
    std::string id;
    std::string name;
    std::string passwordHash;         // crypt(3) hash (Passwords.h); never the password itself
    std::vector<std::string> queues;  // the queues the worker calls from, first first
};

struct DeskConfig {
    std::string address;  // the physical address of the caller at this desk
    std::string name;
    std::string callName;  // the name spoken in a call; empty: the name
    std::string lcdAddress;
    std::string scoreAddress;
    std::vector<std::string> queues;  // the desk's own queues, first first
};

struct Limits {
    size_t connections = 64;           // open connections at a time
    size_t callers = 256;              // logged-in callers over all connections
    size_t callersPerConnection = 32;  // physical addresses seen on one connection
    size_t clients = 5000;             // tickets waiting or held at a time
    // The longest text in either direction (a longer one received closes the connection). The
    // library receives up to 1 MiB; the clients limit keeps every queue list below it.
    size_t maxTextBytes = 1024 * 1024;
    // The bytes that may wait to be written to a connection that does not read fast enough; a
    // text that does not fit closes the connection. At least maxTextBytes + 4.
    size_t maxSendQueueBytes = 16 * 1024 * 1024;
};

// The logged-in sessions' life beyond their connection (docs/protocol.md, "Resume").
struct SessionsConfig {
    // How long a session whose connection closed, or that a restart found, is kept for its desk
    // to resume it: its clients stay held meanwhile. Then it is logged off and they return to the
    // head of their queues. 0: at once, as a log-off.
    long long graceSeconds = 120;
    // How long a resume token stays good after it was issued (each resume issues a new one). At
    // least 1.
    long long tokenTtlSeconds = 43200;
};

struct Config {
    std::vector<QueueConfig> queues;
    std::vector<WorkerConfig> workers;
    std::vector<DeskConfig> desks;
    Limits limits;
    SessionsConfig sessions;

    const QueueConfig* FindQueue(const std::string& id) const;
    const WorkerConfig* FindWorker(const std::string& id) const;
    const DeskConfig* FindDesk(const std::string& address) const;
};

// Empty when the configuration keeps every rule above (and every queue a worker or desk names
// exists, and ids are unique); otherwise the first rule broken, as a sentence.
std::string ValidateConfig(const Config& config);

// Reads a configuration from JSON text. False with a message in error when the text is not JSON,
// has a member of the wrong type, or breaks a rule of ValidateConfig.
bool ParseConfig(const std::string& json, Config& config, std::string& error);
// The same for a file.
bool LoadConfigFile(const std::string& path, Config& config, std::string& error);

// The built-in configuration: a small out-patient clinic (see SampleClinic.cpp).
Config SampleClinic();

}  // namespace qserver
