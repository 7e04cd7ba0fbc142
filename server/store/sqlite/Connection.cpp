/*
 * Opens SQLite connections and gives them a busy handler that sleeps in growing steps, 20 µs, 100
 * µs, then 1 ms, until its sleeps add up to the connection's timeout.
 */
#include "store/sqlite/Connection.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>

namespace qserver {

sqlite3* OpenDatabase(const std::string& path, int flags, std::string& error) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        error = db ? sqlite3_errmsg(db) : "out of memory";
        // SQLite can give a handle even when opening fails; its message is copied before the close
        // frees it.
        sqlite3_close(db);
        return nullptr;
    }
    return db;
}

namespace {

// The microseconds slept before the retry numbered count (from 0), and the next sleep.
constexpr long long kShortRetries = 10;
constexpr long long kShortSleepUs = 20;
constexpr long long kMediumRetries = 18;
constexpr long long kMediumSleepUs = 100;
constexpr long long kLongSleepUs = 1000;

long long SleptBefore(long long count) {
    if (count < kShortRetries) {
        return count * kShortSleepUs;
    }
    if (count < kShortRetries + kMediumRetries) {
        return kShortRetries * kShortSleepUs + (count - kShortRetries) * kMediumSleepUs;
    }
    // From retry 28 on: 200 µs and 1800 µs, then 1 ms a retry, so that 2000 ms are used up at
    // retry 2026.
    return kShortRetries * kShortSleepUs + kMediumRetries * kMediumSleepUs +
           (count - kShortRetries - kMediumRetries) * kLongSleepUs;
}

int OnBusy(void* timeout, int count) {
    const long long limitUs = static_cast<long long>(reinterpret_cast<intptr_t>(timeout)) * 1000;
    const long long slept = SleptBefore(count);
    // A timeout of 0 ends here at the first call, and the statement fails with SQLITE_BUSY.
    if (slept >= limitUs) {
        return 0;
    }
    ::usleep(static_cast<useconds_t>(SleptBefore(count + 1) - slept));
    return 1;
}

}  // namespace

void WaitWhenBusy(sqlite3* db, int timeoutMs) {
    sqlite3_busy_handler(db, OnBusy, reinterpret_cast<void*>(static_cast<intptr_t>(timeoutMs)));
}

}  // namespace qserver
