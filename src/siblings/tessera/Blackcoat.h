// CBlackcoat: a service worker (a doctor or a clerk), and the composition of the announcement of
// a call: what is spoken and what the desk's display shows.
//
// Record text: "/Id", "/Name", "/Password" and "/QueueIds" (entries separated by ",", each
// "queueId" or "queueId|more"). Created with new, filled with FromString, disposed of with
// Release.
//
// The words of an announcement are written in the current code page (GBK bytes under 936, UTF-8
// under 65001). The exact words, their order and colours are documented at FillSoundMsg and
// FillShowMsg; a null desk, client or queue leaves out the words that would name it.
#pragma once

#include "platform/CString.h"
#include "platform/StringArray.h"

class CQClient;
class COperateWnd;
class CQueue;
class CMediaMsg;

class CBlackcoat {
public:
    CBlackcoat() = default;

    // 0 when read; 1 when rejected (no "/Id"), the record unchanged.
    DWORD FromString(const CString& text);
    // The record text without its password (records leave the library only this way).
    CString ToString() const;
    void Release();

    const CString& GetId() const { return m_id; }
    const CString& GetName() const { return m_name; }
    const CString& GetPassword() const { return m_password; }
    // The worker's queue entries, in priority order.
    CStringArray& GetQueueIds() { return m_queueIds; }
    const CStringArray& GetQueueIds() const { return m_queueIds; }

    // Appends the spoken phrases of a call to message's call slices; returns the number of slices
    // appended.
    int FillSoundMsg(CQClient* client, COperateWnd* desk, CQueue* previousQueue,
                     CMediaMsg& message, int mediaWithLetter);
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
};
