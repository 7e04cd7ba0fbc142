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
#include <vector>

#include "platform/PtrList.h"
#include "siblings/ferrule/StrSocket.h"

class CCaller;

class CCallerSocket : public CStrSocket, private CPtrListObserver {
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
    // Constant time for a caller the routing index knows.
    void RemoveCall(CCaller* caller);
    // The connected flag: set by a successful connection, never cleared.
    BOOL IsConnect() const override { return m_connected; }
    CPtrList* GetCallers() { return m_callers; }

protected:
    // The first caller of the list whose physical address equals phyAddr exactly; null if none.
    //
    // Routing index: the socket observes its caller list (CPtrListObserver) and updates an index
    // from address to the callers with it, in list order, at every counted change of the list:
    // one entry in, one entry out, no rebuild (an address held by several callers is put in list
    // order by a walk of the list when one more joins it). A hit and a miss are then each one
    // hash lookup; a miss walks nothing. A change of any caller's address
    // (CCaller::GetAddressChangeCount) builds the index again at the next lookup. A caller
    // written into the list through a reference that the list's accessors return is no counted
    // change: a hit is checked against its node (and the index built again when they disagree),
    // but such a caller receives nothing before the list or an address changes next.
    CCaller* GetCaller(const CString& phyAddr);

private:
    // A caller of the list, with its node.
    struct Route {
        POSITION node;
        CCaller* caller;
    };

    void OnInserted(const CPtrList& list, POSITION node) override;
    void OnRemoving(const CPtrList& list, POSITION node) override;
    void OnCleared(const CPtrList& list) override;

    // Whether the index follows the list: built, and no address changed since.
    bool RoutesCurrent() const;
    void BuildRoutes();
    // Puts the routes of one address in the order of their nodes in the list.
    void OrderRoutes(std::vector<Route>& routes) const;

    int m_connected = 0;
    CPtrList* m_callers;
    // Per address, every caller of the list with it, the first of the list first.
    std::unordered_map<std::string, std::vector<Route>> m_routes;
    // The address under which each node of the list is indexed: a node leaves the index without
    // its caller being read (the caller may be gone by then).
    std::unordered_map<POSITION, std::string> m_nodeAddresses;
    bool m_routesBuilt = false;
    // The address change count that the index was built at.
    uint64_t m_routesAddressChanges = 0;
};
