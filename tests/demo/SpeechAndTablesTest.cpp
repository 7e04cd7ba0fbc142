// The desk's speech queue, with a stand-in speech program (sh) that logs when each text begins
// and ends: texts are spoken one after another in order, the process is reaped without any change
// to the process's signal handling, and a failing program is reported once. And the queue tables'
// "+N more" line.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "MirroredList.h"
#include "Speaker.h"
#include "Terminal.h"
#include "i18n/Catalog.h"
#include "i18n/DisplayWidth.h"
#include "support/LoopDriver.h"

namespace {

std::vector<std::string> Lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

TEST(SpeakerTest, SpeaksOneTextAfterAnotherAndReapsWithoutTouchingSignals) {
    struct sigaction before {};
    sigaction(SIGCHLD, nullptr, &before);
    const std::string log = "/tmp/varnet-speech-" + std::to_string(getpid()) + ".log";
    unlink(log.c_str());
    std::vector<std::string> failures;
    {
        // $0 is the text: the script logs its begin, takes a while, and logs its end.
        CSpeaker speaker(
            "sh", {"-c", "echo \"begin $0\" >> " + log + "; sleep 0.1; echo \"end $0\" >> " + log},
            [&](const std::string& why) { failures.push_back(why); });
        for (const char* text : {"A001", "A002", "A003"}) {
            speaker.Say(text);
        }
        EXPECT_TRUE(speaker.Speaking());
        EXPECT_EQ(speaker.Waiting(), 2u);
        ASSERT_TRUE(RunLoopUntil([&] { return !speaker.Speaking(); }, 5000));
    }
    EXPECT_EQ(Lines(log), (std::vector<std::string>{"begin A001", "end A001", "begin A002",
                                                    "end A002", "begin A003", "end A003"}));
    EXPECT_TRUE(failures.empty());
    struct sigaction after {};
    sigaction(SIGCHLD, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler) << "SIGCHLD's disposition changed";
    unlink(log.c_str());
}

// What the desk shows is the failure's text: it names the program. A program that is not there
// is told either as a failed start or as the shell's status 127, depending on how the C library
// starts the child (under valgrind, the latter), so only the program's name is asserted for it.
TEST(SpeakerTest, AFailureIsToldOnceAndNothingMoreIsSpoken) {
    const struct {
        const char* program;
        std::vector<std::string> args;
        const char* reason;
    } cases[] = {
        {"sh", {"-c", "exit 1"}, "sh ended with status 1"},
        {"varnet-no-such-speech-program", {}, "varnet-no-such-speech-program"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> failures;
        CSpeaker speaker(c.program, c.args,
                         [&](const std::string& why) { failures.push_back(why); });
        speaker.Say("A001");
        speaker.Say("A002");
        ASSERT_TRUE(RunLoopUntil([&] { return speaker.Failed(); }, 5000)) << c.program;
        speaker.Say("A003");
        DrainLoop(100);
        ASSERT_EQ(failures.size(), 1u) << c.program;
        EXPECT_NE(failures[0].find(c.reason), std::string::npos) << failures[0];
        EXPECT_FALSE(speaker.Speaking());
        EXPECT_EQ(speaker.Waiting(), 0u);
    }
}

TEST(QueueTableTest, ALongTableEndsWithHowManyMoreThereAre) {
    CMirroredList list;
    list.InsertColumn(0, "ID");
    for (int row = 0; row < 15; ++row) {
        list.InsertItem(row, ("A0" + std::to_string(10 + row)).c_str());
    }
    const struct {
        size_t maxRows;
        size_t lines;
        const char* last;
    } cases[] = {
        {12, 2 + 12, "+4 more"},  // 11 rows and the line
        {15, 2 + 15, "A024"},
        {0, 2 + 15, "A024"},
    };
    for (const auto& c : cases) {
        const std::vector<std::string> lines = terminal::QueueTable("01", list, c.maxRows);
        EXPECT_EQ(lines.size(), c.lines) << c.maxRows;
        EXPECT_EQ(lines.back().substr(0, std::string(c.last).size()), c.last) << c.maxRows;
    }
}

// Chinese names take two columns a character: the table's cells line up by display columns, not
// by bytes or characters, and its headings and its own words are in the screen's language.
TEST(QueueTableTest, ColumnsLineUpByDisplayColumnsInTheScreensLanguage) {
    ASSERT_TRUE(i18n::HasCatalog(i18n::Language::ZhCN)) << "the zh_CN catalog of this build";
    const std::string normal = "\xe6\xad\xa3\xe5\xb8\xb8";  // 正常, a clinic's state word
    const char* const names[] = {"\xe6\x9d\x8e\xe5\xb0\x8f\xe6\x98\x8e",  // 李小明
                                 "Visitor 10",
                                 "\xe6\xac\xa7\xe9\x98\xb3\xe5\xa8\x9c\xe5\xa8\x9c"};  // 欧阳娜娜
    CMirroredList list;
    int column = 0;
    for (const char* heading : {"Index", "ID", "name", "state"}) {
        list.InsertColumn(column++, heading);
    }
    for (int row = 0; row < 3; ++row) {
        list.InsertItem(row, std::to_string(row + 1).c_str());
        list.SetItemText(row, 1, ("A00" + std::to_string(row + 1)).c_str());
        list.SetItemText(row, 2, FromUtf8(names[row]));
        list.SetItemText(row, 3, FromUtf8(normal.c_str()));
    }
    const std::vector<std::string> lines =
        terminal::QueueTable("01", list, 0, i18n::Language::ZhCN);
    ASSERT_EQ(lines.size(), 5u);
    const std::string state = "\xe7\x8a\xb6\xe6\x80\x81";                      // 状态
    EXPECT_EQ(lines[1].rfind("\xe5\xba\x8f\xe5\x8f\xb7", 0), 0u) << lines[1];  // 序号 first
    const size_t headingAt = lines[1].find(state);
    ASSERT_NE(headingAt, std::string::npos) << lines[1];
    const size_t columns = i18n::DisplayWidth(lines[1].substr(0, headingAt));
    for (size_t row = 2; row < lines.size(); ++row) {
        const size_t at = lines[row].find(normal);
        ASSERT_NE(at, std::string::npos) << lines[row];
        EXPECT_EQ(i18n::DisplayWidth(lines[row].substr(0, at)), columns) << "\n"
                                                                         << lines[1] << "\n"
                                                                         << lines[row];
    }
    list.DeleteAllItems();
    EXPECT_EQ(
        terminal::QueueTable("01", list, 0, i18n::Language::ZhCN).back(),
        "\xef\xbc\x88\xe6\x97\xa0\xe4\xba\xba\xe7\xad\x89\xe5\x80\x99\xef\xbc\x89");  // （无人等候）
}

}  // namespace
