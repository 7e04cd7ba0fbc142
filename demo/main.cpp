// varnet-desk: a desk host of the Varnet library.
//
//   varnet-desk --scripted [--server PATH] [--arrivals SEED:RATE] [--codepage 936|65001]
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
#include "varnet.h"

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: varnet-desk --scripted [--server PATH] [--arrivals SEED:RATE]"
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
        return RunScript(script);
    }
    const size_t colon = connect.rfind(':');
    if (colon == std::string::npos || tui.address.empty() || tui.user.empty() ||
        (!tui.tlsName.empty() && tui.tlsCa.empty())) {
        return Usage();
    }
    tui.host = connect.substr(0, colon);
    tui.port = static_cast<unsigned>(std::atoi(connect.c_str() + colon + 1));
    return RunTui(tui);
}
