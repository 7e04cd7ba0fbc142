// The console's sessions on a clock the test moves: the idle and absolute lifetimes, the end of a
// session whose account is gone or changed role, the log-out, the other sessions of an account
// ended, the bound on their number, the cookie's attributes with and without TLS, the CSRF token.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "console/ConsoleSessions.h"

namespace qserver {
namespace {

// The key is lower case because the test fills the header map itself, with no parser in between.
http::Request WithCookie(const std::string& cookie) {
    http::Request request;
    request.headers["cookie"] = cookie;
    return request;
}

class ConsoleSessionsTest : public testing::Test {
protected:
    // 30 idle minutes, 12 hours at most, unless a test changes them.
    ConsoleSessions m_sessions{
        [this] { return m_lifetimes; }, false,
        [this](const ConsoleAccount& account) { return m_gone.count(account.name) == 0; },
        [this] { return m_now; }};
    // Milliseconds. This and the two members below are initialised after m_sessions, whose
    // callbacks read them, so those callbacks may not run while m_sessions is being constructed.
    int64_t m_now = 1000000;
    ConsoleSessionsConfig m_lifetimes{30, 12};
    // Names put here fail the account check, as if the account had left the configuration.
    std::set<std::string> m_gone;

    // Opens a session and returns a request that carries its cookie, which the tests then use as
    // the handle of that session. The cookie sits between two others, so each lookup also has to
    // pick it out of a longer header.
    http::Request LogIn(const std::string& name, ConsoleRole role = ConsoleRole::Administrator) {
        std::string id;
        EXPECT_NE(m_sessions.Begin({name, role}, id), nullptr);
        EXPECT_EQ(id.size(), 64u);
        return WithCookie("other=1; varnet_console=" + id + "; more=2");
    }
};

TEST_F(ConsoleSessionsTest, ASessionLastsWhileUsedUntilItsIdleOrAbsoluteTimeEnds) {
    constexpr int64_t kMinute = 60 * 1000;
    struct Case {
        const char* what;
        int64_t step;  // between two requests
        int steps;     // requests made
        bool alive;    // after them
    };
    // The limits themselves are already too late: 30 idle minutes end a session, and so do 36 * 20
    // = 720 minutes, exactly 12 hours. With 35 steps it is 700 minutes, 11h40, and the session
    // lives, which shows that the 36th request is the one that finds it ended.
    const Case cases[] = {
        {"a request every 29 minutes keeps it", 29 * kMinute, 4, true},
        {"30 minutes without one end it", 30 * kMinute, 1, false},
        {"used every 20 minutes it ends at 12 hours all the same", 20 * kMinute, 36, false},
        {"used every 20 minutes it lives at 11h40", 20 * kMinute, 35, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case logs in anew, so its lifetimes count from the present m_now although the clock
        // is not set back.
        const http::Request request = LogIn("admin");
        bool alive = true;
        for (int i = 0; i < c.steps && alive; ++i) {
            m_now += c.step;
            // Find counts as a use and restarts the idle time; otherwise four steps of 29 minutes,
            // 116 in all, would not keep the session.
            alive = m_sessions.Find(request) != nullptr;
        }
        EXPECT_EQ(alive, c.alive);
        // Once ended it stays ended.
        if (!c.alive) {
            m_now += 1;
            // Account is asked here instead of Find, so both ways of looking up a session must
            // agree that it is over.
            EXPECT_EQ(m_sessions.Account(request), std::nullopt);
        }
    }
}

TEST_F(ConsoleSessionsTest, NewLifetimesHoldForTheSessionsAlreadyOpen) {
    const http::Request request = LogIn("admin");
    m_now += 10 * 60 * 1000;
    // This use sets the start of the idle time, so the next step leaves the session 6 minutes
    // idle, not 16.
    ASSERT_NE(m_sessions.Find(request), nullptr);
    m_lifetimes.idleMinutes = 5;  // a reload shortened them
    m_now += 6 * 60 * 1000;
    // 6 minutes are past the new limit of 5 but well within the old 30: the lifetimes are read at
    // each lookup, not fixed at log-in.
    EXPECT_EQ(m_sessions.Find(request), nullptr);
}

TEST_F(ConsoleSessionsTest, TheAccountOfARequestIsKnownByItsCookieOnly) {
    const http::Request request = LogIn("nurse", ConsoleRole::Supervisor);
    const std::optional<ConsoleAccount> account = m_sessions.Account(request);
    // Fatal, because the lines below dereference the optional.
    ASSERT_TRUE(account);
    EXPECT_EQ(account->name, "nurse");
    EXPECT_EQ(account->role, ConsoleRole::Supervisor);
    // No cookie at all, an empty id, one too short, a long one that was never issued, and a cookie
    // whose name merely ends in the right one.
    for (const char* cookie : {"", "varnet_console=", "varnet_console=abc",
                               "varnet_console=0000000000000000000000000000000000000000000000000"
                               "000000000000000",
                               "xvarnet_console=1"}) {
        SCOPED_TRACE(cookie);
        EXPECT_EQ(m_sessions.Account(WithCookie(cookie)), std::nullopt);
    }
}

TEST_F(ConsoleSessionsTest, ASessionEndsAtLogOutAndWhenItsAccountIsGone) {
    const http::Request first = LogIn("admin");
    // The same account twice: logging out ends the session of that request, not the account's
    // others.
    const http::Request second = LogIn("admin");
    const http::Request other = LogIn("1001", ConsoleRole::Worker);
    m_sessions.End(first);
    EXPECT_EQ(m_sessions.Find(first), nullptr);
    EXPECT_NE(m_sessions.Find(second), nullptr);
    m_gone.insert("1001");
    EXPECT_EQ(m_sessions.Find(other), nullptr);
    // Only the second admin session is left, so ended sessions are really removed and do not count
    // towards the bound.
    EXPECT_EQ(m_sessions.Size(), 1u);
}

TEST_F(ConsoleSessionsTest, APasswordChangeEndsTheAccountsOtherSessions) {
    const http::Request asking = LogIn("1001", ConsoleRole::Worker);
    const http::Request elsewhere = LogIn("1001", ConsoleRole::Worker);
    const http::Request someoneElse = LogIn("1002", ConsoleRole::Worker);
    // The request tells which session to keep; the name limits the rest to one account, so 1002
    // stays logged in.
    m_sessions.EndOthers("1001", asking);
    EXPECT_NE(m_sessions.Find(asking), nullptr);
    EXPECT_EQ(m_sessions.Find(elsewhere), nullptr);
    EXPECT_NE(m_sessions.Find(someoneElse), nullptr);
}

TEST_F(ConsoleSessionsTest, PastTheBoundTheSessionIdleLongestMakesRoom) {
    const http::Request oldest = LogIn("first");
    // Starts at 1 because "first" already takes a place: with a bound of 3, a1 and a2 would fill
    // it and "last" would be one too many.
    for (size_t i = 1; i < ConsoleSessions::kMaxSessions; ++i) {
        // One millisecond apart, so that no two sessions were last used at the same time and the
        // one to go is certain. Looking up the oldest before the end would count as a use and
        // spare it.
        m_now += 1;
        LogIn("a" + std::to_string(i));
    }
    m_now += 1;
    const http::Request newest = LogIn("last");
    EXPECT_EQ(m_sessions.Size(), ConsoleSessions::kMaxSessions);
    EXPECT_EQ(m_sessions.Find(oldest), nullptr);
    EXPECT_NE(m_sessions.Find(newest), nullptr);
}

TEST_F(ConsoleSessionsTest, IdsAndTokensAreFreshAndTheTokenIsComparedWhole) {
    std::string a;
    std::string b;
    const ConsoleSessions::Session* first = m_sessions.Begin({"x", ConsoleRole::Worker}, a);
    // A copy, to compare with after the next Begin. The session behind first is read again further
    // down, so the test also needs Begin to leave existing sessions where they are.
    const std::string csrf = first->csrf;
    const ConsoleSessions::Session* second = m_sessions.Begin({"x", ConsoleRole::Worker}, b);
    EXPECT_NE(a, b);
    EXPECT_NE(csrf, second->csrf);
    EXPECT_EQ(csrf.size(), 64u);
    EXPECT_TRUE(ConsoleSessions::CsrfMatches(*first, csrf));
    // Nothing, a prefix one character short, the token with one added, another session's token,
    // and a wrong one of the right length: a comparison that stops at the shorter text would let
    // some of these pass.
    for (const std::string& wrong :
         {std::string(), csrf.substr(0, 63), csrf + "0", second->csrf, std::string(64, '0')}) {
        EXPECT_FALSE(ConsoleSessions::CsrfMatches(*first, wrong)) << wrong;
    }
}

TEST(ConsoleCookieTest, TheCookieIsHttpOnlyAndStrictAndUnderTlsSecureWithTheHostPrefix) {
    const auto lifetimes = [] { return ConsoleSessionsConfig{}; };
    // The account check is left empty, as building the cookie's text looks up no session.
    const ConsoleSessions plain(lifetimes, false, {});
    EXPECT_EQ(plain.SetCookie("ID"), "varnet_console=ID; Path=/console; HttpOnly; SameSite=Strict");
    // Name and path repeat those of SetCookie, since a browser replaces a cookie only if both
    // match; Max-Age=0 then makes it drop the cookie.
    EXPECT_EQ(plain.ClearCookie(),
              "varnet_console=; Path=/console; HttpOnly; SameSite=Strict; Max-Age=0");
    const ConsoleSessions tls(lifetimes, true, {});
    EXPECT_EQ(tls.SetCookie("ID"),
              "__Host-varnet_console=ID; Path=/; Secure; HttpOnly; SameSite=Strict");
    // CookieName gives a C string, so it is compared by content and not by pointer.
    EXPECT_STREQ(tls.CookieName(), "__Host-varnet_console");
}

}  // namespace
}  // namespace qserver
