#include "Config.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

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

bool IsName(const std::string& name) {
    return name.find('`') == std::string::npos;
}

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

std::string String(const nlohmann::json& node, const char* key) {
    return node.contains(key) ? node.at(key).get<std::string>() : std::string();
}

template <typename Number>
void ReadLimit(const nlohmann::json& node, const char* key, Number& value) {
    if (node.contains(key)) {
        value = node.at(key).get<Number>();
    }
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
        if (!IsName(queue.name) || !IsName(queue.showName)) {
            return "the name of queue \"" + queue.id + "\" holds a backtick";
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
        if (!IsName(worker.name)) {
            return "the name of worker \"" + worker.id + "\" holds a backtick";
        }
        if (worker.passwordHash.empty() || worker.passwordHash[0] != '$') {
            return "worker \"" + worker.id + "\" has no password hash";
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
            if (!IsName(*text)) {
                return "a text of desk \"" + desk.address + "\" holds a backtick";
            }
        }
        std::string error = CheckQueueRefs(config, desk.queues, "desk \"" + desk.address + "\"");
        if (!error.empty()) {
            return error;
        }
    }
    const Limits& limits = config.limits;
    if (limits.connections == 0 || limits.callers == 0 || limits.callersPerConnection == 0 ||
        limits.clients == 0 || limits.maxTextBytes < 256) {
        return "a limit is zero (or the text limit is below 256 bytes)";
    }
    if (limits.maxSendQueueBytes < limits.maxTextBytes + 4) {
        return "the send queue limit is below the text limit";
    }
    // A day at most for the grace, ten years for a token: beyond them the clock's sums overflow
    // long before they mean anything.
    if (config.sessions.graceSeconds < 0 || config.sessions.graceSeconds > 86400) {
        return "sessions.graceSeconds is not between 0 and 86400";
    }
    if (config.sessions.tokenTtlSeconds < 1 || config.sessions.tokenTtlSeconds > 315360000) {
        return "sessions.tokenTtlSeconds is not between 1 and 315360000";
    }
    return {};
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
                                          String(node, "passwordHash"), Strings(node, "queues")});
            }
        }
        if (root.contains("desks")) {
            for (const auto& node : root.at("desks")) {
                parsed.desks.push_back({node.at("address").get<std::string>(), String(node, "name"),
                                        String(node, "callName"), String(node, "lcdAddress"),
                                        String(node, "scoreAddress"), Strings(node, "queues")});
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
        }
        if (root.contains("sessions")) {
            const auto& node = root.at("sessions");
            ReadLimit(node, "graceSeconds", parsed.sessions.graceSeconds);
            ReadLimit(node, "tokenTtlSeconds", parsed.sessions.tokenTtlSeconds);
        }
    } catch (const nlohmann::json::exception& e) {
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
