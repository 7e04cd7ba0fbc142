// Durability: what the store's commits survive, as the configuration's "durability" sets it.
#pragma once

namespace qserver {

// What a committed transaction survives (a database file; one in memory survives nothing).
enum class Durability {
    // A crash of the server's process: the commit is in the write-ahead log when it returns; the
    // log is synced to the disk at checkpoints only, so a power loss or a crash of the system may
    // take back the last commits (never a part of one) but does not damage the file.
    Process,
    // A power loss too: the log is synced to the disk before Commit returns (synchronous=FULL).
    Power,
};

}  // namespace qserver
