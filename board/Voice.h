// board::Voice: the spoken announcement of a call, rendered to a WAV file in memory with
// espeak-ng's library, so that a TV browser without a speech engine can play it.
//
// One synthesizer per process (espeak-ng keeps global state): Voice is created once, on the loop
// thread, and used only there. Synthesis is synchronous and takes tens of milliseconds for a
// sentence; the board renders one announcement at a time, when it starts.
#pragma once

#include <cstdint>
#include <string>

namespace board {

class Voice {
public:
    // language: an espeak-ng voice name ("en", "cmn", "de"...). chime: a two-tone chime before
    // the words.
    Voice(std::string language, bool chime);
    ~Voice();
    Voice(const Voice&) = delete;
    Voice& operator=(const Voice&) = delete;

    // Whether the synthesizer started and has the language; error says why not.
    bool Ready(std::string& error) const;

    struct Audio {
        std::string wav;  // a complete RIFF/WAVE file, 16-bit mono PCM
        uint32_t durationMs = 0;
    };
    // The chime (when configured) and the sentence, as one WAV. Without a working synthesizer
    // the WAV holds the chime alone (or silence), so that a page still gets a playable file.
    Audio Render(const std::string& sentenceUtf8);

private:
    std::string m_language;
    bool m_chime;
    int m_sampleRate = 22050;
    bool m_ready = false;
    std::string m_error;
};

// The WAV file of 16-bit mono samples.
std::string WavFile(const int16_t* samples, size_t count, int sampleRate);

}  // namespace board
