/*
 * Turns the board's JSON configuration file into a BoardConfig, tells which differences between
 * two configurations need a restart, and checks the address that phones and screens open.
 * LoadBoardConfig copies each setting over the value already in the struct, so a key left out
 * keeps its default, and then checks ranges and cross-references. Reading stops at the first
 * problem: the helpers put one message into the caller's error string and return false, which the
 * callers pass straight up. RestartKeys and CheckPublicAddress work on structs already filled and
 * are not called by the loader, so the caller runs them itself.
 */
#include "BoardConfig.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "http/AddressSet.h"
#include "speech/Voices.h"

namespace board {

namespace {

using nlohmann::json;

// A new setting needs its name here as well as a read in LoadBoardConfig: a key that is read but
// not listed is refused as unknown.
const std::set<std::string> kTopKeys = {
    "server",      "bind",        "publicUrl",          "clinicName",
    "language",    "voice",       "voicePack",          "sentence",
    "tvSpeech",    "lastCalls",   "minDisplaySeconds",  "chime",
    "nameMasking", "maxPages",    "maxPagesPerAddress", "maxConnectionsPerAddress",
    "screens",     "webRoot",     "displays",           "kiosk",
    "codePage",    "serverTlsCa", "serverTlsName",      "servers"};
// passwordFile and passwordEnv are listed although the loader's Get chain does not read them;
// ReadSecret does. The kiosk's and the devices' secret keys work the same way.
const std::set<std::string> kDisplayKeys = {"id",           "title",       "address", "workerId",
                                            "passwordFile", "passwordEnv", "rooms",   "led",
                                            "ledAddress",   "nameMasking"};
const std::set<std::string> kKioskKeys = {"id",      "secretFile",      "secretEnv",
                                          "display", "devices",         "ticketsPerMinute",
                                          "rooms",   "minutesPerTicket"};
const std::set<std::string> kDeviceKeys = {"name", "tokenFile", "tokenEnv", "printer"};
const std::set<std::string> kPrinterKeys = {"device", "address", "timeoutSeconds", "codePage"};
constexpr size_t kMinTokenLength = 16;
// Shared by display ids, device names and device tokens. Ids stand in a page's path and tokens in
// its query string, and none of these characters needs escaping there.
const char kNameCharacters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-";

// Checks and reads JSON objects for the loader. It holds a reference to the caller's error string,
// and a false result means that string is set, so calls can be chained with || and the first
// failure's message survives.
struct Reader {
    std::string& error;

    // Refuses a misspelt key instead of ignoring it, since Get treats a missing key as fine and
    // the typo would silently leave the default in force. Nested objects are not entered; their
    // readers call Known again with their own key set.
    bool Known(const json& object, const std::set<std::string>& keys, const std::string& where) {
        if (!object.is_object()) {
            error = where + " is not an object";
            return false;
        }
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (keys.count(it.key()) == 0) {
                error = "unknown setting " + where + "." + it.key();
                return false;
            }
        }
        return true;
    }
    // A missing key is a success and leaves value as it was, which is how defaults survive. A key
    // that is present with a value of another kind, null for a string included, makes the library
    // throw, and that becomes the error text.
    template <typename T>
    bool Get(const json& object, const char* key, T& value, const std::string& where) {
        if (!object.contains(key)) {
            return true;
        }
        try {
            value = object.at(key).get<T>();
        } catch (const json::exception&) {
            error = where + "." + key + " has the wrong type";
            return false;
        }
        return true;
    }
};

// The first line of a file, or the variable's value.
bool ReadSecret(const json& object, const char* fileKey, const char* envKey,
                const std::string& where, std::string& secret, std::string& error,
                const std::string& configDir) {
    std::string file;
    std::string variable;
    // A value that is not a string counts as not given, so the message at the end is then the one
    // about naming neither key.
    if (object.contains(fileKey) && object[fileKey].is_string()) {
        file = object[fileKey].get<std::string>();
    }
    if (object.contains(envKey) && object[envKey].is_string()) {
        variable = object[envKey].get<std::string>();
    }
    // The file wins when both keys are given: the variable is not consulted, not even when the
    // file cannot be read.
    if (!file.empty()) {
        // configDir is empty or ends in a slash, so plain concatenation gives a path beside the
        // configuration file.
        if (file[0] != '/') {
            file = configDir + file;
        }
        std::ifstream in(file);
        // getline drops the newline and fails on an empty file, so an empty file is reported as
        // unreadable.
        if (!in || !std::getline(in, secret)) {
            error = where + "." + fileKey + ": cannot read " + file;
            return false;
        }
        // A file saved with CRLF line ends leaves the carriage return on the line; kept, it would
        // become part of the secret.
        if (!secret.empty() && secret.back() == '\r') {
            secret.pop_back();
        }
        return true;
    }
    if (!variable.empty()) {
        const char* value = std::getenv(variable.c_str());
        if (value == nullptr) {
            error = where + "." + envKey + ": the environment variable " + variable + " is not set";
            return false;
        }
        secret = value;
        return true;
    }
    error = where + " names neither " + fileKey + " nor " + envKey;
    return false;
}

bool IsLoopback(const std::string& host) {
    in_addr v4{};
    in6_addr v6{};
    return host == "localhost" ||
           (inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127) ||
           (inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6));
}

