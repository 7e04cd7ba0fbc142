// Handles to open lines (a serial port, a pseudo-terminal) and the synchronous write to them.
#pragma once

#include "platform/Types.h"

#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))

// Wraps an open file descriptor as a handle; the descriptor stays the caller's to close.
HANDLE HandleFromFd(int fd);
// The descriptor of a handle made by HandleFromFd; -1 for a null or invalid handle.
int FdFromHandle(HANDLE handle);

// Writes count bytes to the descriptor of the handle, retrying after EINTR and partial writes.
// Stores the bytes written in *written when given. Returns TRUE when all bytes were written;
// FALSE otherwise, with the errno value as the thread's last error (EBADF for a bad handle).
// overlapped must be null (only synchronous writes exist here).
BOOL WriteFile(HANDLE handle, const void* buffer, DWORD count, DWORD* written, void* overlapped);
