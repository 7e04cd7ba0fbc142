/*
 * Runs the server once per refusal case and checks its exit status and stderr with non-fatal
 * expectations, so one wrong case does not hide the rest.
 */
#include "Refusals.h"

#include <gtest/gtest.h>

#include "support/RunningServer.h"

void ExpectRefusals(const std::vector<Refusal>& cases) {
    for (const Refusal& c : cases) {
        // Joined only to name the failing case in messages; the server gets c.args itself, so an
        // argument with spaces stays whole.
        std::string args;
        for (const std::string& arg : c.args) {
            args += arg + " ";
        }
        const RunResult ran = RunServer(c.args);
        EXPECT_EQ(ran.status, c.status) << args << "\n" << ran.err;
        for (const std::string& word : c.words) {
            EXPECT_NE(ran.err.find(word), std::string::npos) << args << " gave: " << ran.err;
        }
        // Searches for the literal text "errno", case-sensitively; a number printed without that
        // word passes.
        EXPECT_EQ(ran.err.find("errno"), std::string::npos) << args << " gave: " << ran.err;
    }
}
