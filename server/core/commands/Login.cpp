// ServerCore's log-in commands (ServerCore.h): "Login", "Resume", "LogOff" and "KioskLogin",
// with the password checks and the throttling of failed log-ins.
#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "auth/Passwords.h"
#include "auth/ResumeToken.h"
#include "base/Log.h"
#include "core/CoreInternals.h"
#include "core/ServerCore.h"
#include "i18n/Catalog.h"
#include "wire/EventText.h"
#include "wire/Fields.h"

namespace qserver {

bool ServerCore::CheckPassword(Request& request, std::string password, const std::string& hash,
                               std::function<void(bool verified)> done) {
    Session& session = *request.session;
    const std::string peer = PeerOf(request.connection).host;
    size_t& checks = m_checks[peer];
    if (checks >= m_loginPolicy.pendingPerPeer) {
        SendError(request, SERVER_ERROR_THROTTLED,
                  "too many log-ins of this peer are being checked; " + RetryText(1000));
        return false;
    }
    ++checks;
    session.checking = true;
    const int connection = request.connection;
    const std::string address = request.address;
    const uint64_t serial = session.serial;
    std::weak_ptr<bool> alive = m_alive;
    auto answer = [this, alive, connection, address, serial, peer,
                   done = std::move(done)](bool verified) {
        if (alive.expired()) {
            return;
        }
        // The group under way is committed first: taken back later, it would give the caller
        // its checking mark back, with no check left to end it.
        if (!m_inCommand) {
            CommitGroup();
        }
        if (--m_checks[peer] == 0) {
            m_checks.erase(peer);
        }
        Session* caller = FindSession(connection, address);
        if (caller && caller->serial == serial) {
            caller->checking = false;
        }
        AsCommand(connection, address, [&] { done(verified); });
        if (!m_inCommand) {
            ReplayHeld(connection, address);
        }
    };
    if (!m_verifier->Verify(std::move(password), hash, std::move(answer))) {
        if (--m_checks[peer] == 0) {
            m_checks.erase(peer);
        }
        session.checking = false;
        SendError(request, SERVER_ERROR_THROTTLED,
                  "the server is busy checking passwords; " + RetryText(1000));
        qserver::Log(LogLevel::Warn, "limit", qserver::Log::Bounded{})
            .Add("limit", "password checks")
            .Add("peer", PeerOf(connection).label)
            .Add("reason", "log-in refused: the password checks are full");
        return false;
    }
    return true;
}

// The desk is checked first, for every log-in. Then a "Login" without a worker id is a log-off
// (a desk logs its caller off so, or asks only whether its address is a desk): never a failed
// log-in to count or throttle.
void ServerCore::OnLogin(Request& request) {
    const DeskConfig* desk = m_config->FindDesk(request.address);
    if (!desk) {
        SendError(request, SERVER_ERROR_UNKNOWN_DESK, "no desk has this physical address");
        return;
    }
    if (Value(request.text, "/UserId").empty()) {
        OnLogOff(request);
        return;
    }
    PendingLogin pending{request.connection, request.address, request.session->serial,
                         PeerOf(request.connection),
                         // No id is longer than 32 bytes: a longer one stays unknown when cut,
                         // and cannot grow the throttle's keys.
                         Value(request.text, "/UserId").substr(0, 33)};
    const int64_t now = m_clock();
    const int64_t wait = std::max(m_workerThrottle.RetryAfter("worker " + pending.workerId, now),
                                  m_peerThrottle.RetryAfter(pending.peer.host, now));
    if (wait > 0) {
        SendError(request, SERVER_ERROR_THROTTLED, "too many failed log-ins; " + RetryText(wait));
        qserver::Log(LogLevel::Warn, "login_throttled", qserver::Log::Bounded{})
            .Add("peer", pending.peer.label)
            .AddPeer("desk", pending.address)
            .AddPeer("worker", pending.workerId)
            .Add("retry_s", (wait + 999) / 1000);
        return;
    }
    const WorkerConfig* worker = m_config->FindWorker(pending.workerId);
    // An unknown id is verified against the decoy, so that it costs what a wrong password costs.
    CheckPassword(request, Value(request.text, "/Password"),
                  worker ? worker->passwordHash : DecoyHash(),
                  [this, pending](bool verified) { FinishLogin(pending, verified); });
}

void ServerCore::FinishLogin(const PendingLogin& pending, bool verified) {
    const WorkerConfig* worker = m_config->FindWorker(pending.workerId);
    const int64_t now = m_clock();
    if (!worker || !verified) {
        // Counted even when the caller has gone meanwhile: reconnecting does not reset it.
        const unsigned workerFailures = m_workerThrottle.Fail("worker " + pending.workerId, now);
        const unsigned peerFailures = m_peerThrottle.Fail(pending.peer.host, now);
        qserver::Log(LogLevel::Warn, "login_failed")
            .Add("peer", pending.peer.label)
            .AddPeer("desk", pending.address)
            .AddPeer("worker", pending.workerId)
            .Add("worker_failures", workerFailures)
            .Add("peer_failures", peerFailures);
        ++m_metrics.failedLogins;
    } else {
        m_workerThrottle.Clear("worker " + pending.workerId);
    }
    Session* found = FindSession(pending.connection, pending.address);
    if (!found || found->serial != pending.serial) {
        return;  // the caller logged off or its connection closed while the check ran
    }
    Session& session = *found;
    KeepSession(session);
    if (!worker || !verified) {
        SendError(pending.connection, pending.address, SERVER_ERROR_BAD_CREDENTIALS,
                  "wrong user id or password");
        return;
    }
    // The desk was there when the log-in began; a reload may have removed it since.
    const DeskConfig* desk = m_config->FindDesk(pending.address);
    if (!desk) {
        SendError(pending.connection, pending.address, SERVER_ERROR_UNKNOWN_DESK,
                  "no desk has this physical address");
        return;
    }
    if (LoggedInElsewhere(pending.connection, pending.address)) {
        SendError(pending.connection, pending.address, SERVER_ERROR_ADDRESS_IN_USE,
                  "the physical address is logged in already");
        return;
    }
    if (Session* detached = DetachedAt(pending.address)) {
        if (detached->worker == worker) {
            // The desk came back without its token (its program restarted): the session goes on.
            NoteAuthenticated(pending.connection);
            Session& resumed = Attach(*detached, pending.connection);
            LogLogin("login", resumed);
            SendLogin(resumed, IssueToken(resumed));
            SendResync(resumed, false);
            return;
        }
        EndSession(*detached);  // another worker at the desk: the first one is logged off
    }
    if (!session.worker && LoggedIn() >= m_config->limits.callers) {
        SendError(pending.connection, pending.address, SERVER_ERROR_LIMIT,
                  "too many callers are logged in");
        return;
    }
    NoteAuthenticated(pending.connection);
    if (session.worker == worker) {
        // The same worker again: the session and its clients stay; the token is a new one.
        LogLogin("login", session);
        SendLogin(session, IssueToken(session));
        return;
    }
    if (session.worker) {
        // Another worker takes over the desk: the caller gives back what the first one held.
        for (const std::string& id : m_held[session.worker->id]) {
            SendRelease(session.worker->id, m_tickets[id]);
        }
        LogOffSession(session);
    }
    if (Session* other = SessionOfWorker(worker->id)) {
        // Also a detached session: its clients return to their queues, its token is dead.
        SendError(other->connection, other->address, SERVER_ERROR_LOGGED_IN_ELSEWHERE,
                  i18n::Translate(m_config->language, "the worker logged in at another desk"));
        EndSession(*other);
    }
    session.worker = worker;
    session.desk = desk;
    session.served = ServedQueues(*worker, *desk);
    Index(session);
    LogLogin("login", session);
    SendLogin(session, IssueToken(session));
}

void ServerCore::LogLogin(const char* event, const Session& session) {
    qserver::Log line(LogLevel::Info, event);
    line.Add("worker", session.worker->id)
        .Add("desk", session.address)
        .Add("conn", session.connection)
        .Add("peer", PeerOf(session.connection).label);
    // Who still sends passwords in clear, where a port serves both.
    const std::string transport = m_output.Transport(session.connection);
    if (!transport.empty()) {
        line.Add("transport", transport);
    }
}

void ServerCore::OnResume(Request& request) {
    const std::string workerId = Value(request.text, "/UserId");
    Session* session = SessionOfWorker(workerId);
    // Why it is refused goes to the log only: the desk learns no more than "log in again", so
    // that a guess does not tell which part of it was right.
    const char* refusal = nullptr;
    if (!session) {
        refusal = "the worker has no session";
    } else if (session->address != request.address) {
        refusal = "the session is of another desk";
    } else if (session->tokenHash.empty()) {
        refusal = "the session has no token";
    } else if (!ResumeTokenMatches(Value(request.text, "/Token"), session->tokenHash)) {
        refusal = "the token is not the session's last one";
    } else if (Now() >= session->tokenExpiresAt) {
        refusal = "the token expired";
    }
    if (refusal) {
        // Only configured ids are written out: what else a peer sends stays out of the log.
        const WorkerConfig* worker = m_config->FindWorker(workerId);
        const DeskConfig* desk = m_config->FindDesk(request.address);
        qserver::Log(LogLevel::Warn, "resume_refused", qserver::Log::Bounded{})
            .Add("conn", request.connection)
            .Add("worker", worker ? worker->id : "(unknown)")
            .Add("desk", desk ? desk->address : "(unknown)")
            .Add("reason", refusal);
        SendError(request, SERVER_ERROR_RESUME_REFUSED,
                  "resume refused: the token is unknown, expired, replaced or of another desk; "
                  "log in with the password");
        return;
    }
    if (session->connection != request.connection) {
        // The desk is back on a new connection before the server saw its old one close.
        SendError(
            session->connection, session->address, SERVER_ERROR_LOGGED_IN_ELSEWHERE,
            i18n::Translate(m_config->language, "the session was resumed on another connection"));
        session = &Attach(*session, request.connection);
    }
    NoteAuthenticated(request.connection);
    LogLogin("resume", *session);
    SendLogin(*session, IssueToken(*session));
    SendResync(*session, true);
}

void ServerCore::OnLogOff(Request& request) {
    if (request.session->worker) {
        LogOffSession(*request.session);
    }
    m_sessions.erase({request.connection, request.address});
}

void ServerCore::OnKioskLogin(Request& request) {
    const std::string id = Value(request.text, "/KioskId");
    const KioskConfig* kiosk = m_config->FindKiosk(id);
    // Unknown ids share one record, so that guessing ids cannot grow the map.
    const std::string key = kiosk ? kiosk->id : "";
    KioskFailures& failures = m_kioskFailures[key];
    const time_t now = Now();
    if (failures.count >= kKioskFailuresAllowed) {
        const int doublings = std::min(failures.count - kKioskFailuresAllowed, 8);
        const time_t delay = std::min<time_t>(time_t{2} << doublings, kMaxKioskDelay);
        if (now < failures.last + delay) {
            SendError(request, SERVER_ERROR_THROTTLED,
                      "too many failed kiosk log-ins; retry in " +
                          std::to_string(failures.last + delay - now) + " s");
            return;
        }
    }
    const int connection = request.connection;
    const std::string address = request.address;
    const uint64_t serial = request.session->serial;
    // An unknown id is verified against the decoy, so that it costs what a wrong secret costs.
    CheckPassword(request, Value(request.text, "/Secret"), kiosk ? kiosk->secretHash : DecoyHash(),
                  [this, connection, address, serial, id, key](bool verified) {
                      const KioskConfig* found = m_config->FindKiosk(id);
                      KioskFailures& counted = m_kioskFailures[key];
                      Session* session = FindSession(connection, address);
                      const bool present = session && session->serial == serial;
                      if (!found || !verified) {
                          ++counted.count;
                          counted.last = Now();
                          qserver::Log(LogLevel::Warn, "kiosk_login_failed")
                              .AddPeer("kiosk", id)
                              .Add("peer", PeerOf(connection).label)
                              .AddPeer("caller", address)
                              .Add("in_a_row", counted.count);
                          ++m_metrics.failedLogins;
                          if (present) {
                              SendError(connection, address, SERVER_ERROR_BAD_CREDENTIALS,
                                        "wrong kiosk id or secret");
                          }
                          return;
                      }
                      counted = KioskFailures();
                      if (!present) {
                          return;  // the caller left while the secret was checked
                      }
                      KeepSession(*session);
                      session->kiosk = found;
                      qserver::Log(LogLevel::Info, "kiosk_login")
                          .Add("kiosk", found->id)
                          .Add("conn", connection)
                          .Add("peer", PeerOf(connection).label)
                          .AddPeer("caller", address);
                      SendTo(*session, Event("KioskLogin").Add("KioskId", found->id).Text());
                      NoteAuthenticated(connection);
                  });
}

}  // namespace qserver
