// The server's command handling: any texts from a logged-in desk, a hall display, a kiosk and an
// anonymous peer, driven into the core without sockets over an in-memory store, some of them
// with the store failing under them.
//
// Input: records, each one selector byte and the text up to the next newline. The selector's low
// three bits choose who sends it (0: desk 0101 as worker 1001 and 1: desk 0102 as 1002 on
// connection 1; 2: the hall display on connection 1; 3: kiosk K1 on connection 2; 4: an
// anonymous peer on connection 3, the text then carrying its own routing field; 5: connection 3
// closes; 6: a ticket from the server itself, the text its name; 7: desk 0103 as 1003 on
// connection 4); its bit 0x80 makes the store fail that command's commit.
//
// Beyond the sanitizers, the target checks what the server promises: every text it sends fits
// the frame limit and carries a routing field; a ticket is in one list at most; and a command
// whose commit failed leaves every queue and worker's list as it was.
#include <crypt.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "auth/Passwords.h"
#include "base/Log.h"
#include "core/ServerCore.h"
#include "store/sqlite/SqliteStore.h"

namespace {

using qserver::Config;

// An MD5-crypt hash of "secret". The server refuses such hashes in a configuration (yescrypt
// only); the target builds its configuration itself, so that the passwords the inputs try are
// verified for real at a tenth of the cheapest yescrypt's cost.
std::string CheapHash() {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!crypt_gensalt_rn("$1$", 0, nullptr, 0, salt, sizeof(salt))) {
        std::abort();
    }
    crypt_data data{};
    const char* hash = crypt_r("secret", salt, &data);
    if (!hash || hash[0] != '$') {
        std::abort();
    }
    return hash;
}

const Config& FuzzConfig() {
    static const Config config = [] {
        const std::string hash = CheapHash();
        Config c;
        c.queues = {
            {"01", "Internal", "", "A"}, {"02", "Surgery", "", "B"}, {"03", "Eyes", "", ""}};
        c.workers = {{"1001", "Dr. Wang", hash, {"01", "02"}, {qserver::kRoleQueueState}},
                     {"1002", "Dr. Li", hash, {"02"}, {}},
                     {"1003", "Dr. Zhang", hash, {"03"}, {}},
                     {"9001", "Display", hash, {"01", "02", "03"}, {}}};
        c.desks = {{"0101", "Room 1", "", "11", "21", {"01"}},
                   {"0102", "Room 2", "", "12", "22", {"02"}},
                   {"0103", "Room 3", "", "13", "23", {"03"}},
                   {"0900", "Hall", "", "90", "", {"01", "02", "03"}}};
        c.kiosks = {{"K1", hash, {}, 1000}};
        c.limits.clients = 200;
        c.limits.maxTextBytes = 8 * 1024;  // small: the queue list's cut is reached
        c.limits.callersPerConnection = 8;
        return c;
    }();
    return config;
}

// Checks each pair of password and hash once per process and remembers the outcome (up to a
// bound, past which it checks again): the log-ins every input makes would otherwise spend more
// than the input's own commands on MD5-crypt, which the target does not test.
class RememberingVerifier : public qserver::PasswordVerifier {
public:
    bool Verify(std::string password, std::string hash, Done done) override {
        auto key = std::make_pair(std::move(password), std::move(hash));
        auto known = m_outcomes.find(key);
        if (known == m_outcomes.end()) {
            const bool verified = qserver::VerifyPassword(key.first, key.second);
            if (m_outcomes.size() >= kRemembered) {
                done(verified);
                return true;
            }
            known = m_outcomes.emplace(std::move(key), verified).first;
        }
        done(known->second);
        return true;
    }

private:
    static constexpr size_t kRemembered = 4096;
    std::map<std::pair<std::string, std::string>, bool> m_outcomes;
};

// The server's log lines are made as always (their escaping of what peers send is under test) and
// then dropped: written out, they cost more than the commands that cause them.
std::FILE* DiscardingStream() {
    cookie_io_functions_t functions{};
    functions.write = [](void*, const char*, size_t size) { return static_cast<ssize_t>(size); };
    std::FILE* stream = fopencookie(nullptr, "w", functions);
    if (!stream) {
        std::abort();
    }
    return stream;
}

