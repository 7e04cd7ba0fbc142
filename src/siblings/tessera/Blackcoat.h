// CBlackcoat: a service worker (a doctor or a clerk), and the composition of the announcement of
// a call: what is spoken and what the desk's display shows.
//
// Record text: "/Id", "/Name", "/Password" and "/QueueIds" (entries separated by ",", each
// "queueId" or "queueId|more"), read from the text before its first section marker. Created with
// new, filled with FromString, disposed of with Release.
//
// The words of an announcement are the clinic's, carried by the record ("/VoiceCall" ...,
// AnnouncementWords.h), else the built-in Chinese ones, written in the current code page (GBK
// bytes under 936, UTF-8 under 65001). Below, [x] stands for a text that is left out when its
// source is null or empty; the words are the built-in ones.
//
// Spoken (FillSoundMsg), as call slices in this order:
//   1. "请" [previous queue's show name] spoken id "号"     (voiceCall)
//   2. [client name]                      (a slice only when the name is not empty)
//   3. "到" desk call name "就诊"          (voiceDesk; without a desk: "就诊", voiceNoDesk)
// The spoken id is the client id with its letters when the media-with-letter flag is set, else
// its digits only (the whole id when it has no digit). The by-id form has no name slice and
// speaks the id as given. A null client or an empty id appends nothing.
// Example: "请内科A012号", "张三", "到三诊室就诊".
//
// Shown (FillShowMsg), one show slice for the LCD address, its pieces in this order:
//   id        the client id (all of it, letters too), left-padded with "0" to the client id
//             length (a longer id stays whole)                               SHOW_COLOR_NUMBER
//   name      " " and the client name, cut to at most the client name length in bytes, never
//             inside a character (a length of 0 or less: the whole name)       SHOW_COLOR_NAME
//   desk      " " and the desk call name                                       SHOW_COLOR_DESK
// A piece whose text is empty is left out, and the first piece present has no leading " ". The
// by-id form has no name piece. With a null client the desk is idle: given a parent queue, the
// slice shows " "-separated the queue's show name (SHOW_COLOR_NAME) and "等候" count "人", the
// number of its waiting clients (SHOW_COLOR_NUMBER, ledWaiting); without a parent queue, or for an
// empty id given to the by-id form, nothing is appended. The previous queue and the
// media-with-letter flag do not change the display.
#pragma once

#include "platform/CString.h"
#include "platform/StringArray.h"
#include "siblings/tessera/AnnouncementWords.h"

class CQClient;
class COperateWnd;
class CQueue;
class CMediaMsg;

// Colours of the desk display, as 0x00BBGGRR values.
constexpr DWORD SHOW_COLOR_NUMBER = 0x000000FF;  // red
constexpr DWORD SHOW_COLOR_NAME = 0x0000FF00;    // green
constexpr DWORD SHOW_COLOR_DESK = 0x0000FFFF;    // yellow

class CBlackcoat {
public:
    CBlackcoat() = default;

    // 0 when read; 1 when rejected (no "/Id"), the record unchanged.
    DWORD FromString(const CString& text);
    // The record text without its password (records leave the library only this way), with the
    // announcement words the record carried.
    CString ToString() const;
    void Release();

    const CString& GetId() const { return m_id; }
    const CString& GetName() const { return m_name; }
    const CString& GetPassword() const { return m_password; }
    // The worker's queue entries, in priority order.
    CStringArray& GetQueueIds() { return m_queueIds; }
    const CStringArray& GetQueueIds() const { return m_queueIds; }
    // The words of the announcements of this worker's clinic.
    const CAnnouncementWords& GetWords() const { return m_words; }

    // Appends the spoken phrases of a call to message's call slices; returns the number of slices
    // appended.
    int FillSoundMsg(CQClient* client, COperateWnd* desk, CQueue* previousQueue, CMediaMsg& message,
                     int mediaWithLetter);
    // The same for a client known by its id only.
    int FillSoundMsg(const CString& clientId, COperateWnd* desk, CQueue* previousQueue,
                     CMediaMsg& message);

    // Appends one show slice for lcdAddress: the call as the desk's display shows it. Returns
    // the number of show slices appended (1, or 0 when there is nothing to show).
    int FillShowMsg(CQClient* client, COperateWnd* desk, int clientIdLength, int clientNameLength,
                    CQueue* previousQueue, CMediaMsg& message, const CString& lcdAddress,
                    CQueue* parentQueue, int mediaWithLetter);
    // The same for a client known by its id only.
    int FillShowMsg(const CString& clientId, COperateWnd* desk, int clientIdLength,
                    int clientNameLength, CQueue* previousQueue, CMediaMsg& message,
                    const CString& lcdAddress);

private:
    ~CBlackcoat() = default;

    CString m_id;
    CString m_name;
    CString m_password;
    CStringArray m_queueIds;
    CAnnouncementWords m_words;
};
