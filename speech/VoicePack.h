// speech::VoicePack: a folder of the clinic's own recordings, one WAV clip per piece of the
// announcements (Sentence.h), named by the piece (docs/board.md, "A recorded voice pack"):
//
//   digit-0.wav ... digit-9.wav      the digits, as the ticket reads them
//   letter-A.wav ... letter-Z.wav    the tickets' letters
//   word-<text>.wav                  the sentence template's words: word-请.wav, word-到.wav,
//                                    word-就诊.wav; word-号.wav after a Mandarin ticket
//   room-<name>.wav, queue-<name>.wav   each room's (desk's) and queue's name as the server has
//                                    it: room-1号诊室.wav, queue-内科门诊.wav
//
// A '/' of a name is written '_' in its file name. The patient's name is never in a pack: the
// synthesizer speaks it. Every clip has the synthesizer's sample rate and one channel, so that
// the clips and the synthesizer's pieces join into one WAV; any sample format libsndfile reads
// (16-bit PCM, 24-bit, float) is taken and played as 16-bit.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "speech/Sentence.h"

namespace speech {

class VoicePack {
public:
    // Reads every .wav of the folder. false with an error naming the file when one cannot be
    // read, or has another sample rate than sampleRate or more than one channel (and none is
    // kept then); a folder without any clip is refused too.
    bool Load(const std::string& folder, int sampleRate, std::string& error);

    // The file name of a piece's clip ("digit-7.wav"); empty for a piece no clip stands for
    // (the patient's name, spaces and punctuation).
    static std::string ClipName(const Piece& piece);
    // The samples of the piece's clip; nullptr when the pack has none.
    const std::vector<int16_t>* Clip(const Piece& piece) const;
    // Whether a clip missing from the pack is missed for the first time (to be logged once).
    bool FirstMiss(const std::string& clipName);

    size_t Size() const { return m_clips.size(); }
    const std::string& Folder() const { return m_folder; }

private:
    std::string m_folder;
    std::map<std::string, std::vector<int16_t>> m_clips;  // by file name
    std::set<std::string> m_missed;
};

}  // namespace speech
