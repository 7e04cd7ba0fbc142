/*
 * Reads a worker's record and composes the spoken and the displayed form of a call. The
 * FillSoundMsg and FillShowMsg overloads check their input, then leave the slices to AppendCall
 * and AppendShow, which the client and the by-id forms share. The spoken words, and the waiting
 * text of an idle display, come from m_words, so FromString has to run before a clinic's own words
 * can appear. Desks, queues and clients are only read, and the message receives copies of their
 * texts.
 */
#include "siblings/tessera/Blackcoat.h"

#include "siblings/marquee/MediaMsg.h"
#include "siblings/tessera/OperateWnd.h"
#include "siblings/tessera/QClient.h"
#include "siblings/tessera/Queue.h"
#include "siblings/tessera/RecordText.h"
#include "text/MessageText.h"

namespace {

// The id as the voice says it: whole with letters, else its digits only (whole when it has no
// digit, so that a call always names the client). ASCII digits are never part of a double-byte
// character in the code pages read here, so a byte scan suffices.
CString SpokenId(const CString& id, int withLetters) {
    // Without the flag "A012" is spoken as "012", leading zeros included, while "VIP" stays whole.
    if (withLetters) {
        return id;
    }
    CString digits;
    for (int i = 0; i < id.GetLength(); ++i) {
        if (id[i] >= '0' && id[i] <= '9') {
            digits += id[i];
        }
    }
    return digits.IsEmpty() ? id : digits;
}

// The id left-padded with "0" to length bytes.
CString PaddedId(const CString& id, int length) {
    // With length 5, "A12" becomes "00A12"; a length of 0 or less changes nothing.
    return id.GetLength() < length ? CString('0', length - id.GetLength()) + id : id;
}

// The name cut to at most length bytes, never inside a character; whole when length <= 0.
CString CutName(const CString& name, int length) {
    if (length <= 0 || name.GetLength() <= length) {
        return name;
    }
    const size_t size = static_cast<size_t>(name.GetLength());
    size_t kept = 0;
    // kept moves on by whole characters and stops before the one that would pass the limit. For
    // three double-byte characters and length 5 it goes 0, 2, 4; the next step would be 6, so 4
    // bytes remain.
    while (kept < size) {
        const size_t next = kept + MbCharLength(name.GetString(), size, kept);
        if (next > static_cast<size_t>(length)) {
            break;
        }
        kept = next;
    }
    return name.Left(static_cast<int>(kept));
}

using Words = CAnnouncementWords;

// Adds an opening slice, an optional name slice and a closing slice, so the result is 2 or 3. With
// the built-in words, spoken id "012", no name, no desk and no previous queue, it adds "请012号" and
// "就诊" and returns 2.
int AppendCall(const Words& words, CMediaMsg& message, const CString& spokenId, const CString& name,
               COperateWnd* desk, CQueue* previousQueue) {
    static const char* const kCall[] = {"%Queue%", "%Id%"};
    // Values pair with the names in kCall by position, and the count passed to Expand must match
    // both arrays.
    const CString callValues[] = {
        previousQueue != nullptr ? previousQueue->GetShowName() : CString(), spokenId};
    message.AddCallSlice(Words::Expand(words.Get(Words::kVoiceCall), kCall, callValues, 2));
    int slices = 1;
    if (!name.IsEmpty()) {
        message.AddCallSlice(name);
        ++slices;
    }
    static const char* const kDesk[] = {"%Desk%"};
    if (desk != nullptr) {
        const CString deskValues[] = {desk->GetCallName()};
        message.AddCallSlice(Words::Expand(words.Get(Words::kVoiceDesk), kDesk, deskValues, 1));
    } else {
        // This word is added without Expand, so a placeholder in it would stay as literal text.
        message.AddCallSlice(words.Get(Words::kVoiceNoDesk));
    }
    return slices + 1;
}

// The separator is added only when something already stands before the text, and it takes the
// colour of the text that follows it. Skipping an empty text therefore leaves no stray space.
void AppendPiece(CColorString& shown, const CString& separator, const CString& text, DWORD color) {
    if (!text.IsEmpty()) {
        shown += CColorString(shown.IsEmpty() ? text : separator + text, color);
    }
}

int AppendShow(CMediaMsg& message, const CString& lcdAddress, const CString& id,
               const CString& name, COperateWnd* desk) {
    CColorString shown;
    AppendPiece(shown, " ", id, SHOW_COLOR_NUMBER);
    AppendPiece(shown, " ", name, SHOW_COLOR_NAME);
    if (desk != nullptr) {
        AppendPiece(shown, " ", desk->GetCallName(), SHOW_COLOR_DESK);
    }
    message.AddColorShowSlice(shown, lcdAddress);
    return 1;
}

}  // namespace

