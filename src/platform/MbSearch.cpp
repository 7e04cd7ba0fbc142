#include "platform/MbSearch.h"

#include <algorithm>
#include <cstring>

CMbSearch::CMbSearch(const CString& text)
    : m_text(text.Str()), m_multibyte(_getmbcp() == CP_GBK || _getmbcp() == CP_UTF8_MB) {}

int CMbSearch::Find(const char* sub, size_t subLength, int from) {
    if (from < 0 || static_cast<size_t>(from) > m_text.size()) {
        return -1;
    }
    if (subLength == 0) {
        return from;
    }
    const size_t first = FindBytes(sub, subLength, static_cast<size_t>(from));
    // A sub whose first byte cannot continue a character begins one wherever it occurs (every
    // key and most markers start with such a byte): no walk is needed.
    if (!m_multibyte || !MbCanContinue(static_cast<unsigned char>(sub[0]))) {
        return first == std::string::npos ? -1 : static_cast<int>(first);
    }
    // No match can begin between an offset that Begins rejected and the start it reached.
    for (size_t at = first; at != std::string::npos;
         at = FindBytes(sub, subLength, std::max(at + 1, m_start))) {
        if (Begins(at)) {
            return static_cast<int>(at);
        }
    }
    return -1;
}

// Keys and markers share their first byte with many bytes of a text ("/" begins every field):
// the second byte is compared in line before the rest, so that most candidates cost no call.
size_t CMbSearch::FindBytes(const char* sub, size_t subLength, size_t from) const {
    const char* const text = m_text.data();
    const size_t size = m_text.size();
    if (from > size || size - from < subLength) {
        return std::string::npos;
    }
    const char* at = text + from;
    const char* const last = text + (size - subLength);
    while (at <= last) {
        at = static_cast<const char*>(std::memchr(at, sub[0], static_cast<size_t>(last - at) + 1));
        if (at == nullptr) {
            return std::string::npos;
        }
        if (subLength == 1 ||
            (at[1] == sub[1] && std::memcmp(at + 2, sub + 2, subLength - 2) == 0)) {
            return static_cast<size_t>(at - text);
        }
        ++at;
    }
    return std::string::npos;
}

bool CMbSearch::Begins(size_t offset) {
    if (offset < m_start) {
        m_start = 0;
    }
    m_start = MbStartAtOrAfter(m_text.data(), m_text.size(), m_start, offset);
    return m_start == offset;
}
