// The HL7 listener of the real server (--hl7) with real ADT messages over TCP, as a hospital's
// interface engine sends them: an A04 registers the patient (a desk logged in through the
// library sees the client arrive; the ticket's rows are in the database file), the same message
// again gets the same ticket and AA, an A11 cancels it (the desk sees it go); refusals are AE or
// AR naming the field; a malformed frame closes the connection with a log line; a peer outside
// hl7.networks is closed; over TLS a client of the authority is answered.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "EndToEndTestKit.h"
#include "config/Config.h"
#include "intake/hl7/Message.h"
#include "intake/hl7/Mllp.h"
#include "support/LoopDriver.h"
#include "support/TestPki.h"

namespace {

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// An ADT message from the hospital's system, its segments joined with CR.
struct Adt {
    // The default values make a message that Clinic() accepts: HIS of MAIN is the sender "his" and
    // NEIKE leads to queue 01. A test changes one field to get one departure from an accepted
    // message.
    std::string event = "A04";
    std::string control = "MSG00001";
    std::string application = "HIS";
    std::string facility = "MAIN";
    std::string charset = "UNICODE UTF-8";
    std::string patient = "P123456";
    std::string name = "张^三";
    std::string pointOfCare = "NEIKE";
    std::string visit = "V0001";
    std::string doctor;  // PV1-7 as sent ("D001^Li^Si"); empty: none
    std::string type = "ADT";

    std::string Text() const {
        // The cancel A11 has a message structure of its own; the other events used here are sent
        // with the one of A01.
        const std::string structure = event == "A11" ? "ADT_A09" : "ADT_A01";
        // Values go in unescaped, so a "^" in one separates components. The bars fix the field
        // numbers: the first bar is itself MSH-1, which puts application in MSH-3, control in
        // MSH-10 and charset in MSH-18; patient is PID-3, name PID-5, doctor PV1-7, and the twelve
        // bars after it put visit in PV1-19. A bar added or lost moves every later field of its
        // segment.
        return "MSH|^~\\&|" + application + "|" + facility + "|VARNET|CLINIC|20270104081230||" +
               type + "^" + event + "^" + structure + "|" + control + "|P|2.5||||||" + charset +
               "\r" + "EVN|" + event + "|20270104081230\r" + "PID|1||" + patient + "^^^MAIN^MR||" +
               name + "||19800101|M\r" + "PV1|1|O|" + pointOfCare + "^^^MAIN||||" + doctor +
               "||||||||||||" + visit + "\r";
    }
};

// One connection to the listener, blocking, with a read deadline; over TLS when given a context.
class MllpClient {
public:
    // A constructor cannot use ASSERT, so a failure is kept in m_connected for the test to check
    // through Connected().
    MllpClient(int port, SSL_CTX* tls = nullptr) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // Five seconds for each read. Set before connecting, it also bounds the reads of the TLS
        // handshake, so a server that stays silent gives a failed expectation and not a hanging
        // test.
        timeval timeout{5, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The kernel completes a TCP connection before the server accepts it, so this is true even
        // for a peer the server then turns away. Such a refusal shows only in a later read.
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (m_connected && tls != nullptr) {
            m_ssl = SSL_new(tls);
            SSL_set_fd(m_ssl, m_fd);
            // The name the server's certificate must carry. It counts only with a context that
            // verifies its peer, as the TLS test sets up; the next line sends the same name to the
            // server as SNI.
            SSL_set1_host(m_ssl, "localhost");
            SSL_set_tlsext_host_name(m_ssl, "localhost");
            // Over TLS, connected means that the handshake succeeded too, the certificate check
            // included.
            m_connected = SSL_connect(m_ssl) == 1;
        }
    }
    ~MllpClient() {
        // SSL_set_fd leaves the descriptor with its caller, so SSL_free does not close it and the
        // close below is the one that does, for plain and TLS connections alike.
        if (m_ssl != nullptr) {
            SSL_free(m_ssl);
        }
        ::close(m_fd);
    }
    bool Connected() const { return m_connected; }

    void Send(const std::string& bytes) {
        // One write may take only part of the bytes, so the loop goes on from what was sent. A
        // failed write just ends it: the server may rightly close in the middle, and the test
        // learns that from its next read.
        size_t sent = 0;
        while (sent < bytes.size()) {
            // With MSG_NOSIGNAL a send on a connection the server has closed returns an error;
            // without it SIGPIPE would end the whole test program.
            const int n =
                m_ssl != nullptr
                    ? SSL_write(m_ssl, bytes.data() + sent, static_cast<int>(bytes.size() - sent))
                    : static_cast<int>(
                          ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL));
            if (n <= 0) {
                return;
            }
            sent += static_cast<size_t>(n);
        }
    }

    // The next acknowledgement, unframed; empty when the connection closed or nothing came.
    std::string ReadAck() {
        std::vector<std::string> messages;
        // TCP keeps no message borders: one read may bring part of an acknowledgement or several
        // at once. The reader holds the unfinished part between reads, and the complete ones wait
        // in m_pending, so a call may return without touching the socket.
        while (m_pending.empty()) {
            char buffer[4096];
            const int n = Receive(buffer, sizeof buffer);
            // Zero is the end of the stream and a negative value the deadline or an error; the
            // caller gets the same empty text for all of them. ClosedByServer tells them apart.
            if (n <= 0) {
                return {};
            }
            m_reader.Feed(buffer, static_cast<size_t>(n), messages);
            m_pending.insert(m_pending.end(), messages.begin(), messages.end());
            messages.clear();
        }
        std::string ack = m_pending.front();
        m_pending.erase(m_pending.begin());
        return ack;
    }