DWORD CBlackcoat::FromString(const CString& text) {
    const CString head = RecordHead(text);
    const CString id = GetStrValue(head, "/Id");
    if (id.IsEmpty()) {
        return 1;
    }
    // Members are assigned only after the id check, which is what keeps a rejected record
    // unchanged.
    m_id = id;
    m_name = GetStrValue(head, "/Name");
    m_password = GetStrValue(head, "/Password");
    ReadList(GetStrValue(head, "/QueueIds"), m_queueIds);
    // Unlike the name and password, words missing from this text keep their earlier value when an
    // object is filled again.
    m_words.FromRecord(head);
    return 0;
}

CString CBlackcoat::ToString() const {
    // The escaped temporaries live until the whole expression ends, so their GetString pointers
    // stay valid during the call. The password is left out on purpose of the format.
    return FormatString("/Id %s/Name %s/QueueIds %s", EscapeValue(m_id).GetString(),
                        EscapeValue(m_name).GetString(),
                        EscapeValue(JoinList(m_queueIds)).GetString()) +
           m_words.ToRecord();
}

void CBlackcoat::Release() {
    // The destructor is private, so this is how callers dispose of a worker; the object must come
    // from new.
    delete this;
}

int CBlackcoat::FillSoundMsg(CQClient* client, COperateWnd* desk, CQueue* previousQueue,
                             CMediaMsg& message, int mediaWithLetter) {
    if (client == nullptr || client->GetId(0).IsEmpty()) {
        return 0;
    }
    return AppendCall(m_words, message, SpokenId(client->GetId(0), mediaWithLetter),
                      client->GetName(0), desk, previousQueue);
}

int CBlackcoat::FillSoundMsg(const CString& clientId, COperateWnd* desk, CQueue* previousQueue,
                             CMediaMsg& message) {
    if (clientId.IsEmpty()) {
        return 0;
    }
    // The id goes in as given, without the digit filter of SpokenId, and the empty name suppresses
    // the name slice.
    return AppendCall(m_words, message, clientId, CString(), desk, previousQueue);
}

int CBlackcoat::FillShowMsg(CQClient* client, COperateWnd* desk, int clientIdLength,
                            int clientNameLength, CQueue*, CMediaMsg& message,
                            const CString& lcdAddress, CQueue* parentQueue, int) {
    // A client takes precedence: the parent queue matters only when there is none.
    if (client != nullptr) {
        return AppendShow(message, lcdAddress, PaddedId(client->GetId(0), clientIdLength),
                          CutName(client->GetName(0), clientNameLength), desk);
    }
    if (parentQueue == nullptr) {
        return 0;
    }
    CColorString shown;
    AppendPiece(shown, " ", parentQueue->GetShowName(), SHOW_COLOR_NAME);
    static const char* const kCount[] = {"%Count%"};
    // For a queue shown as "内科" with 5 clients, the built-in words give "内科 等候5人", the name and
    // the count text in different colours.
    const CString countValues[] = {
        FormatString("%u", static_cast<unsigned>(parentQueue->GetCount(1)))};
    AppendPiece(shown, " ", Words::Expand(m_words.Get(Words::kLedWaiting), kCount, countValues, 1),
                SHOW_COLOR_NUMBER);
    message.AddColorShowSlice(shown, lcdAddress);
    return 1;
}

int CBlackcoat::FillShowMsg(const CString& clientId, COperateWnd* desk, int clientIdLength, int,
                            CQueue*, CMediaMsg& message, const CString& lcdAddress) {
    if (clientId.IsEmpty()) {
        return 0;
    }
    // The name length parameter is unused because no name is known here; the empty name drops that
    // piece.
    return AppendShow(message, lcdAddress, PaddedId(clientId, clientIdLength), CString(), desk);
}
