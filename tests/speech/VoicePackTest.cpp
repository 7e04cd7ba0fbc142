// The clinic's voice pack: clips of tones, one frequency each, joined by the board's voice in the
// sentence template's order, a missing clip spoken by the synthesizer and reported once; clips
// of another format refused. The real board binary with a pack, against the real server's zh
// sample clinic: a desk's call is played from the clips, in order, its missing one spoken and
// logged. And the board refusing, at start, a voice espeak-ng does not have (with the list of
// those it has), a pack it cannot use and a language it does not know.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sndfile.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ServerProcess.h"
#include "Voice.h"
#include "speech/Sentence.h"
#include "speech/VoicePack.h"
#include "speech/Voices.h"
#include "support/DeskWire.h"
#include "support/FileText.h"
#include "support/RunningServer.h"
#include "support/TempDir.h"

namespace {

// Length of every test clip. The tests tell clips apart by frequency: a tone is written to the
// pack, made again with the same numbers, and looked for sample by sample in the decoded audio. At
// 22050 Hz a clip has 2646 samples.
constexpr int kToneMs = 120;

// Gives the same samples for the same arguments, which Find needs for its exact match. The peak of
// 8000 stays well inside 16 bits.
std::vector<int16_t> Tone(double hertz, int rate) {
    // Multiplied before it is divided, in whole numbers: 48000 * 120 / 1000 is 5760, while rate /
    // 1000 first would cut 22050 down to 22.
    std::vector<int16_t> samples(static_cast<size_t>(rate * kToneMs / 1000));
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<int16_t>(8000.0 * std::sin(2 * M_PI * hertz * i / rate));
    }
    return samples;
}

// A WAV clip written by libsndfile, as a recording program would write it.
void WriteClip(const std::string& path, const std::vector<int16_t>& samples, int rate,
               int channels = 1, int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    // A fatal failure here leaves only this helper; the calling test goes on and fails later for
    // want of the clip.
    ASSERT_NE(file, nullptr) << path << ": " << sf_strerror(nullptr);
    std::vector<int16_t> frames;
    for (int16_t sample : samples) {
        // Frames are interleaved, so each sample is repeated once per channel: a, b in stereo
        // becomes a, a, b, b.
        frames.insert(frames.end(), static_cast<size_t>(channels), sample);
    }
    // The count is in frames, not in single values, so it is the same for mono and stereo.
    // libsndfile converts the 16-bit samples to the file's format, such as 24-bit or float.
    sf_writef_short(file, frames.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(file);
}

// The samples of a WAV file in memory, decoded by libsndfile.
std::vector<int16_t> Decode(const std::string& wav, int& rate) {
    TempDir dir("speech-decode");
    const std::string path = dir.Write("out.wav", wav);
    // libsndfile wants the format to be zero when it opens a file for reading, and fills in the
    // rest from the header.
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
    // The function returns a value, so ASSERT cannot be used; it returns by hand. rate then keeps
    // the caller's 0, and the caller's rate check fails too.
    if (file == nullptr) {
        return {};
    }
    EXPECT_EQ(info.channels, 1);
    rate = info.samplerate;
    std::vector<int16_t> samples(static_cast<size_t>(info.frames));
    sf_readf_short(file, samples.data(), info.frames);
    sf_close(file);
    return samples;
}

// Where the clip's samples are in samples, at or after from; npos when they are not.
size_t Find(const std::vector<int16_t>& samples, const std::vector<int16_t>& clip, size_t from) {
    // An exact match: a clip that was resampled, scaled or mixed with other sound is not found.
    // from must not be past the end, which holds for callers that pass the end of a clip found
    // earlier.
    const auto at = std::search(samples.begin() + static_cast<long>(from), samples.end(),
                                clip.begin(), clip.end());
    return at == samples.end() ? std::string::npos : static_cast<size_t>(at - samples.begin());
}

// The strength of the frequency in a stretch of samples (Goertzel), relative to its energy.
double Strength(const std::vector<int16_t>& samples, size_t begin, size_t count, double hertz,
                int rate) {
    const double w = 2 * M_PI * hertz / rate;
    double s1 = 0;
    double s2 = 0;
    double energy = 0;
    for (size_t i = begin; i < begin + count; ++i) {
        // The filter keeps just its last two values, s1 and s2; samples near the wanted frequency
        // build them up, others cancel out.
        const double s0 = samples[i] + 2 * std::cos(w) * s1 - s2;
        s2 = s1;
        s1 = s0;
        energy += static_cast<double>(samples[i]) * samples[i];
    }
    const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
    // A pure tone of amplitude A over N samples has a power of about (A * N / 2)² and an energy of
    // A² * N / 2, so the ratio is near 1, and near 0 for a distant frequency. Silence gives 0
    // instead of a division by zero.
    return energy == 0 ? 0 : power / (energy * count / 2);
}

// A GET of path from the board at port: what it sent until it closed, until part arrived (empty:
// until the end), or until timeoutMs passed.
std::string Get(int port, const std::string& path, const std::string& part, int timeoutMs) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    std::string received;
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        // A failed connection gives an empty text, so callers see it as the awaited part missing.
        return received;
    }
    // Connection: close asks the board to end the connection after its reply, which is how a call
    // with an empty part knows that the body is complete. An event stream stays open, so it needs
    // a part to wait for.
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Searches everything received so far, so a part split across two reads is still found. What
    // comes back may run on past the part.
    while (std::chrono::steady_clock::now() < deadline &&
           (part.empty() || received.find(part) == std::string::npos)) {
        pollfd ready{fd, POLLIN, 0};
        char chunk[65536];
        // Waits at most 50 ms at a time so that the deadline is looked at often. A quiet turn
        // gives -1 and the loop goes on; only 0, the board's close, ends it early.
        const ssize_t got = ::poll(&ready, 1, 50) > 0 ? ::recv(fd, chunk, sizeof chunk, 0) : -1;
        if (got == 0) {
            break;
        }
        if (got > 0) {
            received.append(chunk, static_cast<size_t>(got));
        }
    }
    ::close(fd);
    // A timeout also ends here with whatever came, so callers must look for the part again.
    return received;
}

