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

class ServerClinic : public Clinic {
public:
    explicit ServerClinic(const DayModel& model);
    ~ServerClinic() override;
    ServerClinic(const ServerClinic&) = delete;
    ServerClinic& operator=(const ServerClinic&) = delete;

    // Starts the server at serverPath on a loopback port with a database in memory, and logs
    // the desks and the kiosk in; false with the reason in error.
    bool Start(const std::string& serverPath, std::string& error);

    long Arrive(const std::string& queueId) override;
    long Call(int desk) override;
    void Begin(int desk) override;
    void SendOn(int desk, const std::string& queueId) override;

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

    const DayModel m_model;
    std::unique_ptr<CServerProcess> m_server;
    std::vector<std::unique_ptr<DeskCaller>> m_desks;
    std::unique_ptr<DeskCaller> m_kiosk;
    std::map<std::string, long> m_numbers;  // open tickets' ids: their arrival numbers
    long m_sent = 0;                        // tickets asked for
    long m_answered = 0;                    // of them answered
    std::unique_ptr<CPtrList> m_callers;
    CCallerSocket* m_socket = nullptr;
    std::string m_error;
};

}  // namespace sim
