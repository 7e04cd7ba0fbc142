// The console's edits of the configuration document apart from any I/O: a section replaced with
// every other member and the file's order kept, the hashes kept by id and never shown, a typed
// password taken out to be hashed, the audit's texts without a hash, the changes item by item;
// and the atomic write of the file (its mode kept, no temporary file left, the old file intact
// when a step fails).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "auth/Passwords.h"
#include "config/Config.h"
#include "console/ConfigEdit.h"
#include "console/ConfigFile.h"
#include "support/FileText.h"
#include "support/TempDir.h"

namespace qserver {
namespace {

const std::string kHashA = HashPassword("password a");
const std::string kHashB = HashPassword("password b");

Document Clinic() {
    return Document::parse(std::string(R"({
      "site": "east",
      "queues": [{"id": "1", "name": "General"}],
      "workers": [
        {"id": "1001", "name": "Dr A", "passwordHash": ")") +
                           kHashA + R"(", "queues": ["1"]},
        {"id": "1002", "name": "Dr B", "passwordHash": ")" +
                           kHashB + R"(", "queues": ["1"]}
      ],
      "desks": [{"address": "0101", "name": "Room 1", "queues": ["1"]}],
      "limits": {"clients": 5000}
    })");
}

TEST(ConfigEditTest, ASectionIsReplacedWithTheRestOfTheFileAndItsOrderKept) {
    const Document document = Clinic();
    std::vector<TypedSecret> typed;
    const Document proposed = Proposed(
        document, *FindSection("queues"),
        Document::parse(R"([{"id": "1", "name": "Medicine"}, {"id": "2", "name": "Eyes"}])"),
        typed);
    EXPECT_TRUE(typed.empty());
    std::vector<std::string> keys;
    for (const auto& member : proposed.items()) {
        keys.push_back(member.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"site", "queues", "workers", "desks", "limits"}));
    EXPECT_EQ(proposed["queues"][1]["name"], "Eyes");
    EXPECT_EQ(proposed["limits"], document["limits"]);
    EXPECT_EQ(proposed["workers"], document["workers"]);
    // An object section set to null goes, its default back.
    const Document without = Proposed(
        Proposed(document, *FindSection("dailyReset"), Document::parse(R"({"hour": 4})"), typed),
        *FindSection("dailyReset"), Document(), typed);
    EXPECT_FALSE(without.contains("dailyReset"));
}

TEST(ConfigEditTest, ANestedSectionIsReplacedWithinItsObjectAndItsSiblingsKept) {
    Document document = Clinic();
    document["console"] = Document::parse(std::string(R"({
      "accounts": [{"name": "admin", "role": "administrator", "passwordHash": ")") +
                                          kHashA + R"("}],
      "alerts": {"default": {"waiting": 20}},
      "sessions": {"idleMinutes": 30}
    })");
    const ConsoleSection& alerts = *FindSection("console.alerts");
    EXPECT_EQ(ShownSections(document)["console.alerts"], document["console"]["alerts"]);
    std::vector<TypedSecret> typed;
    const Document value = Document::parse(
        R"({"default": {"waiting": 20}, "queues": [{"queue": "1", "waiting": 3}]})");
    const Document proposed = Proposed(document, alerts, value, typed);
    EXPECT_TRUE(typed.empty());
    std::vector<std::string> keys;
    for (const auto& member : proposed["console"].items()) {
        keys.push_back(member.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"accounts", "alerts", "sessions"}));
    EXPECT_EQ(proposed["console"]["alerts"], value);
    EXPECT_EQ(proposed["console"]["accounts"], document["console"]["accounts"]);
    Document rest = proposed;
    rest["console"]["alerts"] = document["console"]["alerts"];
    EXPECT_EQ(rest, document);
    EXPECT_EQ(SectionValue(proposed, alerts), value);
    // Null removes the thresholds only; a document without a console block gets one.
    const Document without = Proposed(document, alerts, Document(), typed);
    EXPECT_FALSE(without["console"].contains("alerts"));
    EXPECT_EQ(without["console"]["accounts"], document["console"]["accounts"]);
    EXPECT_EQ(Proposed(Clinic(), alerts, Document(), typed), Clinic());
    EXPECT_EQ(Proposed(Clinic(), alerts, value, typed)["console"], Document({{"alerts", value}}));
    // A console block that is not an object is never replaced.
    Document odd = Clinic();
    odd["console"] = "off";
    try {
        Proposed(odd, alerts, value, typed);
        ADD_FAILURE() << "taken";
    } catch (const EditError& e) {
        EXPECT_EQ(e.field, "console");
    }
    // The audit's texts are the thresholds alone, never the accounts' hashes.
    const auto [before, after] =
        AuditTexts(SectionValue(document, alerts), SectionValue(proposed, alerts), alerts);
    EXPECT_EQ(before, document["console"]["alerts"].dump());
    EXPECT_EQ(after, value.dump());
}

