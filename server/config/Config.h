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
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/Durability.h"
#include "config/ListenerTls.h"
#include "i18n/Language.h"

namespace qserver {

// How a queue orders patients of different priority classes (docs/operations.md, "Priority
// patients"). Zero turns a part off; with no class configured the queue is first come, first
// served whatever these say.
struct FairnessConfig {
    size_t interleave = 0;  // after this many calls that passed someone over, the oldest; 0 to 100
    size_t agingMinutes = 0;  // an overtaken patient is called first this long after; 0 to 1440
};

struct QueueConfig {
    std::string id;
    std::string name;
    std::string showName;      // what displays show; empty: the name
    std::string ticketPrefix;  // the letters before a ticket's number; empty: "Q" and the id
    FairnessConfig fairness{};
    // A ticket that chose a worker (a doctor) of this queue is called only by that worker's desk;
    // once the worker has not been logged in for this long it returns to the queue's common
    // order. 0 to 1440; 0: as soon as the worker is not logged in.
    size_t chosenWorkerMinutes = 30;
    // A called patient who did not come (the desk called the next without beginning) is put
    // aside when this is above 0, and re-enters the queue after the next missedReturnAfter
    // patients when checked in again ("CheckIn"); 0: closed as not served. 0 to 100.
    size_t missedReturnAfter = 0;
    // The check-in window of a booked patient (an appointment, docs/operations.md "Appointments
    // and check-in"): from earlyMinutes before the slot's time to lateMinutes after it the patient
    // enters the queue as though arrived at the slot (or now, when earlier); before it the
    // check-in is refused with the time to come back, after it the patient is a walk-in. Each 0 to
    // 1440.
    struct CheckInWindow {
        size_t earlyMinutes = 30;
        size_t lateMinutes = 15;
    } checkIn{};
};

// A priority class of the site (the elderly, emergencies, return visits...): patients of a higher
// rank are called before those of a lower one, within the queue's fairness rule. A ticket of no
// class has rank 0.
struct PriorityClassConfig {
    std::string id;
    int rank = 1;  // 1 to 100
    // The class's name by language tag ("zh-CN", "en"): what desks and boards show. At least one.
    std::map<std::string, std::string> names;
    // Its name in language, else the one it has in another; empty when it has none.
    std::string NameIn(i18n::Language language) const;
};

struct WorkerConfig {
    std::string id;
    std::string name;
    std::string passwordHash;         // crypt(3) hash (Passwords.h); never the password itself
    std::vector<std::string> queues;  // the queues the worker calls from, first first
    // What the worker may do beyond calling its clients: "queue-state" (open and close the
    // queues it serves, "QueueState").
    std::vector<std::string> roles{};

