// The board's voice settings as its configuration file gives them: the language (older files'
// zh and cmn read as zh-CN), the voice it derives or the one given, the sentence each language
// has by default, and the voice pack's folder beside the file.
#include <gtest/gtest.h>

#include <string>

#include "BoardConfig.h"
#include "support/TempDir.h"

namespace {

// Each row's settings are spliced into a one-display board.json and loaded; language, sentence and
// pack are then read from the config, while the voice comes from BoardVoice, which settles it from
// the config. A second loop loads wrong values and expects a failure that names the key. Both
// loops rewrite the same board.json, so each load must follow its own write.
TEST(BoardVoiceSettingsTest, TheLanguageGivesTheVoiceAndTheSentenceUnlessTheyAreGiven) {
    struct Case {
        // Goes right after the opening brace, so a non-empty one brings its own trailing comma; an
        // empty one leaves displays as the only key.
        const char* settings;
        const char* language;
        const char* voice;
        const char* sentence;
        const char* pack;  // relative to the folder; empty: none
    };
    const char* const zh = "请{ticket}到{room}就诊";
    const char* const en = "Ticket {ticket}, please go to {room}.";
    const Case cases[] = {
        {"", "en", "en", en, ""},
        {R"("language": "zh-CN",)", "zh-CN", "cmn-latn-pinyin", zh, ""},
        {R"("language": "zh",)", "zh-CN", "cmn-latn-pinyin", zh, ""},
        {R"("language": "cmn",)", "zh-CN", "cmn-latn-pinyin", zh, ""},
        {R"("language": "EN",)", "en", "en", en, ""},
        {R"("language": "zh-CN", "voice": "cmn",)", "zh-CN", "cmn-latn-pinyin", zh, ""},
        {R"("language": "en", "voice": "en-gb",)", "en", "en-gb", en, ""},
        {R"("language": "zh-CN", "sentence": "{ticket}号请到{room}",)", "zh-CN", "cmn-latn-pinyin",
         "{ticket}号请到{room}", ""},
        {R"("language": "zh-CN", "voicePack": "voice",)", "zh-CN", "cmn-latn-pinyin", zh, "voice"},
        {R"("voicePack": "/srv/voice",)", "en", "en", en, "/srv/voice"},
    };
    TempDir dir("speech-settings");
    dir.Write("pw", "secret\n");
    for (const Case& c : cases) {
        const std::string path =
            dir.Write("board.json", std::string("{") + c.settings +
                                        R"( "displays": [{"id": "hall", "address": "0900",)"
                                        R"( "workerId": "9001", "passwordFile": "pw"}]})");
        // A fresh config for each row, so that a value left by the row before cannot pass for a
        // default.
        board::BoardConfig config;
        std::string error;
        ASSERT_TRUE(board::LoadBoardConfig(path, config, error)) << c.settings << ": " << error;
        EXPECT_EQ(config.language, c.language) << c.settings;
        EXPECT_EQ(board::BoardVoice(config), c.voice) << c.settings;
        EXPECT_EQ(config.sentence, c.sentence) << c.settings;
        // Empty and absolute packs are expected unchanged; "voice" becomes dir.path() + "/voice",
        // whatever the working directory is.
        const std::string pack =
            *c.pack == '\0' || *c.pack == '/' ? std::string(c.pack) : dir.path() + "/" + c.pack;
        EXPECT_EQ(config.voicePack, pack) << c.settings;
    }
    // An empty voice is refused, unlike an absent one, which takes the language's voice in the
    // table above.
    for (const char* wrong : {R"("language": "fr")", R"("voice": "")"}) {
        const std::string path =
            dir.Write("board.json", std::string("{") + wrong +
                                        R"(, "displays": [{"id": "hall", "address": "0900",)"
                                        R"( "workerId": "9001", "passwordFile": "pw"}]})");
        board::BoardConfig config;
        std::string error;
        EXPECT_FALSE(board::LoadBoardConfig(path, config, error)) << wrong;
        // Cuts the key out of the fragment: in "language": "fr" the second quote is at index 9, so
        // substr(1, 8) gives language, which the error must contain.
        EXPECT_NE(error.find(std::string(wrong).substr(1, std::string(wrong).find('"', 1) - 1)),
                  std::string::npos)
            << wrong << ": " << error;
    }
}

}  // namespace
