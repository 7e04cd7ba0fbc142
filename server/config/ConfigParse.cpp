// Reading a configuration from its JSON file and writing one back (ParseConfig, FormatConfig,
// LoadConfigFile), with the strict reader of ConfigReader.h.
#include "config/Config.h"

#include "config/ConfigBounds.h"
#include "config/ConfigReader.h"
#include "config/ListenerTls.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

namespace qserver {

using namespace config_bounds;

namespace {

// The caller appends the queue to its list first, so the fields start from QueueConfig's own
// initial values and reading replaces them in place. The ranges all begin at 0, so a zero is
// accepted for each of these numbers.
void ReadQueue(ConfigReader& in, QueueConfig& queue) {
    in.String("id", queue.id, true);
    in.String("name", queue.name);
    in.String("showName", queue.showName);
    in.String("ticketPrefix", queue.ticketPrefix);
    in.Size("chosenWorkerMinutes", queue.chosenWorkerMinutes, 0, kMaxChosenWorkerMinutes);
    in.Size("missedReturnAfter", queue.missedReturnAfter, 0, kMaxMissedReturnAfter);
    in.Object("fairness", [&queue](ConfigReader& item) {
        item.Size("interleave", queue.fairness.interleave, 0, kMaxInterleave);
        item.Size("agingMinutes", queue.fairness.agingMinutes, 0, kMaxAgingMinutes);
    });
    in.Object("checkIn", [&queue](ConfigReader& item) {
        item.Size("earlyMinutes", queue.checkIn.earlyMinutes, 0, kMaxCheckInMinutes);
        item.Size("lateMinutes", queue.checkIn.lateMinutes, 0, kMaxCheckInMinutes);
    });
}

void ReadPriorityClass(ConfigReader& in, PriorityClassConfig& priority) {
    in.String("id", priority.id, true);
    in.Int("rank", priority.rank, 1, kMaxPriorityRank);
    // Only the languages of kPriorityNameLanguages are asked for. A name that stays empty is not
    // stored, so the map holds an entry only for a language with a real name: {"en": "Urgent"}
    // gives one entry and no empty one for zh-CN.
    in.Object("names", [&priority](ConfigReader& item) {
        for (const char* language : kPriorityNameLanguages) {
            std::string name;
            item.String(language, name);
            if (!name.empty()) {
                priority.names[language] = name;
            }
        }
    });
}

void ReadWorker(ConfigReader& in, WorkerConfig& worker) {
    in.String("id", worker.id, true);
    in.String("name", worker.name);
    in.String("passwordHash", worker.passwordHash);
    in.Strings("queues", worker.queues);
    in.Strings("roles", worker.roles);
    // A password in the clear is turned away with a text that says where its hash goes. The first
    // literal is wrapped in std::string because kHashHint is a plain character pointer, and two of
    // those cannot be joined with +.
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

void ReadKiosk(ConfigReader& in, KioskConfig& kiosk) {
    in.String("id", kiosk.id, true);
    in.String("secretHash", kiosk.secretHash);
    in.Strings("queues", kiosk.queues);
    // The range begins at 1, so a kiosk cannot be given a rate of zero. The upper bound is the one
    // that ticketsPerQueuePerMinute has in kLimitRanges.
    in.Size("ticketsPerMinute", kiosk.ticketsPerMinute, 1, kMaxRate);
    in.Strings("priorityClasses", kiosk.priorityClasses);
    in.Refuse("secret", std::string("a secret is never kept in the clear: put its hash in "
                                    "\"secretHash\"") +
                            kHashHint);
}

void ReadLimits(ConfigReader& in, Limits& limits) {
    // Each row names a key, the Limits field it fills through a pointer to member, and its range.
    // The row for "clients" thus reads limits.clients within 1 to 1000000. FormatConfig walks the
    // same table, so a size limit added there is both read and written.
    for (const LimitRange& range : kLimitRanges) {
        in.Size(range.name, limits.*range.field, range.min, range.max);
    }
    // Kept out of the table because it is read with no range of its own; FormatConfig has to write
    // it separately too.
    in.Size("maxDatabaseBytes", limits.maxDatabaseBytes);
    // Scores are signed, so they do not fit the table's size_t fields. Each is bounded on its own,
    // from -kMaxScore to kMaxScore; the two are not compared with each other here.
    in.Int("minScore", limits.minScore, -kMaxScore, kMaxScore);
    in.Int("maxScore", limits.maxScore, -kMaxScore, kMaxScore);
}

void ReadNetwork(ConfigReader& in, NetworkConfig& network) {
    // Both timeouts accept 0 and go up to a week, 7 * 24 * 3600 = 604800 seconds.
    in.Size("loginTimeoutSeconds", network.loginTimeoutSeconds, 0, kWeekSeconds);
    in.Size("idleTimeoutSeconds", network.idleTimeoutSeconds, 0, kWeekSeconds);
    // A peer must be allowed at least one connection, while the reserve may be 0. Neither number
    // is compared with limits.connections here, since this function sees only its own block.
    in.Size("connectionsPerPeer", network.connectionsPerPeer, 1, 65536);
    in.Size("reservedConnections", network.reservedConnections, 0, 65536);
    in.Strings("deskNetworks", network.deskNetworks);
}

void ReadTls(ConfigReader& in, TlsConfig& tls) {
    in.String("certFile", tls.certFile);
    in.String("keyFile", tls.keyFile);
    in.Bool("required", tls.required);
    in.Size("handshakeTimeoutSeconds", tls.handshakeTimeoutSeconds, 1, 300);
}

// A token's SHA-256, kept in lower case; the token itself is refused.
void ReadTokenHash(ConfigReader& in, std::string& tokenSha256) {
    in.String("tokenSha256", tokenSha256);
    // Hex digits may be typed in either case, so "AB12" is kept as "ab12" and later comparisons
    // need only one form. The lambda takes an unsigned char because std::tolower is undefined for
    // negative values, which a plain char can hold. Neither the length nor the digits are checked
    // at this point.
    std::transform(tokenSha256.begin(), tokenSha256.end(), tokenSha256.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    in.Refuse("token",
              "a token is never kept in the clear: put its SHA-256 in \"tokenSha256\" "
              "(printf %s \"$TOKEN\" | sha256sum)");
}

void ReadIntakeClient(ConfigReader& in, IntakeClientConfig& client) {
    in.String("id", client.id, true);
    ReadTokenHash(in, client.tokenSha256);
    in.Strings("queues", client.queues);
    in.Strings("priorityClasses", client.priorityClasses);
    // The webhook is read straight into the client's own block. FormatConfig takes an empty url to
    // mean that the client has no webhook, so url is the field that tells the two cases apart.
    in.Object("webhook", [&client](ConfigReader& webhook) {
        webhook.String("url", client.webhook.url, true);
        webhook.String("secretFile", client.webhook.secretFile, true);
        webhook.Size("timeoutSeconds", client.webhook.timeoutSeconds, 1, 60);
        webhook.Size("maxPending", client.webhook.maxPending, 1, 1000000);
        // The configuration holds only the name of the file with the secret, never the secret, so
        // a "secret" member is answered with the key to use instead.
        webhook.Refuse("secret",
                       "the secret is kept in a file of its own, readable by the server only: "
                       "name it in \"secretFile\"");
    });
}

void ReadHl7(ConfigReader& in, Hl7Config& hl7) {
    in.Strings("networks", hl7.networks);
    in.Array("senders", [&hl7](ConfigReader& item, size_t) {
        // The reference points into the vector and is good only until the next emplace_back, which
        // may move the elements. It is used within this one call and must not be kept. The same
        // holds for the other lists filled this way.
        Hl7SenderConfig& sender = hl7.senders.emplace_back();
        item.String("id", sender.id, true);
        item.String("application", sender.application, true);
        item.String("facility", sender.facility);
        item.Strings("queues", sender.queues);
    });
    // Pairs a code with a queue's id. The pairs are kept in file order, and a code given twice
    // gives two entries; nothing is looked up or merged while reading. The doctors below are read
    // the same way, with a worker's id.
    in.Array("pointsOfCare", [&hl7](ConfigReader& item, size_t) {
        Hl7PointOfCareConfig& point = hl7.pointsOfCare.emplace_back();
        item.String("code", point.code, true);
        item.String("queue", point.queue, true);
    });
    in.Array("doctors", [&hl7](ConfigReader& item, size_t) {
        Hl7DoctorConfig& doctor = hl7.doctors.emplace_back();
        item.String("code", doctor.code, true);
        item.String("worker", doctor.worker, true);
    });
    in.Size("maxMessageBytes", hl7.maxMessageBytes, 1024, 1048576);
    in.Size("maxConnections", hl7.maxConnections, 1, 1024);
    // Unlike the timeouts in ReadNetwork, this one begins at 1, so 0 is outside its range.
    in.Size("idleTimeoutSeconds", hl7.idleTimeoutSeconds, 1, 86400);
    ReadListenerTls(in, hl7.tls);
}

void ReadReports(ConfigReader& in, ReportsConfig& reports) {
    in.Size("running", reports.running, 1, kMaxReportsRunning);
    in.Size("timeLimitSeconds", reports.timeLimitSeconds, 1, kMaxReportSeconds);
    in.Size("maxRows", reports.maxRows, kMinReportRows, kMaxReportRows);
}

// The "console" block's "alerts": the default thresholds and each queue's own.
void ReadAlerts(ConfigReader& in, AlertsConfig& alerts) {
    in.Object("default", [&alerts](ConfigReader& item) {
        item.Size("oldestWaitMinutes", alerts.defaults.oldestWaitMinutes, 0, kMaxAlertWaitMinutes);
        item.Size("waiting", alerts.defaults.waiting, 0, kMaxAlertWaiting);
    });
    in.Array("queues", [&alerts](ConfigReader& item, size_t) {
        AlertsConfig::QueueAlerts& own = alerts.queues.emplace_back();
        item.String("queue", own.queue, true);
        // Keeps "not given" apart from "given as 0". Size fills a plain number, so the presence of
        // the key is noted first and the optional is set only when it was there. With {"queue":
        // "A", "waiting": 0}, waiting becomes 0 and oldestWaitMinutes stays unset; assigning
        // without the test would turn the missing one into 0 as well.
        const auto optional = [&item](const char* key, std::optional<size_t>& out, size_t max) {
            const bool present = item.Has(key);
            size_t value = 0;
            item.Size(key, value, 0, max);
            if (present) {
                out = value;
            }
        };
        optional("oldestWaitMinutes", own.oldestWaitMinutes, kMaxAlertWaitMinutes);
        optional("waiting", own.waiting, kMaxAlertWaiting);
    });
}

void ReadConsole(ConfigReader& in, ConsoleConfig& console) {
    in.Array("accounts", [&console](ConfigReader& item, size_t) {
        ConsoleAccountConfig& account = console.accounts.emplace_back();
        item.String("name", account.name, true);
        item.String("role", account.role, true);
        item.String("passwordHash", account.passwordHash, true);
        item.Refuse("password", std::string("a password is never kept in the clear: put its "
                                            "hash in \"passwordHash\"") +
                                    kHashHint);
    });
    in.Object("sessions", [&console](ConfigReader& item) {
        // Both session lengths begin at 1, so neither can be set to zero. They are in different
        // units, minutes and hours, and are not compared with each other here.
        item.Size("idleMinutes", console.sessions.idleMinutes, 1, kMaxConsoleIdleMinutes);
        item.Size("absoluteHours", console.sessions.absoluteHours, 1, kMaxConsoleAbsoluteHours);
    });
    in.Bool("allowPlainHttp", console.allowPlainHttp);
    ReadListenerTls(in, console.tls);
    in.Object("alerts", [&console](ConfigReader& item) { ReadAlerts(item, console.alerts); });
}

// A language member ("language" at the top or in the announcement block): "zh-CN" or "en", the
// older "zh" and "cmn" as zh-CN.
i18n::Language ReadLanguage(ConfigReader& in, i18n::Language language) {
    // The text starts as the tag of the language passed in, so a block without the member comes
    // out with that language unchanged.
    std::string tag = i18n::LanguageTag(language);
    in.String("language", tag);
    const std::optional<i18n::Language> read = i18n::ParseLanguage(tag);
    if (!read) {
        // The path comes from the reader, because this function serves both the top of the file
        // and the announcement block and the message must say which of them is wrong. A tag such
        // as "fr" ends here.
        throw ConfigError(MemberPath(in.Path(), "language"),
                          std::string("expected ") + i18n::LanguageChoices() + " (\"zh\" and " +
                              "\"cmn\" read as \"zh-CN\"), found " + Quoted(tag));
    }
    return *read;
}

// The announcement's words default to those of its language: "zh" or "en".
std::string AnnouncementLanguage(i18n::Language language) {
    // Every language other than ZhCN gives "en". A further language needs its own case here and in
    // ReadAnnouncement, which maps the text back to a Language.
    return language == i18n::Language::ZhCN ? "zh" : "en";
}

void ReadAnnouncement(ConfigReader& in, AnnouncementConfig& announcement) {
    // The block's language is settled before any word is read, because it chooses the defaults.
    // Without one of its own, the block keeps the language that ReadConfig has already put into
    // the announcement.
    const i18n::Language language =
        ReadLanguage(in, announcement.language == "zh" ? i18n::Language::ZhCN : i18n::Language::En);
    // Starts again from the defaults of the chosen language, so words already in the announcement
    // are dropped and no mix of two languages remains. On an English site, a block with
    // "language": "zh" and one word of its own gets that word and the Chinese defaults for the
    // rest.
    AnnouncementConfig read = DefaultAnnouncement(AnnouncementLanguage(language));
    for (const auto& [key, member] : AnnouncementWords()) {
        in.String(key, read.*member);
    }
    // Assigned only after all words are read, so a ConfigError on the way leaves the announcement
    // as it was.
    announcement = read;
}

void ReadSessions(ConfigReader& in, SessionsConfig& sessions) {
    // The grace may be 0 and is at most a day. A token lives at least one second and at most
    // 315360000 seconds, which is 3650 days of 86400 seconds.
    in.Size("graceSeconds", sessions.graceSeconds, 0, kMaxGraceSeconds);
    in.Size("tokenTtlSeconds", sessions.tokenTtlSeconds, 1, kMaxTokenTtlSeconds);
}

void ReadDailyReset(ConfigReader& in, DailyResetConfig& reset) {
    // The block has no on/off key: reading it is what turns the reset on. FormatConfig relies on
    // this and leaves the block out when the reset is off.
    reset.enabled = true;
    in.Size("hour", reset.hour, 0, 23);
}

// The top of the file: one call per key; each block's keys are in its own function above.
void ReadConfig(ConfigReader& in, Config& config) {
    // The site's language, and with it the announcement's unless its block names its own.
    if (in.Has("language")) {
        // This must come before the "announcement" block is read further down, since
        // ReadAnnouncement takes its starting language from the announcement set here. Done later,
        // it would overwrite the words the site had chosen.
        config.language = ReadLanguage(in, config.language);
        config.announcement = DefaultAnnouncement(AnnouncementLanguage(config.language));
    }
    // Size fills a size_t, while the configuration keeps the code page as an int, hence the copy
    // and the casts. The copy starts with the current value, so a file without the key passes the
    // check below with that value.
    size_t codePage = static_cast<size_t>(config.codePage);
    in.Size("codepage", codePage);
    // The two allowed values are far apart, so a minimum and maximum cannot express the rule. A
    // file with 1252 gets "expected 936 (GBK) or 65001 (UTF-8), found the number 1252".
    if (codePage != 936 && codePage != 65001) {
        throw ConfigError("codepage", "expected 936 (GBK) or 65001 (UTF-8), found the number " +
                                          std::to_string(codePage));
    }
    config.codePage = static_cast<int>(codePage);
    in.String("site", config.site);
    // The setting goes to text and back, so a missing key keeps the current value. The comparison
    // is exact: "Power" with a capital is an error.
    std::string durability = config.durability == Durability::Power ? "power" : "process";
    in.String("durability", durability);
    if (durability != "power" && durability != "process") {
        throw ConfigError("durability",
                          "expected \"process\" or \"power\", found \"" + durability + "\"");
    }
    // Only the two accepted words get this far, so anything but "power" is "process".
    config.durability = durability == "power" ? Durability::Power : Durability::Process;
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
    in.Object("announcement",
              [&config](ConfigReader& item) { ReadAnnouncement(item, config.announcement); });
    in.Array("kiosks", [&config](ConfigReader& item, size_t) {
        ReadKiosk(item, config.kiosks.emplace_back());
    });
    // Kiosks, read above, name priority classes before these are known. The order does not matter,
    // as the readers only store the ids and never look one up; references between blocks can be
    // checked only once everything is read.
    in.Array("priorityClasses", [&config](ConfigReader& item, size_t) {
        ReadPriorityClass(item, config.priorityClasses.emplace_back());
    });
    in.Object("limits", [&config](ConfigReader& item) { ReadLimits(item, config.limits); });
    in.Object("sessions", [&config](ConfigReader& item) { ReadSessions(item, config.sessions); });
    in.Object("dailyReset",
              [&config](ConfigReader& item) { ReadDailyReset(item, config.dailyReset); });
    in.Object("history", [&config](ConfigReader& item) {
        item.Size("retentionDays", config.history.retentionDays, 0, kMaxRetentionDays);
    });
    in.Object("tls", [&config](ConfigReader& item) { ReadTls(item, config.tls); });
    in.Object("network", [&config](ConfigReader& item) { ReadNetwork(item, config.network); });
    in.Object("opsHttp", [&config](ConfigReader& item) {
        ReadTokenHash(item, config.opsHttp.tokenSha256);
        ReadListenerTls(item, config.opsHttp.tls);
    });
    in.Object("reports", [&config](ConfigReader& item) { ReadReports(item, config.reports); });
    in.Size("nextToPrepare", config.nextToPrepare, 0, kMaxNextToPrepare);
    in.Object("intake", [&config](ConfigReader& item) {
        item.Array("clients", [&config](ConfigReader& client, size_t) {
            ReadIntakeClient(client, config.intake.clients.emplace_back());
        });
        ReadListenerTls(item, config.intake.tls);
    });
    in.Object("console", [&config](ConfigReader& item) { ReadConsole(item, config.console); });
    in.Object("hl7", [&config](ConfigReader& item) { ReadHl7(item, config.hl7); });
}

// nlohmann's messages begin with "[json.exception.parse_error.101] ".
std::string ParseErrorText(const std::string& what) {
    // Cuts the prefix only when the text really begins with a bracket. In the example above, the
    // closing bracket is at index 31, so the text kept starts at 33. Any other message passes
    // through whole.
    const size_t bracket = what.find("] ");
    std::string text = what.compare(0, 1, "[") == 0 && bracket != std::string::npos
                           ? what.substr(bracket + 2)
                           : what;
    // A file saved in GBK typically fails this way, and someone who set "codepage" to 936 may
    // expect it to be accepted. The added words say that the key does not apply to the file
    // itself.
    if (text.find("UTF-8") != std::string::npos) {
        text += " (the configuration is always UTF-8; \"codepage\" says what the desks use)";
    }
    return "not JSON: " + text;
}

}  // namespace

// Reads into a fresh Config, then validates it as a whole, and moves it to the caller only when
// both succeed. On failure the caller's config is untouched and error holds the first problem met;
// on success error is empty. A running server can therefore try a new file and keep its old
// settings if it is refused.
bool ParseConfig(const std::string& json, Config& config, std::string& error) {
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
    // Validation comes after reading because it needs all the blocks filled. An empty text means
    // that nothing is wrong, and it also clears whatever error held before the call.
    error = ValidateConfig(parsed);
    if (!error.empty()) {
        return false;
    }
    config = std::move(parsed);
    return true;
}

// The counterpart of ReadConfig: each key here must be spelt as the reader spells it, so a new
// setting has to be added in both places. Values are written even when they equal the defaults.
// Password, secret and token hashes are part of the output.
std::string FormatConfig(const Config& config) {
    nlohmann::json root;
    root["language"] = i18n::LanguageTag(config.language);
    root["codepage"] = config.codePage;
    root["site"] = config.site;
    root["durability"] = config.durability == Durability::Power ? "power" : "process";
    for (const auto& queue : config.queues) {
        root["queues"].push_back({{"id", queue.id},
                                  {"name", queue.name},
                                  {"showName", queue.showName},
                                  {"ticketPrefix", queue.ticketPrefix},
                                  {"chosenWorkerMinutes", queue.chosenWorkerMinutes},
                                  {"missedReturnAfter", queue.missedReturnAfter},
                                  {"fairness",
                                   {{"interleave", queue.fairness.interleave},
                                    {"agingMinutes", queue.fairness.agingMinutes}}},
                                  {"checkIn",
                                   {{"earlyMinutes", queue.checkIn.earlyMinutes},
                                    {"lateMinutes", queue.checkIn.lateMinutes}}}});
    }
    // A missing member starts as null and becomes an array at the first push_back, so a
    // configuration without workers gets no "workers" key at all. Desks, kiosks and priority
    // classes behave the same way.
    for (const auto& worker : config.workers) {
        root["workers"].push_back({{"id", worker.id},
                                   {"name", worker.name},
                                   {"passwordHash", worker.passwordHash},
                                   {"queues", worker.queues},
                                   {"roles", worker.roles}});
    }
    for (const auto& desk : config.desks) {
        root["desks"].push_back({{"address", desk.address},
                                 {"name", desk.name},
                                 {"callName", desk.callName},
                                 {"lcdAddress", desk.lcdAddress},
                                 {"scoreAddress", desk.scoreAddress},
                                 {"queues", desk.queues}});
    }
    for (const auto& kiosk : config.kiosks) {
        root["kiosks"].push_back({{"id", kiosk.id},
                                  {"secretHash", kiosk.secretHash},
                                  {"queues", kiosk.queues},
                                  {"ticketsPerMinute", kiosk.ticketsPerMinute},
                                  {"priorityClasses", kiosk.priorityClasses}});
    }
    for (const auto& priority : config.priorityClasses) {
        root["priorityClasses"].push_back(
            {{"id", priority.id}, {"rank", priority.rank}, {"names", priority.names}});
    }
    // The language and every word are written out. In a file made this way, changing only the top
    // "language" therefore leaves the announcement as it is, because its block names its own.
    root["announcement"]["language"] = config.announcement.language;
    for (const auto& [key, member] : AnnouncementWords()) {
        root["announcement"][key] = config.announcement.*member;
    }
    const Limits& limits = config.limits;
    for (const LimitRange& range : kLimitRanges) {
        root["limits"][range.name] = limits.*range.field;
    }
    root["limits"]["maxDatabaseBytes"] = limits.maxDatabaseBytes;
    root["limits"]["minScore"] = limits.minScore;
    root["limits"]["maxScore"] = limits.maxScore;
    root["network"] = {{"loginTimeoutSeconds", config.network.loginTimeoutSeconds},
                       {"idleTimeoutSeconds", config.network.idleTimeoutSeconds},
                       {"connectionsPerPeer", config.network.connectionsPerPeer},
                       {"reservedConnections", config.network.reservedConnections},
                       {"deskNetworks", config.network.deskNetworks}};
    root["sessions"] = {{"graceSeconds", config.sessions.graceSeconds},
                        {"tokenTtlSeconds", config.sessions.tokenTtlSeconds}};
    // Written only when on, since the mere presence of the block switches the reset on when the
    // file is read back.
    if (config.dailyReset.enabled) {
        root["dailyReset"] = {{"hour", config.dailyReset.hour}};
    }
    // The double braces matter: a list of key and value pairs becomes a JSON object, while
    // {"retentionDays", 30} alone would become an array of two elements.
    root["history"] = {{"retentionDays", config.history.retentionDays}};
    root["tls"] = {{"certFile", config.tls.certFile},
                   {"keyFile", config.tls.keyFile},
                   {"required", config.tls.required},
                   {"handshakeTimeoutSeconds", config.tls.handshakeTimeoutSeconds}};
    root["opsHttp"] = {{"tokenSha256", config.opsHttp.tokenSha256}};
    // Has to follow the assignment above, which replaces the whole "opsHttp" value and would
    // discard anything written into it earlier. The hl7 block below keeps the same order.
    WriteListenerTls(config.opsHttp.tls, root["opsHttp"]);
    root["nextToPrepare"] = config.nextToPrepare;
    root["reports"] = {{"running", config.reports.running},
                       {"timeLimitSeconds", config.reports.timeLimitSeconds},
                       {"maxRows", config.reports.maxRows}};
    // Set to an array explicitly, so that having no clients is written as [] and not left as null.
    root["intake"]["clients"] = nlohmann::json::array();
    for (const IntakeClientConfig& client : config.intake.clients) {
        root["intake"]["clients"].push_back({{"id", client.id},
                                             {"tokenSha256", client.tokenSha256},
                                             {"queues", client.queues},
                                             {"priorityClasses", client.priorityClasses}});
        // An empty url stands for no webhook, so the block is left out instead of being written
        // with empty members.
        if (!client.webhook.url.empty()) {
            root["intake"]["clients"].back()["webhook"] = {
                {"url", client.webhook.url},
                {"secretFile", client.webhook.secretFile},
                {"timeoutSeconds", client.webhook.timeoutSeconds},
                {"maxPending", client.webhook.maxPending}};
        }
    }
    // This reference stays in use while further keys are added to root. That works because
    // nlohmann::json keeps an object's members in a std::map, where inserting does not move the
    // others; a type that stores them in a vector would leave it dangling.
    nlohmann::json& console = root["console"];
    console["accounts"] = nlohmann::json::array();
    for (const ConsoleAccountConfig& account : config.console.accounts) {
        console["accounts"].push_back({{"name", account.name},
                                       {"role", account.role},
                                       {"passwordHash", account.passwordHash}});
    }
    console["sessions"] = {{"idleMinutes", config.console.sessions.idleMinutes},
                           {"absoluteHours", config.console.sessions.absoluteHours}};
    console["allowPlainHttp"] = config.console.allowPlainHttp;
    WriteListenerTls(config.console.tls, console);
    WriteListenerTls(config.intake.tls, root["intake"]);
    nlohmann::json& hl7 = root["hl7"];
    hl7 = {{"networks", config.hl7.networks},
           {"senders", nlohmann::json::array()},
           {"pointsOfCare", nlohmann::json::array()},
           {"doctors", nlohmann::json::array()},
           {"maxMessageBytes", config.hl7.maxMessageBytes},
           {"maxConnections", config.hl7.maxConnections},
           {"idleTimeoutSeconds", config.hl7.idleTimeoutSeconds}};
    for (const Hl7SenderConfig& sender : config.hl7.senders) {
        hl7["senders"].push_back({{"id", sender.id},
                                  {"application", sender.application},
                                  {"facility", sender.facility},
                                  {"queues", sender.queues}});
    }
    for (const Hl7PointOfCareConfig& point : config.hl7.pointsOfCare) {
        hl7["pointsOfCare"].push_back({{"code", point.code}, {"queue", point.queue}});
    }
    for (const Hl7DoctorConfig& doctor : config.hl7.doctors) {
        hl7["doctors"].push_back({{"code", doctor.code}, {"worker", doctor.worker}});
    }
    WriteListenerTls(config.hl7.tls, hl7);
    nlohmann::json& alerts = console["alerts"];
    alerts["default"] = {{"oldestWaitMinutes", config.console.alerts.defaults.oldestWaitMinutes},
                         {"waiting", config.console.alerts.defaults.waiting}};
    alerts["queues"] = nlohmann::json::array();
    for (const AlertsConfig::QueueAlerts& own : config.console.alerts.queues) {
        // The reference is to the element just added and is used only before the next one is
        // appended, which may move the array's contents.
        nlohmann::json& item = alerts["queues"].emplace_back(nlohmann::json{{"queue", own.queue}});
        // Tests whether a value was set, not whether it is zero: a threshold of 0 is written as 0,
        // and an unset one gets no key, so ReadAlerts finds it unset again.
        if (own.oldestWaitMinutes) {
            item["oldestWaitMinutes"] = *own.oldestWaitMinutes;
        }
        if (own.waiting) {
            item["waiting"] = *own.waiting;
        }
    }
    // Indents by two spaces. Keys come out in alphabetical order, not in the order assigned above.
    // dump throws on text that is not valid UTF-8, so strings put into a Config by other means
    // than ParseConfig must be UTF-8 already.
    return root.dump(2);
}

bool LoadConfigFile(const std::string& path, Config& config, std::string& error) {
    // Binary mode hands the bytes to the parser as they are, with no newline translation.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    std::ostringstream text;
    // Copies the whole file at once. An empty file gives an empty text, which ParseConfig reports
    // as not being JSON, so it is never taken for a configuration made of defaults.
    text << in.rdbuf();
    return ParseConfig(text.str(), config, error);
}

}  // namespace qserver
