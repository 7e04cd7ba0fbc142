/*
 * Serves the console's administration routes: showing the configuration, previewing and applying a
 * change to one section, listing the audit log, and changing one's own password. Preview and Apply
 * share Read, which checks the request against the file as it is now and builds the proposed
 * document. Apply then hashes the typed secrets in the pool, and Finish checks the result, writes
 * it, reloads and records it. The base, a hash of the file's bytes, ties a change to the file the
 * page saw. Callbacks that finish later hold a weak pointer to m_alive and stop once the object is
 * gone.
 */
#include "console/ConsoleAdmin.h"

#include <ctime>
#include <utility>

#include "auth/HashPool.h"
#include "auth/Passwords.h"
#include "auth/Sha256.h"
#include "base/Log.h"
#include "config/Config.h"
#include "console/ConfigEdit.h"
#include "console/ConfigFile.h"
#include "console/ConsoleHttp.h"
#include "core/ServerCore.h"
#include "store/Store.h"

namespace qserver {
namespace {

// A password set in the console: long enough not to be guessed at the throttle's pace, short
// enough to hash at once.
constexpr size_t kMinPasswordBytes = 8;
// Both limits are compared with size() and both ends are allowed: 8 and 1024 bytes pass, 7 and
// 1025 do not.
constexpr size_t kMaxPasswordBytes = 1024;
constexpr size_t kAuditPage = 100;

constexpr const char* kSampleClinic =
    "the server runs the built-in sample clinic: there is no configuration file to change "
    "(start it with --config FILE)";

// The field a reader's message begins with ("desks[2].name: ..."); empty for another message.
std::string FieldOf(const std::string& message) {
    // In "desks[2].name: expected a string" the colon is at 13, so the field is "desks[2].name".
    // Text with a space before the colon is taken for an ordinary sentence and gives no field.
    const size_t colon = message.find(": ");
    if (colon == std::string::npos || colon == 0) {
        return {};
    }
    const std::string field = message.substr(0, colon);
    return field.find(' ') == std::string::npos ? field : std::string();
}

// The reason says which side of the pair caused the logoff: "desk" when deskGone is set, otherwise
// "worker".
nlohmann::json EffectsJson(const ServerCore::ReloadEffects& effects) {
    nlohmann::json loggedOff = nlohmann::json::array();
    for (const ServerCore::ReloadEffects::LoggedOff& off : effects.loggedOff) {
        loggedOff.push_back({{"desk", off.desk},
                             {"worker", off.worker},
                             {"reason", off.deskGone ? "desk" : "worker"}});
    }
    return {{"refused", effects.refused},
            {"loggedOff", loggedOff},
            {"kiosksLoggedOff", effects.kiosksLoggedOff},
            {"restartOnly", effects.restartOnly}};
}

// Effects that log somebody off need a confirmation. A refusal or a restart-only setting does not
// count here; Finish handles the refusal itself.
bool NeedsConfirm(const ServerCore::ReloadEffects& effects) {
    return !effects.loggedOff.empty() || !effects.kiosksLoggedOff.empty();
}

// Text that does not parse and JSON that is not an object give the same empty result, so callers
// have one failure to handle.
std::optional<Document> JsonObject(const std::string& text) {
    try {
        Document value = Document::parse(text);
        if (value.is_object()) {
            return value;
        }
    } catch (const nlohmann::json::exception&) {
    }
    return std::nullopt;
}

// A missing member and one that is not a string both read as empty text, which the callers' own
// checks then refuse.
std::string Text(const Document& body, const char* key) {
    const auto member = body.find(key);
    return member != body.end() && member->is_string() ? member->get<std::string>() : "";
}

// The form written to the file, indented by two spaces for people to read. ParseConfig is given
// the compact dump of the same document instead.
std::string DocumentText(const Document& document) {
    return document.dump(2) + "\n";
}

}  // namespace

// One change on its way from request to file. It is held by a shared pointer because Apply returns
// while the hashing callbacks still need it.
struct ConsoleAdmin::Change {
    // Points into the constant section table, so it needs no owner.
    const ConsoleSection* section = nullptr;
    std::string previous;  // the file's bytes
    std::string base;      // their SHA-256
    // Parsed from previous and left as it was, so that the audit can compare it with proposed.
    Document document;
    Document proposed;
    // Holds the secrets as typed, each with its item's index; proposed itself does not contain
    // them.
    std::vector<TypedSecret> typed;
};

// reload takes no argument and answers with the reason for a refusal, or empty text on success;
// WriteAndApply depends on that. The handlers registered here capture this.
ConsoleAdmin::ConsoleAdmin(ConsoleHttp& console, HashPool& pool, std::string configFile,
                           std::function<std::string()> reload)
    : m_console(console),
      m_pool(pool),
      m_file(std::move(configFile)),
      m_reload(std::move(reload)),
      m_alive(std::make_shared<bool>(true)) {
    console.Route("GET", "/console/admin/config", ConsoleRole::Administrator,
                  [this](const http::Request&, const ConsoleSessions::Session& session) {
                      return Config(session);
                  });
    console.Route("POST", "/console/admin/preview", ConsoleRole::Administrator,
                  [this](const http::Request& request, const ConsoleSessions::Session&) {
                      return Preview(request);
                  });
    // Asynchronous because the answer may have to wait for the pool. Apply gets the reply function
    // and passes it along its callbacks.
    console.AsyncRoute(
        "POST", "/console/admin/apply", ConsoleRole::Administrator,
        [this](const http::Request& request, const ConsoleSessions::Session& session,
               http::Server::Reply reply) { Apply(request, session, std::move(reply)); });
    console.Route("GET", "/console/admin/audit", ConsoleRole::Administrator,
                  [this](const http::Request& request, const ConsoleSessions::Session&) {
                      return Audit(request);
                  });
    // Registered for the Worker role, yet the handler also deals with accounts of other roles,
    // whose hashes are kept elsewhere in the configuration.
    console.AsyncRoute(
        "POST", "/console/password", ConsoleRole::Worker,
        [this](const http::Request& request, const ConsoleSessions::Session& session,
               http::Server::Reply reply) { OwnPassword(request, session, std::move(reply)); });
}

// Destroying m_alive makes the weak pointers held by pending callbacks expire, which is how they
// know not to touch this object.
ConsoleAdmin::~ConsoleAdmin() = default;

// Within the class the name Config means this method, which is why the type is written
// qserver::Config in the other methods.
http::Response ConsoleAdmin::Config(const ConsoleSessions::Session&) {
    nlohmann::json answer = {{"file", m_file}, {"editable", !m_file.empty()}};
    Document document;
    if (m_file.empty()) {
        // Without a file the running configuration is shown instead. Its base is empty and
        // editable is false, and Read refuses changes in that state.
        document = Document::parse(FormatConfig(m_console.Core().GetConfig()));
        answer["base"] = "";
    } else {
        std::string text;
        std::string error;
        if (!ReadWholeFile(m_file, text, error)) {
            return ConsoleHttp::Error(500, error);
        }
        const std::optional<Document> read = JsonObject(text);
        if (!read) {
            return ConsoleHttp::Error(409, m_file + " is not a JSON object now: mend it by hand");
        }
        document = *read;
        // Taken over the raw bytes, not the parsed document, so even a change of spacing by hand
        // gives another base.
        answer["base"] = Sha256Hex(text);
    }
    // Converted because the sections are an ordered document and the answer is a plain json, two
    // different types. Hashes are already removed by ShownSections.
    answer["sections"] = nlohmann::json(ShownSections(document));
    return http::Response::Json(200, answer.dump() + "\n");
}

// Returns null with refused filled in, or a change whose value has the section's shape and whose
// typed secrets have a valid length. It writes nothing and does not run ParseConfig, since the
// typed secrets have no hashes yet.
std::shared_ptr<ConsoleAdmin::Change> ConsoleAdmin::Read(const http::Request& request,
                                                         http::Response& refused) {
    if (m_file.empty()) {
        refused = ConsoleHttp::Error(409, kSampleClinic);
        return nullptr;
    }
    const std::optional<Document> body = JsonObject(request.body);
    if (!body) {
        refused = ConsoleHttp::Error(400, "expected a JSON object", "body");
        return nullptr;
    }
    auto change = std::make_shared<Change>();
    change->section = FindSection(Text(*body, "section"));
    if (!change->section) {
        refused = ConsoleHttp::Error(
            400, "no section of the console: \"" + Text(*body, "section") + "\"", "section");
        return nullptr;
    }
    std::string error;
    if (!ReadWholeFile(m_file, change->previous, error)) {
        refused = ConsoleHttp::Error(500, error);
        return nullptr;
    }
    change->base = Sha256Hex(change->previous);
    // Compared before the value is looked at, because the value was edited from the file the page
    // saw. Applying it to a newer file would undo somebody else's change to the section. A missing
    // base reads as empty text and fails as well.
    if (Text(*body, "base") != change->base) {
        refused = ConsoleHttp::Error(
            409, "the configuration file changed since the page read it: read it again", "base");
        return nullptr;
    }
    // An absent value has to be told apart from null, since null is a valid request to remove an
    // object section.
    if (!body->contains("value")) {
        refused =
            ConsoleHttp::Error(400, "value: required (null turns an object section off)", "value");
        return nullptr;
    }
    const std::optional<Document> document = JsonObject(change->previous);
    if (!document) {
        refused = ConsoleHttp::Error(409, m_file + " is not a JSON object now: mend it by hand");
        return nullptr;
    }
    change->document = *document;
    try {
        change->proposed = Proposed(change->document, *change->section,
                                    body->value("value", Document()), change->typed);
    } catch (const EditError& e) {
        refused = ConsoleHttp::Error(422, e.what(), e.field);
        return nullptr;
    }
    // The length has to be checked now: after hashing it can no longer be seen. Empty secrets are
    // not in this list, because Proposed takes them as unchanged.
    for (const TypedSecret& typed : change->typed) {
        if (typed.secret.size() < kMinPasswordBytes || typed.secret.size() > kMaxPasswordBytes) {
            const std::string field = std::string(change->section->key) + "[" +
                                      std::to_string(typed.index) + "]." +
                                      change->section->secretInput;
            refused =
                ConsoleHttp::Error(422,
                                   field + ": expected " + std::to_string(kMinPasswordBytes) +
                                       " to " + std::to_string(kMaxPasswordBytes) + " characters",
                                   field);
            return nullptr;
        }
    }
    return change;
}

http::Response ConsoleAdmin::Preview(const http::Request& request) {
    http::Response refused;
    const std::shared_ptr<Change> change = Read(request, refused);
    if (!change) {
        return refused;
    }
    // A typed password stands as some hash: the preview hashes nothing.
    Document proposed = change->proposed;
    PutHashes(proposed, *change->section, change->typed,
              std::vector<std::string>(change->typed.size(), DecoyHash()));
    qserver::Config next;
    std::string error;
    if (!ParseConfig(proposed.dump(), next, error)) {
        return ConsoleHttp::Error(422, error, FieldOf(error));
    }
    // The effects are worked out without applying anything. A refusal still gives a 200 answer,
    // with the reason inside effects, so the page can show it beside the changes.
    const ServerCore::ReloadEffects effects = m_console.Core().PreviewReload(next);
    // Compared with the running configuration, not with the file. Edits made to the file by hand
    // and not yet loaded therefore appear among the changes too.
    const nlohmann::json answer = {{"changes", Changes(m_console.Core().GetConfig(), next)},
                                   {"effects", EffectsJson(effects)},
                                   {"needsConfirm", NeedsConfirm(effects)},
                                   {"base", change->base}};
    return http::Response::Json(200, answer.dump() + "\n");
}

void ConsoleAdmin::Apply(const http::Request& request, const ConsoleSessions::Session& session,
                         http::Server::Reply reply) {
    http::Response refused;
    const std::shared_ptr<Change> change = Read(request, refused);
    if (!change) {
        reply(refused);
        return;
    }
    // Parsed a second time because Read returns the change and not the body. An absent confirm
    // counts as false.
    const std::optional<Document> body = JsonObject(request.body);
    const bool confirm = body && body->value("confirm", false) == true;
    // Kept in the order of typed, so that hashes[i] belongs to typed[i] when PutHashes pairs them.
    std::vector<std::string> secrets;
    for (const TypedSecret& typed : change->typed) {
        secrets.push_back(typed.secret);
    }
    // The callback may run after this call has returned, so it captures copies of the account and
    // peer rather than references to the session and request.
    const std::weak_ptr<bool> alive = m_alive;
    const ConsoleAccount account = session.account;
    const std::string peer = request.peer;
    HashAll(std::move(secrets), {},
            [this, alive, change, confirm, peer, account, reply](std::vector<std::string> hashes) {
                if (alive.expired()) {
                    return;
                }
                // HashAll reports failure with an empty list: with two secrets typed, 0 is not 2
                // and the answer is 503. With none typed, 0 equals 0 and the change goes straight
                // on.
                if (hashes.size() != change->typed.size()) {
                    reply(ConsoleHttp::Error(503, "the server cannot hash a password now"));
                    return;
                }
                PutHashes(change->proposed, *change->section, change->typed, hashes);
                Finish(change, confirm, peer, account, reply);
            });
}

// Hashes the secrets one after another. The number of hashes so far is the index of the next
// secret: with two secrets it is entered with 0, 1 and 2 hashes, and the last call hands over the
// list. With no secrets done runs at once, before this call returns.
void ConsoleAdmin::HashAll(std::vector<std::string> secrets, std::vector<std::string> hashes,
                           std::function<void(std::vector<std::string>)> done) {
    if (hashes.size() == secrets.size()) {
        done(std::move(hashes));
        return;
    }
    // A copy, so that moving it into the pool leaves secrets whole for the next round.
    std::string next = secrets[hashes.size()];
    const std::weak_ptr<bool> alive = m_alive;
    const bool queued = m_pool.Hash(
        std::move(next), [this, alive, secrets, hashes, done](std::string hash) mutable {
            if (alive.expired()) {
                return;
            }
            // An empty hash means that the pool failed. The hashes made so far are dropped, so a
            // change is applied with all its secrets or not at all.
            if (hash.empty()) {
                done({});
                return;
            }
            hashes.push_back(std::move(hash));
            HashAll(std::move(secrets), std::move(hashes), std::move(done));
        });
    // A job that was not queued is taken never to call back, so done has to be called from here or
    // the request would get no answer.
    if (!queued) {
        done({});
    }
}

// Runs once the hashes are in place. The steps go from checks without side effects to the write,
// and the audit row and log line come last, so they tell of a change that has taken effect.
void ConsoleAdmin::Finish(const std::shared_ptr<Change>& change, bool confirm,
                          const std::string& peer, const ConsoleAccount& account,
                          http::Server::Reply reply) {
    qserver::Config next;
    std::string error;
    if (!ParseConfig(change->proposed.dump(), next, error)) {
        reply(ConsoleHttp::Error(422, error, FieldOf(error)));
        return;
    }
    ServerCore& core = m_console.Core();
    // Worked out again rather than taken from the preview, since desks may have logged on or off
    // in the meantime.
    const ServerCore::ReloadEffects effects = core.PreviewReload(next);
    const nlohmann::json changes = Changes(core.GetConfig(), next);
    // A confirmation lets logoffs through but not a refusal. In the answer needsConfirm is false
    // for a refusal, so the page does not offer a confirmation that could not help.
    if (!effects.refused.empty() || (NeedsConfirm(effects) && !confirm)) {
        const bool refusedOutright = !effects.refused.empty();
        http::Response answer = http::Response::Json(
            409, nlohmann::json{{"error",
                                 {{"status", 409},
                                  {"message", refusedOutright
                                                  ? "the reload would refuse it: " + effects.refused
                                                  : "the change logs desks off: confirm it"}}},
                                {"changes", changes},
                                {"effects", EffectsJson(effects)},
                                {"needsConfirm", !refusedOutright}}
                         .dump() +
                     "\n");
        reply(answer);
        return;
    }
    // The file may have changed while the passwords were hashed.
    std::string current;
    if (!ReadWholeFile(m_file, current, error) || Sha256Hex(current) != change->base) {
        reply(ConsoleHttp::Error(
            409, "the configuration file changed since the page read it: read it again", "base"));
        return;
    }
    // previous still equals the file's bytes, as the hash check has just shown, so it is the right
    // text to put back if the reload is refused.
    const std::string refusal = WriteAndApply(DocumentText(change->proposed), change->previous);
    if (!refusal.empty()) {
        reply(ConsoleHttp::Error(409, refusal));
        return;
    }
    const char* key = change->section->key;
    const Document before = SectionValue(change->document, *change->section);
    const Document after = SectionValue(change->proposed, *change->section);
    const auto [beforeText, afterText] = AuditTexts(before, after, *change->section);
    m_console.Record(peer, account.name, RoleName(account.role), "config", key, beforeText,
                     afterText);
    Log(LogLevel::Info, "console_change")
        .Add("account", account.name)
        .Add("section", key)
        .Add("changes", static_cast<long long>(changes.size()))
        .Add("logged_off", static_cast<long long>(effects.loggedOff.size()));
    // The new base is taken from the file's bytes, so the page can send its next change without
    // reading the configuration again.
    std::string written;
    ReadWholeFile(m_file, written, error);
    reply(http::Response::Json(200, nlohmann::json{{"applied", true},
                                                   {"changes", changes},
                                                   {"effects", EffectsJson(effects)},
                                                   {"base", Sha256Hex(written)}}
                                            .dump() +
                                        "\n"));
}

// Returns empty text on success and otherwise the reason, ready to show. The file is written
// before the reload, and previous must be the text the file held until now.
std::string ConsoleAdmin::WriteAndApply(const std::string& text, const std::string& previous) {
    std::string error;
    if (!WriteFileAtomically(m_file, text, error)) {
        Log(LogLevel::Error, "console_write_failed").Add("file", m_file).Add("error", error);
        return "the configuration file cannot be written: " + error;
    }
    // An empty answer from the reload means that the new configuration is running.
    const std::string refusal = m_reload();
    if (refusal.empty()) {
        return {};
    }
    // The running configuration stays: the file goes back to it.
    std::string restoreError;
    // A failed restore goes to the log, while the caller still gets the reason for the refusal,
    // which is what the person at the console can act on.
    if (!WriteFileAtomically(m_file, previous, restoreError)) {
        Log(LogLevel::Error, "console_write_failed")
            .Add("file", m_file)
            .Add("error", restoreError + " (the refused change stays in the file)");
    }
    return "the server refused the new configuration: " + refusal;
}

http::Response ConsoleAdmin::Audit(const http::Request& request) {
    const std::string before = request.Query("before");
    // Stays 0 when the request names no row to start from.
    long long from = 0;
    if (!before.empty()) {
        try {
            from = std::stoll(before);
        } catch (const std::exception&) {
            return ConsoleHttp::Error(400, "before: expected the seq of a row", "before");
        }
    }
    nlohmann::json rows = nlohmann::json::array();
    // One answer holds at most kAuditPage rows. The page asks for more by sending the seq of a row
    // as before.
    for (const AuditRow& row : m_console.GetStore().AuditRows(from, kAuditPage)) {
        rows.push_back({{"seq", row.seq},
                        {"at", static_cast<long long>(row.at)},
                        {"account", row.account},
                        {"role", row.role},
                        {"action", row.action},
                        {"target", row.target},
                        {"before", row.before},
                        {"after", row.after},
                        {"peer", row.peer}});
    }
    return http::Response::Json(200, nlohmann::json{{"rows", rows}}.dump() + "\n");
}

// Verifies the old password and then hashes the new one, as two jobs in the pool, and
// StoreOwnPassword writes the result. Each early return and each callback that finds the object
// alive sends one reply or passes it on.
void ConsoleAdmin::OwnPassword(const http::Request& request,
                               const ConsoleSessions::Session& session, http::Server::Reply reply) {
    if (m_file.empty()) {
        reply(ConsoleHttp::Error(409, kSampleClinic));
        return;
    }
    const std::optional<Document> body = JsonObject(request.body);
    // A body that is not a JSON object gives two empty texts, and the length check below then
    // refuses the request.
    std::string old = body ? Text(*body, "old") : "";
    std::string next = body ? Text(*body, "new") : "";
    // Checked before the throttle and the pool, so a new password of the wrong length costs no
    // hashing and does not count as a wrong attempt.
    if (next.size() < kMinPasswordBytes || next.size() > kMaxPasswordBytes) {
        reply(ConsoleHttp::Error(422,
                                 "new: expected " + std::to_string(kMinPasswordBytes) + " to " +
                                     std::to_string(kMaxPasswordBytes) + " characters",
                                 "new"));
        return;
    }
    const ConsoleAccount account = session.account;
    // Uses the login throttle's count for this account and peer, which LoginFailed below adds to,
    // so guessing the current password here is slowed like guessing at the login.
    const int64_t wait = m_console.LoginWait(account.name, request.peer);
    if (wait > 0) {
        // The wait is rounded up to whole seconds: 1 gives 1, 1500 gives 2 and 2000 gives 2.
        // Rounding down would invite a retry that is still too early.
        http::Response refused =
            ConsoleHttp::Error(429, "too many wrong passwords: try again in " +
                                        std::to_string((wait + 999) / 1000) + " seconds");
        refused.headers.emplace_back("Retry-After", std::to_string((wait + 999) / 1000));
        reply(refused);
        return;
    }
    const qserver::Config& config = m_console.Core().GetConfig();
    // Workers are looked up for the Worker role alone, so a console account whose name equals a
    // worker's id is not checked against that worker's hash.
    const WorkerConfig* worker =
        account.role == ConsoleRole::Worker ? config.FindWorker(account.name) : nullptr;
    const ConsoleAccountConfig* own = config.console.FindAccount(account.name);
    const std::string hash = worker ? worker->passwordHash : own ? own->passwordHash : "";
    const std::weak_ptr<bool> alive = m_alive;
    // Copied because the callbacks outlive this call and need the peer, and because EndOthers is
    // given the request at the end.
    http::Request asked = request;
    asked.body.clear();  // the passwords go no further than the pool
    const bool queued = m_pool.Verify(
        std::move(old), hash,
        [this, alive, account, asked, next = std::move(next), reply](bool verified) mutable {
            if (alive.expired()) {
                return;
            }
            if (!verified) {
                m_console.LoginFailed(account.name, asked.peer);
                Log(LogLevel::Warn, "console_password_refused")
                    .Add("account", account.name)
                    .AddPeer("peer", asked.peer)
                    .Add("reason", "a wrong current password");
                reply(ConsoleHttp::Error(401, "the current password is wrong", "old"));
                return;
            }
            // The new password is hashed after the old one has been verified, so a wrong guess
            // costs one pool job and not two.
            const bool hashing = m_pool.Hash(
                std::move(next), [this, alive, account, asked, reply](std::string made) {
                    if (alive.expired()) {
                        return;
                    }
                    if (made.empty()) {
                        reply(ConsoleHttp::Error(503, "the server cannot hash a password now"));
                        return;
                    }
                    StoreOwnPassword(account, made, asked, reply);
                });
            if (!hashing) {
                reply(ConsoleHttp::Error(503, "the server checks too many passwords now"));
            }
        });
    if (!queued) {
        reply(ConsoleHttp::Error(503, "the server checks too many passwords now"));
    }
}

// Reads the file afresh, as the hashing took time and the file may have changed since. No base is
// needed: just one hash is replaced, and everything else stays as the file has it now.
void ConsoleAdmin::StoreOwnPassword(const ConsoleAccount& account, const std::string& hash,
                                    const http::Request& request, http::Server::Reply reply) {
    std::string previous;
    std::string error;
    if (!ReadWholeFile(m_file, previous, error)) {
        reply(ConsoleHttp::Error(500, error));
        return;
    }
    std::optional<Document> document = JsonObject(previous);
    if (!document) {
        reply(ConsoleHttp::Error(409, m_file + " is not a JSON object now: mend it by hand"));
        return;
    }
    // A worker is found by id in the top-level workers, another account by name in the accounts
    // inside console. contains comes first because operator[] would add an empty console member to
    // the document.
    const bool set =
        account.role == ConsoleRole::Worker
            ? SetHash(*document, "workers", "id", account.name, hash)
            : document->contains("console") &&
                  SetHash((*document)["console"], "accounts", "name", account.name, hash);
    qserver::Config next;
    if (!set) {
        reply(ConsoleHttp::Error(
            409, "the account " + account.name + " is not in the configuration file now"));
        return;
    }
    // The whole document is checked, so a mistake elsewhere in the file stops the password change
    // before anything is written. The parsed result is not used further.
    if (!ParseConfig(document->dump(), next, error)) {
        reply(ConsoleHttp::Error(409, "the configuration file is refused as it is: " + error,
                                 FieldOf(error)));
        return;
    }
    const std::string refusal = WriteAndApply(DocumentText(*document), previous);
    if (!refusal.empty()) {
        reply(ConsoleHttp::Error(409, refusal));
        return;
    }
    // Done after the reload has accepted the new hash, so a failed change leaves the account's
    // sessions alone.
    m_console.Sessions().EndOthers(account.name, request);
    // The audit row has no text for before and a mark for after, so neither the password nor its
    // hash reaches the log.
    m_console.Record(request.peer, account.name, RoleName(account.role), "password", account.name,
                     "", nlohmann::json{{"password", "(changed)"}}.dump());
    Log(LogLevel::Info, "console_password").Add("account", account.name);
    reply(http::Response::Json(200, "{\"changed\":true}\n"));
}

}  // namespace qserver
