/*
 * Maps a language or voice name to an espeak-ng voice and selects, lists and checks voices. The
 * synthesizer is one per process, and so is its selected voice. StartSynthesizer must have
 * succeeded before SelectVoice; InstalledVoices and CheckVoice start it themselves.
 */
#include "speech/Voices.h"

#include <espeak-ng/speak_lib.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <set>

namespace speech {

const char* VoiceOf(i18n::Language language) {
    // Every language but ZhCN is given the English voice.
    return language == i18n::Language::ZhCN ? "cmn-latn-pinyin" : "en";
}

std::string VoiceNamed(const std::string& name) {
    if (const std::optional<i18n::Language> language = i18n::ParseLanguage(name)) {
        return VoiceOf(*language);
    }
    return name;
}

bool IsMandarin(const std::string& voice) {
    if (const std::optional<i18n::Language> language = i18n::ParseLanguage(voice)) {
        return *language == i18n::Language::ZhCN;
    }
    // A prefix is enough, so "cmn-latn-pinyin", which VoiceOf returns, counts as Mandarin.
    return strncasecmp(voice.c_str(), "cmn", 3) == 0 || strncasecmp(voice.c_str(), "zh", 2) == 0;
}

int StartSynthesizer(std::string& error) {
    // The static runs the initialization on the first call only; a failure is kept too, and later
    // calls report it without trying again.
    static const int rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, 0);
    if (rate <= 0) {
        error = "espeak-ng cannot start (is espeak-ng-data installed?)";
        return 0;
    }
    return rate;
}

bool SelectVoice(const std::string& voice) {
    if (voice.empty()) {
        return false;
    }
    if (espeak_SetVoiceByName(voice.c_str()) == EE_OK) {
        return true;
    }
    // The zeroed fields set no condition, leaving the language as the only criterion.
    espeak_VOICE properties{};
    properties.languages = voice.c_str();
    return espeak_SetVoiceByProperties(&properties) == EE_OK;
}

std::vector<std::string> InstalledVoices() {
    std::string ignored;
    if (StartSynthesizer(ignored) == 0) {
        return {};
    }
    // The set sorts the names and keeps one of each when several voices share a language.
    std::set<std::string> names;
    for (const espeak_VOICE** voice = espeak_ListVoices(nullptr); *voice != nullptr; ++voice) {
        // languages: for each language a priority byte, then its name, NUL-terminated; an empty
        // name ends them.
        for (const char* language = (*voice)->languages; language != nullptr && *language != '\0';
             language += std::strlen(language + 1) + 2) {
            // The + 1 skips the priority byte. For "en" the loop then moves on by 2 + 2 bytes:
            // priority, two letters and NUL.
            names.insert(language + 1);
        }
    }
    return {names.begin(), names.end()};
}

// A successful check also leaves the voice selected in the synthesizer.
bool CheckVoice(const std::string& voice, const std::string& key, std::string& error) {
    std::string why;
    if (StartSynthesizer(why) == 0) {
        error = key + " '" + voice + "': " + why;
        return false;
    }
    // Tried before the list, which holds language names and would not show a voice given by its
    // file.
    if (!voice.empty() && espeak_SetVoiceByName(voice.c_str()) == EE_OK) {
        return true;
    }
    // By its language only a name espeak-ng lists: it would take "no-such-voice" as Norwegian.
    const std::vector<std::string> voices = InstalledVoices();
    const auto listed = [&voice](const std::string& name) {
        return strcasecmp(name.c_str(), voice.c_str()) == 0;
    };
    if (std::any_of(voices.begin(), voices.end(), listed) && SelectVoice(voice)) {
        return true;
    }
    std::string list;
    for (const std::string& name : voices) {
        list += (list.empty() ? "" : ", ") + name;
    }
    error = key + ": espeak-ng has no voice '" + voice +
            "'; the voices it has: " + (list.empty() ? "none" : list);
    return false;
}

}  // namespace speech
