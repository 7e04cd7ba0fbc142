#include "platform/MbSearch.h"

#include <algorithm>

CMbSearch::CMbSearch(const CString& text)
    : m_text(text.Str()), m_multibyte(_getmbcp() == CP_GBK || _getmbcp() == CP_UTF8_MB) {}

int CMbSearch::Find(const char* sub, size_t subLength, int from) {
    if (from < 0 || static_cast<size_t>(from) > m_text.size()) {
        return -1;
    }
    if (subLength == 0) {
        return from;
    }
    // No match can begin between an offset that Begins rejected and the start it reached.
    for (size_t at = m_text.find(sub, static_cast<size_t>(from), subLength);
         at != std::string::npos; at = m_text.find(sub, std::max(at + 1, m_start), subLength)) {
        if (Begins(at)) {
            return static_cast<int>(at);
        }
    }
    return -1;
}

// Bytes below 0x80 are never part of a multibyte character, so a stretch of them is skipped in
// one step.
bool CMbSearch::Begins(size_t offset) {
    if (!m_multibyte) {
        return true;
    }
    if (offset < m_start) {
        m_start = 0;
    }
    const auto* text = reinterpret_cast<const unsigned char*>(m_text.data());
    while (m_start < offset) {
        const unsigned char* high = text + m_start;
        const unsigned char* end = text + offset;
        while (high < end && *high < 0x80) {
            ++high;
        }
        m_start = static_cast<size_t>(high - text);
        if (m_start < offset) {
            m_start += MbCharLength(m_text.data(), m_text.size(), m_start);
        }
    }
    return m_start == offset;
}
