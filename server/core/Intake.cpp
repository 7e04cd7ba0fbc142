// ServerCore's intake (ServerCore.h): the texts that arrive, checked and converted, held while
// their caller's log-in is checked, and dispatched as commands.
#include <chrono>
#include <deque>
#include <string>

#include "base/Log.h"
#include "core/ServerCore.h"
#include "wire/EventText.h"

namespace qserver {

// Takes a text from arrival to a finished command. OnText() checks it and either refuses it, parks
// it in m_heldTexts while the caller's log-in is checked, or passes it to HandleText(), which
// measures it and has RunCommand() run its handler between BeginCommand() and EndCommand().
// ReplayHeld() later feeds the parked texts to HandleText() in their order of arrival. A caller is
// a connection together with an address, so several callers can share a connection, each with its
// own session and its own parked texts.
void ServerCore::OnText(int connection, const std::string& received) {
    std::string text;
    // The outcome is examined only further down, so that the address can be read first and the
    // refusal sent to the right caller.
    const bool converted = m_codePage.FromDesk(received, text);
    static const std::string kRouting = "/CallerAddr ";
    const std::string address = Value(text, "/CallerAddr");
    // The field must stand at the very start: Value() alone would also accept it later in the
    // text.
    if (text.compare(0, kRouting.size(), kRouting) != 0 || address.empty() ||
        address.size() > kMaxAddressBytes) {
        SendError(connection, "", SERVER_ERROR_NO_ROUTING_FIELD,
                  "a text must begin with /CallerAddr and an address of at most 64 bytes");
        Answered();
        return;
    }
    if (text.find('\0') != std::string::npos) {
        // The text readers stop at a NUL: what follows it would be read as missing, or a value
        // stored cut.
        SendError(connection, address, SERVER_ERROR_BAD_ARGUMENT,
                  "a text must not hold a NUL byte");
        Answered();
        return;
    }
    if (!converted) {
        SendError(connection, address, SERVER_ERROR_BAD_ARGUMENT,
                  "the text holds bytes that are not characters of the desks' code page " +
                      std::to_string(m_codePage.CodePage()));
        Answered();
        return;
    }
    Session* checked = FindSession(connection, address);
    auto held = m_heldTexts.find({connection, address});
    // Parked texts keep new ones waiting even after the check has ended; otherwise a new text
    // could overtake those not yet replayed.
    if ((checked && checked->checking) || held != m_heldTexts.end()) {
        // The caller's log-in is being checked: its texts wait, to be handled in order after it.
        std::deque<std::string>& waiting = m_heldTexts[{connection, address}];
        if (waiting.size() >= kMaxHeldTexts) {
            SendError(connection, address, SERVER_ERROR_THROTTLED,
                      "too many texts while the log-in is checked; retry when it is answered");
            Answered();
            return;
        }
        waiting.push_back(text);
        return;
    }
    HandleText(connection, address, text);
}

void ServerCore::HandleText(int connection, const std::string& address, const std::string& text) {
    // Also for a text that waited for a log-in's check: the lease may have gone meanwhile.
    if (m_leaseCheck && !m_leaseCheck()) {
        m_pending.push_back(
            {connection, nullptr, std::make_shared<const std::string>(StandbyText(address))});
        Deliver();
        return;
    }
    const auto began = std::chrono::steady_clock::now();
    const std::string name = Value(text, "/Cmd");
    const Command* command = FindCommand(name);
    RunCommand(connection, address, text, command);
    // The time includes the group's commit when this command sets it off; within a turn that cost
    // falls on the command that fills the group, or on none.
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    // Unknown names share one label, so that callers cannot add metrics entries by inventing
    // commands.
    ++m_metrics.commands[command ? command->name : "unknown"];
    m_metrics.commandSeconds.Observe(seconds);
    if (seconds * 1000 > static_cast<double>(m_slowCommandMs)) {
        qserver::Log(LogLevel::Warn, "slow_command", qserver::Log::Bounded{})
            .Add("command", command ? command->name : "unknown")
            .Add("ms", seconds * 1000)
            .Add("threshold_ms", m_slowCommandMs)
            .Add("conn", connection)
            .AddPeer("caller", address);
    }
}

void ServerCore::RunCommand(int connection, const std::string& address, const std::string& text,
                            const Command* command) {
    BeginCommand();
    const SessionKey key{connection, address};
    Session* session = FindSession(connection, address);
    if (!session) {
        size_t onConnection = 0;
        // The map is ordered by connection and then address, and the empty address sorts first, so
        // the walk covers just this connection's callers. It runs only for a caller without a
        // session.
        for (auto it = m_sessions.lower_bound({connection, ""});
             it != m_sessions.end() && it->first.first == connection; ++it) {
            ++onConnection;
        }
        if (onConnection >= m_config->limits.callersPerConnection) {
            SendError(connection, address, SERVER_ERROR_LIMIT, "too many callers");
            // Even a refusal must end the command, or its savepoint stays open and its text
            // belongs to no group entry.
            EndCommand(connection, address);
            return;
        }
        // Journalled before the entry exists, so that taking the command back removes the new
        // session again.
        m_journal.KeepEntry(m_sessions, key);
        session = &m_sessions[key];
        session->connection = connection;
        session->address = address;
        // The counter is not journalled here, so a session taken back leaves a gap and its number
        // is not given out twice.
        session->serial = m_nextSerial++;
    } else {
        KeepSession(*session);
    }
    Request request{connection, address, text, session};
    if (!command) {
        SendError(request, SERVER_ERROR_UNKNOWN_COMMAND,
                  "unknown command \"" + Value(text, "/Cmd").substr(0, kMaxNameBytes) + "\"");
    } else if (command->needsLogin && !session->worker) {
        SendError(request, SERVER_ERROR_NOT_LOGGED_IN, "the caller is not logged in");
    } else {
        // While this is set, an AsCommand() called by the handler joins the running command. A
        // second BeginCommand() would overwrite the marks, and a rollback would then undo only
        // part of the work.
        m_inCommand = true;
        (this->*command->handler)(request);
        m_inCommand = false;
    }
    EndCommand(connection, address);
}

// Gives work that starts outside a text the same savepoint and undo as a command. Within a command
// the body simply shares that command's fate, and the connection and address given here go unused.
void ServerCore::AsCommand(int connection, const std::string& address,
                           const std::function<void()>& body) {
    if (m_inCommand) {
        body();
        return;
    }
    BeginCommand();
    m_inCommand = true;
    body();
    m_inCommand = false;
    EndCommand(connection, address);
}

void ServerCore::ReplayHeld(int connection, const std::string& address) {
    for (;;) {
        // Looked up afresh in each round, because handling a text may change m_heldTexts and
        // invalidate the iterator.
        auto held = m_heldTexts.find({connection, address});
        if (held == m_heldTexts.end()) {
            return;
        }
        const Session* session = FindSession(connection, address);
        if (session && session->checking) {
            return;  // a text handled here began another check: the rest wait for it
        }
        if (held->second.empty()) {
            m_heldTexts.erase(held);
            return;
        }
        const std::string text = std::move(held->second.front());
        held->second.pop_front();
        if (held->second.empty()) {
            // The emptied entry goes before the last text is handled, so that OnText() no longer
            // parks texts for this caller unless that text starts another check.
            m_heldTexts.erase(held);
        }
        // Goes past OnText(), which has already checked the text and would park it again while
        // others are still waiting.
        HandleText(connection, address, text);
    }
}

}  // namespace qserver
