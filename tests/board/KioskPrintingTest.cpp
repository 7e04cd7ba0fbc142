// Printed tickets as a clinic gets them: the real varnet-qserver (the Chinese sample clinic) and
// varnet-board of this build, started and stopped by the test, tickets taken over HTTP as the
// kiosk devices take them, each device with its own printer: a device file, a network printer
// played by the test, one that refuses the connection, and one that takes no more. What the
// printers got is read back as a printer reads it (EscPosReader.h); what the kiosk is told is
// read from the ticket's data, what the staff are told from the board's log.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "EscPosReader.h"
#include "PrinterPeers.h"
#include "attacks/BoardSite.h"
#include "config/Config.h"

namespace board {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kPublicUrl = "http://hall-pc.clinic.lan:8080";

// The ticket's data as its page gets it (the first event of its stream).
json TicketData(int port, const std::string& record) {
    const std::string reply = attacks::Get(port, "/events/ticket/" + record);
    const size_t data = reply.find("data: ");
    if (data == std::string::npos) {
        return nullptr;
    }
    return json::parse(reply.substr(data + 6, reply.find('\n', data) - data - 6), nullptr, false);
}

// The ticket's data once it says whether it was printed (or the last seen after the time-out).
json OncePrintedOrNot(int port, const std::string& record) {
    json data;
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    do {
        data = TicketData(port, record);
        if (data.is_object() && !data["printed"].is_null()) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (Clock::now() < deadline);
    return data;
}

std::string RecordOf(const std::string& reply) {
    const size_t record = reply.find("\"record\":\"");
    return attacks::StatusOf(reply) == 200 && record != std::string::npos
               ? reply.substr(record + 10, 32)
               : std::string();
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

TEST(KioskPrintingTest, EachDevicePrintsAtItsOwnPrinterAndAFailureIsShownAndLogged) {
    TempDir serverDir;
    qserver::Config clinic = qserver::SampleClinic("zh");
    clinic.kiosks.at(0).ticketsPerMinute = qserver::kMaxRate;
    clinic.limits.ticketsPerQueuePerMinute = qserver::kMaxRate;
    attacks::Server server(serverDir, clinic);
    NetworkPrinter network;
    const uint16_t refusing = ClosedPort();

    struct Case {
        std::string device;
        std::string printer;  // the device's printer in the board's configuration
        bool printed;
        std::string logged;  // in the board's log when not printed
        std::function<std::string(const attacks::BoardSite&)> bytes;  // what the printer got
    };
    const std::vector<Case> cases = {
        // First, so that the others print while it waits for its printer.
        {"stuck", R"({"device": "stuck.prn", "timeoutSeconds": 3})", false,
         "kiosk device stuck: ticket A001 not printed: the printer ", nullptr},
        {"entrance", R"({"device": "entrance.prn"})", true, "",
         [](const attacks::BoardSite& board) {
             return ReadFile(board.Dir().path() + "/entrance.prn");
         }},
        {"lift", R"({"address": "127.0.0.1:)" + std::to_string(network.Port()) + R"("})", true, "",
         [&network](const attacks::BoardSite&) { return network.Received(); }},
        {"door", R"({"address": "127.0.0.1:)" + std::to_string(refusing) + R"("})", false,
         "kiosk device door: ticket A004 not printed: cannot connect to the printer 127.0.0.1:" +
             std::to_string(refusing) + ": Connection refused",
         nullptr},
    };
    std::string devices;
    for (const Case& c : cases) {
        devices += std::string(devices.empty() ? "" : ", ") + R"({"name": ")" + c.device +
                   R"(", "tokenFile": ")" + c.device + R"(.token", "printer": )" + c.printer + "}";
    }
    attacks::BoardSite board(std::string(R"("language": "zh-CN", "publicUrl": ")") + kPublicUrl +
                                 R"(", "kiosk": {"id": "K01", "secretFile": "kiosk.secret",)"
                                 R"( "rooms": {"01": "一号诊室"}, "devices": [)" +
                                 devices + "]}",
                             false);
    const auto token = [](const std::string& device) { return device + "-7f3a9c2e41d0b865"; };
    for (const Case& c : cases) {
        WriteFile(board.Dir().path() + "/" + c.device + ".token", token(c.device) + "\n");
    }
    WriteFile(board.Dir().path() + "/entrance.prn", "");
    StuckPrinter stuck(board.Dir().path() + "/stuck.prn");

