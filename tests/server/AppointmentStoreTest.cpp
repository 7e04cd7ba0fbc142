// The appointments in either store: kept whole and replaced by their id, found by id and by the
// client's request key, the booked ones and those whose ticket is open read back at the start;
// pruned with the history of their ticket (and the intake's row of that ticket with them), or
// once their slot is past the retention when never checked in; and the migration step of each
// store that makes their table in a database of the version before.
#include <gtest/gtest.h>

#include "DatabaseFile.h"
#include "TestDatabase.h"
#include "store/postgres/PostgresStore.h"
#include "store/sqlite/Schema.h"
#include "store/sqlite/SqliteStore.h"

namespace qserver {
namespace {

using Rows = std::vector<std::string>;

constexpr time_t kDay = 1767225600;  // a morning long past

AppointmentRow Appointment(long long id, const std::string& code, time_t slot) {
    AppointmentRow row;
    row.id = id;
    row.client = "his";
    row.requestKey = "key-" + code;
    row.code = code;
    row.name = "病人 " + code;
    row.queueId = "01";
    row.slotAt = slot;
    row.createdAt = kDay;
    return row;
}

Rows Summary(const std::vector<AppointmentRow>& rows) {
    Rows summary;
    for (const AppointmentRow& row : rows) {
        summary.push_back(std::to_string(row.id) + "|" + row.code + "|" + row.state + "|" +
                          row.ticketId);
    }
    return summary;
}

class AppointmentStoreTest : public ::testing::TestWithParam<StoreKind> {};
INSTANTIATE_TEST_SUITE_P(Stores, AppointmentStoreTest,
                         ::testing::Values(StoreKind::Sqlite, StoreKind::Postgres), StoreKindName);

TEST_P(AppointmentStoreTest, AppointmentsAreKeptReplacedByIdAndFoundByIdAndKey) {
    TestDatabase database(GetParam());
    std::unique_ptr<Store> store = database.Open();
    EXPECT_EQ(store->LastAppointmentId(), 0);
    AppointmentRow doctor = Appointment(2, "BK-2", kDay + 3600);
    doctor.workerId = "1002";
    doctor.priority = "elderly";
    store->Begin();
    store->SaveAppointment(Appointment(1, "BK-1", kDay + 3600));
    store->SaveAppointment(doctor);
    store->SaveAppointment(Appointment(3, "BK-3", kDay + 7200));
    TicketRow ticket;
    ticket.uid = 7;
    ticket.id = "A007";
    ticket.name = "病人 BK-3";
    ticket.queueId = ticket.lastQueueId = "01";
    ticket.arrivedAt = kDay + 7200;
    store->SaveTicket(ticket);
    ASSERT_TRUE(store->Commit()) << store->Error();

    // Checked in (its ticket open), cancelled: replaced whole by the id.
    AppointmentRow checkedIn = Appointment(3, "BK-3", kDay + 7200);
    checkedIn.state = "onTime";
    checkedIn.ticketUid = 7;
    checkedIn.ticketId = "A007";
    checkedIn.checkedInAt = kDay + 7000;
    AppointmentRow cancelled = Appointment(1, "BK-1", kDay + 3600);
    cancelled.state = "cancelled";
    store->Begin();
    store->SaveAppointment(checkedIn);
    store->SaveAppointment(cancelled);
    ASSERT_TRUE(store->Commit()) << store->Error();

    EXPECT_EQ(Summary(store->OpenAppointments()), (Rows{"2|BK-2|booked|", "3|BK-3|onTime|A007"}));
    EXPECT_EQ(store->LastAppointmentId(), 3);
    const std::optional<AppointmentRow> byKey = store->AppointmentByKey("his", "key-BK-2");
    ASSERT_TRUE(byKey);
    EXPECT_EQ(byKey->name + "|" + byKey->workerId + "|" + byKey->priority + "|" +
                  std::to_string(byKey->slotAt - kDay),
              "病人 BK-2|1002|elderly|3600");
    EXPECT_FALSE(store->AppointmentByKey("lab", "key-BK-2"));
    const std::optional<AppointmentRow> byId = store->AppointmentById(3);
    ASSERT_TRUE(byId);
    EXPECT_EQ(byId->checkedInAt, kDay + 7000);
    EXPECT_EQ(byId->ticketUid, 7);
    EXPECT_FALSE(store->AppointmentById(4));

    // The ticket closed: the appointment is no longer read at the start.
    store->Begin();
    store->CloseTicket(7);
    ASSERT_TRUE(store->Commit()) << store->Error();
    EXPECT_EQ(Summary(store->OpenAppointments()), Rows{"2|BK-2|booked|"});
}

TEST_P(AppointmentStoreTest, ThePruningTakesTheIntakeRowsAndAppointmentsWithTheirHistory) {
    TestDatabase database(GetParam());
    std::unique_ptr<Store> store = database.Open();
    // Two old closed tickets of the intake, one checked in for an appointment; a newer one that
    // stays; an old appointment never checked in, one booked for later, and the newest id.
    store->Begin();
    for (long long uid : {1, 2, 3}) {
        TicketRow ticket;
        ticket.uid = uid;
        ticket.id = "A00" + std::to_string(uid);
        ticket.name = "Visitor";
        ticket.queueId = ticket.lastQueueId = "01";
        ticket.arrivedAt = kDay;
        store->SaveTicket(ticket);
        const time_t at = uid == 3 ? kDay + 20 * 86400 : kDay;
        store->AddEvent({uid, "arrived", "01", "", at});
        store->AddEvent({uid, "ended", "01", "1001", at + 600});
        store->CloseTicket(uid);
        store->SaveIntakeTicket(
            {"his", "req-" + std::to_string(uid), uid, ticket.id, "01", "Visitor", at});
    }
    AppointmentRow withTicket = Appointment(1, "BK-1", kDay);
    withTicket.state = "onTime";
    withTicket.ticketUid = 2;
    withTicket.ticketId = "A002";
    store->SaveAppointment(withTicket);
    store->SaveAppointment(Appointment(2, "BK-2", kDay));               // a no-show, long ago
    store->SaveAppointment(Appointment(3, "BK-3", kDay + 30 * 86400));  // still to come
    store->SaveAppointment(Appointment(4, "BK-4", kDay - 86400));       // the newest id: stays
    ASSERT_TRUE(store->Commit()) << store->Error();

    size_t removed = 0;
    for (size_t batch = 0; (batch = store->PruneHistory(kDay + 10 * 86400, 100)) > 0;) {
        removed += batch;
    }
    EXPECT_TRUE(store->Error().empty()) << store->Error();
    // Events 4, ticket rows 2 (uid 3 is the largest: its row would stay anyway), intake rows 2,
    // appointments 2.
    EXPECT_EQ(removed, 10u);
    EXPECT_EQ(database.Rows("SELECT uid FROM intake_tickets ORDER BY uid"), Rows{"3"});
    EXPECT_EQ(database.Rows("SELECT id FROM appointments ORDER BY id"), (Rows{"3", "4"}));
    EXPECT_EQ(store->LastAppointmentId(), 4);
}

// The step to the version with appointments, on a database of the version before (its tables
// made by this server, the appointments' dropped): the table is made, the rows before it stay.
TEST(AppointmentSchemaTest, TheSqliteStepMakesTheTableOnADatabaseOfTheVersionBefore) {
    DatabaseFile file;
    {
        SqliteStore store(file.path());
        ASSERT_TRUE(store.IsOpen()) << store.Error();
        store.Begin();
        store.SaveIntakeTicket({"his", "req-1", 1, "A001", "01", "Visitor", kDay});
        ASSERT_TRUE(store.Commit()) << store.Error();
    }
    SqliteRows(file.path(), "DROP TABLE appointments");
    SqliteRows(file.path(), "PRAGMA user_version = 10");  // the version before the step
    SqliteStore store(file.path());
    ASSERT_TRUE(store.IsOpen()) << store.Error();
    EXPECT_EQ(store.SchemaVersion(), kSchemaVersion);
    EXPECT_TRUE(store.IntakeTicketByKey("his", "req-1"));
    store.Begin();
    store.SaveAppointment(Appointment(1, "BK-1", kDay));
    ASSERT_TRUE(store.Commit()) << store.Error();
    EXPECT_EQ(Summary(store.OpenAppointments()), Rows{"1|BK-1|booked|"});
}

TEST(AppointmentSchemaTest, ThePostgresStepMakesTheTableOnADatabaseOfTheVersionBefore) {
    TestDatabase database(StoreKind::Postgres);
    const std::string before = "7";  // the version before the appointments' step
    {
        PostgresStore store(database.Where(), "main");
        ASSERT_TRUE(store.IsOpen()) << store.Error();
    }
    PostgresInstance::Query(database.Where(), "DROP TABLE appointments");
    PostgresInstance::Query(database.Where(), "UPDATE schema_version SET version = " + before);
    PostgresStore store(database.Where(), "main");
    ASSERT_TRUE(store.IsOpen()) << store.Error();
    EXPECT_EQ(store.DatabaseVersion(), PostgresStore::SchemaVersion());
    store.Begin();
    store.SaveAppointment(Appointment(1, "BK-1", kDay));
    ASSERT_TRUE(store.Commit()) << store.Error();
    EXPECT_EQ(Summary(store.OpenAppointments()), Rows{"1|BK-1|booked|"});
}

}  // namespace
}  // namespace qserver
