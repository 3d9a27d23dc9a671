// CREATE INDEX on a table that is already loaded, next to SQLite on the same rows. Both sides are
// file-backed with 4096-byte pages, a 4 MiB page cache and a write-ahead log synced at commit
// (SQLite: journal_mode=WAL, synchronous=FULL), opened as bench/peers.h opens them.
//
// The table is t (id INTEGER PRIMARY KEY, v) with the column v holding, by kind:
//   text  distinct Text values ('customer-' and a scrambled number)
//   int   distinct Integer values (a permutation of the row numbers)
//   few   1,000 distinct Text values, each on rows/1000 rows
//
// One process does one thing, so that its peak RSS and its write counters are its own:
//   bench_create_index prepare <dir> <kind> <rows>
//       makes <dir>/q.quorv (ours) and <dir>/s.sqlite with the rows, logs checkpointed;
//   bench_create_index run quorvel|sqlite <file> <kind> <rows>
//       opens the file, runs CREATE INDEX by_v ON t (v) (in autocommit) and closes it, printing
//       one line: cpu_s (user+system of the statement), wall_s, the bytes the statement and the
//       close wrote (/proc/self/io write_bytes: file pages made dirty; wchar: bytes handed to
//       write calls, the run file's included), peak RSS (getrusage), and a checksum of
//       equality lookups through the new index on 50 values, which must agree between engines.
// bench/create_index_bench.py runs it under taskset and /usr/bin/time -v for both engines
// (and an older build of ours for comparison), three times each, and prints medians and ratios.
#include <sqlite3.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "database/database.h"
#include "peers.h"
#include "traits/value.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench_peers::fail;

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long peak_rss_kb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

unsigned long long io_counter(const char* name) {
    FILE* f = std::fopen("/proc/self/io", "r");
    if (!f) return 0;
    char line[128];
    const size_t len = std::strlen(name);
    unsigned long long value = 0;
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, name, len) == 0 && line[len] == ':') {
            value = std::strtoull(line + len + 1, nullptr, 10);
            break;
        }
    }
    std::fclose(f);
    return value;
}

// The value of row i (1-based) as an SQL literal.
std::string value_literal(const std::string& kind, uint64_t i, uint64_t rows) {
    const uint64_t scrambled = (i * 2654435761ull) & 0xffffffffull;  // a permutation of 32-bit numbers
    if (kind == "text") return "'customer-" + std::to_string(scrambled) + "'";
    if (kind == "int") return std::to_string(static_cast<int64_t>(scrambled) - 2147483648ll);
    if (kind == "few") return "'value-" + std::to_string(scrambled % 1000) + "'";
    fail("unknown kind " + kind + " (text, int, few)");
    (void)rows;
}

void prepare(const std::string& dir, const std::string& kind, uint64_t rows) {
    std::filesystem::create_directories(dir);
    const std::string ours = dir + "/q.quorv", theirs = dir + "/s.sqlite";
    for (const std::string& p : {ours, ours + "-wal", ours + "-lock", theirs, theirs + "-wal", theirs + "-shm"})
        std::filesystem::remove(p);
    const std::string type = kind == "int" ? "INTEGER" : "TEXT";
    const std::string create = "CREATE TABLE t (id INTEGER PRIMARY KEY, v " + type + ")";
    {
        quorvel::Database db = bench_peers::open_quorvel(ours);
        auto check = [&](const quorvel::Result<uint64_t>& r, const std::string& what) {
            if (!r.ok()) fail(what + ": " + r.error().message());
        };
        check(db.execute(create), create);
        check(db.execute("BEGIN"), "BEGIN");
        std::string sql;
        for (uint64_t i = 1; i <= rows; i += 500) {
            sql = "INSERT INTO t VALUES ";
            for (uint64_t j = i; j < i + 500 && j <= rows; ++j) {
                if (j > i) sql += ',';
                sql += '(';
                sql += std::to_string(j);
                sql += ',';
                sql += value_literal(kind, j, rows);
                sql += ')';
            }
            check(db.execute(sql), "INSERT");
        }
        check(db.execute("COMMIT"), "COMMIT");
        auto closed = db.close();
        if (!closed.ok()) fail("close: " + closed.error().message());
    }
    {
        sqlite3* db = bench_peers::open_sqlite(theirs);
        bench_peers::sqlite_exec(db, create);
        bench_peers::sqlite_exec(db, "BEGIN");
        std::string sql;
        for (uint64_t i = 1; i <= rows; i += 500) {
            sql = "INSERT INTO t VALUES ";
            for (uint64_t j = i; j < i + 500 && j <= rows; ++j) {
                if (j > i) sql += ',';
                sql += '(';
                sql += std::to_string(j);
                sql += ',';
                sql += value_literal(kind, j, rows);
                sql += ')';
            }
            bench_peers::sqlite_exec(db, sql);
        }
        bench_peers::sqlite_exec(db, "COMMIT");
        sqlite3_close(db);
    }
}

