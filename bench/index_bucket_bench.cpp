// Rows of one value under an index, next to rows of distinct values, and next to SQLite running
// the same statements in the same run. Both sides file-backed in a fresh directory under /tmp,
// opened as bench/peers.h opens them (4096-byte pages, a 4 MiB page cache, a write-ahead log, a
// sync at every commit; SQLite in WAL with synchronous=FULL).
//
// Table t (id INTEGER PRIMARY KEY, v TEXT) with an index on v made before the rows. Each side
// runs one INSERT text re-bound per row (ours execute_bound, SQLite a prepared statement):
//   txn-one N / txn-distinct N    N rows in one BEGIN ... COMMIT, v = 'same' / v = 'v<id>'
//   auto-one N / auto-distinct N  N rows, each its own transaction (a sync per row)
//   update-move                   10,000 rows of distinct values, then one UPDATE moving 8,000
//                                 of them to one value (only the UPDATE is timed)
//   update-flip                   10,000 rows of one value, then one UPDATE moving 8,000 of them
//                                 to another value (only the UPDATE is timed)
// Before anything is timed both sides' rows are checked equal on a small run. Each workload runs
// three times per side, alternating; the line gives the median wall and CPU seconds (user +
// system of this process) of each side, the three runs after them.
//   bench_index_bucket [--no-sqlite] WORKLOAD [N] ...   e.g. txn-one 20000 txn-distinct 20000
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "peers.h"

namespace {

using bench_peers::fail;
using bench_peers::open_quorvel;
using bench_peers::open_sqlite;
using bench_peers::sqlite_exec;
using quorvel::Database;

struct Cost {
    double wall = 0;
    double cpu = 0;
};

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

template <typename F>
Cost measured(F&& f) {
    const double c0 = cpu_seconds();
    const auto w0 = std::chrono::steady_clock::now();
    f();
    Cost c;
    c.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    c.cpu = cpu_seconds() - c0;
    return c;
}

void quorvel_exec(const Database& db, const std::string& sql) {
    auto r = db.execute(sql);
    if (!r.ok()) fail("quorvel: " + sql.substr(0, 80) + ": " + r.error().message());
}

void quorvel_bound(const Database& db, const std::string& sql, const std::string& params) {
    auto r = db.execute_bound(sql, params);
    if (!r.ok()) fail("quorvel: " + sql.substr(0, 80) + " " + params + ": " + r.error().message());
}

std::string quorvel_count(const Database& db, const std::string& sql) {
    auto r = db.query(sql);
    if (!r.ok() || r->size() != 1) fail("quorvel: " + sql);
    const quorvel::Value& v = (*r)[0].values.at(0);
    const int64_t* i = v.if_integer();
    return i ? std::to_string(*i) : "?";
}

std::string sqlite_count(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) fail("sqlite prepare " + sql);
    std::string out = "?";
    if (sqlite3_step(st) == SQLITE_ROW) out = std::to_string(sqlite3_column_int64(st, 0));
    sqlite3_finalize(st);
    return out;
}

const char* kSchema[] = {"CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)", "CREATE INDEX t_v ON t (v)"};
const char* kInsert = "INSERT INTO t VALUES (?, ?)";

std::string value_of(bool one, uint64_t id) {
    if (one) return "same";
    std::string v = "v";
    v += std::to_string(id);
    return v;
}

// Inserts rows 1..n, in one transaction or each in its own.
void insert_ours(const Database& db, uint64_t n, bool one, bool txn) {
    if (txn) quorvel_exec(db, "BEGIN");
    for (uint64_t id = 1; id <= n; ++id) {
        std::string params = "[";
        params.append(std::to_string(id)).append(",\"").append(value_of(one, id)).append("\"]");
        quorvel_bound(db, kInsert, params);
    }
    if (txn) quorvel_exec(db, "COMMIT");
}

void insert_theirs(sqlite3* db, uint64_t n, bool one, bool txn) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, kInsert, -1, &st, nullptr) != SQLITE_OK) fail("sqlite prepare insert");
    if (txn) sqlite_exec(db, "BEGIN");
    for (uint64_t id = 1; id <= n; ++id) {
        const std::string v = value_of(one, id);
        sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(id));
        sqlite3_bind_text(st, 2, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(st) != SQLITE_DONE) fail("sqlite insert");
        sqlite3_reset(st);
    }
    if (txn) sqlite_exec(db, "COMMIT");
    sqlite3_finalize(st);
}

const char* kMove = "UPDATE t SET v = 'same' WHERE id <= 8000";
const char* kFlip = "UPDATE t SET v = 'other' WHERE id <= 8000";

bool is_update(const std::string& name) { return name.rfind("update-", 0) == 0; }
const char* update_of(const std::string& name) { return name == "update-move" ? kMove : kFlip; }

struct Workload {
    std::string name;
    uint64_t n = 0;
};

