// ConfigEdit: the console's changes to the configuration document, apart from any I/O.
//
// The configuration file stays the source of truth: the console reads the file's JSON document,
// replaces the one section a change is about (queues, workers, desks, kiosks, priority classes,
// the words of the announcements, the daily reset, the history's retention, the console's alert
// thresholds), and leaves every
// other member, and every member of an item it does not show, as the file had it. What results
// is read by the server's own reader (ParseConfig: the very checks of --check-config) before
// anything is written.
//
// Secrets: the hashes of the workers' passwords and of the kiosks' secrets never leave the
// server. A section is shown without them; a changed section keeps each item's hash from the
// document's item of the same id, unless the item carries a new password (or secret) typed in the
// console, which is taken out to be hashed (HashPool) before the document is written. The audit
// log's texts of a section leave them out, and mark a changed one "(changed)".
#pragma once

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <vector>

#include "config/Config.h"

namespace qserver {

// The configuration's JSON document, its members in the file's order (a change keeps the order the
// operator wrote).
using Document = nlohmann::ordered_json;

struct ConsoleSection {
    const char* key;          // the member of the top object, or its path ("console.alerts")
    const char* idKey;        // an array's items' id member; null for an object
    const char* secretKey;    // the items' hash member; null without one
    const char* secretInput;  // the member a new secret is typed in
};

// The sections the console edits, in the order it shows them.
const std::vector<ConsoleSection>& EditableSections();
// The section of key; null for another key.
const ConsoleSection* FindSection(const std::string& key);

// A value of the wrong shape for its section, with the field it names.
struct EditError : std::runtime_error {
    EditError(std::string field, const std::string& message);
    std::string field;
};

// The section's value in document; null when the document does not have it.
Document SectionValue(const Document& document, const ConsoleSection& section);

// Every editable section of document (a configuration's JSON object), without secrets, by key;
// a section the document does not have is null.
Document ShownSections(const Document& document);

// A secret typed in the console: the index of its item and the text to hash.
struct TypedSecret {
    size_t index = 0;
    std::string secret;
};

// document with section's member replaced by value (null: the member removed, the section's
// default), every other member of the document kept (a nested section's siblings included), each
// item's hash kept from the document's item of the same id unless the item types a new one, which
// goes to typed (and out of the item). Throws EditError for a value that is not the section's
// shape.
Document Proposed(const Document& document, const ConsoleSection& section, Document value,
                  std::vector<TypedSecret>& typed);
// Puts hashes[i], the hash of typed[i], into its item of the proposed document.
void PutHashes(Document& document, const ConsoleSection& section,
               const std::vector<TypedSecret>& typed, const std::vector<std::string>& hashes);
// A worker's or account's password hash set in the document (the item of id in the array key,
// found by idKey); false when there is no such item.
bool SetHash(Document& document, const char* key, const char* idKey, const std::string& id,
             const std::string& hash);

// The section's value before and after as the audit log keeps them: JSON without secrets, each
// secret that changed written as "(changed)".
std::pair<std::string, std::string> AuditTexts(const Document& before, const Document& after,
                                               const ConsoleSection& section);

// What changes from running to proposed, item by item: an array of {"section", "change"
// ("added", "removed", "changed"), "id", "name", "fields" (the members changed; a secret's as
// "password" or "secret")}; an object section's change has no id.
nlohmann::json Changes(const Config& running, const Config& proposed);

}  // namespace qserver