// A pack's clips must have the synthesizer's own rate, so the tests ask for it and build their
// tones with it. Each caller asserts that it is above 0 before using it, since the check here does
// not stop the test.
int SynthesizerRate() {
    std::string error;
    const int rate = speech::StartSynthesizer(error);
    EXPECT_GT(rate, 0) << error << " (Debian's espeak-ng-data)";
    return rate;
}

// Renders one sentence from a pack with one clip missing, then walks through the decoded samples
// clip by clip, checking order, content and the joins between them.
TEST(VoicePackTest, ClipsAreJoinedInTheTemplatesOrderAndAMissingOneIsSpokenAndReportedOnce) {
    const int rate = SynthesizerRate();
    ASSERT_GT(rate, 0);
    const std::vector<speech::Piece> sentence =
        speech::SentencePieces("请{ticket}到{room}就诊", {"A12", "1号诊室", "内科", "李*明"}, true);
    // Each piece's clip a tone of its own; digit-2 is missing (the synthesizer says 二).
    TempDir pack("speech-pack");
    struct Clip {
        std::string file;
        double hertz;
    };
    // In the order of the sentence, which the search below and the indexes 2 and 3 depend on.
    // Neighbouring tones are 120 Hz apart, about 14 cycles over a clip, enough for Strength to
    // separate them.
    const std::vector<Clip> clips = {{"word-请.wav", 300},   {"letter-A.wav", 420},
                                     {"digit-1.wav", 540},   {"word-号.wav", 660},
                                     {"word-到.wav", 780},   {"room-1号诊室.wav", 900},
                                     {"word-就诊.wav", 1020}};
    for (const Clip& clip : clips) {
        WriteClip(pack.path() + "/" + clip.file, Tone(clip.hertz, rate), rate);
    }
    board::Voice voice(speech::VoiceNamed("zh-CN"), false);
    std::string error;
    ASSERT_TRUE(voice.Ready(error)) << error;
    ASSERT_TRUE(voice.UsePack(pack.path(), error)) << error;

    const board::Voice::Audio audio = voice.Render(sentence);
    // A missed clip is named by the file that would have held it, from the piece's kind and key.
    EXPECT_EQ(audio.missed, std::vector<std::string>{"digit-2.wav"});
    int decodedRate = 0;
    const std::vector<int16_t> samples = Decode(audio.wav, decodedRate);
    EXPECT_EQ(decodedRate, rate);
    std::vector<size_t> at;
    size_t from = 0;
    for (const Clip& clip : clips) {
        // The tone is made again rather than read back from the file, so a match shows that the
        // clip went through the pack and the join unchanged.
        const size_t found = Find(samples, Tone(clip.hertz, rate), from);
        ASSERT_NE(found, std::string::npos) << clip.file << " not after the clip before it";
        // The stretch found is that tone, and no other clip's.
        const size_t count = Tone(clip.hertz, rate).size();
        EXPECT_GT(Strength(samples, found, count, clip.hertz, rate), 0.9) << clip.file;
        for (const Clip& other : clips) {
            if (other.hertz != clip.hertz) {
                EXPECT_LT(Strength(samples, found, count, other.hertz, rate), 0.1)
                    << clip.file << " against " << other.file;
            }
        }
        at.push_back(found);
        // The next search starts after this clip's end, so clips out of order or overlapping are
        // not found.
        from = found + count;
    }
    // Between 1 and 号 the synthesizer spoke 二: sound, longer than a tenth of a second; the
    // clips elsewhere follow each other directly.
    const size_t toneLength = Tone(300, rate).size();
    // at[2] is digit-1 and at[3] is 号, so the gap between them is where the missing digit-2
    // belongs.
    const size_t gapBegin = at[2] + toneLength;
    ASSERT_GT(at[3], gapBegin + static_cast<size_t>(rate / 10));
    // Length alone could be a pause; a sample above 1000, about 3 percent of full scale, shows
    // that something is said there.
    const bool spoken = std::any_of(samples.begin() + static_cast<long>(gapBegin),
                                    samples.begin() + static_cast<long>(at[3]),
                                    [](int16_t s) { return std::abs(s) > 1000; });
    EXPECT_TRUE(spoken);
    for (size_t i = 0; i + 1 < at.size(); ++i) {
        // Skips the pair around the spoken 二; every other clip must start on the very sample where
        // the one before it ends.
        if (i != 2) {
            EXPECT_EQ(at[i + 1], at[i] + toneLength) << clips[i + 1].file;
        }
    }
    // Nothing follows the last clip, neither silence nor more speech.
    EXPECT_EQ(samples.size(), at.back() + toneLength);

    // The same clip missed again is not reported again.
    EXPECT_TRUE(voice.Render(sentence).missed.empty());
}

