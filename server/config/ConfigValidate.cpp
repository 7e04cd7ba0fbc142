// The checks of a configuration (ValidateConfig and its parts): every problem named with the
// path of the field.
#include "config/Config.h"

#include "config/AddressRange.h"
#include "config/ConfigBounds.h"
#include "config/ConfigReader.h"
#include "wire/DeskCodePage.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

namespace qserver {

using namespace config_bounds;

namespace {

// Tests ASCII ranges rather than calling isalnum, so the answer does not depend on the locale and
// a byte of a multi-byte UTF-8 character is refused.
bool IsIdChar(char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           ch == '_' || ch == '-';
}

// Serves the site, workers, desk addresses, kiosks, intake clients, senders, console accounts,
// priority classes and ticket prefixes alike. A change here widens or narrows them together, and
// the callers' messages spell out the same limits in words, so they must change with it.
bool IsId(const std::string& id) {
    if (id.empty() || id.size() > 32) {
        return false;
    }
    for (char ch : id) {
        if (!IsIdChar(ch)) {
            return false;
        }
    }
    return true;
}

// An empty id passes the loop untouched, so the return tests for it. The length is left to the
// caller: ValidateConfig adds its own limit of 32 for queue ids.
bool IsDigits(const std::string& id) {
    for (char ch : id) {
        if (ch < '0' || ch > '9') {
            return false;
        }
    }
    return !id.empty();
}

// Why a name cannot be carried whole; empty when it can. Names are kept in UTF-8, as the
// configuration file holds them.
std::string NameProblem(const std::string& name) {
    // CheckText does not look for backticks, so this is a test of its own. The backtick is ASCII
    // and never part of a longer UTF-8 character, which makes a plain byte search enough.
    if (name.find('`') != std::string::npos) {
        return "holds a backtick (expected a name without `)";
    }
    // Checked as UTF-8 whatever config.codePage says; whether the desks' code page can hold the
    // name is the question of CheckNamesFit. An empty name has no problem here, so a caller that
    // needs a name tests for that itself.
    const std::string problem = CheckText(name, 65001);
    return problem.empty() ? "" : problem + " (expected a whole name)";
}

bool IsCryptBase64(char ch) {
    return ch == '.' || ch == '/' || (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') ||
           (ch >= 'A' && ch <= 'Z');
}

// Looks each id up in config and returns the first problem with the item's full path, such as
// "desks[2].queues[1]: names the unknown queue". An empty list passes: workers, desks and kiosks
// may have none, while ValidateIntake and ValidateHl7 refuse an empty list before they call this.
std::string CheckQueueRefs(const Config& config, const std::vector<std::string>& queues,
                           const std::string& path) {
    std::set<std::string> seen;
    for (size_t i = 0; i < queues.size(); ++i) {
        const std::string item = ItemPath(path, i);
        if (!config.FindQueue(queues[i])) {
            return item + ": names the unknown queue " + Quoted(queues[i]) +
                   " (expected the id of a queue in \"queues\")";
        }
        // insert gives false in second when the set already holds the id, so the test and the
        // recording are one step.
        if (!seen.insert(queues[i]).second) {
            return item + ": names the queue " + Quoted(queues[i]) + " twice";
        }
    }
    return {};
}

// Every name the server sends must be writable in the desks' code page.
std::string CheckNamesFit(const Config& config) {
    // UTF-8 can hold every character of a name, so there is nothing to test. Past this point the
    // code page is 936, because ValidateConfig refuses other values before it calls this; the
    // message below names 936 on that ground.
    if (config.codePage == 65001) {
        return {};
    }
    DeskCodePage desks(config.codePage);
    std::vector<std::pair<std::string, const std::string*>> names;
    for (size_t i = 0; i < config.queues.size(); ++i) {
        names.emplace_back(ItemPath("queues", i) + ".name", &config.queues[i].name);
        names.emplace_back(ItemPath("queues", i) + ".showName", &config.queues[i].showName);
    }
    for (size_t i = 0; i < config.workers.size(); ++i) {
        names.emplace_back(ItemPath("workers", i) + ".name", &config.workers[i].name);
    }
    for (size_t i = 0; i < config.desks.size(); ++i) {
        names.emplace_back(ItemPath("desks", i) + ".name", &config.desks[i].name);
        names.emplace_back(ItemPath("desks", i) + ".callName", &config.desks[i].callName);
    }
    for (size_t i = 0; i < config.priorityClasses.size(); ++i) {
        // name has to be bound by reference: its address is kept in names and read after this loop
        // has ended, and the address of a copy would dangle.
        for (const auto& [language, name] : config.priorityClasses[i].names) {
            names.emplace_back(ItemPath("priorityClasses", i) + ".names." + language, &name);
        }
    }
    // AnnouncementWords pairs each key with the member that holds its text, so a text added there
    // is covered here and in CheckWords without a change to either.
    for (const auto& [key, member] : AnnouncementWords()) {
        names.emplace_back(std::string("announcement.") + key, &(config.announcement.*member));
    }
    for (const auto& [path, name] : names) {
        if (!desks.Representable(*name)) {
            return path + ": " + Quoted(*name) +
                   " holds a character that code page 936 (GBK) cannot hold (the desks' code "
                   "page, \"codepage\")";
        }
    }
    return {};
}

// Requires of each class a unique id, a rank from 1 to kMaxPriorityRank and at least one name. The
// references that clients and kiosks make to a class are checked in their own loops through
// FindPriorityClass.
std::string CheckPriorityClasses(const Config& config) {
    std::set<std::string> ids;
    for (size_t i = 0; i < config.priorityClasses.size(); ++i) {
        const PriorityClassConfig& priority = config.priorityClasses[i];
        const std::string path = ItemPath("priorityClasses", i);
        if (!IsId(priority.id)) {
            return path + ".id: " + Quoted(priority.id) +
                   " is not an id (expected 1 to 32 letters, digits, _ and -)";
        }
        if (!ids.insert(priority.id).second) {
            return path + ".id: the class id " + Quoted(priority.id) + " is used twice";
        }
        if (priority.rank < 1 || priority.rank > kMaxPriorityRank) {
            return path + ".rank: expected a whole number from 1 to " +
                   std::to_string(kMaxPriorityRank);
        }
        if (priority.names.empty()) {
            return path + ".names: the class has no name (expected \"zh-CN\" or \"en\" or both)";
        }
        for (const auto& [language, name] : priority.names) {
            if (!NameProblem(name).empty()) {
                return path + ".names." + language + ": " + NameProblem(name);
            }
        }
    }
    return {};
}

std::string CheckWords(const AnnouncementConfig& words) {
    // Three texts must contain a placeholder: a voiceCall of "Ticket %Id%" passes, while "Ticket"
    // alone is refused because it lacks %Id%. The other texts match no row and are free in this
    // respect.
    const std::pair<const char*, const char*> needs[] = {
        {"voiceCall", "%Id%"}, {"voiceDesk", "%Desk%"}, {"ledWaiting", "%Count%"}};
    for (const auto& [key, member] : AnnouncementWords()) {
        const std::string& text = words.*member;
        const std::string path = std::string("announcement.") + key;
        if (text.empty()) {
            return path + ": empty (leave the key out for the language's default)";
        }
        if (!NameProblem(text).empty()) {
            return path + ": " + NameProblem(text);
        }
        for (const auto& [needer, placeholder] : needs) {
            if (std::string(needer) == key && text.find(placeholder) == std::string::npos) {
                return path + ": " + Quoted(text) + " lacks " + placeholder +
                       " (expected a template that holds it)";
            }
        }
    }
    return {};
}

// Empty when hash is the SHA-256 of a token as sha256sum prints it; otherwise why not.
std::string CheckTokenHash(const std::string& hash) {
    // Upper-case digits do not count as hex here. ValidateIntake compares hashes as plain strings,
    // and a single spelling makes equal hashes equal strings.
    const bool hex = std::all_of(hash.begin(), hash.end(), [](char ch) {
        return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
    });
    if (hash.size() != 64 || !hex) {
        return "expected the SHA-256 of the token, 64 hex digits (printf %s \"$TOKEN\" | "
               "sha256sum), found " +
               std::to_string(hash.size()) + " characters" + (hex ? "" : " that are not all hex");
    }
    // What sha256sum prints for an empty $TOKEN: a token nobody made.
    if (hash == "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855") {
        return "the SHA-256 of an empty token (was $TOKEN set?)";
    }
    return {};
}

// Walks the clients in order and stops at the first problem. The sets ids and hashes live across
// the whole loop, so of two clients that share an id or a token the later one is named. Queue and
// class ids are looked up in config rather than in anything gathered here.
std::string ValidateIntake(const Config& config) {
    std::set<std::string> ids;
    std::set<std::string> hashes;
    for (size_t i = 0; i < config.intake.clients.size(); ++i) {
        const IntakeClientConfig& client = config.intake.clients[i];
        const std::string path = ItemPath("intake.clients", i);
        if (!IsId(client.id)) {
            return path + ".id: " + Quoted(client.id) +
                   " is not an id (expected 1 to 32 letters, digits, _ and -)";
        }
        if (!ids.insert(client.id).second) {
            return path + ".id: the client id " + Quoted(client.id) + " is used twice";
        }
        const std::string hashProblem = CheckTokenHash(client.tokenSha256);
        if (!hashProblem.empty()) {
            return path + ".tokenSha256: " + hashProblem;
        }
        // Comes after CheckTokenHash, so the set holds only well-formed hashes. Two clients with
        // the same hash could not be told apart by their token.
        if (!hashes.insert(client.tokenSha256).second) {
            return path + ".tokenSha256: the token of another client (each client has its own)";
        }
        if (client.queues.empty()) {
            return path +
                   ".queues: expected the ids of the queues the client may use, at least one";
        }
        const std::string error = CheckQueueRefs(config, client.queues, path + ".queues");
        if (!error.empty()) {
            return error;
        }
        for (size_t c = 0; c < client.priorityClasses.size(); ++c) {
            if (!config.FindPriorityClass(client.priorityClasses[c])) {
                return ItemPath(path + ".priorityClasses", c) + ": names the unknown class " +
                       Quoted(client.priorityClasses[c]) +
                       " (expected the id of a class in \"priorityClasses\")";
            }
        }
        const std::string& url = client.webhook.url;
        if (!url.empty() && url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
            return path + ".webhook.url: expected an http:// or https:// URL, found " + Quoted(url);
        }
        // The webhook is optional: without a url no secret file is asked for. The two range tests
        // after this apply either way, so the values of a client without a webhook have to lie
        // within them too.
        if (!url.empty() && client.webhook.secretFile.empty()) {
            return path + ".webhook.secretFile: expected the file that holds the webhook's secret";
        }
        if (client.webhook.timeoutSeconds < 1 || client.webhook.timeoutSeconds > 60) {
            return path + ".webhook.timeoutSeconds: expected a whole number from 1 to 60";
        }
        if (client.webhook.maxPending < 1 || client.webhook.maxPending > 1000000) {
            return path + ".webhook.maxPending: expected a whole number from 1 to 1000000";
        }
    }
    return {};
}

// The console's alerts: each queue's own thresholds name a queue, once (their ranges are the
// reader's and these).
std::string ValidateAlerts(const Config& config) {
    const AlertsConfig& alerts = config.console.alerts;
    if (alerts.defaults.oldestWaitMinutes > kMaxAlertWaitMinutes) {
        return "console.alerts.default.oldestWaitMinutes: expected a whole number from 0 to " +
               std::to_string(kMaxAlertWaitMinutes);
    }
    if (alerts.defaults.waiting > kMaxAlertWaiting) {
        return "console.alerts.default.waiting: expected a whole number from 0 to " +
               std::to_string(kMaxAlertWaiting);
    }
    std::set<std::string> seen;
    for (size_t i = 0; i < alerts.queues.size(); ++i) {
        const AlertsConfig::QueueAlerts& own = alerts.queues[i];
        const std::string path = ItemPath("console.alerts.queues", i);
        if (!config.FindQueue(own.queue)) {
            return path + ".queue: names the unknown queue " + Quoted(own.queue) +
                   " (expected the id of a queue in \"queues\")";
        }
        if (!seen.insert(own.queue).second) {
            return path + ".queue: the queue " + Quoted(own.queue) +
                   " has its thresholds twice (one entry a queue)";
        }
        // value_or(0) lets an unset threshold pass, since 0 is within the range. The field itself
        // stays unset; nothing is filled in here.
        if (own.oldestWaitMinutes.value_or(0) > kMaxAlertWaitMinutes) {
            return path + ".oldestWaitMinutes: expected a whole number from 0 to " +
                   std::to_string(kMaxAlertWaitMinutes);
        }
        if (own.waiting.value_or(0) > kMaxAlertWaiting) {
            return path + ".waiting: expected a whole number from 0 to " +
                   std::to_string(kMaxAlertWaiting);
        }
    }
    return {};
}

// The hl7 block: senders with ids and applications of their own and queues that exist, points of
// care each once with a queue that exists, doctor codes each once with a worker that exists,
// networks in CIDR form.
std::string ValidateHl7(const Config& config) {
    const Hl7Config& hl7 = config.hl7;
    // Parse is called for its verdict alone; the range it fills is dropped at the end of each
    // step.
    for (size_t i = 0; i < hl7.networks.size(); ++i) {
        AddressRange range;
        if (!range.Parse(hl7.networks[i])) {
            return ItemPath("hl7.networks", i) + ": " + Quoted(hl7.networks[i]) +
                   " is not an address or a network in CIDR form";
        }
    }
    std::set<std::string> ids;
    // Senders are told apart by application and facility together: one application may appear with
    // facility "A" and again with "B", but not twice with "A" or twice with an empty facility.
    std::set<std::pair<std::string, std::string>> senders;
    for (size_t i = 0; i < hl7.senders.size(); ++i) {
        const Hl7SenderConfig& sender = hl7.senders[i];
        const std::string path = ItemPath("hl7.senders", i);
        if (!IsId(sender.id)) {
            return path + ".id: " + Quoted(sender.id) +
                   " is not an id (expected 1 to 32 letters, digits, _ and -)";
        }
        if (!ids.insert(sender.id).second) {
            return path + ".id: the sender id " + Quoted(sender.id) + " is used twice";
        }
        if (sender.application.empty()) {
            return path + ".application: expected the sending application of MSH-3";
        }
        if (!senders.insert({sender.application, sender.facility}).second) {
            return path + ".application: another sender has the application " +
                   Quoted(sender.application) + " and the facility " + Quoted(sender.facility);
        }
        if (sender.queues.empty()) {
            return path +
                   ".queues: expected the ids of the queues the sender may use, at least one";
        }
        const std::string error = CheckQueueRefs(config, sender.queues, path + ".queues");
        if (!error.empty()) {
            return error;
        }
    }
    std::set<std::string> codes;
    for (size_t i = 0; i < hl7.pointsOfCare.size(); ++i) {
        const Hl7PointOfCareConfig& point = hl7.pointsOfCare[i];
        const std::string path = ItemPath("hl7.pointsOfCare", i);
        // The empty test comes first, so an empty code is never inserted; an empty and a repeated
        // code share one message. Several points of care may name the same queue.
        if (point.code.empty() || !codes.insert(point.code).second) {
            return path + ".code: expected a point of care of its own, found " + Quoted(point.code);
        }
        if (!config.FindQueue(point.queue)) {
            return path + ".queue: names the unknown queue " + Quoted(point.queue) +
                   " (expected the id of a queue in \"queues\")";
        }
    }
    std::set<std::string> doctors;
    for (size_t i = 0; i < hl7.doctors.size(); ++i) {
        const Hl7DoctorConfig& doctor = hl7.doctors[i];
        const std::string path = ItemPath("hl7.doctors", i);
        if (doctor.code.empty() || !doctors.insert(doctor.code).second) {
            return path + ".code: expected a doctor code of its own, found " + Quoted(doctor.code);
        }
        if (!config.FindWorker(doctor.worker)) {
            return path + ".worker: names the unknown worker " + Quoted(doctor.worker) +
                   " (expected the id of a worker in \"workers\")";
        }
    }
    return {};
}

std::string ValidateConsole(const Config& config) {
    const ConsoleConfig& console = config.console;
    std::set<std::string> names;
    for (size_t i = 0; i < console.accounts.size(); ++i) {
        const ConsoleAccountConfig& account = console.accounts[i];
        const std::string path = ItemPath("console.accounts", i);
        if (!IsId(account.name)) {
            return path + ".name: " + Quoted(account.name) +
                   " is not an id (expected 1 to 32 letters, digits, _ and -)";
        }
        if (!names.insert(account.name).second) {
            return path + ".name: the account " + Quoted(account.name) + " is named twice";
        }
        // A worker's id is itself a console login, so an account of the same name would leave open
        // which of the two is meant. For this reason adding a worker can make an account that
        // passed before fail here.
        if (config.FindWorker(account.name)) {
            return path + ".name: " + Quoted(account.name) +
                   " is a worker's id (a worker logs in to the console with it as a worker)";
        }
        if (account.role != kConsoleAdministrator && account.role != kConsoleSupervisor) {
            return path + ".role: the unknown role " + Quoted(account.role) + " (expected \"" +
                   kConsoleAdministrator + "\" or \"" + kConsoleSupervisor + "\")";
        }
        const std::string hashProblem = CheckPasswordHash(account.passwordHash);
        if (!hashProblem.empty()) {
            return path + ".passwordHash: " + hashProblem;
        }
    }
    const ConsoleSessionsConfig& sessions = console.sessions;
    if (sessions.idleMinutes < 1 || sessions.idleMinutes > kMaxConsoleIdleMinutes) {
        return "console.sessions.idleMinutes: expected a whole number from 1 to " +
               std::to_string(kMaxConsoleIdleMinutes);
    }
    if (sessions.absoluteHours < 1 || sessions.absoluteHours > kMaxConsoleAbsoluteHours) {
        return "console.sessions.absoluteHours: expected a whole number from 1 to " +
               std::to_string(kMaxConsoleAbsoluteHours);
    }
    // Compared in minutes: with absoluteHours at 8 the limit is 480, so idleMinutes of 480 passes
    // and 481 is refused. Both values have passed their range tests by now, which keeps the
    // product within kMaxConsoleAbsoluteHours * 60.
    if (sessions.idleMinutes > sessions.absoluteHours * 60) {
        return "console.sessions.idleMinutes: longer than console.sessions.absoluteHours (a "
               "session ends at the first of the two)";
    }
    return {};
}

}  // namespace

// Holds each limit in the table kLimitRanges against its own range first and then checks the
// relations between limits. A new limit needs a row in the table to be checked at all, and a test
// below if it depends on another limit.
std::string ValidateLimits(const Limits& limits) {
    for (const LimitRange& range : kLimitRanges) {
        const size_t value = limits.*range.field;
        if (value < range.min || value > range.max) {
            return std::string("limits.") + range.name + ": expected a whole number from " +
                   std::to_string(range.min) + " to " + std::to_string(range.max) + ", found " +
                   std::to_string(value);
        }
    }
    // One text of the largest size has to fit in a send queue together with 4 more bytes. With
    // maxTextBytes at 1000, a queue of 1004 passes and one of 1003 is refused.
    if (limits.maxSendQueueBytes < limits.maxTextBytes + 4) {
        return "limits.maxSendQueueBytes: the send queue limit is below the text limit (expected "
               "at least limits.maxTextBytes + 4 = " +
               std::to_string(limits.maxTextBytes + 4) + ")";
    }
    // With the test above this puts the sizes in order: a text with its 4 bytes, one send queue,
    // all queues together. A total below the bound of one queue would make that queue's bound
    // unreachable.
    if (limits.maxPendingBytes < limits.maxSendQueueBytes) {
        return "limits.maxPendingBytes: the bound of all send queues is below the bound of one "
               "(expected at least limits.maxSendQueueBytes = " +
               std::to_string(limits.maxSendQueueBytes) + ")";
    }
    // 0 stands for no bound and has to be let through before the minimum is applied; 64 * 1024 is
    // the 65536 of the message.
    if (limits.maxDatabaseBytes != 0 && limits.maxDatabaseBytes < 64 * 1024) {
        return "limits.maxDatabaseBytes: expected 0 (no bound) or at least 65536";
    }
    if (limits.minScore < -kMaxScore || limits.maxScore > kMaxScore) {
        return "limits.minScore: expected scores from " + std::to_string(-kMaxScore) + " to " +
               std::to_string(kMaxScore);
    }
    // With the test above this gives -kMaxScore <= minScore <= maxScore <= kMaxScore, so maxScore
    // needs no lower test of its own. Equal bounds are allowed and leave a single score.
    if (limits.minScore > limits.maxScore) {
        return "limits.maxScore: expected at least limits.minScore = " +
               std::to_string(limits.minScore);
    }
    return {};
}

// Judges the form of a hash alone; it cannot tell whether a password fits it. Workers, kiosks and
// console accounts go through it, and the returned text has no path, since the callers put theirs
// in front. The order of the tests picks the message: missing, another scheme, not a hash,
// malformed.
std::string CheckPasswordHash(const std::string& hash) {
    if (hash.empty()) {
        return std::string("missing (expected a password hash)") + kHashHint;
    }
    if (hash.rfind("$y$", 0) != 0) {
        // hash[0] may be read because the empty hash has returned above. "$6$..." gets the message
        // about other schemes, and a plain "hello" the one about a password in place of a hash.
        return std::string(hash[0] == '$' ? "is not a yescrypt hash (expected \"$y$...\"; other "
                                            "schemes are not memory-hard)"
                                          : "is not a password hash (expected a yescrypt hash "
                                            "\"$y$...\", not the password)") +
               kHashHint;
    }
    // "$y$" params "$" salt "$" hash, each of crypt's base-64 characters; the hash of 256 bits.
    std::vector<std::string> parts;
    // 3 skips "$y$". For "$y$j9T$salt$hash" the loop cuts out "j9T" and "salt", and the push after
    // it adds "hash", which has no $ behind it.
    size_t start = 3;
    for (size_t end; (end = hash.find('$', start)) != std::string::npos; start = end + 1) {
        parts.push_back(hash.substr(start, end - start));
    }
    parts.push_back(hash.substr(start));
    // 43 characters of 6 bits give 258, the fewest that hold 256 bits. A missing or extra $ makes
    // the number of parts differ from 3, and the size test keeps parts[2] from being read when it
    // does not exist. The loop below refuses an empty part itself, because all_of is true for one.
    bool wellFormed = parts.size() == 3 && parts[2].size() == 43;
    for (const std::string& part : parts) {
        wellFormed =
            wellFormed && !part.empty() && std::all_of(part.begin(), part.end(), IsCryptBase64);
    }
    return wellFormed ? "" : std::string("is a malformed yescrypt hash") + kHashHint;
}

// Looks for two things only: a NUL byte anywhere and a last character that is cut short. An empty
// result does not prove that the whole text is valid in the code page. For a code page other than
// 936 and 65001 just the NUL test applies, and an empty text passes.
std::string CheckText(const std::string& text, int codePage) {
    if (text.find('\0') != std::string::npos) {
        return "holds a NUL byte";
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const size_t size = text.size();
    bool cut = false;
    if (codePage == 936) {
        // A GBK lead byte takes the byte after it (when that can trail); one at the end is cut.
        for (size_t pos = 0; pos < size; ++pos) {
            // The walk has to begin at the start, as a GBK trail byte can have the same value as a
            // lead byte. In D6 D0 B6, D6 takes D0, which is stepped over; B6 is then a lead byte
            // in the last place and cut becomes true. Without B6 it stays false.
            if (bytes[pos] >= 0x81 && bytes[pos] <= 0xFE) {
                cut = pos + 1 == size;
                // A byte that cannot trail is not skipped but gets its own turn in the loop, where
                // it may be a lead byte or plain ASCII.
                pos += pos + 1 < size && bytes[pos + 1] >= 0x40 && bytes[pos + 1] != 0x7F &&
                               bytes[pos + 1] != 0xFF
                           ? 1
                           : 0;
            }
        }
    } else if (codePage == 65001) {
        // The last lead byte of UTF-8 says how many bytes its character takes.
        size_t lead = size;
        // Four bytes back are enough, the length of the longest UTF-8 character. lead stays at
        // size when the text is empty or its last four bytes are all continuation bytes, and then
        // no cut is reported.
        for (size_t back = 1; back <= std::min<size_t>(4, size); ++back) {
            if ((bytes[size - back] & 0xC0) != 0x80) {
                lead = size - back;
                break;
            }
        }
        if (lead < size) {
            const unsigned char first = bytes[lead];
            // For E4 B8 the search finds E4 at 0, which calls for 3 bytes: 0 + 3 > 2, so the text
            // is cut. With its third byte present 3 > 3 is false and the text passes.
            const size_t length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
            cut = lead + length > size;
        }
    }
    return cut ? "ends inside a character (code page " + std::to_string(codePage) + ")" : "";
}

// Returns the first problem as one message, or an empty string when every check passes. Some steps
// lean on earlier ones: the code page is settled before CheckNamesFit, and the queue ids are
// complete before the worker ids are compared with them. Keep that order when adding a check.
std::string ValidateConfig(const Config& config) {
    if (config.codePage != 936 && config.codePage != 65001) {
        return "codepage: expected 936 (GBK) or 65001 (UTF-8)";
    }
    if (!IsId(config.site)) {
        return "site: " + Quoted(config.site) +
               " is not an id (expected 1 to 32 letters, digits, _ and -)";
    }
    std::string error = CheckNamesFit(config);
    if (!error.empty()) {
        return error;
    }
    error = CheckWords(config.announcement);
    if (!error.empty()) {
        return error;
    }
    if (config.queues.empty()) {
        return "queues: the configuration has no queue (expected at least one)";
    }
    std::set<std::string> queueIds;
    for (size_t i = 0; i < config.queues.size(); ++i) {
        const QueueConfig& queue = config.queues[i];
        const std::string path = ItemPath("queues", i);
        // Queue ids are digits alone, which is stricter than IsId. They are compared as text, so
        // "007" and "7" are two different queues.
        if (!IsDigits(queue.id) || queue.id.size() > 32) {
            return path + ".id: " + Quoted(queue.id) +
                   " is not made of digits (expected 1 to 32 digits)";
        }
        if (!queueIds.insert(queue.id).second) {
            return path + ".id: the queue id " + Quoted(queue.id) + " is used twice";
        }
        if (!NameProblem(queue.name).empty()) {
            return path + ".name: " + NameProblem(queue.name);
        }
        // Like the three number tests after it, this one has only an upper bound, since 0 is a
        // permitted value.
        if (queue.fairness.interleave > kMaxInterleave) {
            return path + ".fairness.interleave: expected a whole number from 0 to " +
                   std::to_string(kMaxInterleave);
        }
        if (queue.missedReturnAfter > kMaxMissedReturnAfter) {
            return path + ".missedReturnAfter: expected a whole number from 0 to " +
                   std::to_string(kMaxMissedReturnAfter);
        }
        if (queue.chosenWorkerMinutes > kMaxChosenWorkerMinutes) {
            return path + ".chosenWorkerMinutes: expected a whole number from 0 to " +
                   std::to_string(kMaxChosenWorkerMinutes);
        }
        if (queue.fairness.agingMinutes > kMaxAgingMinutes) {
            return path + ".fairness.agingMinutes: expected a whole number from 0 to " +
                   std::to_string(kMaxAgingMinutes);
        }
        if (!NameProblem(queue.showName).empty()) {
            return path + ".showName: " + NameProblem(queue.showName);
        }
        if (!queue.ticketPrefix.empty() && !IsId(queue.ticketPrefix)) {
            return path + ".ticketPrefix: " + Quoted(queue.ticketPrefix) +
                   " is not an id (expected letters, digits, _ and -)";
        }
    }
    std::set<std::string> workerIds;
    for (size_t i = 0; i < config.workers.size(); ++i) {
        const WorkerConfig& worker = config.workers[i];
        const std::string path = ItemPath("workers", i);
        if (!IsId(worker.id)) {
            return path + ".id: " + Quoted(worker.id) +
                   " is not an id (expected 1 to 32 letters, digits, _ and -)";
        }
        // IsId lets a worker id be all digits, so "12" could name both a queue and a worker.
        // queueIds is complete here because the loop over the queues has ended.
        if (queueIds.count(worker.id) != 0) {
            return path + ".id: the worker id " + Quoted(worker.id) + " is also a queue id";
        }
        if (!workerIds.insert(worker.id).second) {
            return path + ".id: the worker id " + Quoted(worker.id) + " is used twice";
        }
        if (!NameProblem(worker.name).empty()) {
            return path + ".name: " + NameProblem(worker.name);
        }
        const std::string hashProblem = CheckPasswordHash(worker.passwordHash);
        if (!hashProblem.empty()) {
            return path + ".passwordHash: " + hashProblem;
        }
        // An empty list of roles passes. A new role must be added to this test and its message, or
        // every worker that has it is refused.
        for (size_t r = 0; r < worker.roles.size(); ++r) {
            if (worker.roles[r] != kRoleQueueState && worker.roles[r] != kRolePriority) {
                return ItemPath(path + ".roles", r) + ": the unknown role " +
                       Quoted(worker.roles[r]) + " (expected \"" + kRoleQueueState + "\" or \"" +
                       kRolePriority + "\")";
            }
        }
        error = CheckQueueRefs(config, worker.queues, path + ".queues");
        if (!error.empty()) {
            return error;
        }
    }
    std::set<std::string> addresses;
    for (size_t i = 0; i < config.desks.size(); ++i) {
        const DeskConfig& desk = config.desks[i];
        const std::string path = ItemPath("desks", i);
        if (!IsId(desk.address)) {
            return path + ".address: " + Quoted(desk.address) +
                   " is not an id (expected 1 to 32 letters, digits, _ and -)";
        }
        if (!addresses.insert(desk.address).second) {
            return path + ".address: the desk address " + Quoted(desk.address) + " is used twice";
        }
        // NameProblem passes an empty name, so the required name needs this test; callName,
        // lcdAddress and scoreAddress may stay empty.
        if (desk.name.empty()) {
            return path + ".name: missing (expected the desk's name)";
        }
        // Pointers let one loop check the four texts without copying them; the key completes the
        // path, as in "desks[0].callName".
        const std::pair<const char*, const std::string*> texts[] = {
            {"name", &desk.name},
            {"callName", &desk.callName},
            {"lcdAddress", &desk.lcdAddress},
            {"scoreAddress", &desk.scoreAddress}};
        for (const auto& [key, text] : texts) {
            if (!NameProblem(*text).empty()) {
                return path + "." + key + ": " + NameProblem(*text);
            }
        }
        error = CheckQueueRefs(config, desk.queues, path + ".queues");
        if (!error.empty()) {
            return error;
        }
    }
    std::set<std::string> kioskIds;
    for (size_t i = 0; i < config.kiosks.size(); ++i) {
        const KioskConfig& kiosk = config.kiosks[i];
        const std::string path = ItemPath("kiosks", i);
        if (!IsId(kiosk.id)) {
            return path + ".id: " + Quoted(kiosk.id) +
                   " is not an id (expected 1 to 32 letters, digits, _ and -)";
        }
        if (!kioskIds.insert(kiosk.id).second) {
            return path + ".id: the kiosk id " + Quoted(kiosk.id) + " is used twice";
        }
        const std::string hashProblem = CheckPasswordHash(kiosk.secretHash);
        if (!hashProblem.empty()) {
            return path + ".secretHash: " + hashProblem;
        }
        if (kiosk.ticketsPerMinute < 1 || kiosk.ticketsPerMinute > kMaxRate) {
            return path + ".ticketsPerMinute: expected a whole number from 1 to " +
                   std::to_string(kMaxRate);
        }
        std::string error = CheckQueueRefs(config, kiosk.queues, path + ".queues");
        if (!error.empty()) {
            return error;
        }
        for (size_t c = 0; c < kiosk.priorityClasses.size(); ++c) {
            if (!config.FindPriorityClass(kiosk.priorityClasses[c])) {
                return ItemPath(path + ".priorityClasses", c) + ": names the unknown class " +
                       Quoted(kiosk.priorityClasses[c]) +
                       " (expected the id of a class in \"priorityClasses\")";
            }
        }
    }
    error = CheckPriorityClasses(config);
    if (!error.empty()) {
        return error;
    }
    // Run before ValidateNetwork, which compares against limits.connections, so that a limit out
    // of range is named by its own path first.
    const std::string limitsProblem = ValidateLimits(config.limits);
    if (!limitsProblem.empty()) {
        return limitsProblem;
    }
    if (config.sessions.graceSeconds > kMaxGraceSeconds) {
        return "sessions.graceSeconds: expected a whole number of at most " +
               std::to_string(kMaxGraceSeconds);
    }
    // A lifetime of 0 is refused here, unlike the grace time above, where 0 is accepted.
    if (config.sessions.tokenTtlSeconds < 1 ||
        config.sessions.tokenTtlSeconds > kMaxTokenTtlSeconds) {
        return "sessions.tokenTtlSeconds: expected a whole number from 1 to " +
               std::to_string(kMaxTokenTtlSeconds);
    }
    if (config.history.retentionDays > kMaxRetentionDays) {
        return "history.retentionDays: expected a whole number from 0 to " +
               std::to_string(kMaxRetentionDays);
    }
    if (config.nextToPrepare > kMaxNextToPrepare) {
        return "nextToPrepare: expected a whole number from 0 to " +
               std::to_string(kMaxNextToPrepare);
    }
    if (config.dailyReset.hour > 23) {
        return "dailyReset.hour: expected a whole number from 0 to 23";
    }
    const std::string network = ValidateNetwork(config.network, config.limits);
    if (!network.empty()) {
        return network;
    }
    const std::string tls = ValidateTls(config.tls);
    if (!tls.empty()) {
        return tls;
    }
    const std::string ops = ValidateOpsHttp(config.opsHttp, config.reports);
    if (!ops.empty()) {
        return ops;
    }
    const std::string intake = ValidateIntake(config);
    if (!intake.empty()) {
        return intake;
    }
    const std::string hl7 = ValidateHl7(config);
    if (!hl7.empty()) {
        return hl7;
    }
    const std::string console = ValidateConsole(config);
    return console.empty() ? ValidateAlerts(config) : console;
}

// An empty tokenSha256 is allowed and skips the hash test, whereas an intake client must have one.
// The limits of the reports are checked whether or not a token is set.
std::string ValidateOpsHttp(const OpsHttpConfig& opsHttp, const ReportsConfig& reports) {
    if (!opsHttp.tokenSha256.empty()) {
        const std::string hashProblem = CheckTokenHash(opsHttp.tokenSha256);
        if (!hashProblem.empty()) {
            return "opsHttp.tokenSha256: " + hashProblem;
        }
    }
    if (reports.running < 1 || reports.running > kMaxReportsRunning) {
        return "reports.running: expected a whole number from 1 to " +
               std::to_string(kMaxReportsRunning);
    }
    if (reports.timeLimitSeconds < 1 || reports.timeLimitSeconds > kMaxReportSeconds) {
        return "reports.timeLimitSeconds: expected a whole number from 1 to " +
               std::to_string(kMaxReportSeconds);
    }
    if (reports.maxRows < kMinReportRows || reports.maxRows > kMaxReportRows) {
        return "reports.maxRows: expected a whole number from " + std::to_string(kMinReportRows) +
               " to " + std::to_string(kMaxReportRows);
    }
    return {};
}

std::string ValidateNetwork(const NetworkConfig& network, const Limits& limits) {
    if (network.loginTimeoutSeconds > kWeekSeconds || network.idleTimeoutSeconds > kWeekSeconds) {
        return "network: a timeout is longer than a week (expected 0 to 604800 seconds)";
    }
    if (network.connectionsPerPeer == 0) {
        return "network.connectionsPerPeer: expected a whole number of at least 1";
    }
    // At least one connection must remain for other peers: with limits.connections at 100 a
    // reserve of 99 passes and one of 100 is refused.
    if (network.reservedConnections >= limits.connections) {
        return "network.reservedConnections: leaves no connection for other peers (expected "
               "less than limits.connections = " +
               std::to_string(limits.connections) + ")";
    }
    if (network.reservedConnections > 0 && network.deskNetworks.empty()) {
        return "network.reservedConnections: a reserve needs network.deskNetworks, the networks "
               "it is kept for";
    }
    // Runs even when nothing is reserved, so a malformed network is refused whether or not a
    // reserve uses it.
    for (size_t i = 0; i < network.deskNetworks.size(); ++i) {
        AddressRange range;
        if (!range.Parse(network.deskNetworks[i])) {
            return "network.deskNetworks[" + std::to_string(i) + "]: \"" + network.deskNetworks[i] +
                   "\" is not an address or a network in CIDR form (such as \"10.20.0.0/16\")";
        }
    }
    return {};
}

std::string ValidateTls(const TlsConfig& tls) {
    // True when exactly one of the two is empty, and the message names that one. Past this point
    // the files are both given or both left out, which is why the next test looks at certFile
    // alone.
    if (tls.certFile.empty() != tls.keyFile.empty()) {
        return std::string(tls.certFile.empty() ? "tls.certFile" : "tls.keyFile") +
               ": missing; TLS needs both a certificate file and a key file";
    }
    if (tls.required && tls.certFile.empty()) {
        return "tls.required: TLS cannot be required without tls.certFile and tls.keyFile";
    }
    // Applies even when no certificate is configured, so the value has to lie within 1 to 300
    // without TLS as well.
    if (tls.handshakeTimeoutSeconds < 1 || tls.handshakeTimeoutSeconds > 300) {
        return "tls.handshakeTimeoutSeconds: expected a whole number from 1 to 300";
    }
    return {};
}

}  // namespace qserver
