/*
 * Holds the slices as raw pointers to heap objects in two untyped lists, so copying, assigning and
 * destroying share the same helpers. CopyFrom rebuilds slices through the two Add methods, and
 * ClearSlices deletes what they created. The state bits travel with the slices and decide,
 * together with the lists, whether speaking or showing is still due.
 */
#include "siblings/marquee/MediaMsg.h"

CMediaMsg::CMediaMsg() = default;

CMediaMsg::CMediaMsg(const CMediaMsg& other) {
    CopyFrom(other);
}

CMediaMsg& CMediaMsg::operator=(const CMediaMsg& other) {
    // Without this check a self-assignment would empty the lists that CopyFrom is about to read.
    if (this != &other) {
        ClearSlices();
        CopyFrom(other);
    }
    return *this;
}

CMediaMsg::~CMediaMsg() {
    ClearSlices();
}

void CMediaMsg::AddCallSlice(const CString& text) {
    m_callSlices.AddTail(new CString(text));
}

void CMediaMsg::AddColorShowSlice(const CColorString& text, const CString& ledAddress) {
    m_showSlices.AddTail(new ShowSlice{text, ledAddress});
}

void CMediaMsg::ClearSlices() {
    while (!m_callSlices.IsEmpty()) {
        // The list stores untyped pointers; the cast must name the type the Add method created, so
        // that its destructor runs.
        delete static_cast<CString*>(m_callSlices.RemoveHead());
    }
    while (!m_showSlices.IsEmpty()) {
        delete static_cast<ShowSlice*>(m_showSlices.RemoveHead());
    }
}

BOOL CMediaMsg::IsAlreadyCall() const {
    return m_callSlices.IsEmpty() || (m_state & MEDIA_CALLED) != 0 ? TRUE : FALSE;
}

BOOL CMediaMsg::IsAlreadyShow() const {
    return m_showSlices.IsEmpty() || (m_state & MEDIA_SHOWED) != 0 ? TRUE : FALSE;
}

// Expects this message to hold no slices.
void CMediaMsg::CopyFrom(const CMediaMsg& other) {
    for (POSITION pos = other.m_callSlices.GetHeadPosition(); pos != nullptr;) {
        AddCallSlice(*static_cast<const CString*>(other.m_callSlices.GetNext(pos)));
    }
    for (POSITION pos = other.m_showSlices.GetHeadPosition(); pos != nullptr;) {
        const auto* slice = static_cast<const ShowSlice*>(other.m_showSlices.GetNext(pos));
        AddColorShowSlice(slice->text, slice->ledAddress);
    }
    m_state = other.m_state;
    m_id = other.m_id;
    m_callCount = other.m_callCount;
}