    std::string Exchange(const std::string& message) {
        // The acknowledgement returned is the oldest one not yet read, so it belongs to this
        // message only if those of earlier messages have been read.
        Send(hl7::MllpFrame(message));
        return ReadAck();
    }

    // The server closed the connection (the end of the stream, not the read deadline).
    bool ClosedByServer() {
        char buffer[256];
        // A single read, so acknowledgements must be taken with ReadAck first: bytes still waiting
        // give n > 0 and the answer false.
        const int n = Receive(buffer, sizeof buffer);
        // A reset counts as closed, since closing a socket with unread input sends one instead of
        // an orderly end. EAGAIN and EWOULDBLOCK are the five-second deadline passing on a
        // connection that is still open.
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }

private:
    int Receive(char* buffer, int size) {
        return m_ssl != nullptr ? SSL_read(m_ssl, buffer, size)
                                : static_cast<int>(::recv(m_fd, buffer, size, 0));
    }

    int m_fd = -1;
    SSL* m_ssl = nullptr;
    bool m_connected = false;
    hl7::MllpReader m_reader{1 << 20};
    // Complete acknowledgements already received but not yet returned, oldest first.
    std::vector<std::string> m_pending;
};

hl7::Message Read(const std::string& ack) {
    hl7::Message message;
    hl7::Fault fault;
    // EXPECT and not ASSERT, as the function returns a value: a parse failure is recorded with the
    // raw text, and the caller goes on with whatever was parsed.
    EXPECT_TRUE(message.Parse(ack, fault)) << fault.field << ": " << fault.text << " in " << ack;
    return message;
}

// The rows of a query on the server's database file, each row's columns joined with "|".
std::vector<std::string> Rows(const std::string& db, const std::string& sql) {
    sqlite3* handle = nullptr;
    std::vector<std::string> rows;
    // A read-only connection of the test's own beside the running server's, so it sees what the
    // server has committed and cannot change it.
    if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "cannot open " << db;
        // SQLite usually hands out a handle even when opening fails, and it has to be closed all
        // the same; closing null does nothing.
        sqlite3_close(handle);
        return rows;
    }
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        // The statement stays null after a failed prepare, so the loop below is skipped,
        // finalizing does nothing, and the caller gets no rows besides the recorded failure.
        ADD_FAILURE() << sqlite3_errmsg(handle) << " in " << sql;
    }
    while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
        std::string row;
        for (int i = 0; i < sqlite3_column_count(statement); ++i) {
            // A NULL column comes back as a null pointer and is shown as empty text, so a row
            // cannot tell NULL from "".
            const unsigned char* text = sqlite3_column_text(statement, i);
            row += (i > 0 ? "|" : "") + std::string(text != nullptr ? (const char*)text : "");
        }
        rows.push_back(row);
    }
    // The statement goes before its connection: sqlite3_close refuses to close one that still has
    // statements.
    sqlite3_finalize(statement);
    sqlite3_close(handle);
    return rows;
}

// Runs the real server binary for each test, with its configuration, database and log in a
// directory of the test's own. A test calls Start with a variation of Clinic(), then talks to the
// server as a hospital system through MllpClient, as a desk, and by reading the database file.
// Because server is declared after dir, it is destroyed before the directory object.
class Hl7Server : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so a missing binary is
        // reported once and by its cause.
        ASSERT_FALSE(QServerBinary().empty()) << "the server is not built (VARNET_BUILD_SERVER)";
    }

    // The sample clinic with two senders: his (HIS of MAIN: queues 01 and 02) and lab (LAB of any
    // facility: 03); points of care NEIKE (01), WAIKE (02) and YANKE (03).
    qserver::Config Clinic() const {
        qserver::Config config = qserver::SampleClinic("en");
        config.hl7.senders = {{"his", "HIS", "MAIN", {"01", "02"}}, {"lab", "LAB", "", {"03"}}};
        config.hl7.pointsOfCare = {{"NEIKE", "01"}, {"WAIKE", "02"}, {"YANKE", "03"}};
        // Small enough for the malformed-frame test to exceed with 3000 bytes, and far above the
        // few hundred bytes of an ordinary Adt.
        config.hl7.maxMessageBytes = 2048;
        return config;
    }

    void Start(const qserver::Config& config) {
        // The configuration goes through its JSON form, so the server reads it with its own parser
        // as it would an operator's file.
        const std::string file = dir.Write("clinic.json", qserver::FormatConfig(config));
        std::string error;
        ASSERT_TRUE(server.Start({"--config", file, "--allow-demo-passwords", "--listen",
                                  "127.0.0.1:0", "--db", Db(), "--hl7", "127.0.0.1:0"},
                                 dir.path() + "/server.log", error))
            << error;
        // Both listeners are given port 0, so the system picks free ports and test runs do not
        // collide. The HL7 port is known only from this log line, which is also the sign that the
        // listener is up.
        const std::string log = server.WaitForLog("event=hl7_listen");
        // The search starts at the hl7_listen event, as another log line may carry an address too.
        // If the event is absent, the inner find gives npos, the outer one then does as well, and
        // the assertion below reports both cases with the log.
        const size_t addr = log.find("addr=127.0.0.1:", log.find("event=hl7_listen"));
        ASSERT_NE(addr, std::string::npos) << log;
        port = std::atoi(log.c_str() + addr + std::string("addr=127.0.0.1:").size());
    }

    std::string Db() const { return dir.path() + "/q.db"; }
    std::string LogText() const { return server.WaitForLog("", 0); }

    TempDir dir;
    RunningServer server;
    // The HL7 listener's port, set by Start and new with each start. The desks connect to
    // server.Port() instead.
    int port = 0;
};

