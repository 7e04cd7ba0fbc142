// ConsoleAdmin: the console's administration of the site (role administrator) and every
// account's own password, on ConsoleHttp's routes.
//
//   GET  /console/admin/config   the editable sections of the configuration file (ConfigEdit.h),
//                                without secrets, and the file's "base" (the SHA-256 of its bytes)
//   POST /console/admin/preview  {"section", "value", "base"}: what applying it would do, without
//                                doing it: the changes item by item, and the reload's effects as
//                                the core tells them (ServerCore::PreviewReload: the desks logged
//                                off, the kiosks' log-ins ended, a refusal); 422 naming the field
//                                the server's reader refuses (the checks of --check-config)
//   POST /console/admin/apply    the same with "confirm": written and applied; a change that logs
//                                a desk or a kiosk off is applied only with "confirm": true (409
//                                with its effects otherwise), a change the reload would refuse
//                                never (409)
//   GET  /console/admin/audit    the audit log, newest first, 100 rows a page (?before=SEQ)
//   POST /console/password       {"old", "new"} (every role): the account's own password
//
// Applying: the file's document with the section replaced is checked by the reader, the typed
// passwords and secrets hashed on the password pool (never on the loop), the file written
// atomically (ConfigFile.h; its mode kept) and read again by the server's own reload, the path
// of SIGHUP (ServerLife::Reload): the desks stay connected. When the reload refuses it after
// all, the file is written back as it was, so that the file and the running configuration
// agree. A change made on a base the file no longer has (edited meanwhile) is refused (409): the
// page reads the file again. A server that runs the built-in sample clinic has no file: its
// configuration is shown and not changed.
//
// Every change and every own password changed goes to the audit log (audit_log in the store)
// with its section's value before and after, without any hash (a changed one reads "(changed)").
//
// Lifetime: made and owned by ConsoleHttp, on its loop.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "console/ConsoleSessions.h"
#include "http/HttpServer.h"

namespace qserver {

class ConsoleHttp;
class HashPool;

class ConsoleAdmin {
public:
    // configFile: empty for the sample clinic; reload: the server's reload of the file, the
    // reason it refused (empty when applied).
    ConsoleAdmin(ConsoleHttp& console, HashPool& pool, std::string configFile,
                 std::function<std::string()> reload);
    ~ConsoleAdmin();

private:
    // A change read from a request and checked against the file: the document it makes.
    struct Change;

    http::Response Config(const ConsoleSessions::Session& session);
    http::Response Preview(const http::Request& request);
    void Apply(const http::Request& request, const ConsoleSessions::Session& session,
               http::Server::Reply reply);
    void Finish(const std::shared_ptr<Change>& change, bool confirm, const std::string& peer,
                const ConsoleAccount& account, http::Server::Reply reply);
    http::Response Audit(const http::Request& request);
    void OwnPassword(const http::Request& request, const ConsoleSessions::Session& session,
                     http::Server::Reply reply);
    void StoreOwnPassword(const ConsoleAccount& account, const std::string& hash,
                          const http::Request& request, http::Server::Reply reply);
    // Reads the file and builds the change of the request's body; the refusal otherwise.
    std::shared_ptr<Change> Read(const http::Request& request, http::Response& refused);
    // Hashes the secrets after the hashes already made, one after the other on the pool, then
    // calls done with all the hashes (none when the pool refused or could not hash).
    void HashAll(std::vector<std::string> secrets, std::vector<std::string> hashes,
                 std::function<void(std::vector<std::string>)> done);
    // Writes text as the file and applies it; the refusal (and the file as it was) otherwise.
    std::string WriteAndApply(const std::string& text, const std::string& previous);

    ConsoleHttp& m_console;
    HashPool& m_pool;
    const std::string m_file;
    std::function<std::string()> m_reload;
    std::shared_ptr<bool> m_alive;
};

}  // namespace qserver
