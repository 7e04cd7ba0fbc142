// The seam between the network and what serves its connections. ConnectionHandler: what the
// network (NetworkServer) tells of its connections, to the core of an active server (ServerCore)
// or the answering machine of a standby (StandbyResponder). Output: what they send back, which
// the network implements. Both are called on the network's loop thread only.
#pragma once

#include <string>
#include <string_view>

namespace qserver {

// The texts to write on a connection, each a whole text of the protocol (routing field first).
class Output {
public:
    virtual ~Output() = default;
    virtual void Send(int connection, const std::string& text) = 0;
    // The text route followed by body, as one text: the core sends one event's body to each of
    // its watchers behind the watcher's routing field, and an output that can frame the two
    // parts itself need not join them per watcher. This default joins them for Send.
    virtual void SendParts(int connection, std::string_view route, std::string_view body) {
        std::string text;
        text.reserve(route.size() + body.size());
        text.append(route).append(body);
        Send(connection, text);
    }
    // The connection proved who it is: a caller on it logged in (or a kiosk authenticated it).
    // The network stops its log-in timeout. Called again for every later log-in on it.
    virtual void Authenticated(int /*connection*/) {}
    // How the connection's texts travel ("tls", "plain"), for the log; empty when not known.
    virtual std::string Transport(int /*connection*/) const { return {}; }
    // Work arrived from outside the network's notifications (a password check's answer): the
    // network makes it part of the loop's turn, so that its commands are committed with the
    // turn's others (BeginTurn now, EndTurn once the turn's notifications are handled). An
    // output without turns ignores it: the work is then a group of its own.
    virtual void JoinTurn() {}
};

class ConnectionHandler {
public:
    virtual ~ConnectionHandler() = default;
    // A connection was opened from host (a numeric address) and port.
    virtual void OnConnect(int connection, const std::string& host, unsigned port) = 0;
    // One text received on a connection.
    virtual void OnText(int connection, const std::string& text) = 0;
    // The network closes the connection for a timeout (what: "log-in", "idle"); OnDisconnect
    // follows.
    virtual void OnTimeout(int connection, const std::string& what) = 0;
    // The connection is gone.
    virtual void OnDisconnect(int connection) = 0;
    // A turn of the network's loop begins and ends: the texts between are handled as one group
    // (the core commits them together). A handler that stores nothing ignores them.
    virtual void BeginTurn() {}
    virtual void EndTurn() {}
};

}  // namespace qserver