// A kiosk device's printer: a device file (relative: from the configuration's folder) or a
// network printer's host:port.
bool ReadPrinter(Reader& r, const json& item, const std::string& where, PrinterSettings& printer,
                 std::string& error, const std::string& configDir) {
    std::string address;
    // Starts from the struct's own timeout, turned into seconds, so that leaving the key out gives
    // back the same milliseconds below.
    double timeoutSeconds = printer.timeoutMs / 1000.0;
    if (!r.Known(item, kPrinterKeys, where) || !r.Get(item, "device", printer.device, where) ||
        !r.Get(item, "address", address, where) ||
        !r.Get(item, "timeoutSeconds", timeoutSeconds, where) ||
        !r.Get(item, "codePage", printer.codePage, where)) {
        return false;
    }
    // The two emptiness tests are equal when both are given or neither is, so this one comparison
    // refuses both cases.
    if (printer.device.empty() == address.empty()) {
        error = where + " names a device file or an address (host:port), one of them";
        return false;
    }
    if (!address.empty() && !SplitHostPort(address, printer.host, printer.port)) {
        error =
            where + ".address must be host:port (a raw printer port: 9100), not '" + address + "'";
        return false;
    }
    // Done after the one-of-two check, because prefixing the folder would make an empty device
    // name look set.
    if (!printer.device.empty() && printer.device[0] != '/') {
        printer.device = configDir + printer.device;
    }
    // The bounds come before the conversion, so the cast below gets a value between 500 and
    // 120000; 2.5 seconds becomes 2500.
    if (timeoutSeconds < 0.5 || timeoutSeconds > 120) {
        error = where + ".timeoutSeconds must be between 0.5 and 120";
        return false;
    }
    printer.timeoutMs = static_cast<unsigned>(timeoutSeconds * 1000);
    if (printer.codePage != 936 && printer.codePage != 437) {
        error = where + ".codePage must be 936 (GB18030, Chinese printers) or 437";
        return false;
    }
    return true;
}

}  // namespace

// Splits at the last colon, so that the colons inside an IPv6 address stay with the host:
// "[::1]:8080" gives host "::1" and port 8080. Port 0 is accepted. A bad port leaves host and port
// untouched, but an empty host, as in ":8080", is refused only after both were written.
bool SplitHostPort(const std::string& text, std::string& host, uint16_t& port) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 == text.size()) {
        return false;
    }
    char* end = nullptr;
    const long value = std::strtol(text.c_str() + colon + 1, &end, 10);
    // end must have reached the end of the text, so "80x" is refused. A number too large for long
    // comes back from strtol as its largest value and fails the upper bound.
    if (*end != '\0' || value < 0 || value > 65535) {
        return false;
    }
    host = text.substr(0, colon);
    // The brackets belong to the written form; inet_pton, which the address checks here use, takes
    // the bare address.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    port = static_cast<uint16_t>(value);
    return !host.empty();
}

