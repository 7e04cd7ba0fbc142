// DeskCodePage: the conversion between the server's texts, always UTF-8 (the configuration, the
// store, the log), and the code page the desks use (the configuration's "codepage"): 936 (GBK,
// the desks' default) or 65001 (UTF-8, nothing to convert).
//
// Every text the server sends is converted with ToDesk, every text it receives with FromDesk, so
// that a name reaches a GBK desk as GBK and a GBK name typed at a desk is kept as UTF-8. A text
// of ASCII bytes only (every key of the protocol) passes unchanged without a conversion. A
// character a desk cannot hold becomes "?" on its way out (the configuration refuses names that
// GBK cannot hold, Representable); a text a desk sends that is not valid in its code page is
// reported, so that the server refuses it rather than keep a name with a "?" in it.
//
// Conversions use glibc's iconv. An object serves one thread.
#pragma once

#include <iconv.h>

#include <string>
#include <string_view>

namespace qserver {

class DeskCodePage {
public:
    // REQUIRES: codePage is 936 or 65001 (ValidateConfig checks it).
    explicit DeskCodePage(int codePage);
    ~DeskCodePage();
    DeskCodePage(const DeskCodePage&) = delete;
    DeskCodePage& operator=(const DeskCodePage&) = delete;

    int CodePage() const { return m_codePage; }
    // UTF-8 to the desks' code page.
    std::string ToDesk(const std::string& utf8);
    // The same without a copy where none is needed: utf8 itself when it passes unchanged, else
    // scratch holding the conversion (the view lives as long as both).
    std::string_view ToDesk(const std::string& utf8, std::string& scratch);
    // The desks' code page to UTF-8, in utf8; false when a byte sequence of text is not a
    // character of the code page (utf8 then holds a "?" in its place). With 65001 text is taken
    // as it is (the names' own checks find broken UTF-8).
    bool FromDesk(const std::string& text, std::string& utf8);
    // Whether every character of utf8 (valid UTF-8) can be written in the desks' code page.
    bool Representable(const std::string& utf8);

private:
    // Converts with cd; each sequence that does not convert becomes "?" (its count in failures).
    std::string Convert(iconv_t cd, const std::string& in, size_t& failures, bool fromUtf8);

    int m_codePage;
    iconv_t m_toDesk = reinterpret_cast<iconv_t>(-1);
    iconv_t m_fromDesk = reinterpret_cast<iconv_t>(-1);
};

}  // namespace qserver