TEST_F(Hl7Server, AnA04RegistersTheSameMessageAgainIsTheSameTicketAndAnA11CancelsIt) {
    Start(Clinic());
    RecordingWindow window;
    HostConnection desk;
    CCaller* caller = desk.AddCaller(window, "0101");
    ASSERT_TRUE(desk.Connect(static_cast<UINT>(server.Port()))) << desk.ConnectError();
    ASSERT_TRUE(LogIn(caller, window, "1001"));
    // The starting point for the waits below: without it, a count of 1 would not show that this
    // message caused it.
    ASSERT_EQ(caller->GetQueueWaitCount("01"), 0u);

    MllpClient his(port);
    ASSERT_TRUE(his.Connected());
    const Adt a04;
    const hl7::Message ack = Read(his.Exchange(a04.Text()));
    EXPECT_EQ(ack.Value("MSH", 9), "ACK");
    // The acknowledgement turns the addresses round: the message's receiver VARNET is now the
    // sender in MSH-3, and HIS moves to MSH-5.
    EXPECT_EQ(ack.Value("MSH", 3), "VARNET");
    EXPECT_EQ(ack.Value("MSH", 5), "HIS");
    EXPECT_EQ(ack.Value("MSA", 1), "AA");
    EXPECT_EQ(ack.Value("MSA", 2), "MSG00001");
    EXPECT_EQ(ack.Value("MSA", 3), "ticket A001 in queue 01");
    EXPECT_FALSE(ack.HasSegment("ERR"));
    // The desk serving queue 01 sees the patient arrive.
    EXPECT_TRUE(RunLoopUntil([&] { return caller->GetQueueWaitCount("01") == 1; }));
    // The client is "hl7:" and the sender's configured id, and the key joins PID-3 and PV1-19,
    // here P123456^V0001. The control id is no part of it. The two components of 张^三 are stored as
    // the one name 张三.
    EXPECT_EQ(
        Rows(Db(), "SELECT client, request_key, ticket_id, queue_id, name FROM intake_tickets"),
        std::vector<std::string>{"hl7:his|P123456^V0001|A001|01|张三"});
    EXPECT_EQ(Rows(Db(), "SELECT id, name, queue_id, open FROM tickets"),
              std::vector<std::string>{"A001|张三|01|1"});
    EXPECT_TRUE(Contains(LogText(),
                         "event=hl7_message sender=his peer=127.0.0.1 application=HIS "
                         "type=ADT^A04 control=MSG00001 ack=AA"));

    // Sent again (the sender did not see the acknowledgement): the same ticket, AA, nothing new.
    const hl7::Message again = Read(his.Exchange(a04.Text()));
    EXPECT_EQ(again.Value("MSA", 1), "AA");
    EXPECT_EQ(again.Value("MSA", 2), "MSG00001");
    EXPECT_EQ(again.Value("MSA", 3), "ticket A001 in queue 01 (registered before)");
    EXPECT_EQ(Rows(Db(), "SELECT count(*) FROM tickets"), std::vector<std::string>{"1"});
    // The same visit with another patient is a duplicate key, not a second ticket.
    Adt other = a04;
    // Patient id and visit stay, so the key is again P123456^V0001; the name differs from what was
    // registered under it, and that makes this a refusal and not a repeat.
    other.control = "MSG00009";
    other.name = "Other^Person";
    const hl7::Message duplicate = Read(his.Exchange(other.Text()));
    EXPECT_EQ(duplicate.Value("MSA", 1), "AE");
    // Field gives the whole field, here segment, occurrence and field number; Value gives a single
    // component, the first unless another is asked for.
    EXPECT_EQ(duplicate.Field("ERR", 2), "PV1^1^19");
    EXPECT_EQ(duplicate.Value("ERR", 3), "205");
    EXPECT_EQ(Rows(Db(), "SELECT count(*) FROM tickets"), std::vector<std::string>{"1"});
    // Lets the loop deliver whatever the server may have sent before the count is checked. Without
    // this wait a wrongly added client could arrive just after the check and go unnoticed.
    DrainLoop(100);
    EXPECT_EQ(caller->GetQueueWaitCount("01"), 1u);

    // The visit cancelled: the ticket leaves the queue and its history ends "cancelled".
    Adt a11;
    // Patient and visit keep their defaults, so the cancel carries the key P123456^V0001 and finds
    // A001 by it.
    a11.event = "A11";
    a11.control = "MSG00002";
    const hl7::Message cancelled = Read(his.Exchange(a11.Text()));
    EXPECT_EQ(cancelled.Value("MSH", 9, 2), "A11");
    EXPECT_EQ(cancelled.Value("MSA", 1), "AA");
    EXPECT_EQ(cancelled.Value("MSA", 2), "MSG00002");
    EXPECT_EQ(cancelled.Value("MSA", 3), "ticket A001 cancelled");
    EXPECT_TRUE(RunLoopUntil([&] { return caller->GetQueueWaitCount("01") == 0; }));
    // The cancelled ticket keeps its row and is only marked as no longer open.
    EXPECT_EQ(Rows(Db(), "SELECT open FROM tickets"), std::vector<std::string>{"0"});
    EXPECT_EQ(Rows(Db(), "SELECT kind FROM events ORDER BY seq DESC LIMIT 1"),
              std::vector<std::string>{"cancelled"});
    // The cancel sent again is accepted again, and changes nothing.
    a11.control = "MSG00003";
    EXPECT_EQ(Read(his.Exchange(a11.Text())).Value("MSA", 3), "ticket A001 cancelled before");
}

