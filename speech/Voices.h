// speech::Voices: which espeak-ng voice speaks a site's announcements, and whether espeak-ng has
// it. The board renders with espeak-ng's library and the desk runs the espeak-ng program; both
// choose and check their voice here, so that a language names the same voice everywhere.
#pragma once

#include <string>
#include <vector>

#include "i18n/Language.h"

namespace speech {

// The voice that reads a language's sentences as its speakers do. zh-CN: "cmn-latn-pinyin", which
// reads the characters as Mandarin syllables with their tones (espeak-ng's "cmn" converts them
// to pinyin and reads the pinyin as English words); en: "en".
const char* VoiceOf(i18n::Language language);

// The voice a name asks for: a language name ("zh-CN", "zh", "cmn", "en", in any case) gives
// VoiceOf that language; any other name is taken as an espeak-ng voice name, as it is.
std::string VoiceNamed(const std::string& name);

// Whether a voice reads Mandarin (the language names, and espeak-ng's cmn and zh voices), so
// that its sentences read tickets as a Mandarin speaker says them.
bool IsMandarin(const std::string& voice);

// Starts espeak-ng's synthesizer, once per process (ending and starting it again hangs
// espeak-ng), rendering to memory: its sample rate, or 0 with error when it cannot start.
int StartSynthesizer(std::string& error);

// Makes voice the synthesizer's (started) voice as the espeak-ng program's -v does: by its name
// or file ("en", "gmw/en"), else by its language ("en-gb"); false when espeak-ng has none.
bool SelectVoice(const std::string& voice);

// The voices espeak-ng can speak with, by the names espeak_SetVoiceByName takes (each voice's
// first language name), sorted; the MBROLA voices, which need a program of their own, are not
// among them.
std::vector<std::string> InstalledVoices();

// Whether espeak-ng has the voice: by its name or file, or one of InstalledVoices (a language
// espeak-ng merely reads as one it has, "no-such-voice" as Norwegian, is no voice). false with
// an error that names the setting (key) and lists the voices it has.
bool CheckVoice(const std::string& voice, const std::string& key, std::string& error);

}  // namespace speech
