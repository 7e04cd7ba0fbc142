// The configuration of the queue server: its queues, workers and desks, and the limits that
// bound what a connection can make it hold.
//
// A configuration is read from a JSON file in UTF-8 (ParseConfig) or is the built-in sample clinic
// (SampleClinic). Every fault names its field path (`desks[2].lcdAddress: ...`); a key the
// configuration does not know is refused (ConfigReader.h). Both are checked by the same rules
// (ValidateConfig), so that the protocol can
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

// A ticket kiosk: a connection that logs in as it (KioskLogin) may issue tickets.
struct KioskConfig {
    std::string id;
    std::string secretHash;           // crypt(3) yescrypt hash of the kiosk's secret
    std::vector<std::string> queues;  // the queues it issues tickets for; empty: all
    size_t ticketsPerMinute = 30;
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
    // The size the database file may grow to; a write beyond it fails as on a full disk (and the
    // command is refused with 12012). 0: no bound but the disk's.
    size_t maxDatabaseBytes = 0;
};

struct Config {
    // The code page of the desks' texts (936 GBK or 65001 UTF-8): the server converts the names
    // it sends from UTF-8 to it, and the texts it receives from it to UTF-8.
    int codePage = 936;
    std::vector<QueueConfig> queues;
    std::vector<WorkerConfig> workers;
    std::vector<DeskConfig> desks;
    std::vector<KioskConfig> kiosks;
    Limits limits;

    const QueueConfig* FindQueue(const std::string& id) const;
    const WorkerConfig* FindWorker(const std::string& id) const;
    const DeskConfig* FindDesk(const std::string& address) const;
    const KioskConfig* FindKiosk(const std::string& id) const;
};

// Empty when the configuration keeps every rule above (and every queue a worker or desk names
// exists, and ids are unique); otherwise the first rule broken, as a sentence that begins with
// the field path (`workers[1].queues[0]: ...`).
std::string ValidateConfig(const Config& config);

// Reads a configuration from JSON text. False with a message in error when the text is not JSON
// (or not UTF-8), has a member of the wrong type or a key it does not know, or breaks a rule of
// ValidateConfig.
bool ParseConfig(const std::string& json, Config& config, std::string& error);
// The same for a file.
bool LoadConfigFile(const std::string& path, Config& config, std::string& error);

// The built-in configuration: a small out-patient clinic (see SampleClinic.cpp).
Config SampleClinic();

}  // namespace qserver
