// Writes the small database of tests/data/schema-*.db through the Store of an old server
// (make-old-databases.sh compiles this file against that version's server/Store.cpp). The same
// morning in every version: A001 waiting in 01, A002 held by worker 1001, B001 served by 1002 and
// scored 4, C001 closed unserved (hung up), queue 03 closed; with sessions (version 3 on) 1001 at
// desk 0101 with A000 done unscored and 1002 at desk 0102 with B001 done (scored; from version 4
// on the entry says so itself).
#include "Store.h"

using namespace qserver;

int main(int argc, char** argv) {
    if (argc != 2) {
        return 2;
    }
    SqliteStore store(argv[1]);
    const time_t t = 1782896400;
    store.Begin();
    store.SaveTicket({1, "A001", "Ann", "01", "", "01", 0, 1, t + 60});
    store.SaveTicket({2, "A002", "Bob", "", "1001", "01", 0, 0, t + 30});
    store.SaveTicket({3, "B001", "Cai", "02", "", "02", 0, 1, t});
    store.CloseTicket(3);
    store.SaveTicket({4, "C001", "Dee", "03", "", "03", 0, 1, t + 10});
    store.CloseTicket(4);
    const TicketEvent events[] = {
        {3, "arrived", "02", "", t},          {4, "arrived", "03", "", t + 10},
        {2, "arrived", "01", "", t + 30},     {1, "arrived", "01", "", t + 60},
        {3, "called", "02", "1002", t + 120}, {3, "begun", "02", "1002", t + 150},
        {2, "called", "01", "1001", t + 200}, {4, "hungup", "03", "1003", t + 300},
        {3, "ended", "02", "1002", t + 450},
    };
    for (const TicketEvent& event : events) {
        store.AddEvent(event);
    }
    store.AddScore({"1002", "B001", "02", 4, t + 150, t + 450, t + 460});
    store.SetCounter("01", 2);
    store.SetCounter("02", 1);
    store.SetCounter("03", 1);
    store.SetQueueState("03", 1);
#ifdef WITH_SESSIONS
    SessionRow wang;
    wang.workerId = "1001";
    wang.deskAddress = "0101";
    wang.finished = {{"A000", "01"}};
    store.SaveSession(wang);
    SessionRow li;
    li.workerId = "1002";
    li.deskAddress = "0102";
#ifdef WITH_SCORED
    li.finished = {{"B001", "02", true}};
#else
    li.finished = {{"B001", "02"}};
#endif
    store.SaveSession(li);
#endif
    store.Commit();
    return 0;
}
