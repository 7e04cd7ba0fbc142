// The message text operations on any bytes, and the escape: a value inserted with EscapeValue is
// read back exactly by GetStrValue and can neither add nor cut a field.
//
// Input: the first byte chooses the code page (GBK, UTF-8 or single-byte); the rest is split at
// its first NUL into a value and a text (the whole rest serves as both when there is none).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "varnet.h"

namespace {

void Require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// The documented limits of the escape: the literal "#(20)" always reads back as a space, and
// white space other than the space at either end is trimmed away.
bool Escapable(const std::string& value) {
    if (value.find("#(20)") != std::string::npos) {
        return false;
    }
    auto edge = [](char ch) { return ch != ' ' && IsTrimSpace(ch); };
    return value.empty() || (!edge(value.front()) && !edge(value.back()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    static const int kCodePages[] = {936, 65001, 1252};
    _setmbcp(kCodePages[data[0] % 3]);
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const size_t nul = rest.find('\0');
    const CString value(nul == std::string::npos ? rest : rest.substr(0, nul));
    const CString text(nul == std::string::npos ? rest : rest.substr(nul + 1));

    // Any text, any key: answers within the text, pieces trimmed and never empty.
    const CString key = "/" + value;
    const CString got = GetStrValue(text, key);
    Require(got.GetLength() <= text.GetLength());
    GetIntValue(text, key);
    Require(FindValueEnd(text, 0) <= text.GetLength());
    const int found = FindKey(text, key);
    Require(found < text.GetLength());
    HasKey(text, key);
    for (const char* delimiter : {",", "`|`", "`QClientData`"}) {
        CStringArray pieces;
        SplitString(text, pieces, delimiter);
        for (int i = 0; i < pieces.GetSize(); ++i) {
            CString trimmed = pieces[i];
            Require(!pieces[i].IsEmpty() && trimmed.Trim() == pieces[i]);
        }
    }
    // Reads through an index of the text answer as the reads that search it.
    {
        const CString str = GetStrValue(text, key);
        const int number = GetIntValue(text, key);
        const BOOL has = HasKey(text, key);
        const CString shown = RedactPasswords(text);
        const CFieldIndex fields(text);
        Require(GetStrValue(text, key) == str && GetIntValue(text, key) == number &&
                HasKey(text, key) == has && RedactPasswords(text) == shown);
    }
    const CString redacted = RedactPasswords(text);
    Require(redacted.GetLength() <= text.GetLength());
    Require(GetStrValue(redacted, "/Password").IsEmpty());

    // The escape round trip, with fields before and after the value.
    if (Escapable(value.Str())) {
        const CString escaped = EscapeValue(value);
        const CString line = "/Before b/K " + escaped + "/After a";
        Require(GetStrValue("/K " + escaped, "/K") == value);
        Require(GetStrValue(line, "/K") == value);
        Require(GetStrValue(line, "/Before") == "b");
        Require(GetStrValue(line, "/After") == "a");
    }
    _setmbcp(936);
    return 0;
}
