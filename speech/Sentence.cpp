/*
 * Cuts an announcement into pieces to be spoken, each with a key and the text it adds to the
 * sentence. SentencePieces walks the template, gathers literal text into words and puts the fill's
 * values in place of the placeholders; SpokenText joins the texts again. Tickets go through
 * AddTicket, character by character, whether they come from a template, from SpokenTicket or from
 * a finished sentence in MandarinTickets, so they are spelled alike. The work is on the bytes of
 * UTF-8 text, and no state is kept between calls.
 */
#include "speech/Sentence.h"

#include <cctype>
#include <cstring>

namespace speech {

namespace {

// Indexed by the digit's value, so the order must stay 0 to 9.
const char* const kMandarinDigits[] = {"零", "一", "二", "三", "四", "五", "六", "七", "八", "九"};
const char kHao[] = "号";
// The punctuation a word's key goes without, besides ASCII's: the full-width marks.
const char* const kWidePunctuation[] = {"，", "。", "、", "！", "？", "：", "；", "　"};

// The cast is needed because the bytes of Chinese characters can be negative as char, which
// isalpha must not be given.
bool IsLetter(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) != 0;
}
bool IsDigit(char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}
// at may equal the text's size, as after a placeholder that ends the template: the answer is then
// false. Beyond the size compare throws.
bool StartsWith(const std::string& text, size_t at, const char* prefix) {
    return text.compare(at, std::strlen(prefix), prefix) == 0;
}

// The length of the separator (a space, ASCII or full-width punctuation) that begins the stretch
// [begin, end) of text, or that ends it when back; 0 when there is none.
size_t SeparatorAt(const std::string& text, size_t begin, size_t end, bool back) {
    // The stretch must not be empty. A byte under 0x80 is a whole ASCII character, as UTF-8 has no
    // such byte inside a longer one.
    const unsigned char c = static_cast<unsigned char>(back ? text[end - 1] : text[begin]);
    if (c < 0x80) {
        return std::isspace(c) || std::ispunct(c) ? 1 : 0;
    }
    for (const char* mark : kWidePunctuation) {
        const size_t length = std::strlen(mark);
        // The length is tested first so that a mark is not matched with bytes from outside the
        // stretch.
        if (end - begin >= length && text.compare(back ? end - length : begin, length, mark) == 0) {
            return length;
        }
    }
    return 0;
}

// Trims separators from both ends and keeps those inside: " , please go to room " gives "please go
// to room". A text of nothing else gives an empty key.
std::string KeyOf(const std::string& text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end) {
        const size_t length = SeparatorAt(text, begin, end, false);
        if (length == 0) {
            break;
        }
        begin += length;
    }
    while (begin < end) {
        const size_t length = SeparatorAt(text, begin, end, true);
        if (length == 0) {
            break;
        }
        end -= length;
    }
    return text.substr(begin, end - begin);
}

// A12 is spoken "A 1 2" in English and "A 一二号" in Mandarin. An empty ticket adds nothing, not even
// the 号.
void AddTicket(std::vector<Piece>& pieces, const std::string& ticket, bool mandarin, bool hao) {
    if (ticket.empty()) {
        return;
    }
    for (size_t i = 0; i < ticket.size(); ++i) {
        const char c = ticket[i];
        const bool last = i + 1 == ticket.size();
        if (IsDigit(c)) {
            const std::string digit(1, c);
            pieces.push_back({Piece::Digit, digit,
                              mandarin ? kMandarinDigits[c - '0'] : digit + (last ? "" : " ")});
        } else if (IsLetter(c)) {
            // The key is upper case whichever way the ticket is written; the text keeps the letter
            // as it came.
            const std::string letter(1, static_cast<char>(std::toupper(c)));
            pieces.push_back({Piece::Letter, letter, std::string(1, c) + (last ? "" : " ")});
        } else {
            // Anything else, such as a hyphen, has no key and goes on byte by byte. A longer UTF-8
            // character is split over pieces here and is whole again once SpokenText joins them.
            pieces.push_back({Piece::Word, "", std::string(1, c)});
        }
    }
    if (mandarin && hao) {
        pieces.push_back({Piece::Word, kHao, kHao});
    }
}

}  // namespace

std::vector<Piece> SentencePieces(const std::string& sentenceTemplate, const Fill& fill,
                                  bool mandarin) {
    struct Placeholder {
        const char* name;
        Piece::Kind kind;  // but the ticket's, which is in pieces of its own
        const std::string* value;
    };
    const Placeholder placeholders[] = {{"{ticket}", Piece::Word, &fill.ticket},
                                        {"{room}", Piece::Room, &fill.room},
                                        {"{queue}", Piece::Queue, &fill.queue},
                                        {"{name}", Piece::Name, &fill.name}};
    std::vector<Piece> pieces;
    std::string literal;
    // Must run before a placeholder's pieces are added and once at the end, or the words would
    // come out of order or be lost.
    auto flush = [&pieces, &literal] {
        if (!literal.empty()) {
            pieces.push_back({Piece::Word, KeyOf(literal), literal});
            literal.clear();
        }
    };
    size_t at = 0;
    while (at < sentenceTemplate.size()) {
        const Placeholder* found = nullptr;
        for (const Placeholder& placeholder : placeholders) {
            if (StartsWith(sentenceTemplate, at, placeholder.name)) {
                found = &placeholder;
            }
        }
        // Braces that name no known placeholder stay in the sentence as they are.
        if (found == nullptr) {
            literal += sentenceTemplate[at++];
            continue;
        }
        flush();
        at += std::strlen(found->name);
        if (found->value == &fill.ticket) {
            // at is already past the placeholder, so this looks at what follows it: a template
            // that writes its own 号 does not get a second one.
            AddTicket(pieces, *found->value, mandarin, !StartsWith(sentenceTemplate, at, kHao));
        } else if (!found->value->empty()) {
            pieces.push_back({found->kind, *found->value, *found->value});
        }
    }
    flush();
    return pieces;
}

std::string SpokenText(const std::vector<Piece>& pieces) {
    std::string text;
    for (const Piece& piece : pieces) {
        text += piece.text;
    }
    return text;
}

std::string SpokenTicket(const std::string& ticket, bool mandarin) {
    std::vector<Piece> pieces;
    AddTicket(pieces, ticket, mandarin, true);
    return SpokenText(pieces);
}

// Respells tickets inside a finished sentence and copies the rest: "请A12到3" becomes "请A 一二号到3",
// the lone 3 staying as it is.
std::string MandarinTickets(const std::string& sentence) {
    std::string out;
    size_t at = 0;
    while (at < sentence.size()) {
        const bool boundary =
            at == 0 || !std::isalnum(static_cast<unsigned char>(sentence[at - 1]));
        size_t end = at;
        while (end < sentence.size() && IsLetter(sentence[end])) {
            ++end;
        }
        const size_t letters = end;
        while (end < sentence.size() && IsDigit(sentence[end])) {
            ++end;
        }
        // A ticket is letters and then digits, standing alone: "A12B" and the A12 in "7A12" are
        // left as they are.
        const bool ticket = boundary && letters > at && end > letters &&
                            (end == sentence.size() || !IsLetter(sentence[end]));
        if (!ticket) {
            out += sentence[at++];
            continue;
        }
        std::vector<Piece> pieces;
        AddTicket(pieces, sentence.substr(at, end - at), true, !StartsWith(sentence, end, kHao));
        out += SpokenText(pieces);
        at = end;
    }
    return out;
}

}  // namespace speech