// Row counts of equality lookups on 50 values spread over the rows, folded together.
template <typename Count>
uint64_t lookup_checksum(const std::string& kind, uint64_t rows, Count&& count) {
    uint64_t sum = 0;
    for (uint64_t k = 0; k < 50; ++k) {
        const uint64_t i = 1 + k * (rows / 50);
        sum = sum * 31 + count("SELECT COUNT(*) FROM t WHERE v = " + value_literal(kind, i, rows)) + 1;
    }
    return sum;
}

void run(const std::string& engine, const std::string& file, const std::string& kind, uint64_t rows) {
    const std::string create = "CREATE INDEX by_v ON t (v)";
    double cpu = 0, wall = 0;
    unsigned long long statement_dirtied = 0, dirtied = 0, handed = 0;
    uint64_t checksum = 0;
    if (engine == "quorvel") {
        quorvel::Database db = bench_peers::open_quorvel(file);
        const unsigned long long dirtied0 = io_counter("write_bytes"), handed0 = io_counter("wchar");
        const double cpu0 = cpu_seconds();
        const auto t0 = Clock::now();
        auto r = db.execute(create);
        if (!r.ok()) fail(create + ": " + r.error().message());
        wall = std::chrono::duration<double>(Clock::now() - t0).count();
        cpu = cpu_seconds() - cpu0;
        statement_dirtied = io_counter("write_bytes") - dirtied0;
        checksum = lookup_checksum(kind, rows, [&](const std::string& sql) -> uint64_t {
            auto rows_found = db.query(sql);
            if (!rows_found.ok()) fail(sql + ": " + rows_found.error().message());
            return static_cast<uint64_t>((*rows_found)[0].values[0].integer_value());
        });
        auto closed = db.close();
        if (!closed.ok()) fail("close: " + closed.error().message());
        dirtied = io_counter("write_bytes") - dirtied0;
        handed = io_counter("wchar") - handed0;
    } else if (engine == "sqlite") {
        sqlite3* db = bench_peers::open_sqlite(file);
        const unsigned long long dirtied0 = io_counter("write_bytes"), handed0 = io_counter("wchar");
        const double cpu0 = cpu_seconds();
        const auto t0 = Clock::now();
        bench_peers::sqlite_exec(db, create);
        wall = std::chrono::duration<double>(Clock::now() - t0).count();
        cpu = cpu_seconds() - cpu0;
        statement_dirtied = io_counter("write_bytes") - dirtied0;
        checksum = lookup_checksum(kind, rows, [&](const std::string& sql) -> uint64_t {
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) fail("sqlite prepare " + sql);
            if (sqlite3_step(st) != SQLITE_ROW) fail("sqlite step " + sql);
            const uint64_t n = static_cast<uint64_t>(sqlite3_column_int64(st, 0));
            sqlite3_finalize(st);
            return n;
        });
        sqlite3_close(db);
        dirtied = io_counter("write_bytes") - dirtied0;
        handed = io_counter("wchar") - handed0;
    } else {
        fail("unknown engine " + engine);
    }
    std::printf("cpu_s=%.3f wall_s=%.3f statement_write_mib=%.1f write_mib=%.1f wchar_mib=%.1f peak_rss_mib=%.1f "
                "checksum=%llu\n",
                cpu, wall, statement_dirtied / 1048576.0, dirtied / 1048576.0, handed / 1048576.0,
                peak_rss_kb() / 1024.0, static_cast<unsigned long long>(checksum));
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "prepare" && argc == 5) {
        prepare(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10));
        return 0;
    }
    if (mode == "run" && argc == 6) {
        run(argv[2], argv[3], argv[4], std::strtoull(argv[5], nullptr, 10));
        return 0;
    }
    std::fprintf(stderr,
                 "usage: bench_create_index prepare <dir> <text|int|few> <rows>\n"
                 "       bench_create_index run <quorvel|sqlite> <file> <text|int|few> <rows>\n");
    return 2;
}
