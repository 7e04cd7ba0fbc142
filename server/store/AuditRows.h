// The rows of the audit log (Store.h, "The audit log"): every change made through the web console
// and every log-in to it, successful or not, with who made it, when and from where, and what the
// changed part was before and after.
#pragma once

#include <ctime>
#include <string>

namespace qserver {

struct AuditRow {
    long long seq = 0;  // given by the store, rising
    time_t at = 0;
    std::string account;  // the name given (for a failed log-in, whatever was typed)
    std::string role;     // "administrator", "supervisor", "worker"; empty for a failed log-in
    std::string action;   // "login", "login_failed", "logout", "config", "password"
    std::string target;   // what the action was on: a section of the configuration, a worker
    // The changed part before and after, as JSON text ("" for none). A password or a hash is
    // never written: its field reads "(changed)".
    std::string before;
    std::string after;
    std::string peer;  // the client's address
};

}  // namespace qserver