TEST_F(Hl7Server, AResentMessageAfterARestartFindsItsTicket) {
    Start(Clinic());
    const Adt a04;
    {
        MllpClient his(port);
        EXPECT_EQ(Read(his.Exchange(a04.Text())).Value("MSA", 3), "ticket A001 in queue 01");
    }
    server.Stop();
    // The second start uses the same directory and so the same database file, the only place from
    // which the new process can know the key. The HL7 port may have changed, hence a new client.
    Start(Clinic());
    MllpClient his(port);
    EXPECT_EQ(Read(his.Exchange(a04.Text())).Value("MSA", 3),
              "ticket A001 in queue 01 (registered before)");
    EXPECT_EQ(Rows(Db(), "SELECT count(*) FROM intake_tickets"), std::vector<std::string>{"1"});
}

TEST_F(Hl7Server, AGb18030MessageIsReadAndAnsweredInGb18030) {
    Start(Clinic());
    Adt a04;
    a04.charset = "GB 18030-2000";
    // 亅 and 乛 (81 7C and 81 5E): their second bytes are the field and component separators.
    a04.name = "\x81\x7c\x81\x5e";
    // WAIKE leads to queue 02, so the point of care, which comes after the name in the message,
    // must have been read correctly too.
    a04.pointOfCare = "WAIKE";
    MllpClient his(port);
    // The acknowledgement is checked as raw bytes, without parsing, to see what was really sent.
    // In the request, splitting at bytes before decoding would cut the name 81 7C 81 5E at 7C, the
    // bar.
    const std::string ack = his.Exchange(a04.Text());
    // The CR right after the character set shows that it is the last field of the MSH segment.
    EXPECT_TRUE(Contains(ack, "|GB 18030-2000\r")) << ack;
    EXPECT_TRUE(Contains(ack, "MSA|AA|MSG00001|ticket ")) << ack;
    EXPECT_TRUE(Contains(ack, " in queue 02\r")) << ack;
    // The database holds the name in UTF-8, whatever character set it arrived in.
    EXPECT_EQ(Rows(Db(), "SELECT name, queue_id FROM tickets"),
              std::vector<std::string>{"亅乛|02"});
}

// A message refused: the acknowledgement's code and the field its ERR segment names.
struct Refused {
    const char* name;
    Adt message;
    const char* code;      // MSA-1
    const char* location;  // ERR-2
    const char* said;      // in MSA-3 and ERR-8
};

// Starts from the accepted default message, so the change is the one thing wrong with it. A lambda
// without captures converts to the plain function pointer, which lets the table below be written
// in place.
Adt With(void (*change)(Adt&)) {
    Adt adt;
    change(adt);
    return adt;
}

