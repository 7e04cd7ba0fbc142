/*
 * Keeps a folder's .wav files in memory as 16-bit samples and finds the recording of a sentence
 * piece among them. Load and Clip meet only in the file name: Load keys each clip by the name
 * found on disk, and ClipName builds that same name from a piece. Load fills a local map and moves
 * it into the pack after every clip has passed, so a failed Load leaves the earlier clips in use.
 */
#include "speech/VoicePack.h"

#include <sndfile.h>

#include <filesystem>
#include <memory>

namespace speech {

namespace {

// Closes the file on every return path of ReadClip; unique_ptr does not call it for a null handle.
struct FileCloser {
    void operator()(SNDFILE* file) const { sf_close(file); }
};

bool ReadClip(const std::filesystem::path& path, int sampleRate, std::vector<int16_t>& samples,
              std::string& error) {
    // sf_open expects a zeroed format when it opens a file for reading.
    SF_INFO info{};
    const std::unique_ptr<SNDFILE, FileCloser> file(sf_open(path.c_str(), SFM_READ, &info));
    const std::string name = path.filename().string();
    if (!file) {
        error = name + " cannot be read as a sound file: " + sf_strerror(nullptr);
        return false;
    }
    if (info.samplerate != sampleRate || info.channels != 1) {
        error = name + " has " + std::to_string(info.samplerate) + " Hz and " +
                std::to_string(info.channels) + " channel(s); every clip must have " +
                std::to_string(sampleRate) + " Hz and one channel, as the synthesizer (e.g. sox " +
                name + " -r " + std::to_string(sampleRate) + " -c 1 -b 16 out.wav)";
        return false;
    }
    // One channel was checked above, so a frame is one sample.
    samples.resize(static_cast<size_t>(info.frames));
    const sf_count_t read = sf_readf_short(file.get(), samples.data(), info.frames);
    if (read != info.frames) {
        error = name + " ends before its " + std::to_string(info.frames) + " samples";
        return false;
    }
    return true;
}

}  // namespace

bool VoicePack::Load(const std::string& folder, int sampleRate, std::string& error) {
    std::map<std::string, std::vector<int16_t>> clips;
    std::error_code failed;
    std::filesystem::directory_iterator entries(folder, failed);
    if (failed) {
        error = "cannot read the folder " + folder + ": " + failed.message();
        return false;
    }
    for (const std::filesystem::directory_entry& entry : entries) {
        if (entry.path().extension() != ".wav") {
            continue;
        }
        std::vector<int16_t> samples;
        if (!ReadClip(entry.path(), sampleRate, samples, error)) {
            error = folder + "/" + error;
            return false;
        }
        clips[entry.path().filename().string()] = std::move(samples);
    }
    if (clips.empty()) {
        error = folder + " holds no .wav clip";
        return false;
    }
    m_folder = folder;
    m_clips = std::move(clips);
    // Misses of the earlier pack say nothing about this one, so each is reported anew.
    m_missed.clear();
    return true;
}

std::string VoicePack::ClipName(const Piece& piece) {
    if (piece.key.empty() || piece.kind == Piece::Name) {
        return "";
    }
    // Indexed by Piece::Kind, so the order must follow the enum: Digit is 2, and key "7" gives
    // "digit-7.wav".
    static const char* const kPrefixes[] = {"word-", "letter-", "digit-", "room-", "queue-", ""};
    std::string name = kPrefixes[piece.kind] + piece.key + ".wav";
    for (char& c : name) {
        if (c == '/') {
            c = '_';
        }
    }
    return name;
}

const std::vector<int16_t>* VoicePack::Clip(const Piece& piece) const {
    // An empty name finds nothing, since every key ends in ".wav". The pointer refers into m_clips
    // and holds until the next successful Load.
    const auto found = m_clips.find(ClipName(piece));
    return found == m_clips.end() ? nullptr : &found->second;
}

bool VoicePack::FirstMiss(const std::string& clipName) {
    return m_missed.insert(clipName).second;
}

}  // namespace speech