// Splits into locals first, so server changes only when the text is good.
bool ParseServer(const std::string& text, ServerAddress& server) {
    std::string host;
    uint16_t port = 0;
    if (!SplitHostPort(text, host, port)) {
        return false;
    }
    server = ServerAddress{host, port};
    return true;
}

// The fallback to English matters for a struct that did not come through LoadBoardConfig, which
// refuses a language it cannot parse.
i18n::Language BoardLanguage(const BoardConfig& config) {
    return i18n::ParseLanguage(config.language).value_or(i18n::Language::En);
}

// An empty voice means the voice of the board's language, which is why the loader refuses a voice
// key that is written but empty.
std::string BoardVoice(const BoardConfig& config) {
    return config.voice.empty() ? speech::VoiceOf(BoardLanguage(config))
                                : speech::VoiceNamed(config.voice);
}

// The values config holds on entry are the defaults. Displays and kiosk devices are appended to
// what is there, and a failure leaves config partly filled, so pass a fresh BoardConfig and drop
// it when the result is false.
bool LoadBoardConfig(const std::string& path, BoardConfig& config, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read the configuration " + path;
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    json root;
    try {
        root = json::parse(text.str());
    } catch (const json::exception& e) {
        error = path + " is not JSON: " + e.what();
        return false;
    }
    // The folder keeps its slash: "/etc/board/board.json" gives "/etc/board/". A bare file name
    // gives an empty folder, and relative paths then start from the working directory.
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    Reader r{error};
    if (!r.Known(root, kTopKeys, "the configuration")) {
        return false;
    }
    std::string server;
    std::vector<std::string> servers;
    // The default is written out as text so that a configured address and the default go through
    // the same split further down.
    std::string bind = config.bindAddress + ":" + std::to_string(config.bindPort);
    // This text is parsed into config.masking whether or not the file sets it, so the default in
    // force is this one and not the struct's.
    std::string masking = "middle";
    double minDisplaySeconds = config.minDisplayMs / 1000.0;
    const std::string top = "the configuration";
    if (!r.Get(root, "server", server, top) || !r.Get(root, "servers", servers, top) ||
        !r.Get(root, "bind", bind, top) || !r.Get(root, "serverTlsCa", config.serverTlsCa, top) ||
        !r.Get(root, "serverTlsName", config.serverTlsName, top) ||
        !r.Get(root, "publicUrl", config.publicUrl, top) ||
        !r.Get(root, "clinicName", config.clinicName, top) ||
        !r.Get(root, "language", config.language, top) ||
        !r.Get(root, "voice", config.voice, top) ||
        !r.Get(root, "voicePack", config.voicePack, top) ||
        !r.Get(root, "sentence", config.sentence, top) ||
        !r.Get(root, "tvSpeech", config.tvSpeech, top) ||
        !r.Get(root, "lastCalls", config.lastCalls, top) ||
        !r.Get(root, "minDisplaySeconds", minDisplaySeconds, top) ||
        !r.Get(root, "chime", config.chime, top) || !r.Get(root, "nameMasking", masking, top) ||
        !r.Get(root, "maxPages", config.maxPages, top) ||
        !r.Get(root, "maxPagesPerAddress", config.maxPagesPerAddress, top) ||
        !r.Get(root, "maxConnectionsPerAddress", config.maxConnectionsPerAddress, top) ||
        !r.Get(root, "screens", config.screens, top) ||
        !r.Get(root, "webRoot", config.webRoot, top) ||
        !r.Get(root, "codePage", config.codePage, top)) {
        return false;
    }
    const std::optional<i18n::Language> language = i18n::ParseLanguage(config.language);
    if (!language) {
        error = std::string("language must be ") + i18n::LanguageChoices() + ", not '" +
                config.language + "'";
        return false;
    }
    // Stores the language's own tag in place of what was typed, so RestartKeys does not see a
    // change between two spellings of the same language.
    config.language = i18n::LanguageTag(*language);
    if (root.contains("voice") && config.voice.empty()) {
        error = "voice must name an espeak-ng voice (or leave it out: the language's)";
        return false;
    }
    // The Chinese sentence replaces the struct's default only when the key is absent; a sentence
    // in the file is kept in any language, even an empty one.
    if (!root.contains("sentence") && *language == i18n::Language::ZhCN) {
        config.sentence = "请{ticket}到{room}就诊";
    }
    // Relative to the configuration's folder, like the secret files. webRoot and serverTlsCa are
    // left here as written.
    if (!config.voicePack.empty() && config.voicePack[0] != '/') {
        config.voicePack = dir + config.voicePack;
    }
    if (root.contains("server") && root.contains("servers")) {
        error = "give server or servers, not both";
        return false;
    }
    // A single server becomes a list of one, so that one loop parses both forms; only the error
    // text still tells them apart.
    if (root.contains("server")) {
        servers = {server};
    } else if (root.contains("servers") && servers.empty()) {
        error = "servers must list at least one host:port";
        return false;
    }
    // The default servers go only when the file names some. Without this the configured ones would
    // be added behind the defaults.
    if (!servers.empty()) {
        config.servers.clear();
    }
    for (size_t i = 0; i < servers.size(); ++i) {
        ServerAddress address;
        if (!ParseServer(servers[i], address)) {
            const std::string where =
                root.contains("server") ? "server" : "servers[" + std::to_string(i) + "]";
            error = where + " must be host:port, not '" + servers[i] + "'";
            return false;
        }
        config.servers.push_back(address);
    }
    if (!config.serverTlsName.empty() && config.serverTlsCa.empty()) {
        error = "serverTlsName needs serverTlsCa";
        return false;
    }
    if (!SplitHostPort(bind, config.bindAddress, config.bindPort)) {
        error = "bind must be address:port, not '" + bind + "'";
        return false;
    }
    if (!ParseNameMasking(masking, config.masking)) {
        error = "nameMasking must be middle, hidden or full, not '" + masking + "'";
        return false;
    }
    // Checked before the conversion to whole milliseconds, so the result lies between 500 and
    // 600000; 1.5 becomes 1500.
    if (minDisplaySeconds < 0.5 || minDisplaySeconds > 600) {
        error = "minDisplaySeconds must be between 0.5 and 600";
        return false;
    }
    config.minDisplayMs = static_cast<uint32_t>(minDisplaySeconds * 1000);
    if (config.codePage != 936 && config.codePage != 65001) {
        error = "codePage must be 936 or 65001";
        return false;
    }
    if (config.lastCalls > 50 || config.maxPages == 0) {
        error = "lastCalls is at most 50 and maxPages at least 1";
        return false;
    }
    if (config.maxPagesPerAddress == 0 || config.maxConnectionsPerAddress == 0) {
        error = "maxPagesPerAddress and maxConnectionsPerAddress are at least 1";
        return false;
    }
    // The set is thrown away: adding to it only tests that the entry can be parsed. config.screens
    // keeps the texts.
    for (size_t i = 0; i < config.screens.size(); ++i) {
        http::AddressSet check;
        if (!check.Add(config.screens[i])) {
            error = "screens[" + std::to_string(i) +
                    "] must be an IP address or a prefix (address/bits), not '" +
                    config.screens[i] + "'";
            return false;
        }
    }
    if (!root.contains("displays") || !root["displays"].is_array() || root["displays"].empty()) {
        error = "displays must list at least one display";
        return false;
    }
    // Outlives the loop on purpose of the check below that kiosk.display names one of these ids.
    std::set<std::string> ids;
    for (size_t i = 0; i < root["displays"].size(); ++i) {
        const json& item = root["displays"][i];
        const std::string where = "displays[" + std::to_string(i) + "]";
        DisplaySettings display;
        if (!r.Known(item, kDisplayKeys, where) || !r.Get(item, "id", display.id, where) ||
            !r.Get(item, "title", display.title, where) ||
            !r.Get(item, "address", display.address, where) ||
            !r.Get(item, "workerId", display.workerId, where) ||
            !r.Get(item, "rooms", display.rooms, where) ||
            !r.Get(item, "led", display.led, where) ||
            !r.Get(item, "ledAddress", display.ledAddress, where) ||
            !r.Get(item, "nameMasking", display.nameMasking, where)) {
            return false;
        }
        // Only the validity of the word matters here. The display keeps the text, and an empty one
        // means it sets no masking of its own.
        NameMasking ignored;
        if (!display.nameMasking.empty() && !ParseNameMasking(display.nameMasking, ignored)) {
            error = where + ".nameMasking must be middle, hidden or full";
            return false;
        }
        // Emptiness needs its own test, because find_first_not_of finds nothing wrong in an empty
        // string.
        if (display.id.empty() ||
            display.id.find_first_not_of(kNameCharacters) != std::string::npos) {
            error =
                where + ".id must be letters, digits, _ and - (it is part of the page's address)";
            return false;
        }
        if (!ids.insert(display.id).second) {
            error = where + ".id '" + display.id + "' is given twice";
            return false;
        }
        if (display.address.empty() || display.workerId.empty()) {
            error = where + " needs address and workerId";
            return false;
        }
        if (!ReadSecret(item, "passwordFile", "passwordEnv", where, display.password, error, dir)) {
            return false;
        }
        config.displays.push_back(std::move(display));
    }
    // Without this object the kiosk's id is not set here, and CheckPublicAddress takes an empty id
    // to mean there is no kiosk.
    if (root.contains("kiosk")) {
        const json& item = root["kiosk"];
        const std::string where = "kiosk";
        if (!r.Known(item, kKioskKeys, where) || !r.Get(item, "id", config.kiosk.id, where) ||
            !r.Get(item, "display", config.kiosk.display, where) ||
            !r.Get(item, "ticketsPerMinute", config.kiosk.ticketsPerMinute, where) ||
            !r.Get(item, "minutesPerTicket", config.kiosk.minutesPerTicket, where)) {
            return false;
        }
        if (!r.Get(item, "rooms", config.kiosk.rooms, where)) {
            return false;
        }
        if (config.kiosk.id.empty() || config.kiosk.ticketsPerMinute == 0) {
            error = "kiosk needs an id and ticketsPerMinute of at least 1";
            return false;
        }
        if (!ReadSecret(item, "secretFile", "secretEnv", where, config.kiosk.secret, error, dir)) {
            return false;
        }
        // Leaving display out is allowed; a name that is given must be one of the ids collected
        // above.
        if (!config.kiosk.display.empty() && ids.count(config.kiosk.display) == 0) {
            error = "kiosk.display names no display: '" + config.kiosk.display + "'";
            return false;
        }
        if (!item.contains("devices") || !item["devices"].is_array() || item["devices"].empty()) {
            error =
                "kiosk.devices must list at least one kiosk device (a ticket is taken only by a "
                "device that sends its token)";
            return false;
        }
        std::set<std::string> names;
        for (size_t i = 0; i < item["devices"].size(); ++i) {
            const json& entry = item["devices"][i];
            const std::string at = "kiosk.devices[" + std::to_string(i) + "]";
            KioskDevice device;
            if (!r.Known(entry, kDeviceKeys, at) || !r.Get(entry, "name", device.name, at)) {
                return false;
            }
            // The insert stands last, so a name joins the set only after its characters have
            // passed; it fails when an earlier device has the same name.
            if (device.name.empty() ||
                device.name.find_first_not_of(kNameCharacters) != std::string::npos ||
                !names.insert(device.name).second) {
                error = at + ".name must be letters, digits, _ and -, and not given twice";
                return false;
            }
            if (!ReadSecret(entry, "tokenFile", "tokenEnv", at, device.token, error, dir)) {
                return false;
            }
            if (entry.contains("printer") &&
                !ReadPrinter(r, entry["printer"], at + ".printer", device.printer, error, dir)) {
                return false;
            }
            // The message states the rule and the device's position but leaves out the token, so
            // the token does not end up wherever the error is printed.
            if (device.token.size() < kMinTokenLength ||
                device.token.find_first_not_of(kNameCharacters) != std::string::npos) {
                error = at + ": the token must be at least " + std::to_string(kMinTokenLength) +
                        " of A-Z a-z 0-9 _ - (e.g. openssl rand -hex 16)";
                return false;
            }
            config.kiosk.devices.push_back(std::move(device));
        }
    }
    return true;
}

