// CMediaMsg: one announcement for the voice output and the LED displays.
//
// Call slices are the spoken texts in speaking order; show slices are coloured texts, each for
// one LED address. A message is a value: copies are deep and independent. A message that the
// library hands to the host (NotifyMedia) was made with new and belongs to the host, which
// deletes it.
#pragma once

#include "platform/CString.h"
#include "platform/PtrList.h"
#include "siblings/marquee/ColorString.h"

// Bits of a message's state word.
constexpr DWORD MEDIA_CALLED = 0x1;
constexpr DWORD MEDIA_SHOWED = 0x2;
constexpr DWORD MEDIA_ROOL = 0x4;

class CMediaMsg {
public:
    struct ShowSlice {
        CColorString text;
        CString ledAddress;
    };

    CMediaMsg();
    CMediaMsg(const CMediaMsg& other);
    CMediaMsg& operator=(const CMediaMsg& other);
    virtual ~CMediaMsg();

    // CString pointers, owned by the message.
    const CPtrList& GetCallSlices() const { return m_callSlices; }
    // ShowSlice pointers, owned by the message.
    const CPtrList& GetShowSlices() const { return m_showSlices; }
    void AddCallSlice(const CString& text);
    void AddColorShowSlice(const CColorString& text, const CString& ledAddress);
    // Removes every slice.
    void ClearSlices();

    DWORD GetState() const { return m_state; }
    // SetState sets the given bits, ClearState clears them.
    void SetState(DWORD bits) { m_state |= bits; }
    void ClearState(DWORD bits) { m_state &= ~bits; }
    void SetCalled(BOOL on = TRUE) { Set(MEDIA_CALLED, on); }
    void SetShowed(BOOL on = TRUE) { Set(MEDIA_SHOWED, on); }
    void SetRool(BOOL on = TRUE) { Set(MEDIA_ROOL, on); }
    // The rool bit itself: 4 or 0.
    DWORD GetRool() const { return m_state & MEDIA_ROOL; }
    // 1 when there are no call slices, else the called bit as 0 or 1.
    BOOL IsAlreadyCall() const;
    // 1 when there are no show slices, else the showed bit as 0 or 1.
    BOOL IsAlreadyShow() const;

    const CString& GetId() const { return m_id; }
    void SetId(const CString& id) { m_id = id; }
    int GetCallCount() const { return m_callCount; }
    // Adds n to the call count and returns the new count.
    int AddCallCount(int n = 1) { return m_callCount += n; }

private:
    void Set(DWORD bit, BOOL on) { on ? SetState(bit) : ClearState(bit); }
    void CopyFrom(const CMediaMsg& other);

    CPtrList m_callSlices;
    CPtrList m_showSlices;
    DWORD m_state = 0;
    CString m_id;
    int m_callCount = 0;
};
