/*
 * Rebuilds all the converted texts together when a read finds the code page changed, so a returned
 * reference lasts only until then.
 */
#include "platform/CodePageTexts.h"

CCodePageTexts::CCodePageTexts(std::initializer_list<const char*> utf8) : m_utf8(utf8) {}

const CString& CCodePageTexts::operator[](size_t index) {
    if (m_codePage != _getmbcp()) {
        m_converted.clear();
        for (const char* text : m_utf8) {
            m_converted.push_back(FromUtf8(text));
        }
        m_codePage = _getmbcp();
    }
    return m_converted[index];
}
