/*
 * Decides whether a display follows a caller by a linear, exact search through the attached
 * addresses.
 */
#include "siblings/marquee/MediaTextShow.h"

int CMediaTextShow::IsAttachCaller(const CString& phyAddr) const {
    for (int i = 0; i < m_attachOperators.GetSize(); ++i) {
        if (m_attachOperators[i] == phyAddr) {
            return TRUE;
        }
    }
    return FALSE;
}
