// varnet-board: the hall display board and the ticket kiosk, served to browsers.
//
//   varnet-board --config FILE [--server HOST:PORT ...] [--bind ADDR:PORT] [--public-url URL]
//                [--tls-ca FILE [--tls-name NAME]]
//
// The configuration (BoardConfig.h) names the displays and where their secrets are read from;
// the options override its addresses (the demo and the tests use them with ephemeral ports).
// --server may be given several times: the servers are tried in that order (they replace the
// configuration's list).
// Prints "listening on ADDR:PORT", then "board http://.../board/<display>" per display (and
// "kiosk http://.../kiosk") once it serves; SIGINT and SIGTERM end it; SIGHUP reloads the
// configuration (BoardApp::Reload says what it applies).
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "BoardApp.h"
#include "BoardConfig.h"

namespace {

// The pages of an installed board, found from the program's own place; else (a board run from
// its build folder) the source tree's.
std::string DefaultWebRoot() {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        const std::filesystem::path installed = self.parent_path() / VARNET_BOARD_WEB_FROM_BIN;
        if (std::filesystem::exists(installed / "board.html", error)) {
            return installed.lexically_normal().string();
        }
    }
    return VARNET_BOARD_WEB_DIR;
}

}  // namespace

int main(int argc, char** argv) {
    std::string configPath;
    std::vector<std::string> servers;
    std::string bind;
    std::string publicUrl;
    std::string tlsCa;
    std::string tlsName;
    // The command line as the server's: --help and --version on stdout with status 0, a wrong
    // line named on stderr with status 2.
    CLI::App app{"varnet-board: the waiting hall's board and the ticket kiosk, served to browsers"};
    app.set_version_flag("--version", VARNET_VERSION);
    app.add_option("--config", configPath, "the board's configuration file (docs/board.md)")
        ->option_text("FILE")
        ->required();
    app.add_option("--server", servers,
                   "a queue server to connect to, HOST:PORT; given several times, they are tried "
                   "in that order (they replace the configuration's list)")
        ->option_text("HOST:PORT")
        ->take_all();
    app.add_option("--bind", bind, "the address the pages are served on (replaces the file's)")
        ->option_text("ADDR:PORT");
    app.add_option("--public-url", publicUrl,
                   "the address the patients' phones reach the board at (QR codes, printed "
                   "tickets; replaces the file's publicUrl)")
        ->option_text("URL");
    app.add_option("--tls-ca", tlsCa,
                   "the authority the queue server's certificate is checked "
                   "against: the link to the server over TLS")
        ->option_text("FILE");
    app.add_option("--tls-name", tlsName, "the name the server's certificate must hold")
        ->option_text("NAME");
    app.footer(
        "Signals: SIGINT and SIGTERM end the board (exit 0); SIGHUP reads the configuration "
        "again and applies clinicName, sentence, the passwords and the kiosk devices' tokens "
        "(the other keys need a restart, which the log names).\n"
        "Exit status: 0 done, 1 failed (the reason on stderr), 2 a wrong command line.");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "varnet-board: %s\nRun varnet-board --help for the options.\n",
                     e.what());
        return 2;
    }
    // The file, then the command line's say over it: at the start, and again at every reload.
    const auto load = [&](board::BoardConfig& config, std::string& error) -> int {
        if (!board::LoadBoardConfig(configPath, config, error)) {
            return 1;
        }
        if (!servers.empty()) {
            config.servers.clear();
        }
        for (const std::string& server : servers) {
            ServerAddress address;
            if (!board::ParseServer(server, address)) {
                error = "--server takes HOST:PORT, not '" + server + "'";
                return 2;
            }
            config.servers.push_back(address);
        }
        if (!bind.empty() && !board::SplitHostPort(bind, config.bindAddress, config.bindPort)) {
            error = "--bind takes ADDR:PORT, not '" + bind + "'";
            return 2;
        }
        if (!publicUrl.empty()) {
            config.publicUrl = publicUrl;
        }
        if (!tlsCa.empty()) {
            config.serverTlsCa = tlsCa;
            config.serverTlsName = tlsName;
        }
        if (!config.serverTlsName.empty() && config.serverTlsCa.empty()) {
            error = "--tls-name needs --tls-ca";
            return 2;
        }
        if (config.webRoot.empty()) {
            config.webRoot = DefaultWebRoot();
        }
        // As CheckPublicAddress leaves it at the start, so that a reload compares like with like.
        while (!config.publicUrl.empty() && config.publicUrl.back() == '/') {
            config.publicUrl.pop_back();
        }
        return 0;
    };
    board::BoardConfig config;
    std::string error;
    if (const int failed = load(config, error)) {
        std::fprintf(stderr, "varnet-board: %s\n", error.c_str());
        return failed;
    }
    _setmbcp(config.codePage);

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    const int signalFd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);

    CEventLoop& loop = CEventLoop::Current();
    int status = 0;
    {
        const std::vector<board::DisplaySettings> displays = config.displays;
        const bool kiosk = !config.kiosk.id.empty();
        const std::string bindAddress = config.bindAddress;
        board::BoardApp app(std::move(config));
        if (!app.Start(error)) {
            std::fprintf(stderr, "varnet-board: %s\n", error.c_str());
            return 1;
        }
        std::printf("listening on %s:%u\n", bindAddress.c_str(), static_cast<unsigned>(app.Port()));
        for (const board::DisplaySettings& display : displays) {
            std::printf("board %s/board/%s\n", app.BaseUrl().c_str(), display.id.c_str());
        }
        if (kiosk) {
            std::printf("kiosk %s/kiosk\n", app.BaseUrl().c_str());
        }
        std::fflush(stdout);
        const UINT watch = loop.WatchDescriptor(signalFd, [&] {
            signalfd_siginfo info{};
            if (::read(signalFd, &info, sizeof info) != sizeof info) {
                return;
            }
            if (info.ssi_signo != SIGHUP) {
                loop.Quit();
                return;
            }
            board::BoardConfig next;
            std::string why;
            if (load(next, why) != 0) {
                std::fprintf(stderr,
                             "varnet-board: reload of %s refused: %s; the running configuration "
                             "is kept\n",
                             configPath.c_str(), why.c_str());
                return;
            }
            app.Reload(next);
        });
        if (watch == 0) {
            std::fprintf(stderr, "varnet-board: cannot watch for signals\n");
            status = 1;
        } else {
            loop.Run();
            loop.UnwatchDescriptor(watch);
        }
    }
    ::close(signalFd);
    return status;
}