// Sample formats may differ, as they are converted on loading, but rate and channel count may not.
// The error must give both what the file has and what is wanted.
TEST(VoicePackTest, ClipsOfAnotherRateOrWithMoreChannelsAreRefusedNamingTheFile) {
    const int rate = SynthesizerRate();
    ASSERT_GT(rate, 0);
    struct Case {
        const char* what;
        int rate;
        int channels;
        int format;
        const char* error;  // empty: taken
    };
    const Case cases[] = {
        {"16-bit", rate, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, ""},
        {"24-bit", rate, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_24, ""},
        {"float", rate, 1, SF_FORMAT_WAV | SF_FORMAT_FLOAT, ""},
        {"44.1 kHz", 44100, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16,
         "digit-9.wav has 44100 Hz and 1 channel(s)"},
        {"stereo", rate, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, "digit-9.wav has "},
    };
    for (const Case& c : cases) {
        TempDir pack("speech-pack");
        // A good clip beside the one under test: a single wrong clip refuses the whole pack, and
        // is not just left out.
        WriteClip(pack.path() + "/digit-1.wav", Tone(440, rate), rate);
        WriteClip(pack.path() + "/digit-9.wav", Tone(880, c.rate), c.rate, c.channels, c.format);
        speech::VoicePack voicePack;
        std::string error;
        const bool loaded = voicePack.Load(pack.path(), rate, error);
        EXPECT_EQ(loaded, *c.error == '\0') << c.what << ": " << error;
        if (loaded) {
            // The lookup goes by kind and key, so Digit with "9" finds digit-9.wav.
            const std::vector<int16_t>* clip = voicePack.Clip({speech::Piece::Digit, "9", "九"});
            ASSERT_NE(clip, nullptr) << c.what;
            // One 16-bit sample per frame whatever the file's format; only the count is compared,
            // since conversion may round the values.
            EXPECT_EQ(clip->size(), Tone(880, rate).size()) << c.what;
        } else {
            EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
            EXPECT_NE(error.find(std::to_string(rate) + " Hz and one channel"), std::string::npos)
                << error;
        }
    }
    // A folder that can be read but has no clips is an error as well, not a pack in which
    // everything is missing.
    TempDir empty("speech-pack");
    speech::VoicePack voicePack;
    std::string error;
    EXPECT_FALSE(voicePack.Load(empty.path(), rate, error));
    EXPECT_NE(error.find("holds no .wav clip"), std::string::npos) << error;
}