    std::string error;
    ASSERT_FALSE(attacks::BoardBinary().empty()) << "varnet-board is not built";
    ASSERT_TRUE(server.Start(error)) << error;
    ASSERT_TRUE(board.StartBoard(server.Port(), {}, error)) << error;
    ASSERT_TRUE(board.Live()) << board.BoardLog();

    std::vector<std::string> records;
    for (const Case& c : cases) {
        records.push_back(RecordOf(attacks::Press(board.Port(), "01", token(c.device))));
        ASSERT_FALSE(records.back().empty()) << c.device << "\n" << board.BoardLog();
    }
    // The stuck printer's ticket last: the others are printed while it waits.
    for (size_t i : {1, 2, 3, 0}) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.device);
        const json data = OncePrintedOrNot(board.Port(), records[i]);
        ASSERT_TRUE(data.is_object());
        ASSERT_EQ(data["printed"], c.printed) << data.dump() << "\n" << board.BoardLog();
        // The tickets were taken in turn: A001 (stuck) first, nobody ahead of it.
        const std::string number = data["ticket"];
        EXPECT_EQ(number, "A00" + std::to_string(i + 1));
        if (!c.printed) {
            EXPECT_EQ(data["printProblem"], "号票未能打印，请记下您的号码，或扫描屏幕上的二维码。");
            EXPECT_NE(board.BoardLog().find(c.logged), std::string::npos) << board.BoardLog();
            continue;
        }
        EXPECT_EQ(data["printProblem"], "");
        EXPECT_TRUE(TicketData(board.Port(), records[0])["printed"].is_null())
            << "the stuck printer's ticket was decided before the others were printed";
        const std::string bytes = c.bytes(board);
        std::string decodeError;
        const std::vector<EscPosItem> items = ReadEscPos(bytes, decodeError);
        ASSERT_EQ(decodeError, "") << bytes;
        const std::vector<std::string> texts = Texts(items);
        ASSERT_EQ(texts.size(), 7u) << bytes;
        EXPECT_EQ(texts[1], number);
        EXPECT_EQ(texts[2], "科室：内科");
        EXPECT_EQ(texts[3], "诊室：一号诊室");
        EXPECT_EQ(texts[4], "前面还有 " + std::to_string(i) + " 人");
        EXPECT_EQ(texts[5].rfind("取号时间：20", 0), 0u) << texts[5];
        // The Chinese text in the printer's code page: 内科 and 一号诊室 in GBK.
        EXPECT_NE(bytes.find("\xC4\xDA\xBF\xC6"), std::string::npos);
        EXPECT_NE(bytes.find("\xD2\xBB\xBA\xC5\xD5\xEF\xCA\xD2"), std::string::npos);
        // The QR code holds the ticket's page, as the kiosk's screen shows it.
        std::string qr;
        for (const EscPosItem& item : items) {
            if (item.command == "GS ( k" && item.args.size() > 3 && item.args[1] == 80) {
                qr = item.args.substr(3);
            }
        }
        EXPECT_EQ(qr, std::string(kPublicUrl) + "/ticket/" + records[i]);
        EXPECT_EQ(items.back().command, "GS V");
    }
    // The stuck printer's failure says why; the board counts both results.
    EXPECT_NE(board.BoardLog().find("did not take the ticket within 3.0 s"), std::string::npos)
        << board.BoardLog();
    const std::string metrics = attacks::Get(board.Port(), "/metrics");
    EXPECT_NE(metrics.find("varnet_board_tickets_printed_total{result=\"printed\"} 2"),
              std::string::npos)
        << metrics;
    EXPECT_NE(metrics.find("varnet_board_tickets_printed_total{result=\"failed\"} 2"),
              std::string::npos)
        << metrics;
}

}  // namespace
}  // namespace board
