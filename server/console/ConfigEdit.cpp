/*
 * Builds the next version of one section of a configuration document and describes the difference,
 * working on JSON values in memory. A table of sections steers the work: its nullable members
 * decide whether a value is an array matched by id or a single object, and whether its items hold
 * a hash. Proposed makes the new document and hands back the typed secrets with their item
 * indexes; the caller hashes them and gives both lists to PutHashes. AuditTexts then compares two
 * values of a section, while Changes compares two parsed configurations.
 */
#include "console/ConfigEdit.h"

#include <set>
#include <utility>

namespace qserver {
namespace {

// A row with an idKey must hold an array, a row without one an object. secretKey and secretInput
// are set together or both null, so code that has tested secretKey may use secretInput.
const std::vector<ConsoleSection> kSections = {
    {"queues", "id", nullptr, nullptr},
    {"workers", "id", "passwordHash", "password"},
    {"desks", "address", nullptr, nullptr},
    {"kiosks", "id", "secretHash", "secret"},
    {"priorityClasses", "id", nullptr, nullptr},
    {"announcement", nullptr, nullptr, nullptr},
    {"dailyReset", nullptr, nullptr, nullptr},
    {"history", nullptr, nullptr, nullptr},
    {"console.alerts", nullptr, nullptr, nullptr},
};

constexpr const char* kChanged = "(changed)";

// For workers, index 2 and member password this gives "workers[2].password"; without a member,
// "workers[2]".
std::string ItemField(const ConsoleSection& section, size_t index, const char* member = nullptr) {
    std::string field = std::string(section.key) + "[" + std::to_string(index) + "]";
    return member ? field + "." + member : field;
}

// The item of items whose id member is id; null when none.
template <typename Json>
const Json* ItemWithId(const Json& items, const char* idKey, const Json& id) {
    // A null value, as ValueAt gives for an absent section, ends here too, so callers need not
    // test for it.
    if (!items.is_array()) {
        return nullptr;
    }
    for (const Json& item : items) {
        // Ids are compared as JSON values: the number 1 does not match the text "1". With
        // duplicate ids the first item wins.
        if (item.is_object() && item.contains(idKey) && item[idKey] == id) {
            return &item;
        }
    }
    return nullptr;
}

// The members from the top object down to a section's value ("console.alerts": console, alerts).
std::vector<std::string> PathOf(const ConsoleSection& section) {
    std::vector<std::string> path;
    const std::string key = section.key;
    // For "console.alerts" the first round finds the dot at 7 and adds "console"; the second
    // starts at 8, finds no dot, adds "alerts" and returns. A key without a dot gives a single
    // member.
    for (size_t start = 0;;) {
        const size_t dot = key.find('.', start);
        path.push_back(key.substr(start, dot == std::string::npos ? dot : dot - start));
        if (dot == std::string::npos) {
            return path;
        }
        start = dot + 1;
    }
}

// The section's value in root, a configuration's JSON form; null when root does not have it.
template <typename Json>
Json ValueAt(const Json& root, const ConsoleSection& section) {
    // The walk moves a pointer and copies just the value it ends at, not each object on the way.
    const Json* at = &root;
    for (const std::string& member : PathOf(section)) {
        if (!at->is_object() || !at->contains(member)) {
            return Json();
        }
        at = &(*at)[member];
    }
    return *at;
}

// Works on its own copy, so the caller's value keeps its hashes. Items keep their places, which
// AuditTexts relies on when it writes to the same index.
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

}  // namespace

// The base class is initialised before the member, so fieldName is still whole when the message is
// built and is moved from afterwards.
EditError::EditError(std::string fieldName, const std::string& message)
    : std::runtime_error(fieldName + ": " + message), field(std::move(fieldName)) {}

const std::vector<ConsoleSection>& EditableSections() {
    return kSections;
}

// The pointer leads into the constant table, so it stays valid after the request that asked for
// it.
const ConsoleSection* FindSection(const std::string& key) {
    for (const ConsoleSection& section : kSections) {
        if (key == section.key) {
            return &section;
        }
    }
    return nullptr;
}

Document SectionValue(const Document& document, const ConsoleSection& section) {
    return ValueAt(document, section);
}

Document ShownSections(const Document& document) {
    Document shown = Document::object();
    for (const ConsoleSection& section : kSections) {
        // The whole key names the member here, so a nested section appears flat as
        // "console.alerts", not as an object inside "console".
        shown[section.key] = WithoutSecrets(SectionValue(document, section), section);
    }
    return shown;
}

// Works on a copy and throws before returning it, so a refused value leaves document untouched.
// typed is appended to and may already hold entries when a later item throws.
Document Proposed(const Document& document, const ConsoleSection& section, Document value,
                  std::vector<TypedSecret>& typed) {
    Document proposed = document;
    // Null removes an object section, but an array section is emptied with [] instead.
    if (value.is_null() && section.idKey) {
        throw EditError(section.key, "expected an array (an empty one for none)");
    }
    // The object that holds the section: the top one, or the one its path names, made when the
    // document has none (a null value needs none), never another value put in its place.
    const std::vector<std::string> path = PathOf(section);
    Document* parent = &proposed;
    std::string parentField;
    // Stops one short of the path's end: a top-level section skips the loop and keeps the top
    // object as parent, while "console.alerts" goes round once and ends with parent at "console".
    for (size_t i = 0; i + 1 < path.size(); ++i) {
        parentField += (i ? "." : "") + path[i];
        if (!parent->contains(path[i])) {
            if (value.is_null()) {
                return proposed;
            }
            (*parent)[path[i]] = Document::object();
        }
        parent = &(*parent)[path[i]];
        if (!parent->is_object()) {
            throw EditError(parentField, "expected an object");
        }
    }
    if (value.is_null()) {
        parent->erase(path.back());
        return proposed;
    }
    if (section.idKey ? !value.is_array() : !value.is_object()) {
        throw EditError(section.key, section.idKey ? "expected an array" : "expected an object");
    }
    if (section.idKey) {
        // Read from document, not from the value sent, so the hashes to keep are those the file
        // already has.
        const Document current = SectionValue(document, section);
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
            // Searched for after the erase above, because erasing from an ordered_json object
            // moves the members behind it and would spoil an earlier iterator.
            const auto input = item.find(section.secretInput);
            if (input != item.end()) {
                if (!input->is_string()) {
                    throw EditError(ItemField(section, i, section.secretInput),
                                    "expected a string");
                }
                // An empty text means no new secret: nothing goes to typed and the item keeps its
                // old hash.
                if (!input->get<std::string>().empty()) {
                    typed.push_back({i, input->get<std::string>()});
                }
                item.erase(section.secretInput);
            }
            // The id decides which hash is kept, not the position, so items may be reordered
            // freely. An item with a new or changed id finds no match and has no hash until
            // PutHashes adds a typed one.
            const Document* kept = item.contains(section.idKey)
                                       ? ItemWithId(current, section.idKey, item[section.idKey])
                                       : nullptr;
            // Done even when a new secret was typed; PutHashes later overwrites the old hash.
            if (kept && kept->contains(section.secretKey)) {
                item[section.secretKey] = (*kept)[section.secretKey];
            }
        }
    }
    (*parent)[path.back()] = std::move(value);
    return proposed;
}

