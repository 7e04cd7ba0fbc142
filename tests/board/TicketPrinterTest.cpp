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

#include "BoardConfig.h"
#include "EscPosReader.h"
#include "PrinterPeers.h"
#include "TicketPrinter.h"
#include "TicketPrinterBytes.h"
#include "platform/EventLoop.h"
#include "support/FileText.h"
#include "support/TempDir.h"

namespace board {
namespace {

using Clock = std::chrono::steady_clock;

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

TEST(EscPosTicketTest, APrinterReadsTheTicketInItsCodePage) {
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
         {936,
          "瓦尔内特医院",
          "A007",
          {"科室：内科", "诊室：一号诊室", "前面还有 3 人", "取号时间：2027-01-04 09:05"},
          url,
          "扫码查看排队进度"},
         {"瓦尔内特医院", "A007", "科室：内科", "诊室：一号诊室", "前面还有 3 人",
          "取号时间：2027-01-04 09:05", "扫码查看排队进度"},
         // 内科 and 一号诊室 in GBK, the printer's code page.
         {"\xC4\xDA\xBF\xC6", "\xD2\xBB\xBA\xC5\xD5\xEF\xCA\xD2"}},
        {"an English site, a printer of code page 437",
         {437,
          "Varnet General",
          "B012",
          {"Queue: Surgery", "You are next", "Taken 2027-01-04 16:50"},
          url,
          "Scan to follow your ticket"},
         {"Varnet General", "B012", "Queue: Surgery", "You are next", "Taken 2027-01-04 16:50",
          "Scan to follow your ticket"},
         {"Queue: Surgery\n"}},
        {"an English site's Chinese queue name at a Chinese printer",
         {936, "Clinic", "C001", {"Queue: 儿科", "12 ahead of you"}, url, "Scan"},
         {"Clinic", "C001", "Queue: 儿科", "12 ahead of you", "Scan"},
         {"Queue: \xB6\xF9\xBF\xC6"}},
        {"a Chinese name at a printer of code page 437: printed as '?'",
         {437, "Clinic", "C002", {"Queue: 儿科 (kids)"}, url, "Scan"},
         {"Clinic", "C002", "Queue: ?? (kids)", "Scan"},
         {}},
        {"control characters in the server's names carry no command",
         {437,
          "Clinic\x1B@",
          "D\x1D"
          "V\x42",
          {"Queue: Surgery\x1B"
           "d\x05\x1DVA"},
          url,
          "Scan"},
         {"Clinic @", "D VB", "Queue: Surgery d  VA", "Scan"},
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

// A kiosk device's printer in the board's configuration: a device file (relative to the
// configuration's folder) or a network printer's host:port, its time-out and code page; a wrong
// one is refused with the key named; a change of it (or of the rooms) waits for a restart.
TEST(PrinterSettingsTest, ADevicesPrinterIsReadAndAWrongOneNamed) {
    TempDir dir;
    dir.Write("hall.pw", "secret-one\n");
    dir.Write("k.token", "entrance-0123456789ab\n");
    const auto load = [&dir](const std::string& printer, const std::string& kiosk,
                             BoardConfig& config, std::string& error) {
        return LoadBoardConfig(
            dir.Write("board.json",
                      R"({"displays": [{"id": "hall", "address": "0900", "workerId": "9001",)"
                      R"( "passwordFile": "hall.pw"}], "kiosk": {"id": "K01",)"
                      R"( "secretFile": "hall.pw", )" +
                          kiosk + R"("devices": [{"name": "entrance", "tokenFile": "k.token")" +
                          (printer.empty() ? "" : ", \"printer\": " + printer) + "}]}}"),
            config, error);
    };
    struct Good {
        std::string printer;
        PrinterSettings expected;
    };
    const std::vector<Good> good = {
        {"", {}},
        {R"({"device": "/dev/usb/lp0"})", {"/dev/usb/lp0", "", 9100, 10000, 936}},
        {R"({"device": "lp.out", "codePage": 437})",
         {dir.path() + "/lp.out", "", 9100, 10000, 437}},
        {R"({"address": "10.0.0.40:9100", "timeoutSeconds": 2.5})",
         {"", "10.0.0.40", 9100, 2500, 936}},
        {R"({"address": "[fd00::40]:9101"})", {"", "fd00::40", 9101, 10000, 936}},
    };
    for (const Good& c : good) {
        BoardConfig config;
        std::string error;
        ASSERT_TRUE(load(c.printer, R"("rooms": {"01": "一号诊室"}, )", config, error))
            << c.printer << ": " << error;
        ASSERT_EQ(config.kiosk.devices.size(), 1u);
        EXPECT_TRUE(config.kiosk.devices[0].printer == c.expected) << c.printer;
        EXPECT_EQ(config.kiosk.devices[0].printer.Enabled(), !c.printer.empty());
        EXPECT_EQ(config.kiosk.rooms.at("01"), "一号诊室");
    }
    const std::vector<std::pair<std::string, std::string>> bad = {
        {R"({"device": "/dev/usb/lp0", "address": "10.0.0.40:9100"})",
         "kiosk.devices[0].printer names a device file or an address (host:port), one of them"},
        {R"({})", "kiosk.devices[0].printer names a device file or an address"},
        {R"({"address": "10.0.0.40"})",
         "kiosk.devices[0].printer.address must be host:port (a raw printer port: 9100), not "
         "'10.0.0.40'"},
        {R"({"device": "/dev/usb/lp0", "codePage": 65001})",
         "kiosk.devices[0].printer.codePage must be 936 (GB18030, Chinese printers) or 437"},
        {R"({"device": "/dev/usb/lp0", "timeoutSeconds": 0})",
         "kiosk.devices[0].printer.timeoutSeconds must be between 0.5 and 120"},
        {R"({"device": "/dev/usb/lp0", "baud": 9600})",
         "unknown setting kiosk.devices[0].printer.baud"},
        {R"("/dev/usb/lp0")", "kiosk.devices[0].printer is not an object"},
    };
    for (const auto& [printer, said] : bad) {
        BoardConfig config;
        std::string error;
        EXPECT_FALSE(load(printer, "", config, error)) << printer;
        EXPECT_NE(error.find(said), std::string::npos) << printer << ": " << error;
    }
    BoardConfig running;
    BoardConfig next;
    std::string error;
    ASSERT_TRUE(load(R"({"device": "/dev/usb/lp0"})", "", running, error)) << error;
    ASSERT_TRUE(
        load(R"({"device": "/dev/usb/lp1"})", R"("rooms": {"01": "二号诊室"}, )", next, error))
        << error;
    EXPECT_EQ(RestartKeys(running, next),
              (std::vector<std::string>{"kiosk.rooms", "kiosk.devices[0].printer"}));
    EXPECT_EQ(RestartKeys(running, running), std::vector<std::string>{});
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
    const std::string fifo = dir.path() + "/stuck";
    StuckPrinter stuck(fifo);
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
}

// A printer that takes no more gathers no queue: past TicketPrinter::kMaxWaiting tickets a new
// one fails at once, and the destructor ends at once with the waiting ones dropped.
TEST(TicketPrinterTest, AStuckPrinterGathersNoQueue) {
    TempDir dir;
    const std::string fifo = dir.path() + "/stuck";
    StuckPrinter stuck(fifo);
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
}

}  // namespace
}  // namespace board
