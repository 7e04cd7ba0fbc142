// Values written into texts read back exactly and cannot add or cut a field; passwords never
// appear in a text shown to the host.
#include <gtest/gtest.h>

#include "support/CallerHarness.h"
#include "text/MessageText.h"

namespace {

// Slashes are doubled wherever they stand, but a space is encoded only at the very start or end of
// the value. Inner spaces stay, even next to a slash, as in "/ x /". A lone space is both first
// and last, yet is written once.
TEST(EscapeValueTest, DoublesSlashesAndKeepsEdgeSpaces) {
    const struct {
        const char* value;
        const char* escaped;
    } cases[] = {
        {"a/b", "a//b"},  {" a ", "#(20)a#(20)"}, {" ", "#(20)"}, {"  ", "#(20)#(20)"},
        {"a  b", "a  b"}, {"/ x /", "// x //"},   {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EscapeValue(c.value), c.escaped) << c.value;
    }
}

// Each value is read back twice: as the last field, where the text's end bounds it, and in the
// middle of a command, where the next field does. The final check shows that the value did not
// swallow its neighbour.
TEST(EscapeValueTest, EveryValueReadsBackExactly) {
    // In GBK the second byte of a character can equal an ASCII character such as the backtick, so
    // the values below include double-byte text that a byte-by-byte scan could misread.
    const ScopedCodePage gbk(CP_GBK);
    const CString values[] = {
        "",
        "a",
        "/",
        "//",
        "///",
        "a/",
        "/a",
        "a//b",
        " lead",
        "trail ",
        " both ",
        " ",
        "   ",
        "a b",
        "/Password x",
        "/QueueId 9",
        "x/ ",
        " /",
        "#(2",
        "#(20 ",
        "tab\tinside",
        "x#",
        "\xB2\x60\xB2\x41/\x81\x60",
        "\xD5\xC5\xC8\xFD ",
        "`qClient`/Id 3",
    };
    for (const CString& value : values) {
        const CString escaped = EscapeValue(value);
        EXPECT_EQ(GetStrValue("/K " + escaped, "/K"), value) << value;
        // "/Next" follows without a space to make the boundary as tight as possible. The value
        // "a/" gives "/K a///Next 1": the first two slashes are one escaped slash, the third opens
        // the next field.
        const CString command = "/Cmd X /K " + escaped + "/Next 1";
        EXPECT_EQ(GetStrValue(command, "/K"), value) << command;
        EXPECT_EQ(GetStrValue(command, "/Next"), "1") << command;
    }
}

// The values hold text shaped like the real field after them. "1/QueueId 9" is written as
// "/QClientId 1//QueueId 9/QueueId 3", so a lookup of /QueueId must pass over the doubled slash
// and find 3, not 9.
TEST(EscapeValueTest, AValueCannotPoseAsAField) {
    const CString values[] = {"1/QueueId 9", "1//QueueId 9", "1/", "/QueueId 9/"};
    for (const CString& value : values) {
        const CString command = FormatString("/Cmd Call /QClientId %s/QueueId %s/Done %s",
                                             EscapeValue(value).GetString(), "3", "FALSE");
        EXPECT_EQ(GetStrValue(command, "/QClientId"), value) << command;
        EXPECT_EQ(GetStrValue(command, "/QueueId"), "3") << command;
        // The integer lookup is checked as well as the string one, so neither way of reading can
        // be fooled by the embedded name.
        EXPECT_EQ(GetIntValue(command, "/QueueId"), 3) << command;
        EXPECT_EQ(GetStrValue(command, "/Done"), "FALSE") << command;
    }
}

// The field name stays and its value goes, along with the space between them, so "/Password
// a/Password b /Id 1" becomes "/Password/Password/Id 1". A doubled slash belongs to the secret:
// "se//cret" must vanish whole rather than leave its tail. Names that merely begin like a secret
// one, such as /PasswordHint, keep their values.
TEST(RedactPasswordsTest, LeavesOutEverySecretValue) {
    const ScopedCodePage gbk(CP_GBK);
    const struct {
        const char* text;
        const char* redacted;
    } cases[] = {
        {"/Cmd Login /UserId 1 /Password secret/CallerStyle x /end",
         "/Cmd Login /UserId 1 /Password/CallerStyle x /end"},
        {"/CallerAddr 3/Cmd Login /Password p", "/CallerAddr 3/Cmd Login /Password"},
        {"/Password a/Password b /Id 1", "/Password/Password/Id 1"},
        {"/Password se//cret/Next 1", "/Password/Next 1"},
        {"/Password \xB2\x60\xB2\x41/Id 1", "/Password/Id 1"},
        {"/Password/Next 1", "/Password/Next 1"},
        {"/Cmd Call /QueueId 3", "/Cmd Call /QueueId 3"},
        {"/PasswordHint x/Id 1", "/PasswordHint x/Id 1"},
        {"/Cmd KioskLogin /KioskId K01 /Secret demoK01", "/Cmd KioskLogin /KioskId K01 /Secret"},
        {"/Cmd Resume /UserId 1 /Token 0123abcd/CallerStyle x",
         "/Cmd Resume /UserId 1 /Token/CallerStyle x"},
        {"/Password p/Secret s/Token t/Id 1", "/Password/Secret/Token/Id 1"},
        {"/Secrets x/Tokens y", "/Secrets x/Tokens y"},
        // The token a "Login" event carries.
        {"/Data Login/UserId 1/ResumeToken 0123abcd/ResumeTtl 60/`login`/Name a",
         "/Data Login/UserId 1/ResumeToken/ResumeTtl 60/`login`/Name a"},
        {"/Token t/Password p/ResumeToken r/Id 1", "/Token/Password/ResumeToken/Id 1"},
        {"/TokenKind x/ResumeTokens y", "/TokenKind x/ResumeTokens y"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RedactPasswords(c.text), c.redacted) << c.text;
    }
}

// Resume tokens and kiosk secrets are secrets as much as passwords: a log-in answer that carries
// a token, a resume command and a kiosk log-in are shown without them, whatever else they hold.
TEST(RedactPasswordsTest, LeavesOutTokensAndSecretsToo) {
    // A space between the secret and the next slash is removed too: "/Token 0123abcd /CallerStyle"
    // becomes "/Token/CallerStyle". The last row guards the other direction, since /TokenCount and
    // /Secrets are different names and must pass unchanged.
    const struct {
        const char* text;
        const char* redacted;
    } cases[] = {
        {"/Data Login/UserId 1001/ResumeToken 0123abcd/ResumeTtl 60/`login`/Name x",
         "/Data Login/UserId 1001/ResumeToken/ResumeTtl 60/`login`/Name x"},
        {"/Cmd Resume /UserId 1001 /Token 0123abcd /CallerStyle Doctor /end",
         "/Cmd Resume /UserId 1001 /Token/CallerStyle Doctor /end"},
        {"/CallerAddr K/Cmd KioskLogin /KioskId K01 /Secret demoK01",
         "/CallerAddr K/Cmd KioskLogin /KioskId K01 /Secret"},
        {"/Password p/Token t/Secret s", "/Password/Token/Secret"},
        {"/TokenCount 3/Secrets 2", "/TokenCount 3/Secrets 2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RedactPasswords(c.text), c.redacted) << c.text;
    }
}

}  // namespace
