#include "platform/CodePage.h"

#include <errno.h>
#include <iconv.h>

#include <string>

#include "platform/CString.h"

namespace {

int g_codePage = CP_GBK;

bool IsUtf8Continuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

bool IsGbkTrail(unsigned char byte) {
    return byte >= 0x40 && byte <= 0xFE && byte != 0x7F;
}

// Length of the well-formed UTF-8 sequence at text[pos]; 0 when the bytes there are not one
// (a stray continuation byte, an overlong or surrogate form, a sequence cut by len).
size_t Utf8SequenceLength(const unsigned char* text, size_t len, size_t pos) {
    const unsigned char lead = text[pos];
    if (lead < 0x80) {
        return 1;
    }
    size_t need;
    unsigned char secondMin = 0x80;
    unsigned char secondMax = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 3;
        if (lead == 0xE0) {
            secondMin = 0xA0;
        } else if (lead == 0xED) {
            secondMax = 0x9F;
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 4;
        if (lead == 0xF0) {
            secondMin = 0x90;
        } else if (lead == 0xF4) {
            secondMax = 0x8F;
        }
    } else {
        return 0;
    }
    if (len - pos < need || text[pos + 1] < secondMin || text[pos + 1] > secondMax) {
        return 0;
    }
    for (size_t i = 2; i < need; ++i) {
        if (!IsUtf8Continuation(text[pos + i])) {
            return 0;
        }
    }
    return need;
}

// Every invalid sequence of a UTF-8 text replaced by U+FFFD, one per byte that starts none.
std::string RepairUtf8(const std::string& text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::string out;
    out.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) {
        const size_t length = Utf8SequenceLength(bytes, text.size(), pos);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            ++pos;
        } else {
            out.append(text, pos, length);
            pos += length;
        }
    }
    return out;
}

// One conversion direction between UTF-8 and GBK, opened on first use and kept for the thread
// (iconv descriptors carry shift state, so threads do not share them).
class Converter {
public:
    Converter(const char* to, const char* from) : m_cd(iconv_open(to, from)) {}
    ~Converter() {
        if (Usable()) {
            iconv_close(m_cd);
        }
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    bool Usable() const { return m_cd != reinterpret_cast<iconv_t>(-1); }

    // Converts in; a sequence that cannot be converted is skipped (skipLength bytes of it) and
    // stands as replacement in the result.
    template <typename SkipLength>
    std::string Convert(const std::string& in, const char* replacement, SkipLength skipLength) {
        std::string out;
        out.reserve(in.size() * 2);
        iconv(m_cd, nullptr, nullptr, nullptr, nullptr);
        char* src = const_cast<char*>(in.data());
        size_t srcLeft = in.size();
        char buffer[256];
        while (srcLeft > 0) {
            char* dst = buffer;
            size_t dstLeft = sizeof buffer;
            const size_t rc = iconv(m_cd, &src, &srcLeft, &dst, &dstLeft);
            const int error = errno;
            out.append(buffer, static_cast<size_t>(dst - buffer));
            if (rc != static_cast<size_t>(-1) || error == E2BIG) {
                continue;
            }
            const size_t skip = skipLength(src, srcLeft);
            src += skip;
            srcLeft -= skip;
            out += replacement;
        }
        char* dst = buffer;
        size_t dstLeft = sizeof buffer;
        iconv(m_cd, nullptr, nullptr, &dst, &dstLeft);
        out.append(buffer, static_cast<size_t>(dst - buffer));
        return out;
    }

private:
    iconv_t m_cd;
};

Converter& Utf8ToGbk() {
    thread_local Converter converter("GBK", "UTF-8");
    return converter;
}

Converter& GbkToUtf8() {
    thread_local Converter converter("UTF-8", "GBK");
    return converter;
}

}  // namespace

int _setmbcp(int codePage) {
    g_codePage = codePage;
    return 0;
}

int _getmbcp() {
    return g_codePage;
}

size_t MbCharLength(const char* text, size_t len, size_t pos) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    if (g_codePage == CP_GBK) {
        const unsigned char lead = bytes[pos];
        if (lead >= 0x81 && lead <= 0xFE && pos + 1 < len) {
            if (IsGbkTrail(bytes[pos + 1])) {
                return 2;
            }
        }
        return 1;
    }
    if (g_codePage == CP_UTF8_MB) {
        const size_t length = Utf8SequenceLength(bytes, len, pos);
        return length == 0 ? 1 : length;
    }
    return 1;
}

// GBK: a byte that cannot lead a character ends one, so a character starts right after the last
// such byte before pos; from there the lead-range bytes pair up, each pair one character.
// UTF-8: a lead byte always starts a character, and pos lies inside one only when a lead byte at
// most three bytes before it begins a well-formed sequence that reaches past pos.
size_t MbStartAtOrAfter(const char* text, size_t len, size_t known, size_t pos) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    if (g_codePage == CP_GBK) {
        size_t start = pos;
        while (start > known && bytes[start - 1] >= 0x81 && bytes[start - 1] <= 0xFE) {
            --start;
        }
        if ((pos - start) % 2 == 0 || pos >= len || !IsGbkTrail(bytes[pos])) {
            return pos;
        }
        return pos + 1;
    }
    if (g_codePage == CP_UTF8_MB) {
        for (size_t back = 1; back <= 3 && back <= pos - known; ++back) {
            const size_t length = Utf8SequenceLength(bytes, len, pos - back);
            if (length > back) {
                return pos - back + length;
            }
        }
    }
    return pos;
}

bool MbCanContinue(unsigned char byte) {
    if (g_codePage == CP_GBK) {
        return IsGbkTrail(byte);
    }
    if (g_codePage == CP_UTF8_MB) {
        return IsUtf8Continuation(byte);
    }
    return false;
}

CString FromUtf8(const char* utf8) {
    const std::string text = utf8 != nullptr ? utf8 : "";
    if (g_codePage != CP_GBK) {
        return CString(text);
    }
    Converter& converter = Utf8ToGbk();
    if (!converter.Usable()) {
        return CString(text);
    }
    return CString(converter.Convert(text, "?", [](const char* at, size_t left) {
        const size_t length =
            Utf8SequenceLength(reinterpret_cast<const unsigned char*>(at), left, 0);
        return length == 0 ? size_t{1} : length;
    }));
}

CString ToUtf8(const CString& text) {
    if (g_codePage == CP_UTF8_MB) {
        return CString(RepairUtf8(text.Str()));
    }
    if (g_codePage != CP_GBK) {
        return text;
    }
    Converter& converter = GbkToUtf8();
    if (!converter.Usable()) {
        return CString(RepairUtf8(text.Str()));
    }
    return CString(converter.Convert(text.Str(), "\xEF\xBF\xBD", [](const char* at, size_t left) {
        return MbCharLength(at, left, 0);
    }));
}