// Follows one call through three programs' connections: a kiosk takes a ticket, a doctor's desk
// calls it, and the board announces it. The audio's path is read from the board's event stream,
// then fetched over HTTP and searched for the clips as in the first test.
TEST(VoicePackTest, TheBoardPlaysADesksCallFromThePackAndSpeaksAndLogsTheMissingClip) {
    const int rate = SynthesizerRate();
    ASSERT_GT(rate, 0);
    ASSERT_FALSE(QServerBinary().empty()) << "the server is not built";
    TempDir dir("speech-board-pack");
    CServerProcess server;
    std::string error;
    ASSERT_TRUE(
        server.Start(QServerBinary(), {"--sample", "zh", "--listen", "127.0.0.1:0"}, 10000, error))
        << error;
    // The zh sample's first ticket of 内科门诊 (A001) called at desk 0101, 一号诊室; digit-1 is
    // not recorded.
    ::mkdir((dir.path() + "/pack").c_str(), 0700);
    struct Clip {
        std::string file;
        double hertz;
    };
    // One entry per clip heard, so digit-0 stands twice for the two zeros of A001. Both write the
    // same file with the same tone, and the search must find it two times in a row.
    const std::vector<Clip> order = {{"word-请.wav", 300},        {"letter-A.wav", 420},
                                     {"digit-0.wav", 540},        {"digit-0.wav", 540},
                                     {"word-号.wav", 780},        {"word-到.wav", 900},
                                     {"room-一号诊室.wav", 1020}, {"word-就诊.wav", 1140}};
    for (const Clip& clip : order) {
        WriteClip(dir.path() + "/pack/" + clip.file, Tone(clip.hertz, rate), rate);
    }
    dir.Write("hall.pw", "demo9001\n");
    const std::string config = dir.Write(
        "board.json", R"({"language": "zh-CN", "chime": false, "minDisplaySeconds": 0.5,)"
                      R"( "voicePack": "pack", "displays": [{"id": "hall", "address": "0900",)"
                      R"( "workerId": "9001", "passwordFile": "hall.pw"}]})");
    CServerProcess board;
    const std::string log = dir.path() + "/board.log";
    // Set before the start so that the log has the board's messages from its first line; the
    // missing clip's message is looked for there at the end.
    board.SetErrorFile(log);
    ASSERT_TRUE(board.Start(VARNET_BOARD_PATH,
                            {"--config", config, "--server",
                             "127.0.0.1:" + std::to_string(server.Port()), "--bind", "127.0.0.1:0"},
                            10000, error))
        << error;
    // The display is logged in (its state says so on its stream) before the desk calls.
    const std::string state = Get(board.Port(), "/events/board/hall", "\"connected\":true", 10000);
    ASSERT_NE(state.find("\"connected\":true"), std::string::npos) << state;

    std::unique_ptr<ScriptedPeer> kiosk = ConnectToServer(server.Port());
    std::unique_ptr<ScriptedPeer> doctor = ConnectToServer(server.Port());
    ASSERT_TRUE(kiosk && doctor);
    // Each reply is checked before the next request goes out, so the kiosk is logged in before it
    // asks for a ticket, and A001 exists before the doctor calls.
    ASSERT_EQ(WireField(AskServer(*kiosk, "kiosk", "/Cmd KioskLogin /KioskId K01 /Secret demoK01",
                                  {"KioskLogin"}),
                        "/Data"),
              "KioskLogin");
    ASSERT_EQ(
        WireField(AskServer(*kiosk, "kiosk", "/Cmd AddClient /QueueId 01 /Name Li", {"Ticket"}),
                  "/QClientId"),
        "A001");
    ASSERT_EQ(WireField(AskServer(*doctor, "0101",
                                  "/Cmd Login /UserId 1001 /Password demo1001/CallerStyle Doctor "
                                  "/end",
                                  {"Login"}),
                        "/Data"),
              "Login");
    // Names no ticket and no queue; A001 is the one ticket taken here, and the clips expected
    // below are its own. The result is judged by the board's stream, not by a reply to the desk.
    doctor->SendText("/CallerAddr 0101 /Cmd Call /QClientId /QueueId /Done FALSE");

    // The call's audio, named in its event on the board's stream.
    const std::string events = Get(board.Port(), "/events/board/hall", ".wav\"", 10000);
    const size_t begin = events.find("/audio/hall/");
    ASSERT_NE(begin, std::string::npos) << events;
    const std::string audioPath = events.substr(begin, events.find('"', begin) - begin);
    std::string reply;
    // Tries up to 50 times, 100 ms apart, as long as the reply is not a 200, so that audio not
    // ready at once does not fail the test.
    for (int turn = 0; turn < 50 && reply.rfind("HTTP/1.1 200", 0) != 0; ++turn) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        reply = Get(board.Port(), audioPath, "", 5000);
    }
    ASSERT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply.substr(0, 200);
    int decodedRate = 0;
    // The WAV begins four characters on from the start of the blank line that ends the headers.
    const std::vector<int16_t> samples =
        Decode(reply.substr(reply.find("\r\n\r\n") + 4), decodedRate);
    EXPECT_EQ(decodedRate, rate);
    std::vector<size_t> at;
    size_t from = 0;
    for (const Clip& clip : order) {
        const size_t found = Find(samples, Tone(clip.hertz, rate), from);
        ASSERT_NE(found, std::string::npos) << clip.file << " not after the clip before it";
        at.push_back(found);
        from = found + Tone(clip.hertz, rate).size();
    }
    // 一 (digit-1) between the second 0 and 号, spoken by the synthesizer; the rest back to back.
    const size_t toneLength = Tone(300, rate).size();
    // Here the gap lies between at[3], the second 0, and at[4], 号, one place later than in the
    // first test because this ticket has three digits.
    EXPECT_GT(at[4], at[3] + toneLength + static_cast<size_t>(rate / 10));
    for (size_t i = 0; i + 1 < at.size(); ++i) {
        if (i != 3) {
            EXPECT_EQ(at[i + 1], at[i] + toneLength) << order[i + 1].file;
        }
    }
    EXPECT_TRUE(
        AwaitInFile(log, "the voice pack has no digit-1.wav; the synthesizer speaks it", 5000))
        << ReadFile(log);
    board.Stop(5000);
    server.Stop(5000);
}

