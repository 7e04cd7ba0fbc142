// StandbyResponder: what a server that does not hold its site's lease (PostgresStore.h) does with
// its connections: every text is answered "Error" 12018 (standby) to the caller that sent it, so
// that the desk's link keeper leaves for the next address at once. Nothing else is done with a
// text and nothing is stored: the standby has no state of the site until it takes the lease.
#pragma once

#include <string>

#include "core/ConnectionHandler.h"

namespace qserver {

class StandbyResponder : public ConnectionHandler {
public:
    // output must outlive the responder.
    explicit StandbyResponder(Output& output) : m_output(output) {}

    void OnConnect(int, const std::string&, unsigned) override {}
    void OnText(int connection, const std::string& text) override;
    void OnTimeout(int, const std::string&) override {}
    void OnDisconnect(int) override {}

private:
    Output& m_output;
};

}  // namespace qserver
