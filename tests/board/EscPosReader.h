// What a thermal printer makes of the bytes it is sent, as far as the tests need it: the ESC/POS
// commands a printed ticket may hold, each with its parameter bytes, and the text runs between
// them in UTF-8, read in the code page the commands chose (GB18030 after FS &, else code page
// 437). A byte sequence that is no command of these, a command cut short, or text that is not
// valid in its code page is an error, at its offset: a ticket must hold nothing a printer could
// take for anything else.
#pragma once

#include <iconv.h>

#include <string>
#include <vector>

namespace board {

struct EscPosItem {
    std::string command;   // "ESC @", "GS ( k", "LF", ...; empty for a text run
    std::string args;      // the parameter bytes (for GS ( k: cn, fn and the rest, after pL pH)
    std::string text;      // a text run, in UTF-8
    bool chinese = false;  // for a text run: read in Chinese mode (FS &)
    char size = 0;         // for a text run: the character size of GS ! in force
};

inline std::string FromCodePage(const std::string& bytes, bool chinese, bool& ok) {
    iconv_t cd = iconv_open("UTF-8", chinese ? "GB18030" : "CP437");
    std::string in = bytes;
    std::string out(bytes.size() * 4 + 4, '\0');
    char* source = in.data();
    size_t sourceLeft = in.size();
    char* target = out.data();
    size_t targetLeft = out.size();
    ok = cd != reinterpret_cast<iconv_t>(-1) &&
         iconv(cd, &source, &sourceLeft, &target, &targetLeft) != static_cast<size_t>(-1);
    if (cd != reinterpret_cast<iconv_t>(-1)) {
        iconv_close(cd);
    }
    out.resize(out.size() - targetLeft);
    return out;
}

// The items of bytes; error says what and where when they are not all a printer's.
inline std::vector<EscPosItem> ReadEscPos(const std::string& bytes, std::string& error) {
    struct Known {
        const char* name;
        unsigned char prefix;
        unsigned char code;
        size_t args;
    };
    static const Known kKnown[] = {
        {"ESC @", 0x1B, '@', 0},  {"ESC a", 0x1B, 'a', 1}, {"ESC E", 0x1B, 'E', 1},
        {"ESC t", 0x1B, 't', 1},  {"ESC d", 0x1B, 'd', 1}, {"FS &", 0x1C, '&', 0},
        {"FS .", 0x1C, '.', 0},   {"GS !", 0x1D, '!', 1},  {"GS V", 0x1D, 'V', 1},
        {"GS ( k", 0x1D, '(', 0},
    };
    std::vector<EscPosItem> items;
    bool chinese = false;
    char size = 0;
    size_t i = 0;
    const auto fail = [&](const std::string& what) {
        error = what + " at byte " + std::to_string(i);
        return items;
    };
    while (i < bytes.size()) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (byte == 0x0A) {
            items.push_back({"LF", "", "", false, 0});
            ++i;
            continue;
        }
        if (byte >= 0x20) {
            size_t end = i;
            while (end < bytes.size() && static_cast<unsigned char>(bytes[end]) >= 0x20) {
                ++end;
            }
            bool ok = false;
            EscPosItem run{"", "", FromCodePage(bytes.substr(i, end - i), chinese, ok), chinese,
                           size};
            if (!ok) {
                return fail("text not valid in its code page");
            }
            items.push_back(run);
            i = end;
            continue;
        }
        if (i + 1 >= bytes.size()) {
            return fail("a command cut short");
        }
        const Known* known = nullptr;
        for (const Known& k : kKnown) {
            if (k.prefix == byte && k.code == static_cast<unsigned char>(bytes[i + 1])) {
                known = &k;
            }
        }
        if (known == nullptr) {
            return fail("an unknown command");
        }
        size_t length = 2 + known->args;
        if (known->code == '(') {
            if (i + 5 > bytes.size() || bytes[i + 2] != 'k') {
                return fail("GS ( without k");
            }
            length = 5 + static_cast<unsigned char>(bytes[i + 3]) +
                     256 * static_cast<unsigned char>(bytes[i + 4]);
        }
        if (known->code == 'V' && i + 2 < bytes.size() &&
            (bytes[i + 2] == 65 || bytes[i + 2] == 66)) {
            length = 4;  // GS V m n: fed n further, then cut
        }
        if (i + length > bytes.size()) {
            return fail(std::string(known->name) + " cut short");
        }
        const size_t skip = known->code == '(' ? 5 : 2;
        EscPosItem command{known->name, bytes.substr(i + skip, length - skip), "", false, 0};
        chinese = command.command == "FS &" ? true : command.command == "FS ." ? false : chinese;
        size = command.command == "GS !" ? command.args[0] : size;
        items.push_back(command);
        i += length;
    }
    return items;
}

}  // namespace board
