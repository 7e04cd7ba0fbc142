// The README's excerpt of `make demo` is what the demo prints: the desk binary of this build plays
// its scripted morning against the server of this build, and every run of lines between the
// excerpt's "..." lines stands in its output as a whole, in the excerpt's order. Only the clock
// of a line ("[08:03]") may differ: it follows the speed of the machine.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/FileText.h"
#include "support/RunningServer.h"

namespace {

// The first ``` block after the paragraph that begins with lead; empty when there is none.
std::string BlockAfter(const std::string& markdown, const std::string& lead) {
    const size_t at = markdown.find("\n" + lead);
    const std::string fence = "```\n";
    const size_t begin = at == std::string::npos ? at : markdown.find("\n" + fence, at);
    const size_t end =
        begin == std::string::npos ? begin : markdown.find("\n```", begin + fence.size());
    if (end == std::string::npos) {
        return "";
    }
    return markdown.substr(begin + 1 + fence.size(), end + 1 - begin - 1 - fence.size());
}

// The runs of lines between "..." lines, each with its newlines.
std::vector<std::string> Runs(const std::string& block) {
    std::vector<std::string> runs(1);
    std::istringstream lines(block);
    for (std::string line; std::getline(lines, line);) {
        if (line == "...") {
            runs.emplace_back();
        } else {
            runs.back() += line + "\n";
        }
    }
    std::vector<std::string> kept;
    for (const std::string& run : runs) {
        if (!run.empty()) {
            kept.push_back(run);
        }
    }
    return kept;
}

std::string WithoutClock(const std::string& text) {
    static const std::regex clock(R"(\[\d\d:\d\d\])");
    return std::regex_replace(text, clock, "[hh:mm]");
}

TEST(DemoExcerptTest, TheReadmesExcerptIsWhatTheDemoPrints) {
    const std::string readme = ReadFile(VARNET_README_PATH);
    const std::vector<std::string> runs =
        Runs(BlockAfter(readme, "`make demo` plays a clinic morning"));
    ASSERT_FALSE(runs.empty()) << "no excerpt of the demo in " << VARNET_README_PATH;

    // As `make demo` runs it, but on a pipe: no colours, no waiting for Enter.
    const std::string command = std::string("NO_COLOR= ") + VARNET_DESK_PATH +
                                " --scripted --server " + QServerBinary() + " 2>&1 </dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    for (size_t count; (count = fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        output.append(buffer, count);
    }
    const int status = pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;

    const std::string printed = WithoutClock(output);
    size_t from = 0;
    for (const std::string& run : runs) {
        const size_t at = printed.find(WithoutClock(run), from);
        EXPECT_NE(at, std::string::npos) << "the demo did not print, after what came before:\n"
                                         << run << "\nIt printed:\n"
                                         << output;
        if (at != std::string::npos) {
            from = at + run.size();
        }
    }
}

}  // namespace
