/*
 * Keeps a clinic's announcement words as overrides of built-in texts and fills in their
 * placeholders. FromRecord and Set mark a word as given, Get falls back to the built-in text for
 * an unmarked one, and ToRecord writes just the marked ones. Expand uses none of that state, and
 * ForRows gives each thread its own instance.
 */
#include "siblings/tessera/AnnouncementWords.h"

#include "platform/CodePageTexts.h"
#include "text/MessageText.h"

namespace {

// Both this table and the texts in BuiltIn are indexed by Word, so a new word needs its entry at
// the same position in each.
const char* const kKeys[CAnnouncementWords::kWordCount] = {
    "/VoiceCall",      "/VoiceDesk",        "/VoiceNoDesk",   "/LedWaiting",
    "/StateSuspended", "/StateReturnVisit", "/StateAssigned", "/StateNormal"};

const CString& BuiltIn(CAnnouncementWords::Word word) {
    thread_local CCodePageTexts words{
        "请%Queue%%Id%号", "到%Desk%就诊", "就诊", "等候%Count%人", "挂起", "复诊", "指定", "正常"};
    return words[word];
}

}  // namespace

void CAnnouncementWords::FromRecord(const CString& head) {
    for (int word = 0; word < kWordCount; ++word) {
        // Tests for the key, not for a non-empty value: a word sent empty counts as given and
        // replaces the built-in one.
        if (HasKey(head, kKeys[word])) {
            m_given[word] = GetStrValue(head, kKeys[word]);
            m_has[word] = true;
        }
    }
}

CString CAnnouncementWords::ToRecord() const {
    CString record;
    for (int word = 0; word < kWordCount; ++word) {
        if (m_has[word]) {
            record += CString(kKeys[word]) + " " + EscapeValue(m_given[word]);
        }
    }
    return record;
}

const CString& CAnnouncementWords::Get(Word word) const {
    return m_has[word] ? m_given[word] : BuiltIn(word);
}

void CAnnouncementWords::Set(Word word, const CString& text) {
    m_given[word] = text;
    m_has[word] = true;
}

// Scans the text once; inserted values are not scanned again, so a "%Id%" inside a queue name
// stays literal. With "Number %Queue% %Id%" and the values "" and "12", the empty queue swallows
// the space after it and the result is "Number 12".
CString CAnnouncementWords::Expand(const CString& text, const char* const* names,
                                   const CString* values, int count) {
    CString out;
    const int length = text.GetLength();
    int at = 0;
    while (at < length) {
        int matched = -1;
        if (text[at] == '%') {
            for (int i = 0; i < count; ++i) {
                const int nameLength = static_cast<int>(std::char_traits<char>::length(names[i]));
                if (text.Mid(at, nameLength) == names[i]) {
                    matched = i;
                    break;
                }
            }
        }
        if (matched < 0) {
            // A "%" that starts no known name is copied like other text.
            out += text[at++];
            continue;
        }
        at += static_cast<int>(std::char_traits<char>::length(names[matched]));
        if (!values[matched].IsEmpty()) {
            out += values[matched];
        } else if (at < length && text[at] == ' ') {
            ++at;  // the space after an empty value
        } else if (!out.IsEmpty() && out[out.GetLength() - 1] == ' ') {
            out = out.Left(out.GetLength() - 1);  // else the space before it
        }
    }
    return out;
}

CAnnouncementWords& CAnnouncementWords::ForRows() {
    thread_local CAnnouncementWords words;
    return words;
}
