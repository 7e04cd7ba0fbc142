// board::TicketPrinter: sends a kiosk's printed tickets to its printer, a device file (a USB or
// parallel printer: /dev/usb/lp0) or a raw network printer's port (TCP 9100, "JetDirect"), off
// the loop's thread: a printer that is missing, refuses, or stops taking paper never stalls the
// board.
//
// One thread per printer takes the tickets in order; each is written whole within timeoutMs from
// the moment it is begun (the device opened or the connection made, then every byte written,
// with poll), or fails. Each ticket gets its own open (or connection), closed after it, so that a
// printer unplugged and plugged in again, or restarted, takes the next ticket. At most kMaxWaiting
// tickets wait; past them a ticket fails at once, so that a stuck printer never gathers a queue
// of tickets nobody waits for any more. A ticket's result (its error as a sentence for the log)
// is handed to the callback on the loop's thread. The destructor ends the thread within a moment:
// a ticket in progress is abandoned, the waiting ones dropped, their callbacks never called.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CEventLoop;

namespace board {

// A kiosk device's printer (BoardConfig: kiosk.devices[].printer).
struct PrinterSettings {
    std::string device;  // a device file; or
    std::string host;    // a network printer's address,
    uint16_t port = 9100;
    unsigned timeoutMs = 10000;
    int codePage = 936;  // TicketPrinterBytes.h

    bool Enabled() const { return !device.empty() || !host.empty(); }
    bool operator==(const PrinterSettings& other) const {
        return device == other.device && host == other.host && port == other.port &&
               timeoutMs == other.timeoutMs && codePage == other.codePage;
    }
    bool operator!=(const PrinterSettings& other) const { return !(*this == other); }
};

class TicketPrinter {
public:
    static constexpr size_t kMaxWaiting = 8;

    // error: empty when printed; else why not, as a sentence naming the printer.
    using Done = std::function<void(const std::string& error)>;

    // REQUIRES: settings.Enabled(). Throws when the loop refuses a watch or no thread starts.
    TicketPrinter(CEventLoop& loop, PrinterSettings settings);
    ~TicketPrinter();
    TicketPrinter(const TicketPrinter&) = delete;
    TicketPrinter& operator=(const TicketPrinter&) = delete;

    // Queues the bytes; done is called on the loop's thread.
    void Print(std::string bytes, Done done);
    // The device file, or host:port.
    std::string Target() const;
    const PrinterSettings& Settings() const { return m_settings; }

private:
    struct Job {
        std::string bytes;
        Done done;
        std::string error;
    };
    void Run();
    // Writes the bytes; the error, empty when written.
    std::string Send(const std::string& bytes);
    // Calls the callbacks of the finished jobs (on the loop's thread).
    void Deliver();

    CEventLoop& m_loop;
    PrinterSettings m_settings;
    int m_wake = -1;  // eventfd: finished jobs wait (the loop watches it)
    int m_stop = -1;  // eventfd: the thread ends (every poll of the thread watches it)
    unsigned m_watch = 0;
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<Job> m_waiting;  // under m_mutex
    std::vector<Job> m_done;    // under m_mutex
    bool m_stopping = false;    // under m_mutex
    std::thread m_thread;
};

}  // namespace board