    bool HasRole(const std::string& role) const;
    bool CallsFrom(const std::string& queueId) const;  // queueId is in queues
};

// The roles a worker can be given.
constexpr const char* kRoleQueueState = "queue-state";
// Sets or clears the priority class of a waiting ticket ("SetPriority").
constexpr const char* kRolePriority = "priority";

// A ticket kiosk: a connection that logs in as it (KioskLogin) may issue tickets.
struct KioskConfig {
    std::string id;
    std::string secretHash;                      // crypt(3) yescrypt hash of the kiosk's secret
    std::vector<std::string> queues;             // the queues it issues tickets for; empty: all
    size_t ticketsPerMinute = 30;                // over any minute; 1 to kMaxRate
    std::vector<std::string> priorityClasses{};  // the classes it may give; empty: none
};

struct DeskConfig {
    std::string address;  // the physical address of the caller at this desk
    std::string name;
    std::string callName;  // the name spoken in a call; empty: the name
    std::string lcdAddress;
    std::string scoreAddress;
    std::vector<std::string> queues;  // the desk's own queues, first first
};

// Sized for a site of about 500 desks and their displays. The bounds of every limit are checked
// by ValidateLimits (kLimitRanges in Config.cpp); none may be negative.
struct Limits {
    size_t connections = 1024;         // open connections at a time; 1 to 65536 (NetworkConfig)
    size_t callers = 2048;             // logged-in callers over all connections; 1 to 65536
    size_t callersPerConnection = 32;  // physical addresses seen on one connection; 1 to 4096
    size_t clients = 20000;            // tickets waiting or held at a time; 1 to 1000000
    // The longest text in either direction (a longer one received closes the connection), 256
    // bytes to 1 MiB: the library receives up to 1 MiB. A queue list longer than this is cut
    // (docs/protocol.md, "Queues").
    size_t maxTextBytes = 1024 * 1024;
    // The bytes that may wait to be written to a connection that does not read fast enough; a
    // text that does not fit closes the connection. maxTextBytes + 4 to 1 GiB.
    size_t maxSendQueueBytes = 16 * 1024 * 1024;
    // The bytes that may wait on all connections together. Past it, the connections with the
    // most waiting (the slowest readers) are closed, largest first, until the rest fit. At
    // least maxSendQueueBytes, at most 64 GiB.
    size_t maxPendingBytes = 256 * 1024 * 1024;
    // Tickets issued for one queue over any minute, by all kiosks together; 1 to kMaxRate.
    size_t ticketsPerQueuePerMinute = 120;
    // The scores a desk may give a finished service (the evaluation terminal's keys); each
    // from -kMaxScore to kMaxScore, minScore <= maxScore.
    int minScore = 1;
    int maxScore = 5;
    // The size the database file may grow to; a write beyond it fails as on a full disk (and the
    // command is refused with 12012). 0: no bound but the disk's.
    size_t maxDatabaseBytes = 0;
};

// The words of the clinic's announcements and list rows, sent to the desks in the worker record
// of "Login" (the library's CAnnouncementWords, docs/protocol.md). Templates: voiceCall holds
// %Id% (and may hold %Queue%, the queue a transferred ticket came from), voiceDesk %Desk% (the
// desk's call name), ledWaiting %Count%.
struct AnnouncementConfig {
    // "zh" or "en": the defaults of the words not given. The block's "language" takes the site's
    // values ("zh-CN", "en"; "zh", "cmn"), and the site's "language" when the block has none.
    std::string language = "zh";
    std::string voiceCall;
    std::string voiceDesk;
    std::string voiceNoDesk;
    std::string ledWaiting;
    std::string stateSuspended;
    std::string stateReturnVisit;
    std::string stateAssigned;
    std::string stateNormal;
};

// The announcement of a language ("zh" or "en") with every word its default.
AnnouncementConfig DefaultAnnouncement(const std::string& language);
// The words of an announcement by their keys in the "announcement" block (besides "language").
using AnnouncementWord = std::pair<const char*, std::string AnnouncementConfig::*>;
const std::vector<AnnouncementWord>& AnnouncementWords();
// Who may hold the connections, and for how long without proving who it is or saying anything.
struct NetworkConfig {
    // A connection on which no caller has logged in (and no kiosk authenticated) by then is told
    // "Error" 12019 and closed. 0: never. A desk logs in within a second of connecting; ten leave
    // room for a slow password check, and free a slot held by a silent peer soon.
    size_t loginTimeoutSeconds = 10;
    // A connection that sent no text for this long is told 12019 and closed. 0 (the default):
    // never, since a desk that only waits for its patients sends nothing for hours.
    size_t idleTimeoutSeconds = 0;
    // Open connections from one peer address at a time (a host carries all its desks on one),
    // for peers outside deskNetworks: desks behind one address (a NAT, a terminal server) are
    // bounded by limits.connections only.
    size_t connectionsPerPeer = 16;
    // Of limits.connections, this many are kept for peers in deskNetworks: others are refused
    // once only the reserve is left. Needs deskNetworks when not 0.
    size_t reservedConnections = 0;
    // The desks' networks, in CIDR form ("10.20.0.0/16", "192.168.1.7").
    std::vector<std::string> deskNetworks;
};

// The logged-in sessions' life beyond their connection (docs/protocol.md, "Resume").
struct SessionsConfig {
    // How long a session whose connection closed, or that a restart found, is kept for its desk
    // to resume it: its clients stay held meanwhile. Then it is logged off and they return to the
    // head of their queues. 0: at once, as a log-off.
    size_t graceSeconds = 120;
    // How long a resume token stays good after it was issued (each resume issues a new one). At
    // least 1.
    size_t tokenTtlSeconds = 43200;
};

// The start of a new day of service (the "dailyReset" block; without it there is none): at the
// hour, local time, ticket numbers start again at 1 in every queue, and the tickets still waiting
// from before it are closed as not served (their last event "expired"). A server that was down
// at the hour does it when it starts. Tickets a worker holds at that moment stay with the worker.
struct DailyResetConfig {
    bool enabled = false;
    size_t hour = 3;  // 0 to 23
};

// How long the history of closed tickets (their events, the scores, their rows) is kept (the
// "history" block; docs/operations.md, "History retention"). The server removes what is older,
// a small batch at a time, while it serves; open tickets and their events are never removed, and
// a ticket's events go all together, once its last one is older than the retention.
struct HistoryConfig {
    // Days kept, 0 to kMaxRetentionDays; 0: everything is kept.
    size_t retentionDays = 365;
};
constexpr size_t kMaxRetentionDays = 36500;

// TLS on the desks' connections (the "tls" block; the command line's --tls-cert, --tls-key and
// --tls-only take precedence). Without a certificate the server speaks plain TCP only.
struct TlsConfig {
    std::string certFile;  // PEM certificate (and chain) the server presents
    std::string keyFile;   // its PEM private key
    // Refuse connections that begin in plain text (closed, and logged); otherwise a port with a
    // certificate serves TLS and plain desks alike.
    bool required = false;
    // A connection that has not finished the handshake (or, where plain desks are served, not
    // sent its first byte) by then is closed. 1 to 300.
    size_t handshakeTimeoutSeconds = 10;
};

// The operators' HTTP listener of --http (the "opsHttp" block; docs/operations.md, "Health and
// metrics").
struct OpsHttpConfig {
    // The SHA-256 (64 hex digits) of the token that every request but /healthz must carry
    // ("Authorization: Bearer TOKEN"), never the token itself; written in lower case. Empty: no
    // token, and the listener then listens on a loopback address only.
    std::string tokenSha256;
    // HTTPS on the listener (ListenerTls.h); none: plain HTTP.
    ListenerTlsConfig tls;
};

// A system that registers patients through the intake API of --intake (the "intake" block's
// "clients"; docs/intake.md): the hospital information system, say.
struct IntakeClientConfig {
    std::string id;  // named in the log line of each of its requests
    // The SHA-256 (64 hex digits, lower case) of the client's token ("Authorization: Bearer
    // TOKEN"), never the token itself; unique among the clients.
    std::string tokenSha256;
    // The queues it may register patients into; at least one.
    std::vector<std::string> queues;
    // The priority classes (ids of priorityClasses) it may give a ticket or an appointment; none:
    // it gives none.
    std::vector<std::string> priorityClasses{};
    // Where the events of the tickets of those queues are posted (the "webhook" block; empty url:
    // none): an http:// or https:// URL, and the file that holds the secret the events are
    // signed with (HMAC-SHA256; the file readable by the server only, read when it starts).
    // An event not taken within timeoutSeconds (1 to 60) is tried again, with a growing delay;
    // past maxPending events waiting (1 to 1,000,000) the oldest is dropped, and logged.
    struct Webhook {
        std::string url;
        std::string secretFile;
        size_t timeoutSeconds = 5;
        size_t maxPending = 10000;
    } webhook;
};

struct IntakeConfig {
    std::vector<IntakeClientConfig> clients;
    // HTTPS on the intake API's listener (ListenerTls.h); none: plain HTTP.
    ListenerTlsConfig tls;
};

// A system that sends HL7 version 2 messages to the listener of --hl7 (the "hl7" block's
// "senders"; docs/intake.md, "HL7"), known by the first components of MSH-3 (the sending
// application) and MSH-4 (the sending facility).
struct Hl7SenderConfig {
    std::string id;  // named in the log; its tickets are kept as the intake client "hl7:ID"
    std::string application;          // MSH-3
    std::string facility;             // MSH-4; empty: any facility
    std::vector<std::string> queues;  // the queues it may register patients into; at least one
};

// A point of care (PV1-3's first component, the clinic or department a visit is registered
// for) and the queue its patients join.
struct Hl7PointOfCareConfig {
    std::string code;
    std::string queue;
};

// A doctor of the hospital's system (PV1-7's first component, the attending doctor's ID number)
// and the worker (the id in "workers") that doctor is here.
struct Hl7DoctorConfig {
    std::string code;
    std::string worker;
};

// The HL7 listener of --hl7 (the "hl7" block). The senders, the points of care and the doctors are
// read from the running configuration at every message (a reload applies them at once); the
// networks, the limits and TLS are the start's.
struct Hl7Config {
    // The peers that may connect, in CIDR form; empty: loopback only.
    std::vector<std::string> networks;
    std::vector<Hl7SenderConfig> senders;
    std::vector<Hl7PointOfCareConfig> pointsOfCare;
    // Optional: the doctor codes that are not the ids of their workers.
    std::vector<Hl7DoctorConfig> doctors;
    size_t maxMessageBytes = 65536;   // one message, its framing aside; 1024 to 1048576
    size_t maxConnections = 16;       // open at a time, from every peer; 1 to 1024
    size_t idleTimeoutSeconds = 900;  // a connection silent this long is closed; 1 to 86400
    // TLS on the listener (ListenerTls.h, the same files as the HTTP listeners'); none: TCP.
    ListenerTlsConfig tls;

