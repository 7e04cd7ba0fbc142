// The log writer: one logfmt line per event, values quoted and escaped so that no value can
// forge a field or a line, a peer's values cut and kept to printable ASCII, the level filter, and
// the per-event rate bound with its count of the lines left out.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "CapturedLog.h"

namespace qserver {
namespace {

// What follows "event=e " on the one line written.
std::string Fields(const std::string& text) {
    const size_t at = text.find("event=e ");
    EXPECT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line: " << text;
    return at == std::string::npos ? text : text.substr(at + 8, text.size() - at - 9);
}

// Add writes what it is given, quoted and escaped where needed; AddPeer also cuts the value and
// writes every byte outside printable ASCII as \xNN.
TEST(LogTest, ValuesAreQuotedAndEscapedAndAPeersAreCutAndKeptToAscii) {
    struct Case {
        bool peer;
        std::string value;
        std::string written;
    };
    const Case cases[] = {
        {false, "plain", "k=plain"},
        {false, "", "k=\"\""},
        {false, "two words", "k=\"two words\""},
        {false, "a=b", "k=\"a=b\""},
        {false, "say \"hi\"", "k=\"say \\\"hi\\\"\""},
        {false, "back\\slash", "k=\"back\\\\slash\""},
        {false, "line\nbreak\r\t", "k=\"line\\nbreak\\r\\t\""},
        {false, std::string("nul\0bell\x07", 9), "k=\"nul\\x00bell\\x07\""},
        {false, "内科", "k=内科"},
        {true, "1001", "k=1001"},
        {true, "ev\x01il", "k=\"ev\\x01il\""},
        {true, "内", "k=\"\\xe5\\x86\\x85\""},
        {true, "a \"b\" c\\", "k=\"a \\\"b\\\" c\\x5c\""},
        {true, std::string(100, 'x'), "k=" + std::string(kPeerValueBytes, 'x') + "..."},
    };
    for (const Case& c : cases) {
        CapturedLog log;
        if (c.peer) {
            Log(LogLevel::Info, "e").AddPeer("k", c.value);
        } else {
            Log(LogLevel::Info, "e").Add("k", c.value);
        }
        EXPECT_EQ(Fields(log.Text()), c.written) << c.value;
    }
    CapturedLog log;
    Log(LogLevel::Info, "e").Add("n", 7).Add("u", 8u).Add("d", 1.5).Add("s", std::string("x"));
    EXPECT_EQ(Fields(log.Text()), "n=7 u=8 d=1.500 s=x");
    EXPECT_TRUE(std::regex_search(
        log.Text(),
        std::regex("^ts=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z level=info ")))
        << log.Text();
}

TEST(LogTest, LinesBelowTheLevelAreNotWritten) {
    const LogLevel before = GetLogLevel();
    LogLevel level = LogLevel::Info;
    ASSERT_TRUE(ParseLogLevel("warn", level));
    EXPECT_FALSE(ParseLogLevel("loud", level));
    SetLogLevel(level);
    CapturedLog log;
    Log(LogLevel::Info, "quiet").Add("k", 1);
    Log(LogLevel::Warn, "e").Add("k", 2);
    Log(LogLevel::Error, "loud").Add("k", 3);
    SetLogLevel(before);
    const std::string text = log.Text();
    EXPECT_EQ(text.find("event=quiet"), std::string::npos) << text;
    EXPECT_NE(text.find("level=warn event=e k=2"), std::string::npos) << text;
    EXPECT_NE(text.find("level=error event=loud k=3"), std::string::npos) << text;
}

TEST(LogTest, ABoundedEventIsWrittenAtMostFiftyTimesASecondAndCountsWhatItLeftOut) {
    // Begin at the start of a second, so that the burst below stays inside one.
    const auto second = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    for (const long long now = second(); second() == now;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    CapturedLog log;
    for (int i = 0; i < kLogLinesPerSecond + 30; ++i) {
        Log(LogLevel::Warn, "flood", Log::Bounded{}).Add("i", i);
        Log(LogLevel::Warn, "always").Add("i", i);
    }
    Log(LogLevel::Warn, "other", Log::Bounded{}).Add("i", 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    Log(LogLevel::Warn, "flood", Log::Bounded{}).Add("i", 999);
    const std::string text = log.Text();
    size_t flood = 0;
    size_t always = 0;
    for (size_t at = text.find("event=flood "); at != std::string::npos;
         at = text.find("event=flood ", at + 1)) {
        ++flood;
    }
    for (size_t at = text.find("event=always "); at != std::string::npos;
         at = text.find("event=always ", at + 1)) {
        ++always;
    }
    EXPECT_EQ(flood, static_cast<size_t>(kLogLinesPerSecond) + 1) << text;
    EXPECT_EQ(always, static_cast<size_t>(kLogLinesPerSecond) + 30);
    EXPECT_NE(text.find("event=other i=0"), std::string::npos);
    EXPECT_NE(text.find("event=flood dropped=30 i=999"), std::string::npos) << text;
}

}  // namespace
}  // namespace qserver
