// varnet-desk: a desk host of the Varnet library.
//
//   varnet-desk --scripted [--server PATH] [--board PATH] [--arrivals SEED:RATE]
//               [--codepage 936|65001]
//   varnet-desk --connect HOST:PORT --address ADDR --user ID [--speak] [--codepage 936|65001]
//               [--tls-ca FILE [--tls-name NAME]]
//
// The scripted mode starts the reference server, plays a clinic morning and prints its log and
// the server's report; the interactive mode is one service point in the terminal.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Script.h"
#include "Tui.h"
#include "platform/HostPort.h"
#include "varnet.h"

namespace {

int Usage() {
    std::fprintf(
        stderr,
        "usage: varnet-desk --scripted [--server PATH] [--board PATH] [--arrivals SEED:RATE]"
        " [--codepage 936|65001]\n"
        "       varnet-desk --connect HOST:PORT --address ADDR --user ID [--speak]"
        " [--codepage 936|65001]\n"
        "                   [--tls-ca FILE [--tls-name NAME]]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    bool scripted = false;
    ScriptOptions script;
    script.serverPath = VARNET_QSERVER_PATH;
    script.boardPath = VARNET_BOARD_PATH;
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
        } else if (arg == "--tls-ca") {
            tui.tlsCa = argv[++i];
        } else if (arg == "--tls-name") {
            tui.tlsName = argv[++i];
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
    UINT port = 0;
    if (!SplitHostPort(connect, tui.host, port, error)) {
        std::fprintf(stderr, "varnet-desk: --connect: %s\n", error.c_str());
        return 2;
    }
    tui.port = port;
    return RunTui(tui);
}
