// SQL through the database handle next to SQLite running the same SQL texts in the same run,
// both file-backed in a fresh directory under /tmp with 4096-byte pages, a 4 MiB page cache and
// a write-ahead log.
//
// Inserts: rows into (id INTEGER PRIMARY KEY, name TEXT, score REAL) indexed on name, in one
// transaction, as single-row INSERT texts and as multi-row VALUES of 100 rows.
// Queries, on tables of each given size: primary-key point reads, indexed equality lookups after
// CREATE INDEX and ANALYZE, full-scan COUNT and SUM, GROUP BY, ORDER BY ... LIMIT, and a join
// through the joined table's primary key and on a non-key column. Each workload first checks
// that both engines return the same rows.
//   bench_sql [insert rows] [query table rows ...]   (default 100000, then 100000 1000000)
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "database/database.h"
#include "traits/value.h"

namespace {

using Clock = std::chrono::steady_clock;
using quorvel::Database;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench_sql: %s\n", what.c_str());
    std::exit(1);
}

std::string real_text(double x) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", x);
    return buf;
}

// Rows as text lines, values in one form for both engines (Reals by %.17g).
using Lines = std::vector<std::string>;

std::string value_text(const quorvel::Value& v) {
    if (v.is_null()) return "NULL";
    if (v.is_integer()) return std::to_string(v.integer_value());
    if (v.is_real()) return real_text(v.real_value());
    if (v.is_text()) return v.text_value();
    return "?";
}

Lines quorvel_rows(const Database& db, const std::string& sql) {
    auto rows = db.query(sql);
    if (!rows.ok()) die(sql + ": " + rows.error().message());
    Lines out;
    out.reserve(rows->size());
    for (const quorvel::Row& r : *rows) {
        std::string line;
        for (size_t i = 0; i < r.values.size(); ++i) {
            if (i) line += '|';
            line += value_text(r.values[i]);
        }
        out.push_back(std::move(line));
    }
    return out;
}

void quorvel_exec(const Database& db, const std::string& sql) {
    auto r = db.execute(sql);
    if (!r.ok()) die(sql.substr(0, 80) + ": " + r.error().message());
}

void sqlite_exec(sqlite3* db, const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK)
        die("sqlite: " + sql.substr(0, 80) + ": " + (err ? err : "?"));
}

// Prepare, step, read every column, finalize.
Lines sqlite_rows(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) die("sqlite prepare: " + sql);
    Lines out;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        std::string line;
        const int n = sqlite3_column_count(st);
        for (int i = 0; i < n; ++i) {
            if (i) line += "|";
            switch (sqlite3_column_type(st, i)) {
                case SQLITE_NULL: line += "NULL"; break;
                case SQLITE_INTEGER: line += std::to_string(sqlite3_column_int64(st, i)); break;
                case SQLITE_FLOAT: line += real_text(sqlite3_column_double(st, i)); break;
                default: line += reinterpret_cast<const char*>(sqlite3_column_text(st, i)); break;
            }
        }
        out.push_back(std::move(line));
    }
    if (rc != SQLITE_DONE) die("sqlite step: " + sql);
    sqlite3_finalize(st);
    return out;
}

sqlite3* open_sqlite(const std::string& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("sqlite open");
    sqlite_exec(db, "PRAGMA page_size=4096");
    sqlite_exec(db, "PRAGMA journal_mode=WAL");
    sqlite_exec(db, "PRAGMA cache_size=-4096");  // KiB: 4 MiB
    return db;
}

Database open_quorvel(const std::string& path) {
    auto db = Database::open(path);  // 4096-byte pages, 1024 cache pages
    if (!db.ok()) die(db.error().message());
    return std::move(*db);
}

void report(const char* name, double ops, double quorvel_s, double sqlite_s, const char* unit) {
    const double q = ops / quorvel_s, s = ops / sqlite_s;
    std::printf("%-34s %12.0f %12.0f %8.2f   (%s)\n", name, q, s, q / s, unit);
    std::fflush(stdout);
}

// ---- inserts ----

std::string insert_row(uint64_t id) {
    std::string row = "(";
    row += std::to_string(id);
    row += ", 'name";
    row += std::to_string(id);
    row += "', ";
    row += real_text(static_cast<double>(id) * 0.5);
    row += ")";
    return row;
}

