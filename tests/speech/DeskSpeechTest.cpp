// The interactive desk's --speak against the real server's zh sample clinic, in tmux, with a
// stand-in espeak-ng first on the PATH that logs what it is given: the voice zh-CN names and the
// announcement with its ticket read as a Mandarin speaker says it. And the desk binary refusing
// a voice espeak-ng does not have before it connects, with the voices it has.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "ServerProcess.h"
#include "support/RunningServer.h"
#include "support/TempDir.h"

namespace {

std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Waits until what text() gives matches pattern.
template <typename Text>
void WaitFor(const Text& text, const std::string& pattern) {
    const std::regex wanted(pattern);
    std::string seen;
    for (int turn = 0; turn < 100; ++turn) {
        seen = text();
        if (std::regex_search(seen, wanted)) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "never saw " << pattern << " in:\n" << seen;
}

TEST(DeskSpeechTest, TheDeskSpeaksInTheMandarinVoiceWithTheTicketReadInMandarin) {
    ASSERT_EQ(std::system("command -v tmux >/dev/null 2>&1"), 0)
        << "tmux is not installed (Debian package tmux, see tools/install-deps)";
    TempDir dir("speech-desk");
    const std::string log = dir.path() + "/spoken.log";
    // Each text on a line of its own: the arguments, one per line, then a blank one.
    const std::string program =
        dir.Write("espeak-ng", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> " +
                                   log + "\necho >> " + log + "\n");
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    CServerProcess server;
    std::string error;
    ASSERT_TRUE(server.Start(QServerBinary(),
                             {"--sample", "zh", "--listen", "127.0.0.1:0", "--arrivals", "5:240"},
                             10000, error))
        << error;
    const std::string tmux = "tmux -u -L varnet-speech-test-" + std::to_string(getpid());
    const std::string desk = "env PATH=" + dir.path() + ":$PATH LANG=C.UTF-8 LC_ALL=C.UTF-8 " +
                             "TERM=xterm " + VARNET_DESK_PATH +
                             " --connect 127.0.0.1:" + std::to_string(server.Port()) +
                             " --address 0101 --user 1001 --speak; sleep 60";
    ASSERT_EQ(std::system((tmux + " new-session -d -s desk -x 150 -y 50 '" + desk + "'").c_str()),
              0);
    const auto screen = [&tmux] {
        std::string text;
        FILE* pipe = popen((tmux + " capture-pane -p -t desk").c_str(), "r");
        char buffer[4096];
        for (size_t n; pipe != nullptr && (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
            text.append(buffer, n);
        }
        if (pipe != nullptr) {
            pclose(pipe);
        }
        return text;
    };
    const auto spokenLog = [&log] { return Read(log); };
    WaitFor(screen, "1001");  // the password prompt, in whichever language
    std::system((tmux + " send-keys -t desk demo1001 Enter").c_str());
    // The server's words, 请%Queue%%Id%号 | the name | 到%Desk%就诊, in the voice zh-CN names,
    // with the ticket's digits said as Mandarin numerals. The desk calls ("c") once its queues
    // have patients: the key is pressed until one is spoken.
    const std::regex call(
        "-v\ncmn-latn-pinyin\n请[^\n]*[A-C] [零一二三四五六七八九]+号 \\| "
        "[^\n]+ \\| 到一号诊室就诊\n\n");
    for (int turn = 0; turn < 20 && !std::regex_search(spokenLog(), call); ++turn) {
        std::system((tmux + " send-keys -t desk c").c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_TRUE(std::regex_search(spokenLog(), call)) << spokenLog() << screen();
    std::system((tmux + " kill-server 2>/dev/null").c_str());
    server.Stop(3000);
}

TEST(DeskSpeechTest, AVoiceEspeakNgLacksIsRefusedBeforeTheDeskConnects) {
    const RunResult run =
        CServerProcess::Run(VARNET_DESK_PATH,
                            {"--connect", "127.0.0.1:1", "--address", "0101", "--user", "1001",
                             "--speak", "--voice", "no-such-voice"},
                            "", 20000);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_EQ(run.err.rfind("varnet-desk: --voice: espeak-ng has no voice 'no-such-voice'; the "
                            "voices it has: ",
                            0),
              0u)
        << run.err;
    EXPECT_NE(run.err.find(" cmn-latn-pinyin,"), std::string::npos) << run.err;
}

}  // namespace
