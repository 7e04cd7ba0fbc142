/*
 * Stands in for a serial device by means of a pseudo-terminal. Open hands the master end to
 * m_device, and Received reads the slave end and has Decode turn the bytes into readable lines.
 * Bytes that do not yet make a whole frame stay in m_pending for the next call.
 */
#include "HardwareCaller.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Each frame starts with two address bytes and a command byte; a show frame adds six bytes of
// text, 3 + 6 = 9.
constexpr size_t kBeepFrame = 3;
constexpr size_t kShowFrame = 9;
constexpr size_t kShowText = 6;

std::string Hex(const std::string& bytes) {
    std::string text;
    // The unsigned type prevents sign extension, which would print 9C as FFFFFF9C and overrun the
    // two digits that part has room for.
    for (unsigned char byte : bytes) {
        char part[4];
        std::snprintf(part, sizeof(part), "%s%02X", text.empty() ? "" : " ", byte);
        text += part;
    }
    return text;
}

}  // namespace

CHardwareCaller::CHardwareCaller(HWND window, const CString& phyAddr) : m_device(window, phyAddr) {}

CHardwareCaller::~CHardwareCaller() {
    // Open can fail with only the master open, so each end is checked on its own.
    if (m_slave >= 0) {
        close(m_slave);
    }
    if (m_master >= 0) {
        close(m_master);
    }
}

bool CHardwareCaller::Open(std::string& error) {
    m_master = posix_openpt(O_RDWR | O_NOCTTY);
    if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0) {
        error = std::string("posix_openpt: ") + std::strerror(errno);
        return false;
    }
    const char* name = ptsname(m_master);
    // O_NONBLOCK lets the read loop in Received end when no bytes wait, instead of blocking the
    // caller.
    m_slave = name != nullptr ? open(name, O_RDWR | O_NOCTTY | O_NONBLOCK) : -1;
    if (m_slave < 0) {
        error = std::string("cannot open the device end: ") + std::strerror(errno);
        return false;
    }
    m_path = name;
    // A serial line passes bytes as they are: no echo, no line editing, no translation.
    termios raw{};
    tcgetattr(m_slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(m_slave, TCSANOW, &raw);
    // Handed over last, so that the device gets the line only once it is raw.
    m_device.SetHandle(HandleFromFd(m_master));
    return true;
}

std::vector<std::string> CHardwareCaller::Received() {
    if (m_slave < 0) {
        return {};
    }
    char buffer[256];
    ssize_t count;
    while ((count = read(m_slave, buffer, sizeof(buffer))) > 0) {
        m_pending.append(buffer, static_cast<size_t>(count));
    }
    return Decode(m_pending);
}

std::vector<std::string> CHardwareCaller::Decode(std::string& bytes) {
    std::vector<std::string> frames;
    while (bytes.size() >= kBeepFrame) {
        const auto b0 = static_cast<unsigned char>(bytes[0]);
        const auto b1 = static_cast<unsigned char>(bytes[1]);
        // A frame opens with the bit patterns 10xxxxxx and 110000xx. Anything else costs one byte,
        // which is reported, and the search goes on at the next, so decoding finds its place again
        // after stray bytes.
        if ((b0 & 0xC0) != 0x80 || (b1 & 0xFC) != 0xC0) {
            frames.push_back("unframed byte " + Hex(bytes.substr(0, 1)));
            bytes.erase(0, 1);
            continue;
        }
        // Six low bits come from the first byte, two high bits from the second: 85 C1 gives 5 + 64
        // = 69.
        const unsigned address = (b0 & 0x3Fu) | ((b1 & 0x03u) << 6);
        const char command = bytes[2];
        const size_t length = command == 'W' ? kShowFrame : kBeepFrame;
        // A show frame still missing bytes stays in the buffer until the rest arrives.
        if (bytes.size() < length) {
            break;
        }
        std::string what;
        if (command == 'L') {
            what = "beep";
        } else if (command == 'W') {
            std::string text = bytes.substr(3, kShowText);
            // Short text ends at its first zero byte; without one, find gives npos and all six
            // bytes stay.
            text = text.substr(0, text.find('\0'));
            what = "show \"" + std::string(ToUtf8(text.c_str()).GetString()) + "\"";
        } else {
            what = "unknown command";
        }
        frames.push_back("device " + std::to_string(address) + ": " + what + "  [" +
                         Hex(bytes.substr(0, length)) + "]");
        bytes.erase(0, length);
    }
    return frames;
}
