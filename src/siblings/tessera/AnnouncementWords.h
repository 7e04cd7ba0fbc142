// CAnnouncementWords: the words of a clinic's announcements and list rows, as the server sends
// them in the worker record of the "Login" event (docs/protocol.md), in the current code page.
//
// Templates hold placeholders that the composition fills in:
//   voiceCall    the first spoken slice of a call:   %Queue% (the previous queue's show name)
//                and %Id% (the spoken id)               built-in: "请%Queue%%Id%号"
//   voiceDesk    the last spoken slice, with a desk: %Desk% (its call name)
//                                                       built-in: "到%Desk%就诊"
//   voiceNoDesk  the last spoken slice without a desk   built-in: "就诊"
//   ledWaiting   the idle desk display's count: %Count% built-in: "等候%Count%人"
// and the row state words of an attached queue's list: stateSuspended ("挂起"),
// stateReturnVisit ("复诊"), stateAssigned ("指定"), stateNormal ("正常").
//
// A word the record does not carry (an older server) is the built-in one, so that a desk that
// receives none keeps the words it always had. A placeholder whose value is empty takes one
// space next to it along (the one after it, else the one before it), so that "Number %Queue% %Id%"
// reads "Number 12" without a previous queue.
#pragma once

#include "platform/CString.h"

class CAnnouncementWords {
public:
    enum Word {
        kVoiceCall,
        kVoiceDesk,
        kVoiceNoDesk,
        kLedWaiting,
        kStateSuspended,
        kStateReturnVisit,
        kStateAssigned,
        kStateNormal,
        kWordCount
    };

    // Reads the words a record's head carries ("/VoiceCall" ...); the others stay as they are.
    void FromRecord(const CString& head);
    // The record fields of the words given (none for a built-in word), each "/Key value".
    CString ToRecord() const;

    // The word as given, or the built-in one in the current code page.
    const CString& Get(Word word) const;
    void Set(Word word, const CString& text);

    // template with each "%Name%" of names replaced by its value (the space rule above).
    static CString Expand(const CString& text, const char* const* names, const CString* values,
                          int count);

    // The words the rows of attached queues use on this thread: those of the last worker record
    // read with words on this thread (a host talks to one clinic), built-in before.
    static CAnnouncementWords& ForRows();

private:
    CString m_given[kWordCount];
    bool m_has[kWordCount] = {};
};
