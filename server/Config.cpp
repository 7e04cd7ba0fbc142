/*
 * Turns the server's JSON configuration into a checked Config. LoadConfigFile reads the text and
 * hands it to ParseConfig, which parses it, lets the Read functions fill a fresh Config block by
 * block, and passes the result to ValidateConfig for the rules that span several fields or
 * entries. Reading reports trouble by throwing and validation by returning a message, and
 * ParseConfig turns both into one error string. The caller's Config is replaced only when
 * everything has passed.
 */
#include "Config.h"

#include "ConfigReader.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace qserver {
namespace {

// Compares against ASCII ranges, so the locale has no say and the bytes of non-ASCII UTF-8 letters
// are refused.
bool IsIdChar(char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           ch == '_' || ch == '-';
}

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

// Sets no upper length, which is why ValidateConfig checks the 32 itself. Empty text is not
// digits.
bool IsDigits(const std::string& id) {
    for (char ch : id) {
        if (ch < '0' || ch > '9') {
            return false;
        }
    }
    return !id.empty();
}

// Only the backtick is refused; an empty name passes, so a caller that needs one must check for
// that separately.
bool IsName(const std::string& name) {
    return name.find('`') == std::string::npos;
}

// Searches in order and returns the first match, or null. The pointer leads into the vector
// itself, so it is void once the vector grows or is destroyed.
template <typename T>
const T* FindBy(const std::vector<T>& items, const std::string T::*key, const std::string& value) {
    for (const T& item : items) {
        if (item.*key == value) {
            return &item;
        }
    }
    return nullptr;
}

std::string Quoted(const std::string& text) {
    return "\"" + text + "\"";
}

// Returns the first problem with its place in the list, or an empty string when there is none. An
// empty list passes. Since queues are looked up in config, they must all have been read before
// this runs.
std::string CheckQueueRefs(const Config& config, const std::vector<std::string>& queues,
                           const std::string& path) {
    std::set<std::string> seen;
    for (size_t i = 0; i < queues.size(); ++i) {
        const std::string item = ItemPath(path, i);
        if (!config.FindQueue(queues[i])) {
            return item + ": names the unknown queue " + Quoted(queues[i]) +
                   " (expected the id of a queue in \"queues\")";
        }
        if (!seen.insert(queues[i]).second) {
            return item + ": names the queue " + Quoted(queues[i]) + " twice";
        }
    }
    return {};
}

const char* const kHashHint =
    "; make one with `varnet-qserver --hash-password` (the password itself is never kept)";

void ReadQueue(ConfigReader& in, QueueConfig& queue) {
    in.String("id", queue.id, true);
    in.String("name", queue.name);
    in.String("showName", queue.showName);
    in.String("ticketPrefix", queue.ticketPrefix);
}

void ReadWorker(ConfigReader& in, WorkerConfig& worker) {
    in.String("id", worker.id, true);
    in.String("name", worker.name);
    in.String("passwordHash", worker.passwordHash);
    in.Strings("queues", worker.queues);
    // Gives a plain "password" key its own message, which tells the operator where the hash
    // belongs.
    in.Refuse("password", std::string("a password is never kept in the clear: put its hash in "
                                      "\"passwordHash\"") +
                              kHashHint);
}

void ReadDesk(ConfigReader& in, DeskConfig& desk) {
    in.String("address", desk.address, true);
    in.String("name", desk.name);
    in.String("callName", desk.callName);
    in.String("lcdAddress", desk.lcdAddress);
    in.String("scoreAddress", desk.scoreAddress);
    in.Strings("queues", desk.queues);
}

// The numbers are lower bounds, the same ones ValidateConfig applies. 260 is the smallest text
// limit, 256, plus 4; whether the send queue fits the text limit actually chosen takes both
// values, so that is left to ValidateConfig.
void ReadLimits(ConfigReader& in, Limits& limits) {
    in.Size("connections", limits.connections, 1);
    in.Size("callers", limits.callers, 1);
    in.Size("callersPerConnection", limits.callersPerConnection, 1);
    in.Size("clients", limits.clients, 1);
    in.Size("maxTextBytes", limits.maxTextBytes, 256);
    in.Size("maxSendQueueBytes", limits.maxSendQueueBytes, 260);
    in.Size("maxDatabaseBytes", limits.maxDatabaseBytes);
}

// The top of the file: one call per key; each block's keys are in its own function above.
void ReadConfig(ConfigReader& in, Config& config) {
    size_t codePage = static_cast<size_t>(config.codePage);
    in.Size("codepage", codePage);
    // Checked before the cast to int, because narrowing could turn a wrong number into a valid
    // one: 4294968232 is 2^32 + 936 and would typically become 936.
    if (codePage != 936 && codePage != 65001) {
        throw ConfigError("codepage", "expected 936 (GBK) or 65001 (UTF-8), found the number " +
                                          std::to_string(codePage));
    }
    config.codePage = static_cast<int>(codePage);
    // Each entry is appended first and then filled in place, so the vector keeps the file's order
    // and the indexes in ValidateConfig's messages match the file.
    in.Array(
        "queues",
        [&config](ConfigReader& item, size_t) { ReadQueue(item, config.queues.emplace_back()); },
        true);
    in.Array("workers", [&config](ConfigReader& item, size_t) {
        ReadWorker(item, config.workers.emplace_back());
    });
    in.Array("desks", [&config](ConfigReader& item, size_t) {
        ReadDesk(item, config.desks.emplace_back());
    });
    in.Object("limits", [&config](ConfigReader& item) { ReadLimits(item, config.limits); });
}

// nlohmann's messages begin with "[json.exception.parse_error.101] ".
std::string ParseErrorText(const std::string& what) {
    const size_t bracket = what.find("] ");
    std::string text = what.compare(0, 1, "[") == 0 && bracket != std::string::npos
                           ? what.substr(bracket + 2)
                           : what;
    // An encoding error gets a hint, as a reader could take "codepage" for the encoding of this
    // very file.
    if (text.find("UTF-8") != std::string::npos) {
        text += " (the configuration is always UTF-8; \"codepage\" says what the desks use)";
    }
    return "not JSON: " + text;
}

}  // namespace

