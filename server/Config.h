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

// Sized for a site of about 500 desks and their displays; every limit stays bounded.
struct Limits {
    size_t connections = 1024;         // open connections at a time (see NetworkConfig too)
    size_t callers = 2048;             // logged-in callers over all connections
    size_t callersPerConnection = 32;  // physical addresses seen on one connection
    size_t clients = 5000;             // tickets waiting or held at a time
    // The longest text in either direction (a longer one received closes the connection). The
    // library receives up to 1 MiB; the clients limit keeps every queue list below it.
    size_t maxTextBytes = 1024 * 1024;
    // The bytes that may wait to be written to a connection that does not read fast enough; a
    // text that does not fit closes the connection. At least maxTextBytes + 4.
    size_t maxSendQueueBytes = 16 * 1024 * 1024;
    // The bytes that may wait on all connections together. Past it, the connections with the
    // most waiting (the slowest readers) are closed, largest first, until the rest fit. At
    // least maxSendQueueBytes.
    size_t maxPendingBytes = 256 * 1024 * 1024;
};

// Who may hold the connections, and for how long without proving who it is or saying anything.
struct NetworkConfig {
    // A connection on which no caller has logged in (and no kiosk authenticated) by then is told
    // "Error" 12019 and closed. 0: never.
    unsigned loginTimeoutSeconds = 60;
    // A connection that sent no text for this long is told 12019 and closed. 0 (the default):
    // never, since a desk that only waits for its patients sends nothing for hours.
    unsigned idleTimeoutSeconds = 0;
    // Open connections from one peer address at a time (a host carries all its desks on one).
    size_t connectionsPerPeer = 16;
    // Of limits.connections, this many are kept for peers in deskNetworks: others are refused
    // once only the reserve is left. Needs deskNetworks when not 0.
    size_t reservedConnections = 0;
    // The desks' networks, in CIDR form ("10.20.0.0/16", "192.168.1.7").
    std::vector<std::string> deskNetworks;
};

struct Config {
    std::vector<QueueConfig> queues;
    std::vector<WorkerConfig> workers;
    std::vector<DeskConfig> desks;
    Limits limits;
    NetworkConfig network;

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