void PutHashes(Document& document, const ConsoleSection& section,
               const std::vector<TypedSecret>& typed, const std::vector<std::string>& hashes) {
    // The two lists are matched by position, while typed[i].index is the place in the section's
    // array. If items 0 and 3 had secrets typed, hashes[1] goes to item 3.
    for (size_t i = 0; i < typed.size() && i < hashes.size(); ++i) {
        // The key is used as one top-level member, which holds because the sections with a
        // secretKey have no dot in their key.
        document[section.key][typed[i].index][section.secretKey] = hashes[i];
    }
}

bool SetHash(Document& document, const char* key, const char* idKey, const std::string& id,
             const std::string& hash) {
    if (!document.contains(key) || !document[key].is_array()) {
        return false;
    }
    for (Document& item : document[key]) {
        // An item without the id member yields null here, which equals no text, so it is passed
        // over.
        if (item.is_object() && item.value(idKey, Document()) == id) {
            item["passwordHash"] = hash;
            return true;
        }
    }
    return false;
}

std::pair<std::string, std::string> AuditTexts(const Document& before, const Document& after,
                                               const ConsoleSection& section) {
    // Starts without any hash; the loop below adds marks to this copy and reads the real hashes
    // from after.
    Document shownAfter = WithoutSecrets(after, section);
    if (section.secretKey && after.is_array()) {
        for (size_t i = 0; i < after.size(); ++i) {
            const Document& item = after[i];
            if (!item.is_object() || !item.contains(section.idKey)) {
                continue;
            }
            const Document* old = ItemWithId(before, section.idKey, item[section.idKey]);
            // A missing hash counts as null on both sides. A new item with a hash is therefore
            // marked, one without is not, and an item that lost its hash is marked as well.
            const Document was = old ? old->value(section.secretKey, Document()) : Document();
            if (item.value(section.secretKey, Document()) != was) {
                shownAfter[i][section.secretInput] = kChanged;
            }
        }
    }
    const Document shownBefore = WithoutSecrets(before, section);
    // An absent section becomes an empty text, which keeps it apart from an empty one, written as
    // [] or {}.
    return {shownBefore.is_null() ? "" : shownBefore.dump(),
            shownAfter.is_null() ? "" : shownAfter.dump()};
}

// Both sides pass through FormatConfig, so the layout and member order of the file do not count as
// changes.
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
        // The set merges the members of both sides, so one that exists on just one side is still
        // compared, and the names come out sorted and without repeats.
        std::set<std::string> keys;
        for (const auto& member : a.items()) {
            keys.insert(member.key());
        }
        for (const auto& member : b.items()) {
            keys.insert(member.key());
        }
        for (const std::string& key : keys) {
            if (a.value(key, nlohmann::json()) != b.value(key, nlohmann::json())) {
                // A changed passwordHash is reported as "password": the page learns that it
                // changed, not the hash.
                fields.push_back(section.secretKey && key == section.secretKey
                                     ? std::string(section.secretInput)
                                     : key);
            }
        }
        return fields;
    };
    for (const ConsoleSection& section : kSections) {
        const nlohmann::json before = ValueAt(was, section);
        const nlohmann::json after = ValueAt(will, section);
        if (!section.idKey) {
            if (before != after) {
                // When both sides are objects their changed members are listed. Otherwise one side
                // is absent, and the single entry "(off)" or "(on)" tells which way the section
                // went.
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
            // Items are paired by id, so reordering alone reports nothing, and a changed id shows
            // as one item removed and another added.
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
        // This second pass finds the ids that the old list lacks, so a section's additions follow
        // its removals and changes.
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
