#include "wire/DeskCodePage.h"

#include <cerrno>
#include <stdexcept>

namespace qserver {
namespace {

const iconv_t kNone = reinterpret_cast<iconv_t>(-1);

bool IsAscii(const std::string& text) {
    for (unsigned char ch : text) {
        if (ch >= 0x80) {
            return false;
        }
    }
    return true;
}

// The bytes of the sequence that begins at in (at least 1, at most left) to skip when it does not
// convert: a whole UTF-8 character, or a GBK lead byte with its trailing byte.
size_t SkipLength(const char* in, size_t left, bool fromUtf8) {
    const auto lead = static_cast<unsigned char>(in[0]);
    size_t length = 1;
    if (fromUtf8) {
        length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
    } else if (lead >= 0x81 && lead <= 0xfe && left >= 2) {
        length = 2;
    }
    return length < left ? length : left;
}

}  // namespace

DeskCodePage::DeskCodePage(int codePage) : m_codePage(codePage) {
    if (codePage == 65001) {
        return;
    }
    m_toDesk = iconv_open("GBK", "UTF-8");
    m_fromDesk = iconv_open("UTF-8", "GBK");
    if (m_toDesk == kNone || m_fromDesk == kNone) {
        // glibc's gconv modules are part of libc6; without them no GBK desk can be served.
        throw std::runtime_error("iconv cannot convert between UTF-8 and GBK");
    }
}

DeskCodePage::~DeskCodePage() {
    if (m_toDesk != kNone) {
        iconv_close(m_toDesk);
    }
    if (m_fromDesk != kNone) {
        iconv_close(m_fromDesk);
    }
}

std::string DeskCodePage::Convert(iconv_t cd, const std::string& in, size_t& failures,
                                  bool fromUtf8) {
    failures = 0;
    std::string out;
    out.resize(in.size() * 2 + 8);
    char* source = const_cast<char*>(in.data());
    size_t sourceLeft = in.size();
    size_t written = 0;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    while (sourceLeft > 0) {
        char* target = &out[written];
        size_t targetLeft = out.size() - written;
        const size_t result = iconv(cd, &source, &sourceLeft, &target, &targetLeft);
        written = out.size() - targetLeft;
        if (result != static_cast<size_t>(-1)) {
            break;
        }
        if (errno == E2BIG) {
            out.resize(out.size() * 2);
            continue;
        }
        // EILSEQ (no such character on the other side, or a broken sequence) or EINVAL (the text
        // ends inside a sequence): one "?" for the sequence, and on.
        if (written + 1 > out.size()) {
            out.resize(out.size() * 2);
        }
        out[written++] = '?';
        ++failures;
        const size_t skip = SkipLength(source, sourceLeft, fromUtf8);
        source += skip;
        sourceLeft -= skip;
    }
    out.resize(written);
    return out;
}

std::string DeskCodePage::ToDesk(const std::string& utf8) {
    std::string scratch;
    return std::string(ToDesk(utf8, scratch));
}

std::string_view DeskCodePage::ToDesk(const std::string& utf8, std::string& scratch) {
    if (m_toDesk == kNone || IsAscii(utf8)) {
        return utf8;
    }
    size_t failures = 0;
    scratch = Convert(m_toDesk, utf8, failures, true);
    return scratch;
}

bool DeskCodePage::FromDesk(const std::string& text, std::string& utf8) {
    if (m_fromDesk == kNone || IsAscii(text)) {
        utf8 = text;
        return true;
    }
    size_t failures = 0;
    utf8 = Convert(m_fromDesk, text, failures, false);
    return failures == 0;
}

bool DeskCodePage::Representable(const std::string& utf8) {
    if (m_toDesk == kNone || IsAscii(utf8)) {
        return true;
    }
    size_t failures = 0;
    Convert(m_toDesk, utf8, failures, true);
    return failures == 0;
}

}  // namespace qserver
