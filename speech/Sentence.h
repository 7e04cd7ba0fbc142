// speech::Sentence: an announcement as it is said, in pieces: the sentence template's own words,
// the ticket's letters and digits, the room's and the queue's names and the patient's name. The
// synthesizer speaks the pieces' texts one after another; a voice pack (VoicePack.h) plays each
// piece's recording, and the synthesizer speaks the pieces it has none for.
//
// A ticket is read as the sentence's language says it. Mandarin: its letters one by one, its
// digits one by one as 零一二三四五六七八九, then 号 ("A001": "A 零零一号"), as a Chinese clinic
// calls it; English: every character on its own ("A 0 0 1").
#pragma once

#include <string>
#include <vector>

namespace speech {

struct Piece {
    enum Kind { Word, Letter, Digit, Room, Queue, Name };
    Kind kind = Word;
    // What the piece stands for, which names its recording: the word without the spaces and
    // punctuation around it ("please go to", "号"), the letter in upper case, the digit ("7"), the
    // room's or queue's name. Empty for a piece that is only spaces and punctuation.
    std::string key;
    // What the synthesizer is given for it, separators included ("零", "A ", ", please go to ").
    std::string text;
};

// What fills a template's placeholders: {ticket}, {room}, {queue} and {name}.
struct Fill {
    std::string ticket;
    std::string room;
    std::string queue;
    std::string name;
};

// The template's pieces in its order, the placeholders filled; mandarin: read the ticket as a
// Mandarin speaker says it (号 after it unless the template says 号 right after {ticket}).
std::vector<Piece> SentencePieces(const std::string& sentenceTemplate, const Fill& fill,
                                  bool mandarin);
// The pieces' texts, one after another: what the synthesizer speaks for the whole sentence.
std::string SpokenText(const std::vector<Piece>& pieces);
// The ticket as it is said ("A 零零一号" in Mandarin, "A 0 0 1" otherwise).
std::string SpokenTicket(const std::string& ticket, bool mandarin);
// A sentence already composed (the desk's, from the server's announcement words) with each
// ticket in it (ASCII letters followed by digits, as "A006") read as a Mandarin speaker says it:
// "请内科A006号" becomes "请内科A 零零六号". Other text is kept as it is.
std::string MandarinTickets(const std::string& sentence);

}  // namespace speech