TEST_F(Hl7Server, RefusalsNameTheFieldAndMakeNoTicket) {
    // In these rows AR goes with an unknown sender, message type or event and a missing control
    // id, and AE with the rest. All rows may share one patient and visit because none registers
    // anything; the last depends on that, as it needs V0001 to be unknown. The line break is sent
    // as the escape \X0A\, so it is found only if the name is checked after unescaping.
    const Refused cases[] = {
        {"unknown point of care", With([](Adt& a) { a.pointOfCare = "ERKE"; }), "AE", "PV1^1^3",
         "the point of care \"ERKE\" has no queue"},
        {"a queue the sender may not use", With([](Adt& a) { a.pointOfCare = "YANKE"; }), "AE",
         "PV1^1^3", "may not register patients into the queue 03"},
        {"unknown sender", With([](Adt& a) { a.application = "PACS"; }), "AR", "MSH^1^3",
         "\"PACS\" of the facility \"MAIN\" is not a sender"},
        {"a known application of another facility", With([](Adt& a) { a.facility = "BRANCH"; }),
         "AR", "MSH^1^3", "is not a sender"},
        {"no name", With([](Adt& a) { a.name = ""; }), "AE", "PID^1^5", "required"},
        {"a line break in the name", With([](Adt& a) { a.name = "Smith\\X0A\\^John"; }), "AE",
         "PID^1^5", "control character"},
        {"a name too long", With([](Adt& a) { a.name = std::string(70, 'x'); }), "AE", "PID^1^5",
         "at most 64 bytes"},

        {"no patient id", With([](Adt& a) { a.patient = ""; }), "AE", "PID^1^3", "required"},
        {"no visit number", With([](Adt& a) { a.visit = ""; }), "AE", "PV1^1^19", "required"},
        {"a character set not read", With([](Adt& a) { a.charset = "ISO IR87"; }), "AE", "MSH^1^18",
         "\"ISO IR87\" is not read here"},
        {"another message type", With([](Adt& a) { a.type = "ORM"; }), "AR", "MSH^1^9",
         "\"ORM\" is not read here"},
        {"another event", With([](Adt& a) { a.event = "A08"; }), "AR", "MSH^1^9",
         "\"A08\" is not read here"},
        {"no control id", With([](Adt& a) { a.control = ""; }), "AR", "MSH^1^10", "required"},
        {"a cancel of a visit never registered", With([](Adt& a) { a.event = "A11"; }), "AE",
         "PV1^1^19", "registered no visit \"V0001\""},
    };
    Start(Clinic());
    MllpClient his(port);  // one connection: a refusal does not close it
    for (const Refused& c : cases) {
        const hl7::Message ack = Read(his.Exchange(c.message.Text()));
        EXPECT_EQ(ack.Value("MSA", 1), c.code) << c.name;
        // This holds for the row without a control id too: MSA-2 is then expected to be empty.
        EXPECT_EQ(ack.Value("MSA", 2), c.message.control) << c.name;
        EXPECT_TRUE(Contains(ack.Value("MSA", 3), c.said)) << c.name << ": " << ack.Value("MSA", 3);
        ASSERT_TRUE(ack.HasSegment("ERR")) << c.name;
        EXPECT_EQ(ack.Field("ERR", 2), c.location) << c.name;
        EXPECT_EQ(ack.Value("ERR", 4), "E") << c.name;
        EXPECT_TRUE(Contains(ack.Value("ERR", 8), c.said)) << c.name;
    }
    EXPECT_EQ(Rows(Db(), "SELECT count(*) FROM tickets"), std::vector<std::string>{"0"});
    const std::string log = LogText();
    // The log writes the field as PV1-3 where ERR-2 has PV1^1^3.
    EXPECT_TRUE(Contains(log,
                         "event=hl7_message sender=his peer=127.0.0.1 application=HIS "
                         "type=ADT^A04 control=MSG00001 ack=AE field=PV1-3"))
        << log;
    // No configured sender matched, so the log has "-" for it but still names the application that
    // tried.
    EXPECT_TRUE(Contains(log, "event=hl7_message sender=- peer=127.0.0.1 application=PACS"));
}

TEST_F(Hl7Server, AMalformedFrameClosesTheConnectionWithALogLine) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* logged;
    };
    // A frame is the byte 0x0B, the message, then 0x1C and CR. The rows break this in turn: no
    // start byte, 3000 bytes against the 2048 of Clinic(), and an X where the CR belongs.
    const Case cases[] = {
        {"not MLLP", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "bytes outside an MLLP frame"},
        {"too long", "\x0b" + std::string(3000, 'x') + "\x1c\r", "longer than hl7.maxMessageBytes"},
        {"no CR after the end", "\x0bMSH|^~\\&|HIS\x1cX", "the end byte 0x1C not followed by CR"},
    };
    Start(Clinic());
    for (const Case& c : cases) {
        MllpClient peer(port);
        ASSERT_TRUE(peer.Connected()) << c.name;
        // A message before the fault in the same write is answered first.
        peer.Send(hl7::MllpFrame(Adt().Text()) + c.bytes);
        // Every round sends the same message: the first makes the ticket and the later ones find
        // it, with AA either way. Reading the acknowledgement here also clears the way for the
        // check that follows, which would take its bytes for an open connection.
        EXPECT_EQ(Read(peer.ReadAck()).Value("MSA", 1), "AA") << c.name;
        EXPECT_TRUE(peer.ClosedByServer()) << c.name;
        EXPECT_TRUE(Contains(server.WaitForLog(c.logged), "event=hl7_frame_fault peer=127.0.0.1"))
            << c.name;
    }
    // The listener still serves.
    MllpClient after(port);
    EXPECT_EQ(Read(after.Exchange(Adt().Text())).Value("MSA", 1), "AA");
}

TEST_F(Hl7Server, TheConnectionsLimitAndTheIdleTimeoutCloseConnections) {
    qserver::Config config = Clinic();
    config.hl7.maxConnections = 1;
    // Well below the client's five-second read deadline, so a wait for the close ends with the
    // close itself and not with the deadline.
    config.hl7.idleTimeoutSeconds = 1;
    Start(config);
    MllpClient first(port);
    // Having this answer proves that the server has taken the first connection, so the next one is
    // surely the second.
    EXPECT_EQ(Read(first.Exchange(Adt().Text())).Value("MSA", 1), "AA");
    // A second connection while the first is open is closed at once.
    MllpClient second(port);
    // True although the server refuses the connection, since the TCP handshake is over before the
    // server sees it.
    ASSERT_TRUE(second.Connected());
    EXPECT_TRUE(second.ClosedByServer());
    EXPECT_TRUE(Contains(server.WaitForLog("hl7.maxConnections"),
                         "event=hl7_refused peer=127.0.0.1 reason=\"hl7.maxConnections "
                         "connections are open\""));
    // The first, silent past the idle timeout, is closed (within the second's sweep).
    EXPECT_TRUE(first.ClosedByServer());
    EXPECT_TRUE(Contains(server.WaitForLog("event=hl7_idle_closed"),
                         "event=hl7_idle_closed peer=127.0.0.1 idle_seconds=1"));
    // Its place is free again.
    MllpClient third(port);
    Adt next;
    next.visit = "V0002";
    EXPECT_EQ(Read(third.Exchange(next.Text())).Value("MSA", 1), "AA");
}

