// Both sides of a benchmark opened alike: file-backed, 4096-byte pages, a 4 MiB page cache, a
// write-ahead log and a sync at every commit (SQLite: WAL, synchronous=FULL).
#pragma once

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "database/database.h"

namespace bench_peers {

[[noreturn]] inline void fail(const std::string& what) {
    std::fprintf(stderr, "bench: %s\n", what.c_str());
    std::exit(1);
}

inline void sqlite_exec(sqlite3* db, const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK)
        fail("sqlite: " + sql.substr(0, 80) + ": " + (err ? err : "?"));
}

inline sqlite3* open_sqlite(const std::string& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) fail("sqlite open " + path);
    sqlite_exec(db, "PRAGMA page_size=4096");
    sqlite_exec(db, "PRAGMA journal_mode=WAL");
    sqlite_exec(db, "PRAGMA synchronous=FULL");
    sqlite_exec(db, "PRAGMA cache_size=-4096");  // KiB: 4 MiB
    return db;
}

inline quorvel::Database open_quorvel(const std::string& path) {
    auto db = quorvel::Database::open(path);  // 4096-byte pages, 1024 cache pages
    if (!db.ok()) fail(path + ": " + db.error().message());
    return std::move(*db);
}

}  // namespace bench_peers