class CheckingOutput : public qserver::Output {
public:
    void Send(int, const std::string& text) override {
        if (text.size() > FuzzConfig().limits.maxTextBytes ||
            text.compare(0, 12, "/CallerAddr ") != 0) {
            std::fprintf(stderr, "a text beyond the frame limit or without routing: %zu bytes\n",
                         text.size());
            std::abort();
        }
    }
};

std::map<std::string, std::vector<std::string>> Picture(const qserver::ServerCore& core) {
    std::map<std::string, std::vector<std::string>> lists;
    for (const char* queue : {"01", "02", "03"}) {
        lists[queue] = core.Waiting(queue);
    }
    for (const char* worker : {"1001", "1002", "1003", "9001"}) {
        lists[worker] = core.Held(worker);
    }
    std::set<std::string> seen;
    for (const auto& [place, ids] : lists) {
        for (const std::string& id : ids) {
            if (!seen.insert(id).second) {
                std::fprintf(stderr, "ticket %s is in two lists\n", id.c_str());
                std::abort();
            }
        }
    }
    return lists;
}

struct Sender {
    int connection;
    const char* address;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (qserver::SetLogStream(DiscardingStream()), true);
    (void)quiet;
    const Config& config = FuzzConfig();
    qserver::SqliteStore store("");
    bool failing = false;
    store.SetWriteFault([&failing](const char* sql) {
        return failing && std::string(sql) == "COMMIT" ? SQLITE_FULL : SQLITE_OK;
    });
    CheckingOutput output;
    static RememberingVerifier verifier;
    qserver::ServerCore core(config, store, output, &verifier);
    const std::string login = "/Cmd Login /UserId %s /Password secret/CallerStyle Doctor /end";
    const Sender desks[] = {{1, "0101"}, {1, "0102"}, {1, "0900"}, {4, "0103"}};
    const char* workers[] = {"1001", "1002", "9001", "1003"};
    for (int i = 0; i < 4; ++i) {
        std::string text = login;
        text.replace(text.find("%s"), 2, workers[i]);
        core.OnText(desks[i].connection,
                    std::string("/CallerAddr ") + desks[i].address + " " + text);
        core.OnText(desks[i].connection, std::string("/CallerAddr ") + desks[i].address +
                                             " /Cmd GetMessage /Style Queues /State WithClient");
    }
    core.OnText(2, "/CallerAddr K1 /Cmd KioskLogin /KioskId K1 /Secret secret");
    for (const char* queue : {"01", "01", "02", "03"}) {
        core.AddClient(queue, "seed");
    }

    const Sender senders[] = {{1, "0101"},  {1, "0102"},  {1, "0900"},  {2, "K1"},
                              {3, nullptr}, {3, nullptr}, {0, nullptr}, {4, "0103"}};
    size_t at = 0;
    while (at < size) {
        const uint8_t selector = data[at++];
        size_t end = at;
        while (end < size && data[end] != '\n') {
            ++end;
        }
        const std::string text(reinterpret_cast<const char*>(data) + at, end - at);
        at = end + 1;
        const int who = selector & 0x7;
        failing = (selector & 0x80) != 0;
        const auto before = Picture(core);
        const bool wasReadOnly = core.ReadOnly();
        if (who == 5) {
            core.OnDisconnect(3);
        } else if (who == 6) {
            core.AddClient(text.size() > 2 ? "0" + text.substr(0, 1) : "01", text);
        } else if (senders[who].address) {
            core.OnText(senders[who].connection,
                        std::string("/CallerAddr ") + senders[who].address + " " + text);
        } else {
            core.OnText(3, text);
        }
        const auto after = Picture(core);
        // A failed commit takes the command back (a disconnect keeps its callers gone, and the
        // clients they held return to their queues: what a restart would do).
        if (failing && who != 5 && after != before && !wasReadOnly) {
            std::fprintf(stderr, "a command whose commit failed changed the lists\n");
            std::abort();
        }
        if (core.ReadOnly() && who != 5 && after != before) {
            std::fprintf(stderr, "a read-only server changed the lists\n");
            std::abort();
        }
    }
    return 0;
}