// Runs one workload on a fresh database of each side; `check` runs it small and compares.
Cost run_ours(const std::string& path, const Workload& w) {
    Database db = open_quorvel(path);
    for (const char* s : kSchema) quorvel_exec(db, s);
    Cost c;
    if (is_update(w.name)) {
        insert_ours(db, 10000, w.name == "update-flip", true);
        c = measured([&] { quorvel_exec(db, update_of(w.name)); });
    } else {
        const bool one = w.name.find("one") != std::string::npos;
        const bool txn = w.name.rfind("txn", 0) == 0;
        c = measured([&] { insert_ours(db, w.n, one, txn); });
    }
    return c;
}

Cost run_theirs(const std::string& path, const Workload& w) {
    sqlite3* db = open_sqlite(path);
    for (const char* s : kSchema) sqlite_exec(db, s);
    Cost c;
    if (is_update(w.name)) {
        insert_theirs(db, 10000, w.name == "update-flip", true);
        c = measured([&] { sqlite_exec(db, update_of(w.name)); });
    } else {
        const bool one = w.name.find("one") != std::string::npos;
        const bool txn = w.name.rfind("txn", 0) == 0;
        c = measured([&] { insert_theirs(db, w.n, one, txn); });
    }
    sqlite3_close(db);
    return c;
}

// The same answers on both sides, on a small run of the workload.
void check(const std::string& dir, const Workload& w) {
    Workload small = w;
    small.n = std::min<uint64_t>(w.n, 2000);
    Database db = open_quorvel(dir + "/check.quorv");
    for (const char* s : kSchema) quorvel_exec(db, s);
    sqlite3* sdb = open_sqlite(dir + "/check.sqlite");
    for (const char* s : kSchema) sqlite_exec(sdb, s);
    if (is_update(w.name)) {
        insert_ours(db, 10000, w.name == "update-flip", true);
        insert_theirs(sdb, 10000, w.name == "update-flip", true);
        quorvel_exec(db, update_of(w.name));
        sqlite_exec(sdb, update_of(w.name));
    } else {
        const bool one = w.name.find("one") != std::string::npos;
        insert_ours(db, small.n, one, true);
        insert_theirs(sdb, small.n, one, true);
    }
    for (const char* q : {"SELECT COUNT(*) FROM t WHERE v = 'same'", "SELECT COUNT(*) FROM t WHERE v = 'other'", "SELECT COUNT(*) FROM t WHERE v = 'v9000'",
                          "SELECT COUNT(*) FROM t WHERE v = 'v7'", "SELECT COUNT(*) FROM t"}) {
        const std::string a = quorvel_count(db, q), b = sqlite_count(sdb, q);
        if (a != b) fail(w.name + ": " + q + " gives " + a + " here and " + b + " in SQLite");
    }
    sqlite3_close(sdb);
    for (const char* f : {"/check.quorv", "/check.sqlite"}) std::filesystem::remove(dir + f);
    std::filesystem::remove(dir + "/check.quorv-wal");
    std::filesystem::remove(dir + "/check.sqlite-wal");
    std::filesystem::remove(dir + "/check.sqlite-shm");
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    bool sqlite = true;
    std::vector<Workload> work;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-sqlite") == 0) {
            sqlite = false;
            continue;
        }
        Workload w{argv[i], 0};
        if (!is_update(w.name)) {
            if (i + 1 >= argc) fail("a row count must follow " + w.name);
            w.n = std::strtoull(argv[++i], nullptr, 10);
        }
        work.push_back(w);
    }
    if (work.empty()) fail("usage: bench_index_bucket [--no-sqlite] WORKLOAD [N] ...");
    char dir_template[] = "/tmp/quorvel_bucket_bench_XXXXXX";
    if (!mkdtemp(dir_template)) fail("mkdtemp");
    const std::string dir = dir_template;
    std::printf("%-22s %-7s %10s %10s   (wall s of three runs / cpu s of three runs)\n", "workload", "side",
                "wall s", "cpu s");
    for (const Workload& w : work) {
        if (sqlite) check(dir, w);
        std::vector<Cost> ours, theirs;
        for (int run = 0; run < 3; ++run) {
            const std::string base = dir + "/run" + std::to_string(run);
            ours.push_back(run_ours(base + ".quorv", w));
            if (sqlite) theirs.push_back(run_theirs(base + ".sqlite", w));
            for (const char* ext : {".quorv", ".quorv-wal", ".sqlite", ".sqlite-wal", ".sqlite-shm"}) {
                std::filesystem::remove(base + ext);
            }
        }
        std::string label = w.name;
        if (w.n != 0) label.append(" ").append(std::to_string(w.n));
        auto line = [&](const char* side, const std::vector<Cost>& c) {
            std::vector<double> wall, cpu;
            for (const Cost& x : c) {
                wall.push_back(x.wall);
                cpu.push_back(x.cpu);
            }
            std::printf("%-22s %-7s %10.3f %10.3f   (%.3f %.3f %.3f / %.3f %.3f %.3f)\n", label.c_str(), side,
                        median(wall), median(cpu), wall[0], wall[1], wall[2], cpu[0], cpu[1], cpu[2]);
        };
        line("ours", ours);
        if (sqlite) line("SQLite", theirs);
        std::fflush(stdout);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