TEST_F(Hl7Server, APeerOutsideItsNetworksIsClosedAndLogged) {
    qserver::Config config = Clinic();
    config.hl7.networks = {"10.250.0.0/16"};
    Start(config);
    MllpClient stranger(port);
    ASSERT_TRUE(stranger.Connected());
    stranger.Send(hl7::MllpFrame(Adt().Text()));
    EXPECT_TRUE(stranger.ClosedByServer());
    EXPECT_TRUE(Contains(server.WaitForLog("event=hl7_refused"),
                         "event=hl7_refused peer=127.0.0.1 reason=\"the peer is not in "
                         "hl7.networks\""));
    // The message was sent before the close was awaited, so this shows that its content was not
    // acted on.
    EXPECT_EQ(Rows(Db(), "SELECT count(*) FROM tickets"), std::vector<std::string>{"0"});
}

TEST_F(Hl7Server, OverTlsAClientOfTheAuthorityIsAnsweredAndAPlainOneIsNot) {
    TestPki pki;
    const TlsServerOptions files = pki.Issue("hl7", {"localhost", "127.0.0.1"});
    qserver::Config config = Clinic();
    config.hl7.tls = {files.certFile, files.keyFile};
    Start(config);
    EXPECT_TRUE(Contains(server.WaitForLog("event=hl7_listen"), "senders=2 tls=on"));
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()),
                                                              SSL_CTX_free);
    // The client trusts only the test's own authority, which issued the server's certificate.
    ASSERT_EQ(SSL_CTX_load_verify_locations(context.get(), pki.CaFile().c_str(), nullptr), 1);
    // Without this an OpenSSL client completes the handshake whatever the certificate is, and the
    // host name set in MllpClient would decide nothing.
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    MllpClient his(port, context.get());
    ASSERT_TRUE(his.Connected());
    EXPECT_EQ(Read(his.Exchange(Adt().Text())).Value("MSA", 3), "ticket A001 in queue 01");

    MllpClient plain(port);
    // Without a context only the TCP connection is made, so this succeeds on the TLS port as well.
    ASSERT_TRUE(plain.Connected());
    Adt second;
    // A visit of its own: had the server accepted it, there would be a second ticket and the count
    // at the end would be 2. With the first visit it could pass as a repeat.
    second.visit = "V0002";
    plain.Send(hl7::MllpFrame(second.Text()));
    EXPECT_EQ(plain.ReadAck(), "");
    EXPECT_TRUE(Contains(server.WaitForLog("event=hl7_refused"), "reason=\"TLS failed"));
    EXPECT_EQ(Rows(Db(), "SELECT count(*) FROM tickets"), std::vector<std::string>{"1"});
}

// A desk played by the test: worker logged in at address over a connection of its own, watching
// its queues' clients.
std::unique_ptr<ScriptedPeer> DeskOf(int port, const std::string& address,
                                     const std::string& worker) {
    std::unique_ptr<ScriptedPeer> desk = ConnectPeer(port);
    EXPECT_TRUE(desk) << address;
    // If the connection failed, the null pointer is returned after the recorded failure, and the
    // caller has to check it before use.
    if (desk) {
        const std::string login =
            "/Cmd Login /UserId " + worker + " /Password demo" + worker + "/CallerStyle x";
        EXPECT_FALSE(FirstOf(Exchange(*desk, address, login, "Login"), "Login").empty()) << address;
        EXPECT_FALSE(FirstOf(Exchange(*desk, address,
                                      "/Cmd GetMessage /Style Queues /State WithClient", "Queues"),
                             "Queues")
                         .empty())
            << address;
    }
    return desk;
}

std::string FieldOf(const std::string& text, const char* key) {
    return GetStrValue(CString(text), CString(key)).Str();
}

// The next text of one of kinds the desk receives (the others before it dropped); empty when none
// came.
std::string NextOf(ScriptedPeer& desk, const std::vector<std::string>& kinds) {
    CString text;
    // The limit holds for each read, not for the whole call: every text dropped starts a new wait.
    // Dropped texts are gone for later calls, so kinds that may arrive in either order must be
    // asked for together.
    while (desk.ReadText(text, 3000)) {
        if (std::find(kinds.begin(), kinds.end(), FieldOf(text.Str(), "/Data")) != kinds.end()) {
            return text.Str();
        }
    }
    return {};
}

