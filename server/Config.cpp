#include "Config.h"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>

#include "platform/CString.h"
#include "platform/CodePage.h"

namespace qserver {
namespace {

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

bool IsDigits(const std::string& id) {
    for (char ch : id) {
        if (ch < '0' || ch > '9') {
            return false;
        }
    }
    return !id.empty();
}

// Why a name cannot be carried whole (a backtick would begin a section); empty when it can.
std::string NameProblem(const std::string& name);

template <typename T>
const T* FindBy(const std::vector<T>& items, const std::string T::*key, const std::string& value) {
    for (const T& item : items) {
        if (item.*key == value) {
            return &item;
        }
    }
    return nullptr;
}

std::string CheckQueueRefs(const Config& config, const std::vector<std::string>& queues,
                           const std::string& owner) {
    std::set<std::string> seen;
    for (const std::string& id : queues) {
        if (!config.FindQueue(id)) {
            return owner + " names the unknown queue \"" + id + "\"";
        }
        if (!seen.insert(id).second) {
            return owner + " names the queue \"" + id + "\" twice";
        }
    }
    return {};
}

std::vector<std::string> Strings(const nlohmann::json& node, const char* key) {
    std::vector<std::string> out;
    if (node.contains(key)) {
        for (const auto& item : node.at(key)) {
            out.push_back(item.get<std::string>());
        }
    }
    return out;
}

// JSON text is UTF-8; the desks read the current code page (platform/CodePage.h): a text is
// kept as they will read it. A NUL is refused here, before the conversion could cut the text.
std::string String(const nlohmann::json& node, const char* key) {
    if (!node.contains(key)) {
        return {};
    }
    const std::string text = node.at(key).get<std::string>();
    if (text.find('\0') != std::string::npos) {
        throw std::invalid_argument(std::string("the \"") + key + "\" \"" +
                                    text.substr(0, text.find('\0')) + "...\" holds a NUL byte");
    }
    return FromUtf8(text.c_str()).Str();
}

// A limit is a whole number; a negative one is refused here (read as size_t it would wrap into
// a huge bound), a too large one by ValidateLimits.
void ReadLimit(const nlohmann::json& node, const char* key, size_t& value) {
    if (!node.contains(key)) {
        return;
    }
    const nlohmann::json& item = node.at(key);
    if (!item.is_number_integer()) {
        throw std::invalid_argument(std::string("limits.") + key + " is not a whole number");
    }
    if (!item.is_number_unsigned()) {
        throw std::invalid_argument(std::string("limits.") + key + " is negative");
    }
    value = item.get<size_t>();
}

void ReadScore(const nlohmann::json& node, const char* key, int& value) {
    if (!node.contains(key)) {
        return;
    }
    const nlohmann::json& item = node.at(key);
    if (!item.is_number_integer() || item.get<long long>() < -kMaxScore ||
        item.get<long long>() > kMaxScore) {
        throw std::invalid_argument(std::string("limits.") + key + " is not a whole number from " +
                                    std::to_string(-kMaxScore) + " to " +
                                    std::to_string(kMaxScore));
    }
    value = item.get<int>();
}

struct LimitRange {
    const char* name;
    size_t Limits::*field;
    size_t min;
    size_t max;
};

constexpr size_t kMiB = 1024 * 1024;
const LimitRange kLimitRanges[] = {
    {"connections", &Limits::connections, 1, 65536},
    {"callers", &Limits::callers, 1, 65536},
    {"callersPerConnection", &Limits::callersPerConnection, 1, 4096},
    {"clients", &Limits::clients, 1, 1000000},
    {"maxTextBytes", &Limits::maxTextBytes, 256, kMiB},
    {"maxSendQueueBytes", &Limits::maxSendQueueBytes, 256 + 4, 1024 * kMiB},
    {"ticketsPerQueuePerMinute", &Limits::ticketsPerQueuePerMinute, 1, kMaxRate},
};

bool IsCryptBase64(char ch) {
    return ch == '.' || ch == '/' || (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') ||
           (ch >= 'A' && ch <= 'Z');
}

}  // namespace

bool WorkerConfig::HasRole(const std::string& role) const {
    return std::find(roles.begin(), roles.end(), role) != roles.end();
}

std::string ValidateLimits(const Limits& limits) {
    for (const LimitRange& range : kLimitRanges) {
        const size_t value = limits.*range.field;
        if (value < range.min || value > range.max) {
            return std::string("limits.") + range.name + " is " + std::to_string(value) +
                   ", not from " + std::to_string(range.min) + " to " + std::to_string(range.max);
        }
    }
    if (limits.maxSendQueueBytes < limits.maxTextBytes + 4) {
        return "the send queue limit (limits.maxSendQueueBytes) is below the text limit"
               " (limits.maxTextBytes) + 4";
    }
    if (limits.maxDatabaseBytes != 0 && limits.maxDatabaseBytes < 64 * 1024) {
        return "limits.maxDatabaseBytes is below 65536 (0: no bound)";
    }
    if (limits.minScore < -kMaxScore || limits.maxScore > kMaxScore ||
        limits.minScore > limits.maxScore) {
        return "limits.minScore and limits.maxScore are no range from " +
               std::to_string(-kMaxScore) + " to " + std::to_string(kMaxScore);
    }
    return {};
}

std::string CheckPasswordHash(const std::string& hash) {
    if (hash.empty()) {
        return "no password hash";
    }
    if (hash.rfind("$y$", 0) != 0) {
        return "a password hash that is not yescrypt (\"$y$...\", made by --hash-password)";
    }
    // "$y$" params "$" salt "$" hash, each of crypt's base-64 characters; the hash of 256 bits.
    std::vector<std::string> parts;
    size_t start = 3;
    for (size_t end; (end = hash.find('$', start)) != std::string::npos; start = end + 1) {
        parts.push_back(hash.substr(start, end - start));
    }
    parts.push_back(hash.substr(start));
    bool wellFormed = parts.size() == 3 && parts[2].size() == 43;
    for (const std::string& part : parts) {
        wellFormed =
            wellFormed && !part.empty() && std::all_of(part.begin(), part.end(), IsCryptBase64);
    }
    return wellFormed ? "" : "a malformed yescrypt password hash";
}

namespace {
std::string NameProblem(const std::string& name) {
    return name.find('`') != std::string::npos ? "holds a backtick" : CheckText(name);
}
}  // namespace

std::string CheckText(const std::string& text) {
    if (text.find('\0') != std::string::npos) {
        return "holds a NUL byte";
    }
    if (text.empty()) {
        return {};
    }
    // Read as if the text went on with bytes that can continue a character in every multibyte
    // code page (a GBK trailing byte, a UTF-8 continuation byte): a character that then reaches
    // past the end was cut.
    const std::string padded = text + "\xA1\xA1\xA1";
    size_t pos = 0;
    while (pos < text.size()) {
        pos += MbCharLength(padded.data(), padded.size(), pos);
    }
    if (pos > text.size()) {
        return "ends inside a character of code page " + std::to_string(_getmbcp());
    }
    return {};
}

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

std::string ValidateConfig(const Config& config) {
    if (config.queues.empty()) {
        return "the configuration has no queue";
    }
    std::set<std::string> queueIds;
    for (const QueueConfig& queue : config.queues) {
        if (!IsDigits(queue.id) || queue.id.size() > 32) {
            return "the queue id \"" + queue.id + "\" is not made of digits";
        }
        if (!queueIds.insert(queue.id).second) {
            return "the queue id \"" + queue.id + "\" is used twice";
        }
        for (const std::string* text : {&queue.name, &queue.showName}) {
            const std::string problem = NameProblem(*text);
            if (!problem.empty()) {
                return "the name of queue \"" + queue.id + "\" " + problem;
            }
        }
        if (!queue.ticketPrefix.empty() && !IsId(queue.ticketPrefix)) {
            return "the ticket prefix of queue \"" + queue.id + "\" is not an id";
        }
    }
    std::set<std::string> workerIds;
    for (const WorkerConfig& worker : config.workers) {
        if (!IsId(worker.id)) {
            return "the worker id \"" + worker.id + "\" is not an id";
        }
        if (queueIds.count(worker.id) != 0) {
            return "the worker id \"" + worker.id + "\" is also a queue id";
        }
        if (!workerIds.insert(worker.id).second) {
            return "the worker id \"" + worker.id + "\" is used twice";
        }
        const std::string problem = NameProblem(worker.name);
        if (!problem.empty()) {
            return "the name of worker \"" + worker.id + "\" " + problem;
        }
        const std::string hashProblem = CheckPasswordHash(worker.passwordHash);
        if (!hashProblem.empty()) {
            return "worker \"" + worker.id + "\" has " + hashProblem;
        }
        for (const std::string& role : worker.roles) {
            if (role != kRoleQueueState) {
                return "worker \"" + worker.id + "\" has the unknown role \"" + role + "\"";
            }
        }
        std::string error = CheckQueueRefs(config, worker.queues, "worker \"" + worker.id + "\"");
        if (!error.empty()) {
            return error;
        }
    }
    std::set<std::string> addresses;
    for (const DeskConfig& desk : config.desks) {
        if (!IsId(desk.address)) {
            return "the desk address \"" + desk.address + "\" is not an id";
        }
        if (!addresses.insert(desk.address).second) {
            return "the desk address \"" + desk.address + "\" is used twice";
        }
        if (desk.name.empty()) {
            return "desk \"" + desk.address + "\" has no name";
        }
        for (const std::string* text :
             {&desk.name, &desk.callName, &desk.lcdAddress, &desk.scoreAddress}) {
            const std::string problem = NameProblem(*text);
            if (!problem.empty()) {
                return "a text of desk \"" + desk.address + "\" " + problem;
            }
        }
        std::string error = CheckQueueRefs(config, desk.queues, "desk \"" + desk.address + "\"");
        if (!error.empty()) {
            return error;
        }
    }
    std::set<std::string> kioskIds;
    for (const KioskConfig& kiosk : config.kiosks) {
        if (!IsId(kiosk.id)) {
            return "the kiosk id \"" + kiosk.id + "\" is not an id";
        }
        if (!kioskIds.insert(kiosk.id).second) {
            return "the kiosk id \"" + kiosk.id + "\" is used twice";
        }
        const std::string hashProblem = CheckPasswordHash(kiosk.secretHash);
        if (!hashProblem.empty()) {
            return "kiosk \"" + kiosk.id + "\" has " + hashProblem;
        }
        if (kiosk.ticketsPerMinute < 1 || kiosk.ticketsPerMinute > kMaxRate) {
            return "the ticketsPerMinute of kiosk \"" + kiosk.id + "\" is not from 1 to " +
                   std::to_string(kMaxRate);
        }
        std::string error = CheckQueueRefs(config, kiosk.queues, "kiosk \"" + kiosk.id + "\"");
        if (!error.empty()) {
            return error;
        }
    }
    return ValidateLimits(config.limits);
}

bool ParseConfig(const std::string& json, Config& config, std::string& error) {
    Config parsed;
    try {
        const nlohmann::json root = nlohmann::json::parse(json);
        for (const auto& node : root.at("queues")) {
            parsed.queues.push_back({node.at("id").get<std::string>(), String(node, "name"),
                                     String(node, "showName"), String(node, "ticketPrefix")});
        }
        if (root.contains("workers")) {
            for (const auto& node : root.at("workers")) {
                parsed.workers.push_back({node.at("id").get<std::string>(), String(node, "name"),
                                          String(node, "passwordHash"), Strings(node, "queues"),
                                          Strings(node, "roles")});
            }
        }
        if (root.contains("desks")) {
            for (const auto& node : root.at("desks")) {
                parsed.desks.push_back({node.at("address").get<std::string>(), String(node, "name"),
                                        String(node, "callName"), String(node, "lcdAddress"),
                                        String(node, "scoreAddress"), Strings(node, "queues")});
            }
        }
        if (root.contains("kiosks")) {
            for (const auto& node : root.at("kiosks")) {
                KioskConfig kiosk;
                kiosk.id = node.at("id").get<std::string>();
                kiosk.secretHash = String(node, "secretHash");
                kiosk.queues = Strings(node, "queues");
                if (node.contains("ticketsPerMinute")) {
                    const auto& rate = node.at("ticketsPerMinute");
                    if (!rate.is_number_unsigned()) {
                        throw std::invalid_argument("the ticketsPerMinute of kiosk \"" + kiosk.id +
                                                    "\" is not a whole number >= 0");
                    }
                    kiosk.ticketsPerMinute = rate.get<size_t>();
                }
                parsed.kiosks.push_back(std::move(kiosk));
            }
        }
        if (root.contains("limits")) {
            const auto& node = root.at("limits");
            ReadLimit(node, "connections", parsed.limits.connections);
            ReadLimit(node, "callers", parsed.limits.callers);
            ReadLimit(node, "callersPerConnection", parsed.limits.callersPerConnection);
            ReadLimit(node, "clients", parsed.limits.clients);
            ReadLimit(node, "maxTextBytes", parsed.limits.maxTextBytes);
            ReadLimit(node, "maxSendQueueBytes", parsed.limits.maxSendQueueBytes);
            ReadLimit(node, "maxDatabaseBytes", parsed.limits.maxDatabaseBytes);
            ReadLimit(node, "ticketsPerQueuePerMinute", parsed.limits.ticketsPerQueuePerMinute);
            ReadScore(node, "minScore", parsed.limits.minScore);
            ReadScore(node, "maxScore", parsed.limits.maxScore);
        }
    } catch (const nlohmann::json::exception& e) {
        error = e.what();
        return false;
    } catch (const std::invalid_argument& e) {
        error = e.what();
        return false;
    }
    error = ValidateConfig(parsed);
    if (!error.empty()) {
        return false;
    }
    config = std::move(parsed);
    return true;
}

namespace {
std::string Utf8(const std::string& text) {
    return ToUtf8(CString(text)).Str();
}
}  // namespace

std::string FormatConfig(const Config& config) {
    nlohmann::json root;
    for (const auto& queue : config.queues) {
        root["queues"].push_back({{"id", queue.id},
                                  {"name", Utf8(queue.name)},
                                  {"showName", Utf8(queue.showName)},
                                  {"ticketPrefix", queue.ticketPrefix}});
    }
    for (const auto& worker : config.workers) {
        root["workers"].push_back({{"id", worker.id},
                                   {"name", Utf8(worker.name)},
                                   {"passwordHash", worker.passwordHash},
                                   {"queues", worker.queues},
                                   {"roles", worker.roles}});
    }
    for (const auto& desk : config.desks) {
        root["desks"].push_back({{"address", desk.address},
                                 {"name", Utf8(desk.name)},
                                 {"callName", Utf8(desk.callName)},
                                 {"lcdAddress", desk.lcdAddress},
                                 {"scoreAddress", desk.scoreAddress},
                                 {"queues", desk.queues}});
    }
    for (const auto& kiosk : config.kiosks) {
        root["kiosks"].push_back({{"id", kiosk.id},
                                  {"secretHash", kiosk.secretHash},
                                  {"queues", kiosk.queues},
                                  {"ticketsPerMinute", kiosk.ticketsPerMinute}});
    }
    const Limits& limits = config.limits;
    root["limits"] = {{"connections", limits.connections},
                      {"callers", limits.callers},
                      {"callersPerConnection", limits.callersPerConnection},
                      {"clients", limits.clients},
                      {"maxTextBytes", limits.maxTextBytes},
                      {"maxSendQueueBytes", limits.maxSendQueueBytes},
                      {"maxDatabaseBytes", limits.maxDatabaseBytes},
                      {"ticketsPerQueuePerMinute", limits.ticketsPerQueuePerMinute},
                      {"minScore", limits.minScore},
                      {"maxScore", limits.maxScore}};
    return root.dump(2);
}

bool LoadConfigFile(const std::string& path, Config& config, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path;
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return ParseConfig(text.str(), config, error);
}

}  // namespace qserver