    // The sender of the application and the facility, else the application's sender of any
    // facility; null when none.
    const Hl7SenderConfig* FindSender(const std::string& application,
                                      const std::string& facility) const;
    // The queue of a point of care; empty when it has none.
    std::string QueueOf(const std::string& pointOfCare) const;
    // The worker id a doctor code stands for: its entry's worker in doctors, else the code itself
    // (which the caller checks against the workers).
    std::string WorkerOf(const std::string& doctor) const;
};

// The reports of the operators' /report (the "reports" block; docs/operations.md, "Reports"):
// each is made on a thread and a database connection of its own, one at a time per client
// address.
struct ReportsConfig {
    // Reports made at once, by all clients together (a request past it gets 503); 1 to 16.
    size_t running = 2;
    // A report not made by then is abandoned and answered 503; 1 to 3600 seconds.
    size_t timeLimitSeconds = 60;
    // The rows (events and scores) a report may read; a report of more is refused (422) before
    // it reads them. 1000 to 1000000000. The default takes a year of a large clinic (540,000
    // tickets: about 2.2 million events and 0.5 million scores).
    size_t maxRows = 3000000;
};
constexpr size_t kMaxReportsRunning = 16;
constexpr size_t kMaxReportSeconds = 3600;
constexpr size_t kMinReportRows = 1000;
constexpr size_t kMaxReportRows = 1000000000;

// The thresholds of the supervisor's alerts for one queue (the "console" block's "alerts";
// docs/console.md, "The live view and its alerts"). An alert is raised while the queue's value
// is at or above its threshold, and cleared once it is below; 0: no alert of that kind.
struct AlertThresholds {
    size_t oldestWaitMinutes = 0;  // the longest wait of the tickets waiting now; 0 to 1440
    size_t waiting = 0;            // the tickets waiting now; 0 to 1000000
};
constexpr size_t kMaxAlertWaitMinutes = 1440;
constexpr size_t kMaxAlertWaiting = 1000000;

// The alerts: the default thresholds of every queue, and a queue's own where it names them (a
// key it leaves out keeps the default's).
struct AlertsConfig {
    AlertThresholds defaults;  // "default"
    struct QueueAlerts {
        std::string queue;  // a queue's id, named once
        std::optional<size_t> oldestWaitMinutes;
        std::optional<size_t> waiting;
    };
    std::vector<QueueAlerts> queues;  // "queues"
    // The thresholds in force for the queue.
    AlertThresholds For(const std::string& queueId) const;
};

// The administrator's web console of --console (the "console" block; docs/console.md).
// An account of it: a person who administers the site or watches it. The desks' workers log in
// to it with their own id and password (the role "worker": their own password only).
struct ConsoleAccountConfig {
    std::string name;          // an id, unique among the accounts and the workers' ids
    std::string role;          // "administrator" or "supervisor"
    std::string passwordHash;  // crypt(3) yescrypt hash, as a worker's (--hash-password)
};
constexpr const char* kConsoleAdministrator = "administrator";
constexpr const char* kConsoleSupervisor = "supervisor";

// A console session ends after idleMinutes without a request (1 to 1440) and absoluteHours after
// its log-in whatever it did (1 to 168); idle at most absolute.
struct ConsoleSessionsConfig {
    size_t idleMinutes = 30;
    size_t absoluteHours = 12;
};
constexpr size_t kMaxConsoleIdleMinutes = 1440;
constexpr size_t kMaxConsoleAbsoluteHours = 168;

struct ConsoleConfig {
    std::vector<ConsoleAccountConfig> accounts;
    ConsoleSessionsConfig sessions;
    // Plain HTTP beyond loopback (behind a TLS-terminating proxy on another host): the operator
    // says so here; otherwise a console without TLS listens on a loopback address only.
    bool allowPlainHttp = false;
    // HTTPS on the console's listener (ListenerTls.h): the cookie is then Secure with the
    // __Host- prefix. None: plain HTTP.
    ListenerTlsConfig tls;
    // The supervisor's alerts (the "alerts" block).
    AlertsConfig alerts;