// Returns the names of the settings that differ and cannot change while the board runs, in the
// order compared; empty means none. clinicName, sentence, tvSpeech, the display passwords and the
// devices' tokens are not compared, so a change in them goes unlisted. A new setting that needs a
// restart needs a line here. CheckPublicAddress trims publicUrl, so run it on both configurations
// first, or a trailing slash alone counts as a change.
std::vector<std::string> RestartKeys(const BoardConfig& running, const BoardConfig& next) {
    std::vector<std::string> keys;
    const auto differ = [&keys](bool different, const std::string& key) {
        if (different) {
            keys.push_back(key);
        }
    };
    // Reduces the servers to pairs that can be compared with !=. The order counts: the same
    // servers in another order are a change.
    const auto servers = [](const BoardConfig& config) {
        std::vector<std::pair<std::string, unsigned>> list;
        for (const ServerAddress& server : config.servers) {
            list.emplace_back(server.host.GetString(), server.port);
        }
        return list;
    };
    differ(servers(running) != servers(next), "servers");
    differ(running.serverTlsCa != next.serverTlsCa, "serverTlsCa");
    differ(running.serverTlsName != next.serverTlsName, "serverTlsName");
    differ(running.bindAddress != next.bindAddress || running.bindPort != next.bindPort, "bind");
    differ(running.publicUrl != next.publicUrl, "publicUrl");
    differ(running.language != next.language, "language");
    differ(running.voice != next.voice, "voice");
    differ(running.voicePack != next.voicePack, "voicePack");
    differ(running.lastCalls != next.lastCalls, "lastCalls");
    differ(running.minDisplayMs != next.minDisplayMs, "minDisplaySeconds");
    differ(running.chime != next.chime, "chime");
    differ(running.masking != next.masking, "nameMasking");
    differ(running.maxPages != next.maxPages, "maxPages");
    differ(running.maxPagesPerAddress != next.maxPagesPerAddress, "maxPagesPerAddress");
    differ(running.maxConnectionsPerAddress != next.maxConnectionsPerAddress,
           "maxConnectionsPerAddress");
    differ(running.screens != next.screens, "screens");
    differ(running.codePage != next.codePage, "codePage");
    differ(running.webRoot != next.webRoot, "webRoot");
    // Displays are compared by position. With a, b running and x, a, b next, this reports
    // "displays", and the loop then reports displays[0].id and displays[1].id, stopping at the
    // shorter list.
    differ(running.displays.size() != next.displays.size(), "displays");
    for (size_t i = 0; i < running.displays.size() && i < next.displays.size(); ++i) {
        const DisplaySettings& a = running.displays[i];
        const DisplaySettings& b = next.displays[i];
        const std::string at = "displays[" + std::to_string(i) + "]";
        differ(a.id != b.id, at + ".id");
        differ(a.title != b.title, at + ".title");
        differ(a.address != b.address, at + ".address");
        differ(a.workerId != b.workerId, at + ".workerId");
        differ(a.rooms != b.rooms, at + ".rooms");
        differ(a.led != b.led, at + ".led");
        differ(a.ledAddress != b.ledAddress, at + ".ledAddress");
        differ(a.nameMasking != b.nameMasking, at + ".nameMasking");
    }
    // These kiosk fields share one key, so a changed secret shows up as "kiosk" and its value is
    // never part of the result.
    const KioskSettings& a = running.kiosk;
    const KioskSettings& b = next.kiosk;
    differ(a.id != b.id || a.secret != b.secret || a.display != b.display ||
               a.ticketsPerMinute != b.ticketsPerMinute || a.minutesPerTicket != b.minutesPerTicket,
           "kiosk");
    differ(a.rooms != b.rooms, "kiosk.rooms");
    // A device's printer is made at the start; a device is known by its name.
    for (size_t i = 0; i < b.devices.size(); ++i) {
        // Stays null for a device that is new in next. The lookup goes by name, so devices that
        // merely change places are not reported.
        const KioskDevice* before = nullptr;
        for (const KioskDevice& device : a.devices) {
            before = device.name == b.devices[i].name ? &device : before;
        }
        // A new device counts only if it has a printer, for which nothing was made at the start. A
        // device that is gone from next is not looked at.
        differ(before != nullptr ? before->printer != b.devices[i].printer
                                 : b.devices[i].printer.Enabled(),
               "kiosk.devices[" + std::to_string(i) + "].printer");
    }
    return keys;
}

