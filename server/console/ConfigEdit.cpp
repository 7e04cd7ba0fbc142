#include "console/ConfigEdit.h"

#include <set>
#include <utility>

namespace qserver {
namespace {

const std::vector<ConsoleSection> kSections = {
    {"queues", "id", nullptr, nullptr},          {"workers", "id", "passwordHash", "password"},
    {"desks", "address", nullptr, nullptr},      {"kiosks", "id", "secretHash", "secret"},
    {"priorityClasses", "id", nullptr, nullptr}, {"announcement", nullptr, nullptr, nullptr},
    {"dailyReset", nullptr, nullptr, nullptr},   {"history", nullptr, nullptr, nullptr},
};

constexpr const char* kChanged = "(changed)";

std::string ItemField(const ConsoleSection& section, size_t index, const char* member = nullptr) {
    std::string field = std::string(section.key) + "[" + std::to_string(index) + "]";
    return member ? field + "." + member : field;
}

// The item of items whose id member is id; null when none.
template <typename Json>
const Json* ItemWithId(const Json& items, const char* idKey, const Json& id) {
    if (!items.is_array()) {
        return nullptr;
    }
    for (const Json& item : items) {
        if (item.is_object() && item.contains(idKey) && item[idKey] == id) {
            return &item;
        }
    }
    return nullptr;
}

Document WithoutSecrets(Document value, const ConsoleSection& section) {
    if (section.secretKey && value.is_array()) {
        for (Document& item : value) {
            if (item.is_object()) {
                item.erase(section.secretKey);
                item.erase(section.secretInput);
            }
        }
    }
    return value;
}

// The top member of key of a configuration's JSON form.
nlohmann::json Member(const nlohmann::json& formatted, const char* key) {
    return formatted.contains(key) ? formatted[key] : nlohmann::json();
}

}  // namespace

EditError::EditError(std::string fieldName, const std::string& message)
    : std::runtime_error(fieldName + ": " + message), field(std::move(fieldName)) {}

const std::vector<ConsoleSection>& EditableSections() {
    return kSections;
}

const ConsoleSection* FindSection(const std::string& key) {
    for (const ConsoleSection& section : kSections) {
        if (key == section.key) {
            return &section;
        }
    }
    return nullptr;
}

Document ShownSections(const Document& document) {
    Document shown = Document::object();
    for (const ConsoleSection& section : kSections) {
        shown[section.key] = document.contains(section.key)
                                 ? WithoutSecrets(document[section.key], section)
                                 : Document();
    }
    return shown;
}

Document Proposed(const Document& document, const ConsoleSection& section, Document value,
                  std::vector<TypedSecret>& typed) {
    Document proposed = document;
    if (value.is_null() && section.idKey) {
        throw EditError(section.key, "expected an array (an empty one for none)");
    }
    if (value.is_null()) {
        proposed.erase(section.key);
        return proposed;
    }
    if (section.idKey ? !value.is_array() : !value.is_object()) {
        throw EditError(section.key, section.idKey ? "expected an array" : "expected an object");
    }
    if (section.idKey) {
        const Document& current =
            document.contains(section.key) ? document[section.key] : Document();
        for (size_t i = 0; i < value.size(); ++i) {
            Document& item = value[i];
            if (!item.is_object()) {
                throw EditError(ItemField(section, i), "expected an object");
            }
            if (!section.secretKey) {
                continue;
            }
            // A hash is never taken from the page: the document's, or a new one made here.
            item.erase(section.secretKey);
            const auto input = item.find(section.secretInput);
            if (input != item.end()) {
                if (!input->is_string()) {
                    throw EditError(ItemField(section, i, section.secretInput),
                                    "expected a string");
                }
                if (!input->get<std::string>().empty()) {
                    typed.push_back({i, input->get<std::string>()});
                }
                item.erase(section.secretInput);
            }
            const Document* kept = item.contains(section.idKey)
                                       ? ItemWithId(current, section.idKey, item[section.idKey])
                                       : nullptr;
            if (kept && kept->contains(section.secretKey)) {
                item[section.secretKey] = (*kept)[section.secretKey];
            }
        }
    }
    proposed[section.key] = std::move(value);
    return proposed;
}

void PutHashes(Document& document, const ConsoleSection& section,
               const std::vector<TypedSecret>& typed, const std::vector<std::string>& hashes) {
    for (size_t i = 0; i < typed.size() && i < hashes.size(); ++i) {
        document[section.key][typed[i].index][section.secretKey] = hashes[i];
    }
}

bool SetHash(Document& document, const char* key, const char* idKey, const std::string& id,
             const std::string& hash) {
    if (!document.contains(key) || !document[key].is_array()) {
        return false;
    }
    for (Document& item : document[key]) {
        if (item.is_object() && item.value(idKey, Document()) == id) {
            item["passwordHash"] = hash;
            return true;
        }
    }
    return false;
}

std::pair<std::string, std::string> AuditTexts(const Document& before, const Document& after,
                                               const ConsoleSection& section) {
    Document shownAfter = WithoutSecrets(after, section);
    if (section.secretKey && after.is_array()) {
        for (size_t i = 0; i < after.size(); ++i) {
            const Document& item = after[i];
            if (!item.is_object() || !item.contains(section.idKey)) {
                continue;
            }
            const Document* old = ItemWithId(before, section.idKey, item[section.idKey]);
            const Document was = old ? old->value(section.secretKey, Document()) : Document();
            if (item.value(section.secretKey, Document()) != was) {
                shownAfter[i][section.secretInput] = kChanged;
            }
        }
    }
    const Document shownBefore = WithoutSecrets(before, section);
    return {shownBefore.is_null() ? "" : shownBefore.dump(),
            shownAfter.is_null() ? "" : shownAfter.dump()};
}

nlohmann::json Changes(const Config& running, const Config& proposed) {
    const nlohmann::json was = nlohmann::json::parse(FormatConfig(running));
    const nlohmann::json will = nlohmann::json::parse(FormatConfig(proposed));
    nlohmann::json changes = nlohmann::json::array();
    const auto nameOf = [](const nlohmann::json& item) {
        const auto name = item.find("name");
        return name != item.end() && name->is_string() ? name->get<std::string>() : "";
    };
    const auto fieldsChanged = [](const nlohmann::json& a, const nlohmann::json& b,
                                  const ConsoleSection& section) {
        nlohmann::json fields = nlohmann::json::array();
        std::set<std::string> keys;
        for (const auto& member : a.items()) {
            keys.insert(member.key());
        }
        for (const auto& member : b.items()) {
            keys.insert(member.key());
        }
        for (const std::string& key : keys) {
            if (a.value(key, nlohmann::json()) != b.value(key, nlohmann::json())) {
                fields.push_back(section.secretKey && key == section.secretKey
                                     ? std::string(section.secretInput)
                                     : key);
            }
        }
        return fields;
    };
    for (const ConsoleSection& section : kSections) {
        const nlohmann::json before = Member(was, section.key);
        const nlohmann::json after = Member(will, section.key);
        if (!section.idKey) {
            if (before != after) {
                nlohmann::json fields =
                    before.is_object() && after.is_object()
                        ? fieldsChanged(before, after, section)
                        : nlohmann::json::array({after.is_null() ? "(off)" : "(on)"});
                changes.push_back(
                    {{"section", section.key}, {"change", "changed"}, {"fields", fields}});
            }
            continue;
        }
        const nlohmann::json empty = nlohmann::json::array();
        const nlohmann::json& old = before.is_array() ? before : empty;
        const nlohmann::json& next = after.is_array() ? after : empty;
        for (const nlohmann::json& item : old) {
            const nlohmann::json* kept = ItemWithId(next, section.idKey, item[section.idKey]);
            if (!kept) {
                changes.push_back({{"section", section.key},
                                   {"change", "removed"},
                                   {"id", item[section.idKey]},
                                   {"name", nameOf(item)}});
            } else if (*kept != item) {
                changes.push_back({{"section", section.key},
                                   {"change", "changed"},
                                   {"id", item[section.idKey]},
                                   {"name", nameOf(*kept)},
                                   {"fields", fieldsChanged(item, *kept, section)}});
            }
        }
        for (const nlohmann::json& item : next) {
            if (!ItemWithId(old, section.idKey, item[section.idKey])) {
                changes.push_back({{"section", section.key},
                                   {"change", "added"},
                                   {"id", item[section.idKey]},
                                   {"name", nameOf(item)}});
            }
        }
    }
    return changes;
}

}  // namespace qserver