// The ids the desk at address calls, one "call next" after another ("-" when none).
std::string CallsOf(ScriptedPeer& desk, const std::string& address, int count) {
    std::string called;
    for (int i = 0; i < count; ++i) {
        desk.SendText(
            CString("/CallerAddr " + address + " /Cmd Call /QClientId /QueueId 01 /Done TRUE"));
        // Error is among the kinds so that a refused call ends the wait at once; otherwise that
        // text would be dropped and the read would run to its limit.
        const std::string answer = NextOf(desk, {"TransferItem", "Error"});
        // An Error and no answer at all both give "-", so two calls of which only the first gets a
        // client read "A001 -".
        called += (called.empty() ? "" : " ") + (FieldOf(answer, "/Data") == "TransferItem"
                                                     ? FieldOf(answer, "/QClientId")
                                                     : std::string("-"));
    }
    return called;
}

TEST_F(Hl7Server, TheAttendingDoctorIsTheTicketsChosenWorker) {
    struct Case {
        const char* name;
        const char* doctor;  // PV1-7
        const char* code;    // MSA-1
        const char* ticket;  // accepted: the ticket made; refused: MSA-3 and ERR-8 hold it
        const char* worker;  // accepted: its chosen worker (the desks' /Worker)
    };
    // The order matters: only accepted messages use up a ticket number, so the first three rows
    // become A001 to A003. 1001 has no entry in hl7.doctors and is taken as a worker's id; 1003 is
    // refused both directly and through D003.
    const Case cases[] = {
        {"a code of hl7.doctors", "D001^Li^Si", "AA", "A001", "1002"},
        {"a worker's id itself", "1001^Zhang^San", "AA", "A002", "1001"},
        {"no doctor", "", "AA", "A003", ""},
        {"a code neither in hl7.doctors nor a worker", "D999^Wang^Wu", "AE",
         "the doctor \"D999\" is no worker here", ""},
        {"a worker who does not call from the queue", "1003", "AE",
         "the doctor \"1003\": no worker \"1003\" calls from queue \"01\"", ""},
        {"a code of hl7.doctors whose worker does not call from the queue", "D003", "AE",
         "the doctor \"D003\": no worker \"1003\" calls from queue \"01\"", ""},
    };
    qserver::Config config = Clinic();
    config.hl7.doctors = {{"D001", "1002"}, {"D003", "1003"}};
    Start(config);
    // Both desks log in before the first message, so that room 1 is there to be told of each new
    // ticket.
    std::unique_ptr<ScriptedPeer> room1 = DeskOf(server.Port(), "0101", "1001");
    std::unique_ptr<ScriptedPeer> room2 = DeskOf(server.Port(), "0102", "1002");
    ASSERT_TRUE(room1 && room2);
    MllpClient his(port);
    std::vector<std::string> tickets;
    int visit = 0;
    for (const Case& c : cases) {
        Adt a04;
        // The rows get the control ids MSG11 to MSG16 and the visits V0001 to V0006. Separate
        // visits keep a row from being taken for a repeat of an earlier one.
        a04.control = "MSG1" + std::to_string(++visit);
        a04.visit = "V000" + std::to_string(visit);
        a04.doctor = c.doctor;
        const hl7::Message ack = Read(his.Exchange(a04.Text()));
        EXPECT_EQ(ack.Value("MSA", 1), c.code) << c.name;
        if (std::string(c.code) == "AA") {
            EXPECT_EQ(ack.Value("MSA", 3), std::string("ticket ") + c.ticket + " in queue 01")
                << c.name;
            EXPECT_FALSE(ack.HasSegment("ERR")) << c.name;
            // Every desk of the queue is told whose patient it is.
            const std::string added = NextOf(*room1, {"pre_AddItem"});
            // Room 1's texts are read in order, so a second pre_AddItem caused by the repeat below
            // would turn up here in the next accepted round, with the older ticket's id.
            EXPECT_EQ(FieldOf(added, "/QClientId"), c.ticket) << c.name << ": " << added;
            EXPECT_EQ(FieldOf(added, "/Worker"), c.worker) << c.name << ": " << added;
            // Builds the rows expected from the query after the loop: "A001|1002", "A002|1001" and
            // "A003|", the last with no chosen worker.
            tickets.push_back(std::string(c.ticket) + "|" + c.worker);
            // Sent again: the same ticket, nothing new.
            EXPECT_EQ(Read(his.Exchange(a04.Text())).Value("MSA", 3),
                      std::string("ticket ") + c.ticket + " in queue 01 (registered before)")
                << c.name;
        } else {
            EXPECT_TRUE(Contains(ack.Value("MSA", 3), std::string("PV1-7: ") + c.ticket))
                << c.name << ": " << ack.Value("MSA", 3);
            EXPECT_EQ(ack.Field("ERR", 2), "PV1^1^7") << c.name;
            EXPECT_EQ(ack.Value("ERR", 3), "103") << c.name;
            EXPECT_TRUE(Contains(ack.Value("ERR", 8), c.ticket)) << c.name;
        }
    }
    EXPECT_EQ(Rows(Db(), "SELECT id, chosen_worker FROM tickets ORDER BY id"), tickets);
    // MSG14 is the fourth row, the doctor code D999.
    EXPECT_TRUE(Contains(LogText(), "control=MSG14 ack=AE field=PV1-7 reason="));
    // Room 1 (worker 1001) passes Dr 1002's patient; room 2 calls it.
    EXPECT_EQ(CallsOf(*room1, "0101", 3), "A002 A003 -");
    // Room 1 has already taken A002, its own, and A003, which has no chosen worker. That leaves
    // A001, chosen for 1002, and the second call finds nothing.
    EXPECT_EQ(CallsOf(*room2, "0102", 2), "A001 -");
}

