// CCallerSocket: the one connection to the queue server that the callers of a host share.
//
// Every text on the connection carries, in front, the routing field "/CallerAddr <address> "
// naming the caller it belongs to. The socket adds it to every text a caller sends, routes every
// received text to the first caller of the list with that physical address, and tells every
// caller when the connection closes.
//
// Lifetime: the host creates the socket with new over its own list of callers (not owned, must
// outlive the socket), then Create()s and Connect()s it (or Attach()es a connected descriptor).
// When the connection closes, OnClose notifies every caller and then deletes the socket itself;
// the host learns of it through the callers' notifications and must not use the pointer after.
// Deleting the socket earlier is allowed: it clears the socket pointer of every caller that still
// points at it.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "platform/PtrList.h"
#include "siblings/ferrule/StrSocket.h"

class CCaller;

class CCallerSocket : public CStrSocket {
public:
    // Gives every caller in the list this socket. REQUIRES: callers is not null.
    explicit CCallerSocket(CPtrList* callers);
    ~CCallerSocket() override;

    // Sets the connected flag when error is 0, then the base handler.
    void OnConnect(int error) override;
    // Notifies every caller (OnDisconnect), shuts the connection down, closes it, and deletes
    // the socket.
    void OnClose(int error) override;
    // Routes one received text; the result of the caller's OnData, or 12007 when no caller has
    // the routed address (the text is dropped).
    DWORD OnProcess(const CString& text) override;

    // Sends text with the routing field for phyAddr (escaped); the base's result unchanged.
    DWORD SendString(const CString& text, const CString& phyAddr);
    using CStrSocket::SendString;

    // Takes the first entry that is caller out of the list; nothing for null or an absent caller.
    void RemoveCall(CCaller* caller);
    // The connected flag: set by a successful connection, never cleared.
    BOOL IsConnect() const override { return m_connected; }
    CPtrList* GetCallers() { return m_callers; }

protected:
    // The first caller of the list whose physical address equals phyAddr exactly; null if none.
    // Constant time while neither the list nor any caller's address changes: the answer comes
    // from an index of the list, built again on the first lookup after a change.
    CCaller* GetCaller(const CString& phyAddr);

private:
    // The first caller of each address in the list, with its node.
    struct Route {
        POSITION node;
        CCaller* caller;
    };

    // GetCaller by a walk of the list.
    CCaller* FindCaller(const CString& phyAddr) const;
    void BuildRoutes();

    int m_connected = 0;
    CPtrList* m_callers;
    std::unordered_map<std::string, Route> m_routes;
    // The change counts of the list and of the callers' addresses that m_routes was built at.
    bool m_routesBuilt = false;
    uint64_t m_routesListChanges = 0;
    uint64_t m_routesAddressChanges = 0;
};
