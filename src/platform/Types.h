// Basic types of the desk platform: the integer widths, flags and handles that cross the
// library's interface, named as a host ported from the Windows desk platform knows them.
#pragma once

#include <cstdint>

using BOOL = int;
using UINT = unsigned int;
using DWORD = uint32_t;
using WORD = uint16_t;
using BYTE = uint8_t;
using LONG = long;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;
using DWORD_PTR = uintptr_t;
using HANDLE = void*;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// Root of the library's object classes. It carries only the virtual destructor: objects of
// derived classes are destroyed through it (or through their own Release).
class CObject {
public:
    virtual ~CObject() = default;
};
