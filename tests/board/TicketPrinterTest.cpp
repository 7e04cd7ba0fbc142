// The kiosk's printed ticket: the ESC/POS bytes of a ticket read back as a printer reads them
// (EscPosReader.h), and the printer's transport against a file, a FIFO that takes no more, a
// network printer played by the test, and a port nobody listens on.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "EscPosReader.h"
#include "TicketPrinter.h"
#include "TicketPrinterBytes.h"
#include "platform/EventLoop.h"
#include "support/FileText.h"
#include "support/TempDir.h"

namespace board {
namespace {

using Clock = std::chrono::steady_clock;

std::tm At(int year, int month, int day, int hour, int minute) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    return tm;
}

std::vector<std::string> Texts(const std::vector<EscPosItem>& items) {
    std::vector<std::string> texts;
    for (const EscPosItem& item : items) {
        if (item.command.empty()) {
            texts.push_back(item.text);
        }
    }
    return texts;
}

// The data the ticket's QR code holds: GS ( k, cn 49, fn 80 (store), m 48, then the data.
std::string QrPayload(const std::vector<EscPosItem>& items) {
    for (const EscPosItem& item : items) {
        if (item.command == "GS ( k" && item.args.size() >= 3 && item.args[1] == 80) {
            return item.args.substr(3);
        }
    }
    return {};
}

TEST(EscPosTicketTest, APrinterReadsTheTicketInTheSitesLanguageAndItsCodePage) {
    struct Case {
        const char* what;
        PrintedTicket ticket;
        std::vector<std::string> texts;  // every text run, in order
        std::vector<std::string> raw;    // bytes the ticket holds as they are
    };
    const std::string url =
        "http://hall-pc.clinic.lan:8080/ticket/0123456789abcdef0123456789abcdef";
    const std::vector<Case> cases = {
        {"a Chinese site, a Chinese printer",
         {i18n::Language::ZhCN, 936, "瓦尔内特医院", "A007", "内科", "一号诊室", 3,
          At(2027, 1, 4, 9, 5), url},
         {"瓦尔内特医院", "A007", "科室：内科", "诊室：一号诊室", "前面还有 3 人",
          "取号时间：2027-01-04 09:05", "扫码查看排队进度"},
         // 内科 and 一号诊室 in GBK, the printer's code page.
         {"\xC4\xDA\xBF\xC6", "\xD2\xBB\xBA\xC5\xD5\xEF\xCA\xD2"}},
        {"an English site, a printer of code page 437, nobody ahead, no room configured",
         {i18n::Language::En, 437, "Varnet General", "B012", "Surgery", "", 0,
          At(2027, 1, 4, 16, 50), url},
         {"Varnet General", "B012", "Queue: Surgery", "You are next", "Taken 2027-01-04 16:50",
          "Scan to follow your ticket"},
         {"Queue: Surgery\n"}},
        {"an English site's Chinese queue name at a Chinese printer",
         {i18n::Language::En, 936, "Clinic", "C001", "儿科", "Room 3", 12, At(2027, 1, 4, 8, 0),
          url},
         {"Clinic", "C001", "Queue: 儿科", "Room: Room 3", "12 ahead of you",
          "Taken 2027-01-04 08:00", "Scan to follow your ticket"},
         {"Queue: \xB6\xF9\xBF\xC6"}},
        {"a Chinese name at a printer of code page 437: printed as '?'",
         {i18n::Language::En, 437, "Clinic", "C002", "儿科 (kids)", "", 1, At(2027, 1, 4, 8, 0),
          url},
         {"Clinic", "C002", "Queue: ?? (kids)", "1 ahead of you", "Taken 2027-01-04 08:00",
          "Scan to follow your ticket"},
         {}},
        {"control characters in the server's names carry no command",
         {i18n::Language::En, 437, "Clinic\x1B@",
          "D\x1D"
          "V\x42",
          "Surgery\x1B"
          "d\x05\x1DVA",
          "", 2, At(2027, 1, 4, 8, 0), url},
         {"Clinic @", "D VB", "Queue: Surgery d  VA", "2 ahead of you", "Taken 2027-01-04 08:00",
          "Scan to follow your ticket"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string bytes = EscPosTicket(c.ticket);
        std::string error;
        const std::vector<EscPosItem> items = ReadEscPos(bytes, error);
        ASSERT_EQ(error, "");
        EXPECT_EQ(Texts(items), c.texts);
        for (const std::string& raw : c.raw) {
            EXPECT_NE(bytes.find(raw), std::string::npos) << raw;
        }
        // Reset first, then the code page: Chinese mode, or out of it and page 437.
        ASSERT_GE(items.size(), 3u);
        EXPECT_EQ(items[0].command, "ESC @");
        if (c.ticket.codePage == 936) {
            EXPECT_EQ(items[1].command, "FS &");
        } else {
            EXPECT_EQ(items[1].command, "FS .");
            EXPECT_EQ(items[2].command, "ESC t");
            EXPECT_EQ(items[2].args, std::string(1, '\0'));
        }
        // The number large (three times wide and high), and only the number.
        for (const EscPosItem& item : items) {
            if (item.command.empty()) {
                EXPECT_EQ(item.size, item.text == Texts(items)[1] ? 0x22 : 0) << item.text;
                EXPECT_EQ(item.chinese, c.ticket.codePage == 936) << item.text;
            }
        }
        // The QR code of the ticket's page: model 2, stored, printed.
        EXPECT_EQ(QrPayload(items), url);
        size_t qr = 0;
        for (const EscPosItem& item : items) {
            qr += item.command == "GS ( k" ? 1 : 0;
        }
        EXPECT_EQ(qr, 5u);
        // The one cut, at the very end: fed to the cutter, a partial cut.
        size_t cuts = 0;
        for (const EscPosItem& item : items) {
            cuts += item.command == "GS V" ? 1 : 0;
        }
        EXPECT_EQ(cuts, 1u);
        EXPECT_EQ(items.back().command, "GS V");
        EXPECT_EQ(items.back().args, std::string("\x42\x00", 2));
        // Centred.
        bool centred = false;
        for (const EscPosItem& item : items) {
            centred = centred || (item.command == "ESC a" && item.args == "\x01");
        }
        EXPECT_TRUE(centred);
    }
}

// The test's reader of the printer's sentences: a ticket whose printing could not be checked
// leaves the patient's screen saying so in the site's language.
TEST(EscPosTicketTest, TheSentenceOfATicketNotPrintedIsInTheSitesLanguage) {
    EXPECT_NE(NotPrintedSentence(i18n::Language::ZhCN).find("号票未能打印"), std::string::npos);
    EXPECT_NE(NotPrintedSentence(i18n::Language::En).find("could not be printed"),
              std::string::npos);
}

// A network printer played by the test: accepts one connection and keeps what it reads until
// the board closes it.
class NetworkPrinter {
public:
    NetworkPrinter() {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(m_listen, 4), 0);
        socklen_t size = sizeof address;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &size);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] {
            const int fd = ::accept(m_listen, nullptr, nullptr);
            char buffer[4096];
            ssize_t n = 0;
            while (fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0) {
                m_bytes.append(buffer, static_cast<size_t>(n));
            }
            if (fd >= 0) {
                ::close(fd);
            }
            m_closed = true;
        });
    }
    ~NetworkPrinter() {
        ::shutdown(m_listen, SHUT_RDWR);
        m_thread.join();
        ::close(m_listen);
    }
    uint16_t Port() const { return m_port; }
    // What arrived, once the connection closed (empty after the time-out).
    std::string Received(int timeoutMs = 10000) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!m_closed && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return m_closed ? m_bytes : std::string();
    }

