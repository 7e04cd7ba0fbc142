// The scripted clinic morning that `make demo` runs, started as the real desk binary against the
// real server: it must end by itself with 0 and print the announcements and the report that the
// script implies, whatever the code page of the desk.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <regex>
#include <string>

#include "support/RunningServer.h"

namespace {

struct DeskRun {
    int status = -1;
    std::string output;
};

DeskRun RunScripted(int codePage) {
    const std::string command = std::string("NO_COLOR= ") + VARNET_DESK_PATH +
                                " --scripted --server " + QServerBinary() + " --codepage " +
                                std::to_string(codePage) + " 2>&1";
    DeskRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return run;
    }
    char buffer[4096];
    size_t count;
    while ((count = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        run.output.append(buffer, count);
    }
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

class ScriptedMorningTest : public testing::TestWithParam<int> {};

TEST_P(ScriptedMorningTest, EndsWellWithItsAnnouncementsAndReport) {
    const DeskRun run = RunScripted(GetParam());
    ASSERT_EQ(run.status, 0) << run.output;

    // The desks' own calls (voice and boards), the hall's echo of them, the device and the pause.
    const char* const fragments[] = {
        "Room 1 (Dr. Wang) announces:",
        "voice: Number Internal A001 | Visitor 6 | please go to Consulting room one",
        "| please go to Consulting room three",
        "| please go to Consulting room four",
        "┌─ LED 11 ",
        "┌─ LED 90 ",
        "→Room 3 │",
        "Hall (Hall display) announces the call of Consulting room four:",
        // The hall's voice sends the patient to the room that called, not to the hall.
        "voice: Number C001 | please go to Consulting room four",
        ") again\n",
        "Room 3 (Dr. Zhang) repeats: Number Surgery",
        "Room 1's keypad caller received device 101: beep  [A5 C1 4C]",
        "│ Paused   │",
        "a room's pause state changed (paused)",
        "Hall (Hall display): 03 Paediatrics: ",
        " waiting, closed",
        "Visitor 6 waiting",
        "Hall: the connection to the server closed",
        "the queue server is restarted while ",
        "reconnecting (attempt 1, next in ",
        "Room 1 (Dr. Wang) is logged in again with its resume token",
        "Hall (Hall display) is logged in again with its resume token",
        "ms after the server came back; nobody typed a password",
        "Every step did what it should.",
    };
    for (const char* fragment : fragments) {
        EXPECT_NE(run.output.find(fragment), std::string::npos) << "missing: " << fragment;
    }
    // Dr. Wang served three (scored 5, 4, 5), Dr. Zhang two (4, 3), Dr. Chen two (5, 4).
    // The timer's repeat keeps the call's words apart, as the call itself does.
    EXPECT_TRUE(std::regex_search(
        run.output,
        std::regex(R"(\] Room 3 \(Dr\. Zhang\) repeats: Number Surgery B\d+ \| Visitor \d+ \| )"
                   R"(please go to Consulting room three\n)")))
        << run.output;
    // After the last log-off the server ends and the desks end with it: nobody reconnects.
    const size_t lastLogOff = run.output.find("Hall (Hall display) logs off");
    ASSERT_NE(lastLogOff, std::string::npos) << run.output;
    for (const char* after : {"reconnecting", "the connection to the server was lost"}) {
        EXPECT_EQ(run.output.find(after, lastLogOff), std::string::npos)
            << after << " after the last log-off:\n"
            << run.output.substr(lastLogOff);
    }
    const char* const reportLines[] = {
        R"(\n1001 +Dr\. Wang +3 .* 4\.67\n)",
        R"(\n1003 +Dr\. Zhang +2 .* 3\.50\n)",
        R"(\n1004 +Dr\. Chen +2 .* 4\.50\n)",
        R"(\n01 +Internal medicine +3 )",
    };
    for (const char* line : reportLines) {
        EXPECT_TRUE(std::regex_search(run.output, std::regex(line))) << "no report line " << line;
    }
    EXPECT_EQ(run.output.find('\033'), std::string::npos) << "colour codes on a pipe";
}

INSTANTIATE_TEST_SUITE_P(CodePages, ScriptedMorningTest, testing::Values(936, 65001));

}  // namespace
