#!/usr/bin/env bash
# Makes the databases of the schemas written before the schema had a version, with the Store of
# the server that wrote each (git show of its server/Store.cpp and Store.h, compiled against
# OldStoreWriter.cpp in a temporary folder). Run from anywhere inside the repository; writes
# tests/data/schema-v1.db (505f453: events and scores with AUTOINCREMENT), schema-v2.db
# (fb45d49: without AUTOINCREMENT) and schema-v3.db (d2cb9ab: sessions, done list entries
# "client:queue") and schema-v4.db (1202073: entries "client:queue:scored", the last unnumbered
# schema). Needs g++ and libsqlite3-dev.
set -euo pipefail
root="$(git rev-parse --show-toplevel)"
here="$root/tests/data"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
make_one() {
    local version="$1" commit="$2" flags="$3"
    mkdir -p "$work/$version"
    git -C "$root" show "$commit:server/Store.h" >"$work/$version/Store.h"
    git -C "$root" show "$commit:server/Store.cpp" >"$work/$version/Store.cpp"
    g++ -std=c++17 $flags -I"$work/$version" -o "$work/$version/writer" \
        "$here/OldStoreWriter.cpp" "$work/$version/Store.cpp" -lsqlite3
    rm -f "$here/schema-$version.db"
    "$work/$version/writer" "$work/$version/out.db"
    # One file without its write-ahead log: the writer closed the database, which checkpoints it.
    sqlite3 "$work/$version/out.db" "PRAGMA journal_mode = DELETE;" >/dev/null
    cp "$work/$version/out.db" "$here/schema-$version.db"
}
make_one v1 505f453 ""
make_one v2 fb45d49 ""
make_one v3 d2cb9ab "-DWITH_SESSIONS"
make_one v4 1202073 "-DWITH_SESSIONS -DWITH_SCORED"
ls -l "$here"/schema-*.db
