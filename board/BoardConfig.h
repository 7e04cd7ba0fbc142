// board::BoardConfig: the settings of varnet-board, read from a JSON file (every key, its default
// and whether a reload applies it: docs/board.md, "The configuration"). Secrets (the
// displays' passwords, the kiosk's secret) are never in the file itself nor on the command line:
// the file names a file to read them from, or the environment variable that holds them.
//
//   {
//     "server": "127.0.0.1:7700",          the queue server, or several, tried in turn:
//     "servers": ["10.0.0.5:7700", "10.0.0.6:7700"],   (one of the two; default 127.0.0.1:7700)
//     "serverTlsCa": "/etc/varnet/ca.pem",  over TLS, trusting this CA file (default: plain TCP)
//     "serverTlsName": "queue.clinic.lan",  the name every server's certificate must be for
//                                          (default: the host of each address)
//     "bind": "127.0.0.1:8080",            where the pages are served (port 0: any free one); a
//                                          wildcard (0.0.0.0, ::) needs publicUrl
//     "publicUrl": "http://hall-pc:8080",  the address phones open (the QR codes); default: bind
//     "screens": ["10.0.0.21", "10.0.20.0/24"],   the hall's own devices (TVs, the kiosk) by
//                                          address: their pages keep a place when strangers
//                                          fill the board (docs/board.md)
//     "maxPagesPerAddress": 8, "maxConnectionsPerAddress": 32,   from one client address
//     "clinicName": "Varnet General",
//     "language": "zh-CN",                 the site's language, "zh-CN" or "en" (older files'
//                                          "zh" and "cmn": zh-CN); default en
//     "voice": "cmn-latn-pinyin",          the espeak-ng voice (or a language name): default the
//                                          language's, zh-CN cmn-latn-pinyin, en en; one
//                                          espeak-ng does not have is refused at start
//     "voicePack": "/etc/varnet/voice",    the clinic's recordings (speech/VoicePack.h)
//     "sentence": "Ticket {ticket}, please go to {room}.",   also {queue} and {name}; default
//                                          the language's: zh-CN "请{ticket}到{room}就诊"
//     "tvSpeech": false,                   true: the board pages speak the sentence with the
//                                          TV browser's own speech synthesis, not the WAV
//     "lastCalls": 6, "minDisplaySeconds": 5, "chime": true, "nameMasking": "middle",
//     "maxPages": 400, "webRoot": "/usr/share/varnet/board",
//     "codePage": 936,                     the desks' code page: 936 (GBK) or 65001 (UTF-8)
//     "displays": [{"id": "hall", "title": "Hall", "address": "0900", "workerId": "9001",
//                   "passwordFile": "hall.pw" | "passwordEnv": "VARNET_HALL_PASSWORD",
//                   "rooms": ["0101", "0103"], "led": ["%ClientId%`color`255", ...],
//                   "ledAddress": "90", "nameMasking": "full"}],   (the board's by default)
//     "kiosk": {"id": "K01", "secretFile": "k01.secret" | "secretEnv": "VARNET_KIOSK_SECRET",
//               "display": "hall", "ticketsPerMinute": 10, "minutesPerTicket": 5,
//               "rooms": {"01": "一号诊室"},   the room a printed ticket of each queue names
//               "devices": [{"name": "entrance", "tokenFile": "entrance.token"
//                                                | "tokenEnv": "VARNET_KIOSK_TOKEN",
//                            "printer": {"device": "/dev/usb/lp0" | "address": "10.0.0.40:9100",
//                                        "timeoutSeconds": 10, "codePage": 936 | 437}}]}
//                                          the kiosk devices, each proving itself with its token
//                                          (at least 16 of A-Z a-z 0-9 _ -); at least one; each
//                                          with its ticket printer, if any (TicketPrinter.h)
//   }
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "HallDisplay.h"
#include "Kiosk.h"
#include "Text.h"
#include "i18n/Language.h"

namespace board {

struct BoardConfig {
    // The queue servers, in the order the board's link keeper tries them; never empty.
    std::vector<ServerAddress> servers = {ServerAddress{"127.0.0.1", 7700}};
    std::string serverTlsCa;    // empty: plain TCP
    std::string serverTlsName;  // empty: the host of each server
    std::string bindAddress = "127.0.0.1";
    uint16_t bindPort = 8080;
    std::string publicUrl;
    std::string clinicName = "Varnet clinic";
    std::string language = "en";  // the tag: "zh-CN" or "en"
    std::string voice;            // as given; empty: the language's (BoardVoice)
    std::string voicePack;        // a folder; empty: the synthesizer alone
    std::string sentence = "Ticket {ticket}, please go to {room}.";
    bool tvSpeech = false;
    size_t lastCalls = 6;
    uint32_t minDisplayMs = 5000;
    bool chime = true;
    NameMasking masking = NameMasking::Middle;
    unsigned maxPages = 400;
    unsigned maxPagesPerAddress = 8;
    unsigned maxConnectionsPerAddress = 32;
    std::vector<std::string> screens;  // addresses and prefixes, checked
    int codePage = 936;
    std::string webRoot;
    std::vector<DisplaySettings> displays;
    KioskSettings kiosk;
};

// The site's language of a configuration that LoadBoardConfig read.
i18n::Language BoardLanguage(const BoardConfig& config);
// The espeak-ng voice that speaks the board's sentences: the voice given, else the language's.
std::string BoardVoice(const BoardConfig& config);
// Reads the file, and the secrets it names. false with a sentence naming the field in error.
bool LoadBoardConfig(const std::string& path, BoardConfig& config, std::string& error);
// The address phones and the QR codes are given, once the command line has had its say: false
// with error for a wildcard bind without publicUrl (the codes would hold http://0.0.0.0:...) and
// for a publicUrl that is no http(s) address; a warning when that address is a loopback one,
// which no phone can open. publicUrl loses a trailing '/'.
bool CheckPublicAddress(BoardConfig& config, std::string& warning, std::string& error);
// What a reload (SIGHUP) applies to a running board: clinicName, sentence, the displays'
// passwords and the kiosk devices' tokens, read again from their files or variables. The other
// keys are taken at the start; RestartKeys names those whose values differ between the running
// configuration and next (the dotted path of each, e.g. "bind", "displays[0].rooms").
std::vector<std::string> RestartKeys(const BoardConfig& running, const BoardConfig& next);
// "host:port" into its parts; false when the port is not a number up to 65535.
bool SplitHostPort(const std::string& text, std::string& host, uint16_t& port);
// "host:port" as a server's address; false as SplitHostPort.
bool ParseServer(const std::string& text, ServerAddress& server);

}  // namespace board