const QueueConfig* Config::FindQueue(const std::string& id) const {
    return FindBy(queues, &QueueConfig::id, id);
}

const WorkerConfig* Config::FindWorker(const std::string& id) const {
    return FindBy(workers, &WorkerConfig::id, id);
}

const DeskConfig* Config::FindDesk(const std::string& address) const {
    return FindBy(desks, &DeskConfig::address, address);
}

const KioskConfig* Config::FindKiosk(const std::string& id) const {
    return FindBy(kiosks, &KioskConfig::id, id);
}

// Returns the first problem found, or an empty string when the configuration holds. Queues go
// first because the later blocks depend on them: worker ids are compared with queueIds, and
// workers and desks refer to queues. It repeats the checks made while reading, so it also holds
// for a Config that did not come from JSON.
std::string ValidateConfig(const Config& config) {
    if (config.codePage != 936 && config.codePage != 65001) {
        return "codepage: expected 936 (GBK) or 65001 (UTF-8)";
    }
    if (config.queues.empty()) {
        return "queues: the configuration has no queue (expected at least one)";
    }
    std::set<std::string> queueIds;
    for (size_t i = 0; i < config.queues.size(); ++i) {
        const QueueConfig& queue = config.queues[i];
        const std::string path = ItemPath("queues", i);
        // Ids are compared as text, not as numbers: "7" and "007" are two different queues.
        if (!IsDigits(queue.id) || queue.id.size() > 32) {
            return path + ".id: " + Quoted(queue.id) +
                   " is not made of digits (expected 1 to 32 digits)";
        }
        if (!queueIds.insert(queue.id).second) {
            return path + ".id: the queue id " + Quoted(queue.id) + " is used twice";
        }
        if (!IsName(queue.name)) {
            return path + ".name: holds a backtick (expected a name without `)";
        }
        if (!IsName(queue.showName)) {
            return path + ".showName: holds a backtick (expected a name without `)";
        }
        // The prefix may be empty; otherwise it follows the id rules, so "A-" passes and "A 1"
        // does not.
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
        // Workers and queues share one set of ids: with a queue "12", no worker may be "12",
        // although digits alone are otherwise a valid worker id.
        if (queueIds.count(worker.id) != 0) {
            return path + ".id: the worker id " + Quoted(worker.id) + " is also a queue id";
        }
        if (!workerIds.insert(worker.id).second) {
            return path + ".id: the worker id " + Quoted(worker.id) + " is used twice";
        }
        if (!IsName(worker.name)) {
            return path + ".name: holds a backtick (expected a name without `)";
        }
        if (worker.passwordHash.empty()) {
            return path + ".passwordHash: missing (expected a password hash)" + kHashHint;
        }
        // Unlike the id messages, this one does not quote the value, so a password typed here by
        // mistake stays out of the error text.
        if (worker.passwordHash[0] != '$') {
            return path +
                   ".passwordHash: is not a password hash (expected a crypt(3) hash "
                   "beginning with $, not the password)" +
                   kHashHint;
        }
        std::string error = CheckQueueRefs(config, worker.queues, path + ".queues");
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
        // Desk addresses need to be unique only among desks; one may equal a worker's or a queue's
        // id.
        if (!addresses.insert(desk.address).second) {
            return path + ".address: the desk address " + Quoted(desk.address) + " is used twice";
        }
        if (desk.name.empty()) {
            return path + ".name: missing (expected the desk's name)";
        }
        // Pairs each text with its key, so that the message names the right field. Only name has
        // to be present; the other three may be empty.
        const std::pair<const char*, const std::string*> texts[] = {
            {"name", &desk.name},
            {"callName", &desk.callName},
            {"lcdAddress", &desk.lcdAddress},
            {"scoreAddress", &desk.scoreAddress}};
        for (const auto& [key, text] : texts) {
            if (!IsName(*text)) {
                return path + "." + key + ": holds a backtick (expected a text without `)";
            }
        }
        std::string error = CheckQueueRefs(config, desk.queues, path + ".queues");
        if (!error.empty()) {
            return error;
        }
    }
    const Limits& limits = config.limits;
    const std::pair<const char*, size_t> ones[] = {
        {"connections", limits.connections},
        {"callers", limits.callers},
        {"callersPerConnection", limits.callersPerConnection},
        {"clients", limits.clients}};
    for (const auto& [key, value] : ones) {
        if (value == 0) {
            return std::string("limits.") + key + ": expected a whole number of at least 1";
        }
    }
    if (limits.maxTextBytes < 256) {
        return "limits.maxTextBytes: expected a whole number of at least 256";
    }
    // Compares two settings: with maxTextBytes at 1000, the send queue limit must be at least
    // 1004.
    if (limits.maxSendQueueBytes < limits.maxTextBytes + 4) {
        return "limits.maxSendQueueBytes: the send queue limit is below the text limit (expected "
               "at least limits.maxTextBytes + 4 = " +
               std::to_string(limits.maxTextBytes + 4) + ")";
    }
    return {};
}

bool ParseConfig(const std::string& json, Config& config, std::string& error) {
    // Filled apart from the caller's config, which stays untouched on failure. Settings the file
    // leaves out therefore come from a new Config, not from what the caller held before.
    Config parsed;
    try {
        const nlohmann::json root = nlohmann::json::parse(json);
        ConfigReader reader(root, "");
        ReadConfig(reader, parsed);
        reader.Finish();
    } catch (const nlohmann::json::exception& e) {
        error = ParseErrorText(e.what());
        return false;
    } catch (const ConfigError& e) {
        error = e.what();
        return false;
    }
    // On success this also clears error, as ValidateConfig then returns an empty string.
    error = ValidateConfig(parsed);
    if (!error.empty()) {
        return false;
    }
    config = std::move(parsed);
    return true;
}

bool LoadConfigFile(const std::string& path, Config& config, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    // Problems in the content are reported as ParseConfig words them, without the file's path.
    return ParseConfig(text.str(), config, error);
}

}  // namespace qserver