// Settles the address that goes into QR codes and printed addresses. false with error means the
// board has no usable one; true may still come with a warning. It also changes config: trailing
// slashes are cut from publicUrl.
bool CheckPublicAddress(BoardConfig& config, std::string& warning, std::string& error) {
    warning.clear();
    in6_addr any6{};
    in_addr any4{};
    const bool wildcard = (inet_pton(AF_INET, config.bindAddress.c_str(), &any4) == 1 &&
                           any4.s_addr == htonl(INADDR_ANY)) ||
                          (inet_pton(AF_INET6, config.bindAddress.c_str(), &any6) == 1 &&
                           IN6_IS_ADDR_UNSPECIFIED(&any6));
    std::string& url = config.publicUrl;
    // Lets a path that starts with a slash be appended without doubling it. A publicUrl of nothing
    // but slashes ends up empty and is handled as not set.
    while (!url.empty() && url.back() == '/') {
        url.pop_back();
    }
    if (url.empty()) {
        if (wildcard) {
            error = "bind " + config.bindAddress +
                    " listens on every address of this machine, and the QR codes and the printed "
                    "addresses would hold it: set publicUrl (or --public-url) to the address "
                    "phones and screens open, e.g. http://hall-pc:8080";
            return false;
        }
        // Without a kiosk a board on loopback alone passes without a warning, since the warning is
        // about the tickets' QR codes.
        if (!config.kiosk.id.empty() && IsLoopback(config.bindAddress)) {
            warning = "the board serves on the loopback address " + config.bindAddress +
                      " and has no publicUrl: the tickets' QR codes hold an address no phone can "
                      "open";
        }
        return true;
    }
    const size_t scheme = url.find("://");
    const std::string name = scheme == std::string::npos ? "" : url.substr(0, scheme);
    const std::string rest = scheme == std::string::npos ? "" : url.substr(scheme + 3);
    const std::string authority = rest.substr(0, rest.find('/'));
    std::string host = authority;
    if (!host.empty() && host.front() == '[') {
        // For "[::1]:8443" the closing bracket is at 4, so 3 characters from position 1 give
        // "::1". A missing bracket gives length 0, and the empty host is refused below.
        host = host.substr(1, host.find(']') == std::string::npos ? 0 : host.find(']') - 1);
    } else {
        host = host.substr(0, host.find(':'));
    }
    if ((name != "http" && name != "https") || host.empty()) {
        error = "publicUrl must be http://HOST[:PORT] or https://HOST[:PORT], not '" + url + "'";
        return false;
    }
    // A set loopback address is only warned about, with or without a kiosk, so a trial on one
    // machine still starts.
    if (IsLoopback(host)) {
        warning = "publicUrl " + url +
                  " is a loopback address: the QR codes hold it, and no phone can open it";
    }
    return true;
}

}  // namespace board
