// CScratchString: a string of the thread's own, lent for the life of the object.
//
// A text that is copied again and again (the payload of every received text, the head of an
// event) would allocate on every copy longer than a string's own buffer. A scratch string hands
// back its buffer when it is destroyed, and the next one made on the thread takes it over, so
// that steady traffic allocates only while the longest text grows. Scratch strings alive at the
// same time (a delivery nested in a handler) each have a buffer of their own.
//
// REQUIRES: a scratch string is a local variable of the thread that uses it.
#pragma once

#include "platform/CString.h"

class CScratchString {
public:
    CScratchString();
    ~CScratchString();
    CScratchString(const CScratchString&) = delete;
    CScratchString& operator=(const CScratchString&) = delete;

    // The string, empty when lent; its contents are the holder's until the scratch string ends.
    CString& operator*() { return m_string; }
    CString* operator->() { return &m_string; }

private:
    CString m_string;
};