    const ConsoleAccountConfig* FindAccount(const std::string& name) const;
};

struct Config {
    // The site's language ("language": "zh-CN" or "en"; "zh" and "cmn" read as zh-CN): the words
    // of its reports and of the server's messages meant for people, and the announcement's
    // language when the "announcement" block does not name one. English when the key is left out
    // (the announcement then keeps its own default, Chinese).
    i18n::Language language = i18n::Language::En;
    // The code page of the desks' texts (936 GBK or 65001 UTF-8): the server converts the names
    // it sends from UTF-8 to it, and the texts it receives from it to UTF-8.
    int codePage = 936;
    // The site this server serves (an id): one PostgreSQL database holds the rows of several
    // sites, each with its own active server (PostgresStore.h). An SQLite file is one site's.
    std::string site = "main";
    // What an acknowledged command survives ("durability": "process" or "power", Store.h).
    Durability durability = Durability::Power;
    std::vector<QueueConfig> queues;
    std::vector<WorkerConfig> workers;
    std::vector<DeskConfig> desks;
    std::vector<KioskConfig> kiosks;
    std::vector<PriorityClassConfig> priorityClasses;
    AnnouncementConfig announcement = DefaultAnnouncement("zh");
    Limits limits;
    NetworkConfig network;
    SessionsConfig sessions;
    DailyResetConfig dailyReset;
    HistoryConfig history;
    TlsConfig tls;
    OpsHttpConfig opsHttp;
    ReportsConfig reports;
    // How many of each desk's next patients the displays are told ("Prepare"), in the order that
    // desk will call them; 0 to 20, 0: none.
    size_t nextToPrepare = 0;
    IntakeConfig intake;
    ConsoleConfig console;
    Hl7Config hl7;

