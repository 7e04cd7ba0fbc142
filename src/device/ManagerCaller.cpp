// The byte frames of the hardware caller and their synchronous writes to the host's line.
#include "device/ManagerCaller.h"

#include <cstring>

#include "platform/CodePage.h"
#include "platform/File.h"
#include "platform/Thread.h"
#include "protocol/ResultCodes.h"

namespace {

constexpr DWORD kBeepFrameLength = 3;
constexpr DWORD kShowFrameLength = 9;
constexpr size_t kShowTextBytes = 6;
// The device needs this pause after every frame before it takes the next one.
constexpr DWORD kFramePauseMs = 30;

// The low 8 bits of the leading decimal number of the address text (leading white space, an
// optional sign, the digits up to the first other character; 0 without digits). Reduced as it
// is read, so that no length of digits can overflow.
unsigned DeviceAddress(const CString& phyAddr) {
    const char* text = phyAddr.GetString();
    while (IsTrimSpace(*text)) {
        ++text;
    }
    const bool negative = *text == '-';
    if (*text == '-' || *text == '+') {
        ++text;
    }
    unsigned value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = (value * 10 + static_cast<unsigned>(*text - '0')) & 0xFF;
    }
    return negative ? (0x100 - value) & 0xFF : value;
}

void WriteHeader(unsigned char* frame, const CString& phyAddr, char command) {
    const unsigned address = DeviceAddress(phyAddr);
    frame[0] = static_cast<unsigned char>(0x80 | (address & 0x3F));
    frame[1] = static_cast<unsigned char>(0xC0 | ((address >> 6) & 0x03));
    frame[2] = static_cast<unsigned char>(command);
}

}  // namespace

CManagerCaller::CManagerCaller(HWND window, const CString& phyAddr)
    : m_phyAddr(phyAddr), m_window(window) {}

DWORD CManagerCaller::Beep() {
    unsigned char frame[kBeepFrameLength] = {};
    WriteHeader(frame, m_phyAddr, 'L');
    return WriteFrame(frame, kBeepFrameLength);
}

DWORD CManagerCaller::Show(const CString& text) {
    unsigned char frame[kShowFrameLength] = {};
    WriteHeader(frame, m_phyAddr, 'W');
    // Whole characters of the current code page only: the device would show half a double-byte
    // character as garbage. What does not fit stays 0x00.
    const size_t length = static_cast<size_t>(text.GetLength());
    size_t used = 0;
    while (used < length) {
        const size_t charLength = MbCharLength(text.GetString(), length, used);
        if (used + charLength > kShowTextBytes) {
            break;
        }
        std::memcpy(frame + 3 + used, text.GetString() + used, charLength);
        used += charLength;
    }
    return WriteFrame(frame, kShowFrameLength);
}

DWORD CManagerCaller::WriteFrame(const unsigned char* frame, DWORD length) {
    // Without a line there is nothing to write and no device to wait for.
    if (m_handle == nullptr) {
        return RESULT_DONE;
    }
    // The device reports nothing back; a failed or short write is not retried.
    WriteFile(m_handle, frame, length, nullptr, nullptr);
    Sleep(kFramePauseMs);
    return RESULT_DONE;
}