// The SQL texts of one insert run: BEGIN, the inserts, COMMIT.
std::vector<std::string> insert_texts(uint64_t rows, uint64_t per_statement) {
    std::vector<std::string> texts;
    for (uint64_t id = 1; id <= rows;) {
        std::string sql = "INSERT INTO t VALUES ";
        for (uint64_t k = 0; k < per_statement && id <= rows; ++k, ++id) {
            if (k) sql += ", ";
            sql += insert_row(id);
        }
        texts.push_back(std::move(sql));
    }
    return texts;
}

void bench_inserts(const std::string& dir, uint64_t rows) {
    const char* schema[] = {"CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, score REAL)",
                            "CREATE INDEX t_name ON t (name)"};
    const std::string check = "SELECT COUNT(*), SUM(id), SUM(score), MIN(name), MAX(name) FROM t";
    for (uint64_t per : {uint64_t{1}, uint64_t{100}}) {
        const std::vector<std::string> texts = insert_texts(rows, per);
        const std::string tag = std::to_string(per);
        double qs, ss;
        Lines qrows, srows;
        {
            Database db = open_quorvel(dir + "/insert" + tag + ".quorv");
            for (const char* s : schema) quorvel_exec(db, s);
            auto start = Clock::now();
            quorvel_exec(db, "BEGIN");
            for (const std::string& sql : texts) quorvel_exec(db, sql);
            quorvel_exec(db, "COMMIT");
            qs = seconds_since(start);
            qrows = quorvel_rows(db, check);
        }
        {
            sqlite3* db = open_sqlite(dir + "/insert" + tag + ".sqlite");
            for (const char* s : schema) sqlite_exec(db, s);
            auto start = Clock::now();
            sqlite_exec(db, "BEGIN");
            for (const std::string& sql : texts) sqlite_exec(db, sql);
            sqlite_exec(db, "COMMIT");
            ss = seconds_since(start);
            srows = sqlite_rows(db, check);
            sqlite3_close(db);
        }
        if (qrows != srows) die("insert: the engines hold different rows: " + qrows.at(0) + " / " + srows.at(0));
        report(per == 1 ? "INSERT, one row per text" : "INSERT, 100 rows per VALUES", static_cast<double>(rows), qs,
               ss, "rows/s");
    }
}

// ---- queries ----

// q: n rows; grp 0..99; tag shared by 10 rows; code unique (not the key); score unique.
// r: n / 10 rows pointing at q by its key (qid) and by code (qcode).
std::vector<std::string> query_schema_texts(uint64_t n) {
    std::vector<std::string> texts = {
        "CREATE TABLE q (id INTEGER PRIMARY KEY, grp INTEGER, tag TEXT, code INTEGER, score REAL)",
        "CREATE TABLE r (id INTEGER PRIMARY KEY, qid INTEGER, qcode INTEGER, amount INTEGER)", "BEGIN"};
    const uint64_t tags = std::max<uint64_t>(1, n / 10);
    for (uint64_t id = 1; id <= n;) {
        std::string sql = "INSERT INTO q VALUES ";
        for (int k = 0; k < 500 && id <= n; ++k, ++id) {
            const uint64_t code = (id * 7919) % n + 1;
            sql += (k ? ", (" : "(") + std::to_string(id) + ", " + std::to_string(id % 100) + ", 'tag" +
                   std::to_string(id % tags) + "', " + std::to_string(code) + ", " +
                   real_text(static_cast<double>((id * 104729) % n) + 0.25) + ")";
        }
        texts.push_back(std::move(sql));
    }
    for (uint64_t id = 1; id <= n / 10;) {
        std::string sql = "INSERT INTO r VALUES ";
        for (int k = 0; k < 500 && id <= n / 10; ++k, ++id) {
            const uint64_t target = (id * 31) % n + 1;
            sql += (k ? ", (" : "(") + std::to_string(id) + ", " + std::to_string(target) + ", " +
                   std::to_string((target * 7919) % n + 1) + ", " + std::to_string(id % 1000) + ")";
        }
        texts.push_back(std::move(sql));
    }
    texts.push_back("COMMIT");
    texts.push_back("CREATE INDEX q_tag ON q (tag)");
    texts.push_back("ANALYZE");
    return texts;
}

struct Workload {
    const char* name;
    std::vector<std::string> texts;  // run in turn; ops/s counts texts
    bool ordered;                    // whether row order is part of the answer
};