// The hl7 block's faults, each named by its field when the configuration is read.
TEST(Hl7Config, FaultsAreNamedByTheirField) {
    struct Case {
        void (*change)(qserver::Config&);
        const char* said;
    };
    // Indexes in the messages count from 0, and where two entries clash the later one is named,
    // hence [1]. The expected text is only a part of the message.
    const Case cases[] = {
        {[](qserver::Config& c) { c.hl7.networks = {"10.0.0.0/33"}; },
         "hl7.networks[0]: \"10.0.0.0/33\" is not an address"},
        {[](qserver::Config& c) {
             c.hl7.senders = {{"his", "HIS", "", {"99"}}};
         },
         "hl7.senders[0].queues[0]: names the unknown queue \"99\""},
        {[](qserver::Config& c) {
             // An empty list of queues is a fault; it does not mean every queue.
             c.hl7.senders = {{"his", "HIS", "", {}}};
         },
         "hl7.senders[0].queues: expected the ids"},
        {[](qserver::Config& c) {
             // Neither sender names a facility, which stands for any, so a message from HIS would
             // fit both.
             c.hl7.senders = {{"his", "HIS", "", {"01"}}, {"his2", "HIS", "", {"02"}}};
         },
         "hl7.senders[1].application: another sender has the application \"HIS\""},
        {[](qserver::Config& c) {
             // The applications differ here; the repeated id alone is the fault.
             c.hl7.senders = {{"his", "HIS", "", {"01"}}, {"his", "LIS", "", {"02"}}};
         },
         "hl7.senders[1].id: the sender id \"his\" is used twice"},
        {[](qserver::Config& c) {
             c.hl7.senders = {{"h is", "HIS", "", {"01"}}};
         },
         "hl7.senders[0].id: \"h is\" is not an id"},
        {[](qserver::Config& c) {
             c.hl7.pointsOfCare = {{"NEIKE", "01"}, {"NEIKE", "02"}};
         },
         "hl7.pointsOfCare[1].code: expected a point of care of its own"},
        {[](qserver::Config& c) {
             c.hl7.pointsOfCare = {{"NEIKE", "77"}};
         },
         "hl7.pointsOfCare[0].queue: names the unknown queue \"77\""},
        {[](qserver::Config& c) {
             c.hl7.doctors = {{"D001", "1002"}, {"D001", "1003"}};
         },
         "hl7.doctors[1].code: expected a doctor code of its own, found \"D001\""},
        {[](qserver::Config& c) {
             c.hl7.doctors = {{"", "1002"}};
         },
         "hl7.doctors[0].code: expected a doctor code of its own"},
        {[](qserver::Config& c) {
             c.hl7.doctors = {{"D001", "7777"}};
         },
         "hl7.doctors[0].worker: names the unknown worker \"7777\""},
        {[](qserver::Config& c) { c.hl7.maxMessageBytes = 100; },
         "hl7.maxMessageBytes: expected a whole number from 1024 to 1048576"},
    };
    for (const Case& c : cases) {
        // A fresh sample for each row, so that one row's fault cannot hide or cause another's.
        qserver::Config config = qserver::SampleClinic("en");
        c.change(config);
        qserver::Config read;
        std::string error;
        // The faulty values have to survive FormatConfig unchanged, since it is ParseConfig that
        // finds and names them.
        EXPECT_FALSE(qserver::ParseConfig(qserver::FormatConfig(config), read, error)) << c.said;
        EXPECT_TRUE(Contains(error, c.said)) << error;
    }
    // A valid block reads back as it was written.
    qserver::Config config = qserver::SampleClinic("en");
    config.hl7.networks = {"10.20.0.0/16"};
    config.hl7.senders = {{"his", "HIS", "MAIN", {"01", "02"}}};
    config.hl7.pointsOfCare = {{"NEIKE", "01"}};
    config.hl7.doctors = {{"D001", "1002"}};
    config.hl7.tls = {"/etc/varnet/hl7.pem", "/etc/varnet/hl7.key"};
    qserver::Config read;
    std::string error;
    ASSERT_TRUE(qserver::ParseConfig(qserver::FormatConfig(config), read, error)) << error;
    ASSERT_EQ(read.hl7.senders.size(), 1u);
    EXPECT_EQ(read.hl7.senders[0].facility, "MAIN");
    EXPECT_EQ(read.hl7.QueueOf("NEIKE"), "01");
    // A point of care without an entry gives an empty queue id, not an error.
    EXPECT_EQ(read.hl7.QueueOf("WAIKE"), "");
    EXPECT_EQ(read.hl7.tls.keyFile, "/etc/varnet/hl7.key");
    // The pointer leads into the configuration's own list, so it holds only as long as that list
    // is neither changed nor destroyed.
    EXPECT_EQ(read.hl7.FindSender("HIS", "MAIN"), &read.hl7.senders[0]);
    EXPECT_EQ(read.hl7.FindSender("HIS", "BRANCH"), nullptr);
    EXPECT_EQ(read.hl7.WorkerOf("D001"), "1002");
    // A code without an entry comes back as it is, which is how a message can carry a worker's id
    // directly in PV1-7.
    EXPECT_EQ(read.hl7.WorkerOf("1001"), "1001");
}

}  // namespace