// Runs the board to its end once per wrong setting, with no server given. Each run must exit with
// status 1 and say why, without reporting that it listens.
TEST(BoardVoiceStartTest, TheBoardRefusesAtStartWhatCannotSpeak) {
    const int rate = SynthesizerRate();
    ASSERT_GT(rate, 0);
    TempDir dir("speech-board");
    dir.Write("pw", "secret\n");
    const std::string display =
        R"("displays": [{"id": "hall", "address": "0900", "workerId": "9001", "passwordFile": "pw"}])";
    ::mkdir((dir.path() + "/loud").c_str(), 0700);
    // The clip has a valid name and format, so its rate is the only thing the board can refuse it
    // for.
    WriteClip(dir.path() + "/loud/word-请.wav", Tone(440, 48000), 48000);
    struct Case {
        const char* settings;
        // Parts looked for one by one, as the text between them, such as the rest of the voice
        // list, depends on the espeak-ng installed.
        std::vector<std::string> said;
    };
    const Case cases[] = {
        {R"("language": "zh-CN", "voice": "no-such-voice")",
         {"varnet-board: voice: espeak-ng has no voice 'no-such-voice'; the voices it has: ",
          " cmn-latn-pinyin,", " en,"}},
        {R"("language": "zh-TW")",
         {"varnet-board: language must be \"zh-CN\" or \"en\", not 'zh-TW'"}},
        {R"("language": "zh-CN", "voicePack": "loud")",
         {"varnet-board: voicePack: " + dir.path() + "/loud/word-请.wav has 48000 Hz",
          std::to_string(rate) + " Hz and one channel"}},
        {R"("voicePack": "nowhere")", {"varnet-board: voicePack: cannot read the folder "}},
    };
    for (const Case& c : cases) {
        const std::string path =
            dir.Write("board.json", std::string("{") + c.settings + ", " + display + "}");
        const RunResult run = CServerProcess::Run(
            VARNET_BOARD_PATH, {"--config", path, "--bind", "127.0.0.1:0"}, "", 20000);
        EXPECT_EQ(run.status, 1) << c.settings << ": " << run.err;
        // The refusal must come before the board opens to browsers, not after it has begun to
        // serve.
        EXPECT_EQ(run.out.find("listening on"), std::string::npos) << c.settings;
        for (const std::string& part : c.said) {
            EXPECT_NE(run.err.find(part), std::string::npos)
                << c.settings << ": " << part << " not in " << run.err;
        }
    }
}

}  // namespace
