// Every sentence the zh sample clinic (varnet-qserver --sample zh) has spoken, by the desk's
// --speak and by a zh-CN board, read by the espeak-ng program in the voice zh-CN names: its
// phonemes are Mandarin syllables throughout, with no switch to another language's phonemes
// (espeak-ng marks one as "(en)" ... "(cmn)"). The voice "cmn", which reads the characters'
// pinyin as English, is the check's own proof that it sees a switch.
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "BoardConfig.h"
#include "ServerProcess.h"
#include "config/Config.h"
#include "speech/Sentence.h"
#include "speech/Voices.h"
#include "support/TempDir.h"

namespace {

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

std::string Expand(std::string words,
                   const std::vector<std::pair<std::string, std::string>>& values) {
    for (const auto& [name, value] : values) {
        ReplaceAll(words, name, value);
    }
    return words;
}

// The sentences of every call the sample clinic's desks make from their queues: as the desk's
// --speak says them (the server's announcement words, the slices joined by " | " as the desk
// joins them), and as a zh-CN board with its default sentence says them.
std::vector<std::string> SampleSentences() {
    const qserver::Config clinic = qserver::SampleClinic("zh");
    board::BoardConfig boardConfig;
    TempDir dir("speech-phonemes");
    std::string error;
    const std::string path = dir.Write(
        "board.json",
        R"({"language": "zh-CN", "displays": [{"id": "hall", "address": "0900", "workerId": "9001", "passwordFile": "pw"}]})");
    dir.Write("pw", "secret\n");
    EXPECT_TRUE(board::LoadBoardConfig(path, boardConfig, error)) << error;
    const qserver::AnnouncementConfig& words = clinic.announcement;
    const char* const patients[] = {"李小明", "王芳", "欧阳娜娜"};
    std::vector<std::string> sentences;
    size_t patient = 0;
    for (const qserver::DeskConfig& desk : clinic.desks) {
        const std::string room = desk.callName.empty() ? desk.name : desk.callName;
        for (const std::string& queueId : desk.queues) {
            const qserver::QueueConfig* queue = clinic.FindQueue(queueId);
            EXPECT_NE(queue, nullptr) << queueId;
            const std::string shown = queue->showName.empty() ? queue->name : queue->showName;
            const std::string name = patients[patient++ % 3];
            for (const char* number : {"001", "128"}) {
                const std::string ticket = queue->ticketPrefix + number;
                for (const std::string& from : {std::string(), shown}) {  // a transfer names it
                    const std::string call =
                        Expand(words.voiceCall, {{"%Queue%", from}, {"%Id%", ticket}});
                    for (const std::string& end :
                         {Expand(words.voiceDesk, {{"%Desk%", room}}), words.voiceNoDesk}) {
                        sentences.push_back(
                            speech::MandarinTickets(call + " | " + name + " | " + end));
                    }
                }
                sentences.push_back(speech::SpokenText(speech::SentencePieces(
                    boardConfig.sentence, {ticket, room, shown, name}, true)));
            }
        }
    }
    return sentences;
}

std::string Phonemes(const std::string& voice, const std::string& text) {
    // The program as the desk runs it, found on the PATH.
    const RunResult run = CServerProcess::Run(
        "/usr/bin/env", {"espeak-ng", "-v", voice, "-x", "-q", text}, "", 10000);
    EXPECT_EQ(run.status, 0) << "espeak-ng (Debian's espeak-ng) for " << text << ": " << run.err;
    return run.out;
}

TEST(PhonemesTest, EverySentenceOfTheZhSampleClinicIsMandarinThroughout) {
    const std::vector<std::string> sentences = SampleSentences();
    ASSERT_GE(sentences.size(), 40u);
    const std::string voice = speech::VoiceNamed("zh-CN");
    ASSERT_EQ(voice, "cmn-latn-pinyin");
    for (const std::string& sentence : sentences) {
        const std::string phonemes = Phonemes(voice, sentence);
        EXPECT_NE(phonemes.find('_'), std::string::npos) << sentence << ": nothing said";
        EXPECT_EQ(phonemes.find('('), std::string::npos)
            << sentence << " switches language: " << phonemes;
    }
    std::cout << "voice " << voice << ": " << sentences.front() << "\n"
              << Phonemes(voice, sentences.front()) << sentences.back() << "\n"
              << Phonemes(voice, sentences.back());

    // The check sees a switch where there is one: "cmn" reads the pinyin as English.
    size_t switched = 0;
    for (const std::string& sentence : sentences) {
        switched += Phonemes("cmn", sentence).find("(en)") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(switched, sentences.size());
}

}  // namespace