TEST(ConfigEditTest, HashesAreNeverShownAndAreKeptByIdUnlessANewPasswordIsTyped) {
    const Document document = Clinic();
    const Document shown = ShownSections(document);
    EXPECT_EQ(shown.dump().find("$y$"), std::string::npos) << shown.dump();
    EXPECT_TRUE(shown["kiosks"].is_null());
    // The page sends the workers back: 1002 moved first, 1001 with a new password, a hash sent
    // from the page ignored, a new worker 1003 without one, and 1002's hash follows its id.
    Document workers = shown["workers"];
    workers[0]["password"] = "a new password";
    workers[1]["passwordHash"] = kHashA;
    workers.push_back(Document::parse(R"({"id": "1003", "name": "Dr C", "queues": ["1"]})"));
    std::swap(workers[0], workers[1]);
    std::vector<TypedSecret> typed;
    Document proposed = Proposed(document, *FindSection("workers"), workers, typed);
    ASSERT_EQ(typed.size(), 1u);
    EXPECT_EQ(typed[0].index, 1u);
    EXPECT_EQ(typed[0].secret, "a new password");
    EXPECT_EQ(proposed["workers"][0]["passwordHash"], kHashB);
    EXPECT_FALSE(proposed["workers"][1].contains("password"));
    EXPECT_EQ(proposed["workers"][1]["passwordHash"], kHashA);  // until the new hash is put in
    EXPECT_FALSE(proposed["workers"][2].contains("passwordHash"));
    PutHashes(proposed, *FindSection("workers"), typed, {kHashB});
    EXPECT_EQ(proposed["workers"][1]["passwordHash"], kHashB);

    // The audit's texts: no hash, the changed one marked.
    const auto [before, after] =
        AuditTexts(document["workers"], proposed["workers"], *FindSection("workers"));
    EXPECT_EQ(before.find("$y$"), std::string::npos);
    EXPECT_EQ(after.find("$y$"), std::string::npos);
    const Document written = Document::parse(after);
    EXPECT_FALSE(written[0].contains("password"));   // 1002: its hash kept
    EXPECT_EQ(written[1]["password"], "(changed)");  // 1001: a new one
    EXPECT_FALSE(written[2].contains("password"));   // 1003: none before, none yet
}

TEST(ConfigEditTest, AValueOfTheWrongShapeIsRefusedNamingItsField) {
    std::vector<TypedSecret> typed;
    struct Case {
        const char* section;
        const char* value;
        const char* field;
    };
    const Case cases[] = {
        {"queues", R"({"id": "1"})", "queues"},
        {"history", R"([1])", "history"},
        {"workers", "null", "workers"},
        {"desks", R"([{"address": "0101", "name": "Room 1"}, 7])", "desks[1]"},
        {"workers", R"([{"id": "1001", "password": 12}])", "workers[0].password"},
        {"console.alerts", R"([{"queue": "1"}])", "console.alerts"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.section);
        try {
            Proposed(Clinic(), *FindSection(c.section), Document::parse(c.value), typed);
            ADD_FAILURE() << "taken";
        } catch (const EditError& e) {
            EXPECT_EQ(e.field, c.field);
        }
    }
    EXPECT_EQ(FindSection("limits"), nullptr);
    EXPECT_EQ(FindSection("console"), nullptr);
    EXPECT_EQ(FindSection("console.accounts"), nullptr);
}

TEST(ConfigEditTest, TheChangesAreToldItemByItem) {
    Config running;
    std::string error;
    ASSERT_TRUE(ParseConfig(Clinic().dump(), running, error)) << error;
    Document next = Clinic();
    next["queues"][0]["name"] = "Medicine";
    next["queues"].push_back(Document::parse(R"({"id": "2", "name": "Eyes"})"));
    next["workers"][1]["passwordHash"] = kHashA;
    next["desks"] = Document::array();
    next["history"] = Document::parse(R"({"retentionDays": 30})");
    Config proposed;
    ASSERT_TRUE(ParseConfig(next.dump(), proposed, error)) << error;
    const nlohmann::json changes = Changes(running, proposed);
    std::vector<std::string> told;
    for (const nlohmann::json& change : changes) {
        told.push_back(change["section"].get<std::string>() + " " +
                       change["change"].get<std::string>() + " " +
                       change.value("id", std::string("-")) + " " +
                       change.value("fields", nlohmann::json::array()).dump());
    }
    EXPECT_EQ(told, (std::vector<std::string>{R"(queues changed 1 ["name"])", "queues added 2 []",
                                              R"(workers changed 1002 ["password"])",
                                              "desks removed 0101 []",
                                              R"(history changed - ["retentionDays"])"}));
    EXPECT_EQ(changes.dump().find("$y$"), std::string::npos);
}

TEST(ConfigFileTest, TheFileIsReplacedWholeWithItsModeAndNoTemporaryFileLeft) {
    TempDir dir;
    const std::string path = dir.path() + "/clinic.json";
    WriteFile(path, "old\n");
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    std::string error;
    ASSERT_TRUE(WriteFileAtomically(path, "new text\n", error)) << error;
    EXPECT_EQ(ReadFile(path), "new text\n");
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    // A new file is the server's alone.
    const std::string fresh = dir.path() + "/fresh.json";
    ASSERT_TRUE(WriteFileAtomically(fresh, "{}", error)) << error;
    ASSERT_EQ(::stat(fresh.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"clinic.json", "fresh.json"}));
}

TEST(ConfigFileTest, AStepThatFailsLeavesTheFileAsItWasAndSaysWhy) {
    TempDir dir;
    std::string error;
    // No folder to write the temporary file in.
    EXPECT_FALSE(WriteFileAtomically(dir.path() + "/none/clinic.json", "x", error));
    EXPECT_NE(error.find("cannot make a temporary file beside " + dir.path() + "/none/clinic.json"),
              std::string::npos)
        << error;
    // A folder where the file should be: the rename fails, the temporary file goes.
    const std::string folder = dir.path() + "/taken";
    std::filesystem::create_directory(folder);
    WriteFile(folder + "/inside", "kept");
    EXPECT_FALSE(WriteFileAtomically(folder, "x", error));
    EXPECT_NE(error.find("cannot rename the new file over " + folder), std::string::npos) << error;
    EXPECT_EQ(ReadFile(folder + "/inside"), "kept");
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
    std::string text;
    EXPECT_FALSE(ReadWholeFile(dir.path() + "/missing.json", text, error));
    EXPECT_NE(error.find("cannot read " + dir.path() + "/missing.json"), std::string::npos);
}

}  // namespace
}  // namespace qserver
