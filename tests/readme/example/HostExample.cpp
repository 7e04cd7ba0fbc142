#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "varnet.h"

// The host window: every notification of the library arrives here, synchronously.
class DeskWindow : public CWnd {
public:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        switch (message) {
            case NotifyLinkEvent: {  // the link keeper: one message per change of state
                const auto& event = *reinterpret_cast<const LinkEvent*>(lParam);
                if (wParam == LINK_RETRYING) {
                    std::printf("reconnecting (attempt %d, next in %.1f s)\n", event.attempt + 1,
                                event.delayMs / 1000.0);
                } else if (wParam == LINK_LOGGED_IN) {
                    std::printf("%s logged in%s\n", event.desk->UserId().GetString(),
                                event.resumed ? " again" : "");
                } else if (wParam == LINK_PASSWORD_NEEDED || wParam == LINK_TAKEN_OVER) {
                    std::printf("log in with the password again: %s\n", event.message.GetString());
                }
                break;
            }
            case NotifyCallerEvent: {
                auto* caller = reinterpret_cast<CCaller*>(lParam);
                if (wParam == CALLER_EVENT_ERROR) {
                    std::printf("server: %s\n", caller->GetLastMsg().GetString());
                }
                // Code 8 (CALLER_EVENT_RELEASED) comes at a log-off, and once more when the
                // caller is released (caller->IsReleasing()): then the pointer is gone. The keeper
                // makes the desk's next caller; ask the desk for it, never keep the pointer.
                break;
            }
            case NotifyMedia: {
                // The message is ours: play its call slices, show its show slices, delete it.
                std::unique_ptr<CMediaMsg> media(reinterpret_cast<CMediaMsg*>(lParam));
                std::printf("announcement with %d call slices\n",
                            media->GetCallSlices().GetCount());
                break;
            }
        }
        std::fflush(stdout);
        return 0;
    }
};

// host-example HOST PORT USER; the password is read from standard input, sent once, not kept.
int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: host-example HOST PORT USER\n");
        return 2;
    }
    std::string password;
    std::getline(std::cin, password);

    LinkKeeperSettings settings;
    settings.servers.push_back({argv[1], static_cast<UINT>(std::atoi(argv[2]))});  // tried in turn
    settings.callTimerMs = 5000;  // repeats a call twice, then calls the next client
    DeskWindow window;
    CLinkKeeper keeper(&window, settings);  // owns the socket and every caller it makes
    KeptCallerOptions room1;
    room1.phyAddr = "0101";  // one desk per service point
    room1.window = &window;
    CKeptCaller* desk = keeper.AddCaller(room1);
    keeper.Start();  // no server yet: it keeps trying, with growing waits

    CEventLoop& loop = CEventLoop::Current();
    while (desk->Caller() == nullptr) {  // connected: the desk has its caller
        loop.RunOnce(100);
    }
    keeper.Login(desk, argv[3], password.c_str(), "Doctor");
    password.assign(password.size(), '\0');
    loop.Run();  // after a lost link or a restarted server, the keeper resumes the log-in
}
