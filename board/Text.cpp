/*
 * Splits text into UTF-8 characters and builds masked or repaired text from that one list.
 * SequenceLength judges a single position, Characters walks the text with it and puts U+FFFD in
 * place of each byte that starts no valid sequence, and MaskName and ValidUtf8 join the pieces
 * again. Hence even a name shown in full comes out as valid UTF-8.
 */
#include "Text.h"

#include <vector>

namespace board {

namespace {

// The length of the valid UTF-8 sequence that starts at text[i], or 0 when none does.
size_t SequenceLength(const std::string& text, size_t i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    size_t length = 0;
    if (byte < 0x80) {
        return 1;
    } else if (byte >= 0xC2 && byte <= 0xDF) {
        length = 2;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
        length = 3;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
        length = 4;
    } else {
        // A continuation byte (80 to BF), C0, C1, or F5 and above starts no sequence.
        return 0;
    }
    // A sequence cut off by the end of the text is invalid; this check also keeps the reads below
    // in bounds.
    if (i + length > text.size()) {
        return 0;
    }
    for (size_t k = 1; k < length; ++k) {
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
            return 0;
        }
    }
    const auto second = static_cast<unsigned char>(text[i + 1]);
    if ((byte == 0xE0 && second < 0xA0) || (byte == 0xED && second > 0x9F) ||
        (byte == 0xF0 && second < 0x90) || (byte == 0xF4 && second > 0x8F)) {
        return 0;  // overlong, a surrogate, or past U+10FFFF
    }
    return length;
}

std::vector<std::string> Characters(const std::string& text) {
    std::vector<std::string> characters;
    for (size_t i = 0; i < text.size();) {
        const size_t length = SequenceLength(text, i);
        characters.push_back(length == 0 ? std::string("\xEF\xBF\xBD") : text.substr(i, length));
        // An invalid byte is skipped alone and the walk resumes at the next one: E6 9D 41 gives
        // U+FFFD twice, then A.
        i += length == 0 ? 1 : length;
    }
    return characters;
}

}  // namespace

bool ParseNameMasking(const std::string& text, NameMasking& masking) {
    if (text == "middle") {
        masking = NameMasking::Middle;
    } else if (text == "hidden") {
        masking = NameMasking::Hidden;
    } else if (text == "full") {
        masking = NameMasking::Full;
    } else {
        return false;
    }
    return true;
}

std::string MaskName(const std::string& name, NameMasking masking) {
    if (masking == NameMasking::Hidden) {
        return {};
    }
    const std::vector<std::string> characters = Characters(name);
    if (masking == NameMasking::Full) {
        std::string whole;
        for (const std::string& c : characters) {
            whole += c;
        }
        return whole;
    }
    if (characters.size() <= 1) {
        return characters.empty() ? std::string() : characters[0];
    }
    std::string masked = characters.front();
    // With two characters the last is masked too, since showing both would hide nothing.
    if (characters.size() == 2) {
        return masked + "*";
    }
    masked += std::string(characters.size() - 2, '*');
    return masked + characters.back();
}

std::string ValidUtf8(const std::string& text) {
    std::string valid;
    for (const std::string& c : Characters(text)) {
        valid += c;
    }
    return valid;
}

}  // namespace board
