// CHardwareCaller: the keypad caller of a desk on a pseudo-terminal. The desk side writes
// frames with CManagerCaller on the master end; the device side reads them from the slave end
// and decodes them, so that the log can show what the device received.
#pragma once

#include <string>
#include <vector>

#include "varnet.h"

class CHardwareCaller {
public:
    CHardwareCaller(HWND window, const CString& phyAddr);
    ~CHardwareCaller();
    CHardwareCaller(const CHardwareCaller&) = delete;
    CHardwareCaller& operator=(const CHardwareCaller&) = delete;

    // Opens the pseudo-terminal; false (with a reason) when the system has none to give.
    bool Open(std::string& error);
    const std::string& DevicePath() const { return m_path; }

    void Beep() { m_device.Beep(); }
    void Show(const CString& text) { m_device.Show(text); }
    // The frames the device received since the last call, decoded ("beep", "show \"A012\"").
    std::vector<std::string> Received();

    // Decodes complete frames from the front of bytes (consumed); a partial frame stays.
    static std::vector<std::string> Decode(std::string& bytes);

private:
    CManagerCaller m_device;
    int m_master = -1;
    int m_slave = -1;
    std::string m_path;
    std::string m_pending;
};