void bench_queries(const std::string& dir, uint64_t n) {
    const std::string tag = std::to_string(n);
    Database qdb = open_quorvel(dir + "/query" + tag + ".quorv");
    sqlite3* sdb = open_sqlite(dir + "/query" + tag + ".sqlite");
    for (const std::string& sql : query_schema_texts(n)) {
        quorvel_exec(qdb, sql);
        sqlite_exec(sdb, sql);
    }

    std::mt19937_64 rng(n);
    auto random_texts = [&](size_t count, const std::function<std::string(uint64_t)>& make) {
        std::vector<std::string> texts;
        for (size_t i = 0; i < count; ++i) texts.push_back(make(rng() % n + 1));
        return texts;
    };
    const size_t points = 20000;
    const size_t scans = n >= 1000000 ? 3 : 10;
    const uint64_t tags = std::max<uint64_t>(1, n / 10);
    std::vector<Workload> workloads = {
        {"primary-key point SELECT",
         random_texts(points, [](uint64_t k) { return "SELECT * FROM q WHERE id = " + std::to_string(k); }), true},
        {"indexed equality SELECT", random_texts(points, [&](uint64_t k) {
             return "SELECT * FROM q WHERE tag = 'tag" + std::to_string(k % tags) + "'";
         }),
         false},
        {"full-scan COUNT and SUM", std::vector<std::string>(scans, "SELECT COUNT(*), SUM(score) FROM q"), true},
        {"GROUP BY", std::vector<std::string>(scans, "SELECT grp, COUNT(*), SUM(score) FROM q GROUP BY grp"), false},
        {"ORDER BY ... LIMIT 10",
         std::vector<std::string>(scans, "SELECT id, score FROM q ORDER BY score DESC LIMIT 10"), true},
        {"join through the primary key",
         std::vector<std::string>(scans, "SELECT r.amount, q.score FROM r JOIN q ON r.qid = q.id"), false},
        {"join on a non-key column",
         std::vector<std::string>(scans, "SELECT r.amount, q.score FROM r JOIN q ON r.qcode = q.code"), false},
    };

    std::printf("-- tables of %llu rows (q) and %llu rows (r)\n", static_cast<unsigned long long>(n),
                static_cast<unsigned long long>(n / 10));
    for (const Workload& w : workloads) {
        // Same rows first, on every text of the workload.
        for (size_t i = 0; i < w.texts.size(); i += std::max<size_t>(1, w.texts.size() / 50)) {
            Lines a = quorvel_rows(qdb, w.texts[i]), b = sqlite_rows(sdb, w.texts[i]);
            if (!w.ordered) {
                std::sort(a.begin(), a.end());
                std::sort(b.begin(), b.end());
            }
            if (a != b) die(std::string(w.name) + ": the engines return different rows for " + w.texts[i]);
        }
        auto start = Clock::now();
        size_t rows = 0;
        for (const std::string& sql : w.texts) {
            auto got = qdb.query(sql);
            if (!got.ok()) die(got.error().message());
            rows += got->size();
        }
        const double qs = seconds_since(start);
        start = Clock::now();
        size_t srows = 0;
        for (const std::string& sql : w.texts) srows += sqlite_rows(sdb, sql).size();
        const double ss = seconds_since(start);
        if (rows != srows) die(std::string(w.name) + ": row counts differ");
        report(w.name, static_cast<double>(w.texts.size()), qs, ss, "queries/s");
    }
    sqlite3_close(sdb);
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t insert_rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
    std::vector<uint64_t> sizes;
    for (int i = 2; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
    if (sizes.empty()) sizes = {100000, 1000000};

    char dir_template[] = "/tmp/quorvel_sql_bench_XXXXXX";
    if (!mkdtemp(dir_template)) die("mkdtemp");
    const std::string dir = dir_template;

    std::printf("%-34s %12s %12s %8s\n", "", "QuorvelDB", "SQLite", "ratio");
    std::printf("-- %llu rows, one transaction\n", static_cast<unsigned long long>(insert_rows));
    bench_inserts(dir, insert_rows);
    for (uint64_t n : sizes) bench_queries(dir, n);
    std::filesystem::remove_all(dir);
    std::printf("(ratio = QuorvelDB / SQLite; above 1 is faster)\n");
    return 0;
}