    const QueueConfig* FindQueue(const std::string& id) const;
    const WorkerConfig* FindWorker(const std::string& id) const;
    const DeskConfig* FindDesk(const std::string& address) const;
    const KioskConfig* FindKiosk(const std::string& id) const;
    const PriorityClassConfig* FindPriorityClass(const std::string& id) const;
};

constexpr size_t kMaxRate = 100000;
constexpr int kMaxScore = 1000000;

// Empty when the configuration keeps every rule above (and every queue a worker, desk or kiosk
// names exists, ids are unique, limits are in their ranges, hashes are yescrypt and every name
// passes CheckText); otherwise the first rule broken, as a sentence that begins with the field
// path (`workers[1].queues[0]: ...`).
std::string ValidateConfig(const Config& config);
// The rules of the limits alone (a part of ValidateConfig).
std::string ValidateLimits(const Limits& limits);
// Empty when hash is a yescrypt hash as crypt(3) writes one ("$y$" params "$" salt "$" hash);
// otherwise why not. Other schemes (MD5, SHA-crypt, DES) are refused: yescrypt is memory-hard.
std::string CheckPasswordHash(const std::string& hash);
// Empty when a name or text can be stored and sent whole: no NUL byte (a C string would end
// there) and no character cut at the end (a lead byte without the rest of its character) in the
// code page (936 GBK, 65001 UTF-8; any other: single bytes); otherwise why not. The
// configuration's names are UTF-8; a ticket's name arrives in the desks' code page.
std::string CheckText(const std::string& text, int codePage);
// The rules of the TLS settings alone (part of ValidateConfig; also for the command line's).
std::string ValidateTls(const TlsConfig& tls);
// The rules of the opsHttp and reports blocks alone (part of ValidateConfig).
std::string ValidateOpsHttp(const OpsHttpConfig& opsHttp, const ReportsConfig& reports);
// Empty when the network block fits the limits (timeouts, per-peer cap, reserve, CIDR networks);
// otherwise the first rule broken, named by its key.
std::string ValidateNetwork(const NetworkConfig& network, const Limits& limits);

// Reads a configuration from JSON text. False with a message in error when the text is not JSON
// (or not UTF-8), has a member of the wrong type or a key it does not know, or breaks a rule of
// ValidateConfig.
bool ParseConfig(const std::string& json, Config& config, std::string& error);
// The configuration as JSON text that ParseConfig reads back.
std::string FormatConfig(const Config& config);
// The same for a file.
bool LoadConfigFile(const std::string& path, Config& config, std::string& error);

// The built-in configuration: a small out-patient clinic (see SampleClinic.cpp), its names and
// words in one language: "en" or "zh" (the site's language en or zh-CN).
Config SampleClinic(const std::string& language = "en");
// The workers and kiosks of config that keep a hash of the sample clinic's, as "worker 1001" and
// "kiosk K01", in the configuration's order: their passwords are the demo's ("demo" and the id),
// written in the docs and in docs/examples/clinic.json for anyone to read.
std::vector<std::string> DemoCredentials(const Config& config);

}  // namespace qserver