private:
    int m_listen = -1;
    uint16_t m_port = 0;
    std::string m_bytes;
    std::atomic<bool> m_closed{false};
    std::thread m_thread;
};

// A port of this machine nobody listens on.
uint16_t ClosedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Writes into a pipe until it takes no byte more.
void FillUp(int fd) {
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, "x", 1) > 0) {
    }
}

// Runs the loop until the printer's answer, counting the loop's own timer ticks meanwhile: the
// error (nullopt when none came in time).
std::optional<std::string> PrintAndWait(TicketPrinter& printer, const std::string& bytes,
                                        int& ticks) {
    CEventLoop& loop = CEventLoop::Current();
    std::optional<std::string> result;
    const UINT timer = loop.SetTimer(20, [&ticks] { ++ticks; });
    printer.Print(bytes, [&result](const std::string& error) { result = error; });
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!result && Clock::now() < deadline) {
        loop.RunOnce(50);
    }
    loop.KillTimer(timer);
    return result;
}

TEST(TicketPrinterTest, ATicketReachesItsPrinterOrFailsWithWhyAndTheLoopRunsOn) {
    TempDir dir;
    const std::string file = dir.path() + "/lp0";
    WriteFile(file, "");
    // A FIFO whose reader reads nothing and whose buffer is full: a printer out of paper.
    const std::string fifo = dir.path() + "/stuck";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    const int filler = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_GE(filler, 0);
    FillUp(filler);
    NetworkPrinter network;
    const uint16_t closed = ClosedPort();
    const std::string bytes = "\x1B@ticket\n\x1DV\x42";

    struct Case {
        const char* what;
        PrinterSettings settings;
        std::string error;  // in the error; empty: printed
        std::function<std::string()> received;
    };
    const std::vector<Case> cases = {
        {"a device file", {file, "", 0, 2000, 936}, "", [&] { return ReadFile(file); }},
        {"a network printer",
         {"", "127.0.0.1", network.Port(), 2000, 936},
         "",
         [&] { return network.Received(); }},
        {"a device that is not there",
         {dir.path() + "/lp9", "", 0, 2000, 936},
         "cannot open the printer " + dir.path() + "/lp9: No such file or directory",
         nullptr},
        {"a network printer that refuses",
         {"", "127.0.0.1", closed, 2000, 936},
         "cannot connect to the printer 127.0.0.1:" + std::to_string(closed) +
             ": Connection refused",
         nullptr},
        {"a printer that takes no more",
         {fifo, "", 0, 600, 936},
         "the printer " + fifo + " did not take the ticket within 0.6 s",
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TicketPrinter printer(CEventLoop::Current(), c.settings);
        int ticks = 0;
        const auto started = Clock::now();
        const std::optional<std::string> error = PrintAndWait(printer, bytes, ticks);
        const auto tookMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
        ASSERT_TRUE(error.has_value());
        if (c.error.empty()) {
            EXPECT_EQ(*error, "");
            EXPECT_EQ(c.received(), bytes);
        } else {
            EXPECT_EQ(*error, c.error);
        }
        // The loop ran its timer all along: nothing of the printing ran on it.
        if (tookMs >= 400) {
            EXPECT_GE(ticks, static_cast<int>(tookMs / 20 / 2)) << tookMs << " ms";
        }
    }
    ::close(filler);
    ::close(reader);
}

// A printer that takes no more gathers no queue: past TicketPrinter::kMaxWaiting tickets a new
// one fails at once, and the destructor ends at once with the waiting ones dropped.
TEST(TicketPrinterTest, AStuckPrinterGathersNoQueue) {
    TempDir dir;
    const std::string fifo = dir.path() + "/stuck";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    const int filler = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    FillUp(filler);
    std::vector<std::string> errors;
    const auto started = Clock::now();
    {
        TicketPrinter printer(CEventLoop::Current(), {fifo, "", 0, 60000, 936});
        // One in progress, kMaxWaiting waiting, and the one past them.
        for (size_t i = 0; i < TicketPrinter::kMaxWaiting + 2; ++i) {
            printer.Print("ticket",
                          [&errors](const std::string& error) { errors.push_back(error); });
            // The first one is begun before the others come.
            std::this_thread::sleep_for(std::chrono::milliseconds(i == 0 ? 100 : 0));
        }
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (errors.empty() && Clock::now() < deadline) {
            CEventLoop::Current().RunOnce(50);
        }
    }
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "the printer " + fifo + " has " +
                             std::to_string(TicketPrinter::kMaxWaiting) +
                             " tickets waiting already; this one is not printed");
    ::close(filler);
    ::close(reader);
}

}  // namespace
}  // namespace board
