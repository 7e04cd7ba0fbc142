// varnet-desk: a desk host of the Varnet library.
//
//   varnet-desk --scripted [--server PATH] [--board PATH] [--arrivals SEED:RATE]
//               [--codepage 936|65001]
//   varnet-desk --connect HOST:PORT --address ADDR --user ID [--speak [--voice VOICE]]
//               [--codepage 936|65001] [--language zh-CN|en] [--tls-ca FILE [--tls-name NAME]]
//
// The scripted mode starts the reference server (the one installed beside it, else the one of its
// build), plays a clinic morning and prints its log and the server's report; the interactive mode
// is one service point in the terminal, its screen in --language, else in the site's language
// that the server's log-in answer gives (English until then).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Script.h"
#include "Tui.h"
#include "i18n/Language.h"
#include "platform/HostPort.h"
#include "speech/Voices.h"
#include "varnet.h"

namespace {

int Usage() {
    std::fprintf(
        stderr,
        "usage: varnet-desk --scripted [--server PATH] [--board PATH] [--arrivals SEED:RATE]"
        " [--codepage 936|65001]\n"
        "       varnet-desk --connect HOST:PORT --address ADDR --user ID [--speak [--voice VOICE]]"
        "\n                   [--codepage 936|65001] [--language zh-CN|en]"
        " [--tls-ca FILE [--tls-name NAME]]\n"
        "  --voice: zh-CN (the default), en or an espeak-ng voice\n");
    return 2;
}

// The program name beside this one (an installed bin folder holds all three), else built, the
// path it has in the build tree.
std::string Beside(const std::string& name, const char* built) {
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length > 0) {
        const std::string path(self, static_cast<size_t>(length));
        const std::string beside = path.substr(0, path.rfind('/') + 1) + name;
        if (access(beside.c_str(), X_OK) == 0) {
            return beside;
        }
    }
    return built;
}

}  // namespace

int main(int argc, char** argv) {
    bool scripted = false;
    ScriptOptions script;
    script.serverPath = Beside("varnet-qserver", VARNET_QSERVER_PATH);
    script.boardPath = Beside("varnet-board", VARNET_BOARD_PATH);
    TuiOptions tui;
    std::string connect;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--scripted") {
            scripted = true;
        } else if (arg == "--speak") {
            tui.speak = true;
        } else if (!hasValue) {
            return Usage();
        } else if (arg == "--server") {
            script.serverPath = argv[++i];
        } else if (arg == "--board") {
            script.boardPath = argv[++i];  // an empty path: no board
        } else if (arg == "--arrivals") {
            script.arrivals = argv[++i];
        } else if (arg == "--connect") {
            connect = argv[++i];
        } else if (arg == "--address") {
            tui.address = argv[++i];
        } else if (arg == "--user") {
            tui.user = argv[++i];
        } else if (arg == "--voice") {
            tui.voice = argv[++i];
        } else if (arg == "--tls-ca") {
            tui.tlsCa = argv[++i];
        } else if (arg == "--tls-name") {
            tui.tlsName = argv[++i];
        } else if (arg == "--language") {
            tui.language = i18n::ParseLanguage(argv[++i]);
            if (!tui.language) {
                std::fprintf(stderr, "varnet-desk: --language: \"%s\" is not %s\n", argv[i],
                             i18n::LanguageChoices());
                return 2;
            }
        } else if (arg == "--codepage") {
            _setmbcp(std::atoi(argv[++i]));
        } else {
            return Usage();
        }
    }
    if (scripted) {
        const char* noColor = std::getenv("NO_COLOR");
        script.color = isatty(STDOUT_FILENO) && (noColor == nullptr || *noColor == '\0');
        // Someone at a terminal gets the time to open the board before the morning ends.
        script.stay = isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
        return RunScript(script);
    }
    if (connect.empty() || tui.address.empty() || tui.user.empty() ||
        (!tui.tlsName.empty() && tui.tlsCa.empty())) {
        return Usage();
    }
    std::string error;
    if (tui.speak && !speech::CheckVoice(speech::VoiceNamed(tui.voice), "--voice", error)) {
        std::fprintf(stderr, "varnet-desk: %s\n", error.c_str());
        return 2;
    }
    UINT port = 0;
    if (!SplitHostPort(connect, tui.host, port, error)) {
        std::fprintf(stderr, "varnet-desk: --connect: %s\n", error.c_str());
        return 2;
    }
    tui.port = port;
    return RunTui(tui);
}
