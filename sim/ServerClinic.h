// ServerClinic: the simulator's clinic is the reference server (a child process, the
// varnet-qserver of the build or one named), its queues and desks made for the model, every
// desk a caller of the library with a host window of its own, and a ticket kiosk, all on one
// connection. A call waits for the server's answer ("TransferItem" or "Error") by running the
// thread's event loop; a ticket, a begin or a transfer goes out without waiting, as a kiosk or a
// desk sends it. The server handles a connection's texts in order and answers them in order, so
// the ticket a call brings was answered before it: the kiosk's "Ticket" answers give each
// ticket's id its arrival number.
//
// Lifetime: the server runs from Start to the destructor; the desks stay logged in across days,
// so that days played one after another (each ending with every queue empty) are independent.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Simulation.h"

class CCallerSocket;
class CPtrList;
class CServerProcess;

namespace sim {

// How the clinic is laid out beyond the model: where the server keeps its data, how the desks
// share connections, and the hall displays.
struct ClinicLayout {
    std::string database;        // the server's database file (--db); empty: in memory
    int desksPerConnection = 0;  // 0: every desk (and the kiosk) on one connection
    // Hall displays: each a virtual caller (it asks for the queues with their clients) on a
    // connection of its own, watching these queue ids.
    std::vector<std::vector<std::string>> displays;
    // The server on the simulated clock (SetTime moves it); false: on the real one (SetTime does
    // nothing), for a benchmark that times the server as a clinic runs it.
    bool simulatedClock = true;
};

class ServerClinic : public Clinic {
public:
    explicit ServerClinic(const DayModel& model, ClinicLayout layout = {});
    ~ServerClinic() override;
    ServerClinic(const ServerClinic&) = delete;
    ServerClinic& operator=(const ServerClinic&) = delete;

    // Starts the server at serverPath on a loopback port with a database in memory, and logs
    // the desks and the kiosk in; false with the reason in error.
    bool Start(const std::string& serverPath, std::string& error);

    long Arrive(const std::string& queueId, const std::string& classId, int chosenDesk) override;
    void CheckIn(long ticket) override;
    // The server runs on the simulated clock (--simulated-clock): its kiosk sets the time, so
    // that the fairness rule's aging, the wait for a chosen doctor and the ticket rates count the
    // simulated day, never the time the run takes.
    void SetTime(double minutes) override;
    long Call(int desk) override;
    void Begin(int desk) override;
    void SendOn(int desk, const std::string& queueId) override;

    // Runs the event loop until every ticket asked for is answered and the server has sent
    // nothing more for 20 ms (the counts that follow the tickets); false when it did not answer.
    bool Settle();

    // The server's process id (its CPU time is the server's cost); -1 before Start.
    int ServerPid() const;

    // The first failure of a command (the server did not answer in time, refused a ticket or a
    // call, or called a ticket it never issued); empty while there is none. A failed call
    // answers as if nobody waited.
    const std::string& Error() const { return m_error; }

private:
    class DeskWindow;
    struct DeskCaller;
    // Runs the event loop until done or 10 s passed (then Error is set); whether done.
    bool RunUntil(const std::function<bool()>& done, const std::string& what);
    // The first failure is kept.
    void Fail(const std::string& what);

    struct Connection;
    // Makes the caller of a desk, a display or the kiosk (no worker id) and adds it to the
    // connection.
    DeskCaller& AddCaller(Connection& connection, const std::string& address,
                          const std::string& workerId);

    const DayModel m_model;
    const ClinicLayout m_layout;
    std::unique_ptr<CServerProcess> m_server;
    std::vector<std::unique_ptr<Connection>> m_connections;
    std::vector<DeskCaller*> m_desks;     // by desk number
    std::vector<DeskCaller*> m_displays;  // every caller is owned by its connection
    DeskCaller* m_kiosk = nullptr;
    std::map<std::string, long> m_numbers;  // open tickets' ids: their arrival numbers
    std::map<long, std::string> m_ids;      // and back, for the missed ones checked in again
    time_t m_dayStart = 0;                  // the server's time of the current day's minute 0
    double m_lastMinutes = 0;               // the last minute set: a smaller one begins a new day
    time_t m_lastSet = 0;                   // the server's time last sent
    long m_sent = 0;                        // tickets asked for
    long m_answered = 0;                    // of them answered
    std::string m_error;
};

}  // namespace sim
