/*
 * Turns a sentence into 16-bit mono samples and wraps them in a WAV held in memory. The
 * constructor starts the synthesizer and registers the sample callback; Render then appends chime,
 * clips and synthesized speech to one buffer in playing order. The callback finds that buffer
 * through a file-level pointer which is set only while Speak runs, so two syntheses must never
 * overlap. Tones, clips, speech and the WAV header all rely on the one rate in m_sampleRate.
 */
#include "Voice.h"

#include <espeak-ng/speak_lib.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "speech/Voices.h"

namespace board {

namespace {

std::vector<int16_t>* g_samples = nullptr;  // the buffer of the synthesis in progress

// espeak-ng hands over the speech in chunks, and a null pointer marks the end of the synthesis,
// hence the check before appending.
int Collect(short* samples, int count, espeak_EVENT*) {
    if (samples != nullptr && count > 0 && g_samples != nullptr) {
        g_samples->insert(g_samples->end(), samples, samples + count);
    }
    return 0;  // go on
}

void AppendTone(std::vector<int16_t>& samples, int rate, double hertz, int ms) {
    // Multiplies before dividing to keep the fraction: 350 ms at 22050 Hz gives 7717 samples.
    const int count = rate * ms / 1000;
    for (int i = 0; i < count; ++i) {
        // A soft bell: the tone decays over its length.
        const double t = static_cast<double>(i) / rate;
        // Falls from 1 to about 0.05 (e^-3), so the peak goes from 9000 to roughly 450. A count of
        // 0 never reaches this division.
        const double envelope = std::exp(-3.0 * i / count);
        samples.push_back(static_cast<int16_t>(9000.0 * envelope * std::sin(2 * M_PI * hertz * t)));
    }
}

void AppendSilence(std::vector<int16_t>& samples, int rate, int ms) {
    samples.insert(samples.end(), static_cast<size_t>(rate * ms / 1000), 0);
}

// Writes the low byte first, as WAV requires, whatever the byte order of the machine: 16 becomes
// 10 00 00 00 in hex.
void Put32(std::string& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

void Put16(std::string& out, uint16_t value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>(value >> 8);
}

}  // namespace

std::string WavFile(const int16_t* samples, size_t count, int sampleRate) {
    const auto dataBytes = static_cast<uint32_t>(count * 2);
    std::string wav;
    wav.reserve(44 + dataBytes);
    wav += "RIFF";
    // The RIFF size leaves out its own tag and size field, 8 of the 44 header bytes: 100 samples
    // give 200 data bytes, 236 here and a file of 244.
    Put32(wav, 36 + dataBytes);
    wav += "WAVEfmt ";
    Put32(wav, 16);
    Put16(wav, 1);  // PCM
    Put16(wav, 1);  // mono
    Put32(wav, static_cast<uint32_t>(sampleRate));
    // Bytes per second: one channel of two-byte samples, so 22050 Hz gives 44100.
    Put32(wav, static_cast<uint32_t>(sampleRate * 2));
    Put16(wav, 2);
    Put16(wav, 16);
    wav += "data";
    Put32(wav, dataBytes);
    for (size_t i = 0; i < count; ++i) {
        Put16(wav, static_cast<uint16_t>(samples[i]));
    }
    return wav;
}

Voice::Voice(std::string voice, bool chime, const std::string& key)
    : m_voice(std::move(voice)), m_chime(chime) {
    const int rate = speech::StartSynthesizer(m_error);
    // On failure m_sampleRate keeps its default, so Render can still make the chime and divide by
    // the rate.
    if (rate <= 0) {
        return;
    }
    m_sampleRate = rate;
    espeak_SetSynthCallback(&Collect);
    m_ready = speech::CheckVoice(m_voice, key, m_error);
}

bool Voice::Ready(std::string& error) const {
    error = m_error;
    return m_ready;
}

bool Voice::UsePack(const std::string& folder, std::string& error) {
    speech::VoicePack pack;
    // Loaded into a local first, so a failed load leaves the current m_pack as it was.
    if (!pack.Load(folder, m_sampleRate, error)) {
        return false;
    }
    m_pack = std::move(pack);
    return true;
}

void Voice::Speak(const std::string& text, std::vector<int16_t>& samples) {
    if (!m_ready || text.empty() || !speech::SelectVoice(m_voice)) {
        return;
    }
    g_samples = &samples;
    // The size counts the terminating zero.
    espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr,
                 nullptr);
    // Waits until the callback has had all its samples; clearing g_samples before that would lose
    // speech.
    espeak_Synchronize();
    g_samples = nullptr;
}

Voice::Audio Voice::Render(const std::vector<speech::Piece>& sentence) {
    Audio audio;
    std::vector<int16_t> samples;
    if (m_chime) {
        AppendTone(samples, m_sampleRate, 880.0, 350);
        AppendTone(samples, m_sampleRate, 660.0, 500);
        AppendSilence(samples, m_sampleRate, 200);
    }
    if (!m_pack) {
        Speak(speech::SpokenText(sentence), samples);
    } else {
        for (const speech::Piece& piece : sentence) {
            if (const std::vector<int16_t>* clip = m_pack->Clip(piece)) {
                samples.insert(samples.end(), clip->begin(), clip->end());
                continue;
            }
            if (piece.key.empty()) {
                continue;  // spaces and punctuation: the clips carry their own pauses
            }
            const std::string name = speech::VoicePack::ClipName(piece);
            // Only a first miss is reported, but the piece is spoken by the synthesizer each time.
            if (!name.empty() && m_pack->FirstMiss(name)) {
                audio.missed.push_back(name);
            }
            Speak(piece.text, samples);
        }
    }
    if (samples.empty()) {
        AppendSilence(samples, m_sampleRate, 100);
    }
    // Multiplies before dividing, so clips under a second do not come out as 0: 2205 samples at
    // 22050 Hz are 100 ms.
    audio.durationMs =
        static_cast<uint32_t>(samples.size() * 1000 / static_cast<size_t>(m_sampleRate));
    audio.wav = WavFile(samples.data(), samples.size(), m_sampleRate);
    return audio;
}

}  // namespace board
