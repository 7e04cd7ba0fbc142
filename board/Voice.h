// board::Voice: the spoken announcement of a call, rendered to a WAV file in memory with
// espeak-ng's library, so that a TV browser without a speech engine can play it; with a voice
// pack, the clinic's own recordings of the sentence's pieces joined in the sentence's order, and
// the synthesizer's speech for the pieces the pack has no clip for.
//
// espeak-ng keeps one synthesizer per process (speech::StartSynthesizer). Voices are used on one
// thread only. Synthesis is synchronous and takes tens of milliseconds for a sentence; the board
// renders one announcement at a time, after the pages were told of the call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "speech/Sentence.h"
#include "speech/VoicePack.h"

namespace board {

class Voice {
public:
    // voice: an espeak-ng voice name ("en", "cmn-latn-pinyin", "de"...: speech::VoiceNamed),
    // checked (speech::CheckVoice), a missing one named as the setting key. chime: a two-tone
    // chime before the words.
    Voice(std::string voice, bool chime, const std::string& key = "voice");
    Voice(const Voice&) = delete;
    Voice& operator=(const Voice&) = delete;

    // Whether the synthesizer started and has the voice; error says why not (and lists the
    // voices it has).
    bool Ready(std::string& error) const;
    // Speaks from the clinic's recordings in folder from now on (speech::VoicePack::Load, at the
    // synthesizer's sample rate); false with error, and the synthesizer alone, when they do not
    // fit.
    bool UsePack(const std::string& folder, std::string& error);

    struct Audio {
        std::string wav;  // a complete RIFF/WAVE file, 16-bit mono PCM
        uint32_t durationMs = 0;
        // The pack's clips this sentence missed for the first time (spoken by the synthesizer).
        std::vector<std::string> missed;
    };
    // The chime (when configured) and the sentence's pieces, as one WAV. Without a working
    // synthesizer the WAV holds the chime and the pack's clips (or silence), so that a page still
    // gets a playable file.
    Audio Render(const std::vector<speech::Piece>& sentence);

private:
    void Speak(const std::string& text, std::vector<int16_t>& samples);

    std::string m_voice;
    bool m_chime;
    int m_sampleRate = 22050;
    bool m_ready = false;
    std::string m_error;
    std::optional<speech::VoicePack> m_pack;
};

// The WAV file of 16-bit mono samples.
std::string WavFile(const int16_t* samples, size_t count, int sampleRate);

}  // namespace board
