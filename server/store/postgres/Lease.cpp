// PostgresStore's lease: the site's advisory lock that makes one server the active one
// (PostgresStore.h).
#include <libpq-fe.h>
#include <poll.h>

#include <cstdint>

#include "store/postgres/PostgresStore.h"
#include "store/postgres/Result.h"

namespace qserver {

namespace {

// The lease is taken as proven for this much less than kLeaseTimeoutMs after the round trip that
// proved it was sent: room for the clocks of two machines and a late timer.
constexpr int kLeaseMarginMs = 500;

}  // namespace

bool PostgresStore::TryLease() {
    if (m_leaseHeld) {
        return HoldsLease();
    }
    const int64_t sent = m_clock();
    const Result taken =
        Run("SELECT pg_try_advisory_lock($1, $2)", {Number(kLockClass), Number(m_leaseKey)});
    if (taken.Rows() == 1 && taken.Bool(0, 0)) {
        m_leaseHeld = true;
        m_leaseProvenAt = sent;
        m_error.clear();
    }
    return m_leaseHeld;
}

bool PostgresStore::HoldsLease(bool roundTrip) {
    if (!m_leaseHeld || !m_conn) {
        return false;
    }
    // A session that the database ended (a restart, pg_terminate_backend) or whose server went
    // away has said so on the socket: that is seen at once, without a round trip.
    pollfd socket{PQsocket(m_conn), POLLIN, 0};
    if (poll(&socket, 1, 0) > 0 &&
        (PQconsumeInput(m_conn) == 0 || PQstatus(m_conn) != CONNECTION_OK)) {
        Fail("the connection to the database was lost: " + Trimmed(PQerrorMessage(m_conn)));
        Close();
        return false;
    }
    const int64_t now = m_clock();
    if (!roundTrip && now - m_leaseProvenAt < kLeaseTimeoutMs - kLeaseMarginMs) {
        return true;
    }
    const Result held = Run(
        "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND classid = $1::bigint::oid"
        " AND objid = $2::bigint::oid AND objsubid = 2 AND pid = pg_backend_pid() AND granted",
        {Number(kLockClass), Number(m_leaseKey)});
    if (held.Rows() == 1 && held.Int(0, 0) == 1) {
        m_leaseProvenAt = now;
        return true;
    }
    if (m_conn) {
        Fail("the lease of site " + m_site + " is no longer held by this server's session");
        Close();
    }
    return false;
}

}  // namespace qserver
