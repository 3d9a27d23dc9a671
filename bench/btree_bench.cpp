// Table B-tree inserts and point reads next to SQLite doing the same in the same run: one
// transaction of N rows of about 100 bytes under ascending row ids, then N lookups in random
// order, both file-backed in a fresh directory under /tmp with a write-ahead log.
//   bench_btree [rows]   (default 1000000)
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "btree/btree.h"
#include "btree/page.h"
#include "pager/pager.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// Elapsed wall time in seconds as a double, measured on the steady clock so that system clock
// changes do not skew a run.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A row of 96 to 104 bytes: mostly varying bytes, like an encoded record with a text column.
Bytes row_payload(uint64_t id) {
    // Length is 96 plus id mod 9, so it cycles through 96..104; for example, id 10 gives 97 bytes.
    // The same id always yields the same bytes, which keeps both engines' rows identical.
    Bytes b(96 + id % 9);
    uint64_t x = id * 0x9E3779B97F4A7C15ull;
    // Each step scrambles the state again and keeps its top byte, so neighbouring bytes and
    // neighbouring ids differ.
    for (size_t i = 0; i < b.size(); ++i) {
        x ^= x >> 29;
        x *= 0xBF58476D1CE4E5B9ull;
        b[i] = static_cast<uint8_t>(x >> 56);
    }
    return b;
}

// Per-engine result. The checksum adds each looked-up row's first byte and its length, so main can
// tell if the two engines returned different rows.
struct Timing {
    double insert_s = 0;
    double read_s = 0;
    uint64_t checksum = 0;
};

void die(const std::string& what) {
    std::fprintf(stderr, "bench_btree: %s\n", what.c_str());
    std::exit(1);
}

// Inserts ids 1..rows in ascending order into a fresh single-root table tree, then fetches every
// id in `lookups`.
Timing run_quorvel(const std::string& path, uint64_t rows, const std::vector<uint64_t>& lookups) {
    using namespace quorvel;
    // The database handle's file opener: 4096-byte pages, 1024 cache pages.
    auto opened = Pager::open(path, 4096, 1024, std::nullopt);
    if (!opened.ok()) die(opened.error().message());
    Pager pager = std::move(opened).value();
    auto root = pager.allocate_page();
    if (!root.ok()) die(root.error().message());
    // The root is formatted as an empty table leaf and written before the timed part, so setup is
    // not counted as insert time.
    Bytes empty(pager.page_size(), 0);
    if (!init_table_leaf_page(empty, *root).ok() || !pager.write_page(*root, empty).ok()) die("tree setup");

    Timing t;
    auto start = Clock::now();
    // All inserts share one transaction, and the timed span includes the commit.
    if (!pager.begin().ok()) die("begin");
    for (uint64_t id = 1; id <= rows; ++id) {
        Bytes row = row_payload(id);
        Status st = btree_insert(pager, *root, id, row);
        if (!st.ok()) die(st.error().message());
    }
    if (Status st = pager.commit(); !st.ok()) die(st.error().message());
    t.insert_s = seconds_since(start);

    start = Clock::now();
    for (uint64_t id : lookups) {
        auto got = btree_get(pager, *root, id);
        // Every looked-up id was inserted, so a missing row counts as a failure, just like an
        // error.
        if (!got.ok() || !got->has_value()) die("lookup failed");
        t.checksum += (**got)[0] + (**got).size();
    }
    t.read_s = seconds_since(start);
    return t;
}

void sql(sqlite3* db, const char* text) {
    char* err = nullptr;
    // Runs a statement that returns no rows. `err` is filled only on failure; "?" covers a null
    // message.
    if (sqlite3_exec(db, text, nullptr, nullptr, &err) != SQLITE_OK) die(std::string("sqlite: ") + (err ? err : "?"));
}

Timing run_sqlite(const std::string& path, uint64_t rows, const std::vector<uint64_t>& lookups) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("sqlite open");
    sql(db, "PRAGMA journal_mode=WAL");
    sql(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB)");
    sqlite3_stmt* insert = nullptr;
    sqlite3_stmt* select = nullptr;
    // Both statements are prepared once and reused through bind, step and reset, keeping SQL
    // parsing out of the timed loops.
    sqlite3_prepare_v2(db, "INSERT INTO t(id, v) VALUES(?, ?)", -1, &insert, nullptr);
    sqlite3_prepare_v2(db, "SELECT v FROM t WHERE id = ?", -1, &select, nullptr);

    Timing t;
    auto start = Clock::now();
    sql(db, "BEGIN");
    for (uint64_t id = 1; id <= rows; ++id) {
        Bytes row = row_payload(id);
        sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(id));
        // SQLITE_STATIC means SQLite does not copy the blob, so `row` must stay alive until the
        // step below, which it does within this iteration.
        sqlite3_bind_blob(insert, 2, row.data(), static_cast<int>(row.size()), SQLITE_STATIC);
        if (sqlite3_step(insert) != SQLITE_DONE) die("sqlite insert");
        // Reset lets the same statement run again with the next bindings.
        sqlite3_reset(insert);
    }
    sql(db, "COMMIT");
    t.insert_s = seconds_since(start);

    start = Clock::now();
    for (uint64_t id : lookups) {
        sqlite3_bind_int64(select, 1, static_cast<sqlite3_int64>(id));
        if (sqlite3_step(select) != SQLITE_ROW) die("sqlite lookup");
        // A copy of the value, as the engine's lookup returns one.
        const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(select, 0));
        Bytes value(p, p + sqlite3_column_bytes(select, 0));
        t.checksum += value[0] + value.size();
        sqlite3_reset(select);
    }
    t.read_s = seconds_since(start);
    sqlite3_finalize(insert);
    sqlite3_finalize(select);
    sqlite3_close(db);
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    char dir_template[] = "/tmp/quorvel_bench_XXXXXX";
    if (!mkdtemp(dir_template)) die("mkdtemp");
    const std::string dir = dir_template;

    std::vector<uint64_t> lookups(rows);
    // The lookup order is ids 1..rows shuffled with a fixed seed. Both engines get the same order,
    // and so does every run.
    for (uint64_t i = 0; i < rows; ++i) lookups[i] = i + 1;
    std::shuffle(lookups.begin(), lookups.end(), std::mt19937_64(42));

    Timing q = run_quorvel(dir + "/bench.quorv", rows, lookups);
    Timing s = run_sqlite(dir + "/bench.sqlite", rows, lookups);
    // Both engines read the same rows in the same order, so equal data must give equal sums.
    if (q.checksum != s.checksum) die("the two engines read different rows");
    std::filesystem::remove_all(dir);

    // Rows per second: for example, 1,000,000 rows in 2 s gives 500,000/s. A ratio above 1 means
    // QuorvelDB is faster.
    auto rate = [rows](double secs) { return static_cast<double>(rows) / secs; };
    std::printf("%llu rows of 96-104 bytes, one transaction, WAL, file-backed in /tmp\n",
                static_cast<unsigned long long>(rows));
    std::printf("%-22s %14s %14s %8s\n", "", "QuorvelDB", "SQLite", "ratio");
    std::printf("%-22s %12.0f/s %12.0f/s %8.2f\n", "insert (rows/s)", rate(q.insert_s), rate(s.insert_s),
                rate(q.insert_s) / rate(s.insert_s));
    std::printf("%-22s %12.0f/s %12.0f/s %8.2f\n", "point read (rows/s)", rate(q.read_s), rate(s.read_s),
                rate(q.read_s) / rate(s.read_s));
    std::printf("(ratio = QuorvelDB / SQLite; above 1 is faster)\n");
    return 0;
}
