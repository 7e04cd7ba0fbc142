#include "TicketPrinterBytes.h"

#include <iconv.h>

#include <algorithm>
#include <initializer_list>
#include <stdexcept>

namespace board {

namespace {

constexpr char ESC = 0x1B;
constexpr char FS = 0x1C;
constexpr char GS = 0x1D;
constexpr char LF = 0x0A;
constexpr char kNumberSize = 0x22;   // GS ! n: three times as wide (high nibble) and high (low)
constexpr char kQrModuleDots = 6;    // fits a version 5 code (a 60-byte URL) in 58 mm paper
constexpr char kQrErrorLevelM = 49;  // GS ( k fn 169: 48 L, 49 M, 50 Q, 51 H

// UTF-8 into the printer's code page, one character at a time so that one it lacks becomes '?'
// and the rest still print.
class Encoder {
public:
    explicit Encoder(int codePage) {
        m_cd = iconv_open(codePage == 936 ? "GB18030" : "CP437", "UTF-8");
        if (m_cd == reinterpret_cast<iconv_t>(-1)) {
            throw std::runtime_error("iconv cannot convert UTF-8 into the printer's code page");
        }
    }
    ~Encoder() { iconv_close(m_cd); }
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    std::string operator()(const std::string& utf8) const {
        std::string out;
        for (size_t i = 0; i < utf8.size();) {
            const auto lead = static_cast<unsigned char>(utf8[i]);
            size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
            length = std::min(length, utf8.size() - i);
            if (lead < 0x20 || lead == 0x7F) {
                out += ' ';  // no command hides in a text
            } else if (lead < 0x80) {
                out += utf8[i];
            } else {
                out += Character(utf8.substr(i, length));
            }
            i += length;
        }
        return out;
    }

private:
    std::string Character(std::string in) const {
        char buffer[8];
        char* source = in.data();
        size_t sourceLeft = in.size();
        char* target = buffer;
        size_t targetLeft = sizeof buffer;
        iconv(m_cd, nullptr, nullptr, nullptr, nullptr);
        if (iconv(m_cd, &source, &sourceLeft, &target, &targetLeft) == static_cast<size_t>(-1) ||
            sourceLeft != 0) {
            return "?";
        }
        return std::string(buffer, target);
    }

    iconv_t m_cd;
};

std::string Command(std::initializer_list<char> bytes) {
    return std::string(bytes);
}

// GS ( k: a function of the QR code symbol, with its parameters.
std::string Qr(char function, const std::string& parameters) {
    const size_t length = parameters.size() + 2;  // cn and fn
    return Command({GS, '(', 'k', static_cast<char>(length & 0xFF),
                    static_cast<char>((length >> 8) & 0xFF), 49, function}) +
           parameters;
}

}  // namespace

std::string EscPosTicket(const PrintedTicket& ticket) {
    const Encoder text(ticket.codePage);
    std::string out = Command({ESC, '@'});
    out += ticket.codePage == 936 ? Command({FS, '&'}) : Command({FS, '.', ESC, 't', 0});
    out += Command({ESC, 'a', 1});
    out += Command({ESC, 'E', 1}) + text(ticket.clinic) + Command({ESC, 'E', 0, LF, LF});
    out += Command({GS, '!', kNumberSize}) + text(ticket.ticket) + Command({GS, '!', 0, LF, LF});
    for (const std::string& line : ticket.lines) {
        out += text(line) + LF;
    }
    out += LF;
    out += Qr(65, std::string{50, 0});            // model 2
    out += Qr(67, std::string{kQrModuleDots});    // module size
    out += Qr(69, std::string{kQrErrorLevelM});   // error correction
    out += Qr(80, std::string{48} + ticket.url);  // the data, stored
    out += Qr(81, std::string{48});               // printed
    out += LF + text(ticket.scan) + LF;
    out += Command({GS, 'V', 66, 0});  // fed to the cutter, partly cut
    return out;
}

}  // namespace board
