// SQL through the database handle next to SQLite running the same SQL in the same run, both
// file-backed in a fresh directory under /tmp with 4096-byte pages, a 4 MiB page cache, a
// write-ahead log and a sync at every commit (SQLite: synchronous=FULL).
//
// Each side is used as its users use it. A one-off statement is a text: SQLite prepares, steps
// and finalizes it, we run query() or execute(). A repeated statement is SQLite's prepared
// statement re-bound and ours the bound call (query_bound / execute_bound) on the same text,
// both inside one BEGIN ... COMMIT where the workload is a batch. In the timed loops both sides
// read every value natively (SQLite by its column type, ours the Values) into the same checksum;
// nothing is formatted. Before anything is timed both engines' rows are checked equal.
//
// Inserts: rows into (id INTEGER PRIMARY KEY, name TEXT, score REAL) indexed on name, in one
// transaction, as single-row INSERT texts and as multi-row VALUES of 100 rows; and the COMMIT of
// the single-row one alone (the log's last frames, its sync, the automatic checkpoint).
// Queries, on tables of each given size: primary-key point reads, a 100-row key range, indexed
// equality after ANALYZE and without it (index made before the load, and after it) as texts; the
// point read, the key range and the indexed equality (index made before the load) also bound,
// one text re-bound in one read transaction; full-scan COUNT and SUM, GROUP BY, ORDER BY ... LIMIT, joins
// through the primary key and on a non-key column, and COUNT, GROUP BY, ORDER BY ... LIMIT, WHERE
// and DISTINCT over a join; UPDATE by key (one transaction, and autocommit) and DELETE of a 10 %
// key range (rolled back after each timed run). Vector top-10 through SQL (768 dimensions, the
// vector in the text and bound) runs next to the direct search of the same index. Each workload runs three times; the ratio printed is the median, with the
// three runs after it.
//   bench_sql [insert rows] [query table rows ...]   (default 100000, then 100000 1000000)
//   QUORVEL_BENCH_VECTORS: rows of the vector table (default 5000)
//   QUORVEL_BENCH_ONLY: time only the workloads whose names contain this text
//   QUORVEL_BENCH_LARGE_JOIN_ROWS: rows of each table of the large joins (default 1000000, 0: none)
// Large joins (two tables of a million rows: COUNT through a non-key column, GROUP BY through the
// primary key, DISTINCT, ORDER BY ... LIMIT 10, a WHERE on the joined table's columns alone with
// rows and with COUNT, for INNER, LEFT and FULL joins, and a LEFT join whose WHERE a row padded
// with Nulls passes) run each statement once per fresh process on each
// side, as a user meets it (open, run, read the rows), and report both sides' peak resident size.
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "database/database.h"
#include "peers.h"
#include "sql/executor/executor.h"
#include "traits/value.h"
#include "vector/hnsw/hnsw_index.h"

namespace {

using Clock = std::chrono::steady_clock;
using quorvel::Database;
using bench_peers::open_quorvel;
using bench_peers::open_sqlite;
using bench_peers::sqlite_exec;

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

// ---- reading values ----

// What the timed loops do with each value: fold it into a checksum, in its native form.
struct Checksum {
    uint64_t h = 0;
    void integer(int64_t v) { h = h * 31 + static_cast<uint64_t>(v); }
    void real(double v) {
        uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        h = h * 31 + bits;
    }
    void text(const char* p, size_t n) { h = h * 31 + n + (n ? static_cast<unsigned char>(p[0]) : 0); }
    void null() { h = h * 31 + 1; }
    void vector(const float* p, size_t n) {
        h = h * 31 + n;
        if (n) real(p[0]);
    }
};

void read_values(const std::vector<quorvel::Row>& rows, Checksum& sum) {
    for (const quorvel::Row& r : rows) {
        for (const quorvel::Value& v : r.values) {
            if (const int64_t* i = v.if_integer()) {
                sum.integer(*i);
            } else if (v.is_real()) {
                sum.real(v.real_value());
            } else if (const std::string* t = v.if_text()) {
                sum.text(t->data(), t->size());
            } else if (const quorvel::Value::Vector* vec = v.if_vector()) {
                sum.vector(vec->data(), vec->size());
            } else {
                sum.null();
            }
        }
    }
}

// Steps a prepared statement to its end, reading every column natively; the rows seen.
size_t sqlite_read(sqlite3_stmt* st, Checksum& sum) {
    size_t rows = 0;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        ++rows;
        const int n = sqlite3_column_count(st);
        for (int i = 0; i < n; ++i) {
            switch (sqlite3_column_type(st, i)) {
                case SQLITE_NULL: sum.null(); break;
                case SQLITE_INTEGER: sum.integer(sqlite3_column_int64(st, i)); break;
                case SQLITE_FLOAT: sum.real(sqlite3_column_double(st, i)); break;
                default: {
                    const unsigned char* t = sqlite3_column_text(st, i);
                    sum.text(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(st, i)));
                }
            }
        }
    }
    if (rc != SQLITE_DONE) die(std::string("sqlite step: ") + sqlite3_sql(st));
    return rows;
}

// ---- both engines' rows as text, for the checks before timing ----

using Lines = std::vector<std::string>;

std::string value_text(const quorvel::Value& v) {
    if (v.is_null()) return "NULL";
    if (v.is_integer()) return std::to_string(v.integer_value());
    if (v.is_real()) return real_text(v.real_value());
    if (v.is_text()) return v.text_value();
    return "?";
}

Lines lines_of(const std::vector<quorvel::Row>& rows) {
    Lines out;
    out.reserve(rows.size());
    for (const quorvel::Row& r : rows) {
        std::string line;
        for (size_t i = 0; i < r.values.size(); ++i) {
            if (i) line += '|';
            line += value_text(r.values[i]);
        }
        out.push_back(std::move(line));
    }
    return out;
}

std::vector<quorvel::Row> quorvel_query(const Database& db, const std::string& sql) {
    auto rows = db.query(sql);
    if (!rows.ok()) die(sql.substr(0, 80) + ": " + rows.error().message());
    return std::move(*rows);
}

std::vector<quorvel::Row> quorvel_query_bound(const Database& db, const std::string& sql, const std::string& params) {
    auto rows = db.query_bound(sql, params);
    if (!rows.ok()) die(sql.substr(0, 80) + ": " + rows.error().message());
    return std::move(*rows);
}

Lines quorvel_rows(const Database& db, const std::string& sql) { return lines_of(quorvel_query(db, sql)); }

uint64_t quorvel_exec(const Database& db, const std::string& sql) {
    auto r = db.execute(sql);
    if (!r.ok()) die(sql.substr(0, 80) + ": " + r.error().message());
    return *r;
}

uint64_t quorvel_exec_bound(const Database& db, const std::string& sql, const std::string& params) {
    auto r = db.execute_bound(sql, params);
    if (!r.ok()) die(sql.substr(0, 80) + ": " + r.error().message());
    return *r;
}

sqlite3_stmt* sqlite_prepare(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) die("sqlite prepare: " + sql);
    return st;
}

// Prepare, step, format every column, finalize (checks only).
Lines sqlite_rows(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* st = sqlite_prepare(db, sql);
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

// A one-off text: prepared, read, finalized.
size_t sqlite_text(sqlite3* db, const std::string& sql, Checksum& sum) {
    sqlite3_stmt* st = sqlite_prepare(db, sql);
    const size_t rows = sqlite_read(st, sum);
    sqlite3_finalize(st);
    return rows;
}

void check_same(const char* what, Lines a, Lines b, bool ordered) {
    if (!ordered) {
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
    }
    if (a != b) {
        die(std::string(what) + ": the engines return different rows (" + std::to_string(a.size()) + " / " +
            std::to_string(b.size()) + (a.empty() ? "" : ", first " + a[0]) + (b.empty() ? "" : " / " + b[0]) + ")");
    }
}

// Three runs of each side, alternating; `ours` and `theirs` return the seconds they count. The
// line shows operations per second of the median runs, the median ratio (ours / theirs, above 1
// is ours faster) and the three ratios.
void compare(const char* name, double ops, const std::function<double()>& ours, const std::function<double()>& theirs,
             const char* unit, const char* theirs_name = "SQLite") {
    // QUORVEL_BENCH_ONLY=<part of a name>: time only the workloads whose names hold it.
    static const char* only = std::getenv("QUORVEL_BENCH_ONLY");
    if (only && *only && !std::strstr(name, only)) return;
    double ratios[3], q[3], t[3];
    for (int run = 0; run < 3; ++run) {
        q[run] = ours();
        t[run] = theirs();
        ratios[run] = t[run] / q[run];
    }
    auto median = [](double a[3]) {
        double c[3] = {a[0], a[1], a[2]};
        std::sort(c, c + 3);
        return c[1];
    };
    std::printf("%-44s %12.0f %12.0f %8.2f   (%.2f %.2f %.2f) %s%s%s\n", name, ops / median(q), ops / median(t),
                median(ratios), ratios[0], ratios[1], ratios[2], unit, *theirs_name == 'S' ? "" : ", vs ", 
                *theirs_name == 'S' ? "" : theirs_name);
    std::fflush(stdout);
}

template <typename F>
double timed(F&& f) {
    const auto start = Clock::now();
    f();
    return seconds_since(start);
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
        int run = 0;
        // The whole transaction, or (`commit_only`) its COMMIT alone: the log's last frames, the
        // sync and the automatic checkpoint that a large transaction sets off.
        bool commit_only = false;
        auto ours = [&] {
            const std::string path = dir + "/insert" + tag + "_" + std::to_string(run) + ".quorv";
            Database db = open_quorvel(path);
            for (const char* s : schema) quorvel_exec(db, s);
            double commit_secs = 0;
            const double secs = timed([&] {
                quorvel_exec(db, "BEGIN");
                for (const std::string& sql : texts) quorvel_exec(db, sql);
                commit_secs = timed([&] { quorvel_exec(db, "COMMIT"); });
            });
            const Lines got = quorvel_rows(db, check);
            if (got.empty() || got[0].rfind(std::to_string(rows) + "|", 0) != 0) die("insert: rows missing");
            return commit_only ? commit_secs : secs;
        };
        auto theirs = [&] {
            const std::string path = dir + "/insert" + tag + "_" + std::to_string(run++) + ".sqlite";
            sqlite3* db = open_sqlite(path);
            for (const char* s : schema) sqlite_exec(db, s);
            double commit_secs = 0;
            const double secs = timed([&] {
                sqlite_exec(db, "BEGIN");
                for (const std::string& sql : texts) sqlite_exec(db, sql);
                commit_secs = timed([&] { sqlite_exec(db, "COMMIT"); });
            });
            sqlite3_close(db);
            return commit_only ? commit_secs : secs;
        };
        // Same rows first.
        {
            Database db = open_quorvel(dir + "/insert_check" + tag + ".quorv");
            sqlite3* sdb = open_sqlite(dir + "/insert_check" + tag + ".sqlite");
            for (const char* s : schema) {
                quorvel_exec(db, s);
                sqlite_exec(sdb, s);
            }
            for (const std::string& sql : insert_texts(std::min<uint64_t>(rows, 1000), per)) {
                quorvel_exec(db, sql);
                sqlite_exec(sdb, sql);
            }
            check_same("insert", quorvel_rows(db, check), sqlite_rows(sdb, check), true);
            sqlite3_close(sdb);
        }
        compare(per == 1 ? "INSERT, one row per text" : "INSERT, 100 rows per VALUES", static_cast<double>(rows), ours,
                theirs, "rows/s");
        if (per == 1) {
            commit_only = true;
            compare("COMMIT of those single-row INSERTs", 1, ours, theirs, "commits/s");
        }
        for (int r = 0; r < 3; ++r) {
            std::filesystem::remove(dir + "/insert" + tag + "_" + std::to_string(r) + ".quorv");
            std::filesystem::remove(dir + "/insert" + tag + "_" + std::to_string(r) + ".sqlite");
        }
    }
}

// ---- queries ----

// q: n rows; grp 0..99; tag shared by 10 rows; code unique (not the key); score unique.
// r: n / 10 rows pointing at q by its key (qid) and by code (qcode).
std::string q_row(uint64_t id, uint64_t n) {
    const uint64_t tags = std::max<uint64_t>(1, n / 10);
    const uint64_t code = (id * 7919) % n + 1;
    return "(" + std::to_string(id) + ", " + std::to_string(id % 100) + ", 'tag" + std::to_string(id % tags) + "', " +
           std::to_string(code) + ", " + real_text(static_cast<double>((id * 104729) % n) + 0.25) + ")";
}

std::vector<std::string> query_schema_texts(uint64_t n) {
    std::vector<std::string> texts = {
        "CREATE TABLE q (id INTEGER PRIMARY KEY, grp INTEGER, tag TEXT, code INTEGER, score REAL)",
        "CREATE TABLE r (id INTEGER PRIMARY KEY, qid INTEGER, qcode INTEGER, amount INTEGER)", "BEGIN"};
    for (uint64_t id = 1; id <= n;) {
        std::string sql = "INSERT INTO q VALUES ";
        for (int k = 0; k < 500 && id <= n; ++k, ++id) sql += (k ? ", " : "") + q_row(id, n);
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
    // Never analysed: u_before gets its index before its rows, u_after after them.
    for (const char* table : {"u_before", "u_after"}) {
        texts.push_back(std::string("CREATE TABLE ") + table + " (id INTEGER PRIMARY KEY, name TEXT, score REAL)");
        if (std::strcmp(table, "u_before") == 0) texts.push_back("CREATE INDEX u_before_name ON u_before (name)");
        texts.push_back("BEGIN");
        for (uint64_t id = 1; id <= n;) {
            std::string sql = std::string("INSERT INTO ") + table + " VALUES ";
            for (int k = 0; k < 500 && id <= n; ++k, ++id) sql += (k ? ", " : "") + insert_row(id);
            texts.push_back(std::move(sql));
        }
        texts.push_back("COMMIT");
        if (std::strcmp(table, "u_after") == 0) texts.push_back("CREATE INDEX u_after_name ON u_after (name)");
    }
    return texts;
}

// One-off texts on both sides, rows checked equal first.
void text_workload(const char* name, const Database& qdb, sqlite3* sdb, const std::vector<std::string>& texts,
                   bool ordered) {
    for (size_t i = 0; i < texts.size(); i += std::max<size_t>(1, texts.size() / 50))
        check_same(name, quorvel_rows(qdb, texts[i]), sqlite_rows(sdb, texts[i]), ordered);
    Checksum qsum, ssum;
    compare(name, static_cast<double>(texts.size()),
            [&] {
                return timed([&] {
                    for (const std::string& sql : texts) read_values(quorvel_query(qdb, sql), qsum);
                });
            },
            [&] {
                return timed([&] {
                    for (const std::string& sql : texts) sqlite_text(sdb, sql, ssum);
                });
            },
            "queries/s");
    if (ordered && qsum.h != ssum.h) die(std::string(name) + ": the engines read different values");
}

// A repeated statement: SQLite's prepared statement re-bound and our bound call on one text, both
// inside one read transaction; each side makes its parameters in the timed loop (our JSON array,
// SQLite's bound values). The rows of the first calls are checked against SQLite's for the
// statement written out.
void bound_workload(const char* name, const Database& qdb, sqlite3* sdb, const std::string& sql, size_t count,
                    const std::function<std::string(size_t)>& params_json,
                    const std::function<void(sqlite3_stmt*, size_t)>& bind,
                    const std::function<std::string(size_t)>& written_out) {
    for (size_t i = 0; i < std::min<size_t>(count, 50); ++i)
        check_same(name, lines_of(quorvel_query_bound(qdb, sql, params_json(i))), sqlite_rows(sdb, written_out(i)), true);
    sqlite3_stmt* st = sqlite_prepare(sdb, sql);
    Checksum qsum, ssum;
    compare(name, static_cast<double>(count),
            [&] {
                return timed([&] {
                    quorvel_exec(qdb, "BEGIN");
                    for (size_t i = 0; i < count; ++i) read_values(quorvel_query_bound(qdb, sql, params_json(i)), qsum);
                    quorvel_exec(qdb, "COMMIT");
                });
            },
            [&] {
                return timed([&] {
                    sqlite_exec(sdb, "BEGIN");
                    for (size_t i = 0; i < count; ++i) {
                        bind(st, i);
                        sqlite_read(st, ssum);
                        sqlite3_reset(st);
                    }
                    sqlite_exec(sdb, "COMMIT");
                });
            },
            "queries/s");
    sqlite3_finalize(st);
    if (qsum.h != ssum.h) die(std::string(name) + ": the engines read different values");
}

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

    std::printf("-- tables of %llu rows (q, u_before, u_after) and %llu rows (r)\n", static_cast<unsigned long long>(n),
                static_cast<unsigned long long>(n / 10));
    text_workload("primary-key point SELECT", qdb, sdb,
                  random_texts(points, [](uint64_t k) { return "SELECT * FROM q WHERE id = " + std::to_string(k); }),
                  true);
    text_workload("SELECT of a 100-row key range", qdb, sdb, random_texts(2000, [&](uint64_t k) {
                      const uint64_t a = k > n - 99 ? n - 99 : k;
                      return "SELECT * FROM q WHERE id BETWEEN " + std::to_string(a) + " AND " + std::to_string(a + 99);
                  }),
                  true);
    text_workload("indexed equality SELECT (ANALYZE)", qdb, sdb, random_texts(points, [&](uint64_t k) {
                      return "SELECT * FROM q WHERE tag = 'tag" + std::to_string(k % tags) + "'";
                  }),
                  false);
    for (const char* table : {"u_before", "u_after"}) {
        const std::string name = std::string("indexed equality, no ANALYZE (") + table + ")";
        text_workload(name.c_str(), qdb, sdb, random_texts(points, [&](uint64_t k) {
                          return std::string("SELECT * FROM ") + table + " WHERE name = 'name" + std::to_string(k) + "'";
                      }),
                      true);
    }
    text_workload("full-scan COUNT and SUM", qdb, sdb, std::vector<std::string>(scans, "SELECT COUNT(*), SUM(score) FROM q"),
                  true);
    text_workload("GROUP BY", qdb, sdb,
                  std::vector<std::string>(scans, "SELECT grp, COUNT(*), SUM(score) FROM q GROUP BY grp"), false);
    text_workload("ORDER BY ... LIMIT 10", qdb, sdb,
                  std::vector<std::string>(scans, "SELECT id, score FROM q ORDER BY score DESC LIMIT 10"), true);
    text_workload("join through the primary key", qdb, sdb,
                  std::vector<std::string>(scans, "SELECT r.amount, q.score FROM r JOIN q ON r.qid = q.id"), false);
    text_workload("join on a non-key column", qdb, sdb,
                  std::vector<std::string>(scans, "SELECT r.amount, q.score FROM r JOIN q ON r.qcode = q.code"), false);
    // The joined rows feed aggregates, groups, a bounded sort, WHERE and DISTINCT as they come.
    struct JoinForm {
        const char* name;
        const char* sql;
        bool ordered;
    };
    for (const JoinForm& form : {
             JoinForm{"COUNT and SUM over a join", "SELECT COUNT(*), SUM(r.amount) FROM r JOIN q ON r.qcode = q.code", true},
             JoinForm{"GROUP BY over a join",
                      "SELECT q.grp, COUNT(*), SUM(r.amount) FROM r JOIN q ON r.qcode = q.code GROUP BY q.grp", false},
             JoinForm{"ORDER BY ... LIMIT 10 over a join",
                      "SELECT r.id, q.score FROM r JOIN q ON r.qcode = q.code ORDER BY q.score DESC LIMIT 10", true},
             JoinForm{"WHERE over a join",
                      "SELECT r.amount, q.score FROM r JOIN q ON r.qcode = q.code WHERE q.grp < 10", false},
             JoinForm{"DISTINCT over a join", "SELECT DISTINCT q.grp FROM r JOIN q ON r.qcode = q.code", false}})
        text_workload(form.name, qdb, sdb, std::vector<std::string>(scans, form.sql), form.ordered);

    // Repeated statements: SQLite's prepared statement re-bound, our bound call.
    std::vector<uint64_t> keys(points);
    for (uint64_t& k : keys) k = rng() % n + 1;
    auto key_text = [&](size_t i) { return std::to_string(keys[i]); };
    auto range_first = [&](size_t i) { return keys[i] > n - 99 ? n - 99 : keys[i]; };
    bound_workload("bound point SELECT, one read transaction", qdb, sdb, "SELECT * FROM q WHERE id = ?", keys.size(),
                   [&](size_t i) { return "[" + key_text(i) + "]"; },
                   [&](sqlite3_stmt* st, size_t i) { sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(keys[i])); },
                   [&](size_t i) { return "SELECT * FROM q WHERE id = " + key_text(i); });
    bound_workload("bound 100-row key range, one read transaction", qdb, sdb,
                   "SELECT id, name, score FROM u_before WHERE id BETWEEN ? AND ?", 2000,
                   [&](size_t i) {
                       return "[" + std::to_string(range_first(i)) + ", " + std::to_string(range_first(i) + 99) + "]";
                   },
                   [&](sqlite3_stmt* st, size_t i) {
                       sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(range_first(i)));
                       sqlite3_bind_int64(st, 2, static_cast<sqlite3_int64>(range_first(i) + 99));
                   },
                   [&](size_t i) {
                       return "SELECT id, name, score FROM u_before WHERE id BETWEEN " + std::to_string(range_first(i)) +
                              " AND " + std::to_string(range_first(i) + 99);
                   });
    bound_workload("bound indexed equality, one read transaction", qdb, sdb,
                   "SELECT id, score FROM u_before WHERE name = ?", keys.size(),
                   [&](size_t i) { return "[\"name" + key_text(i) + "\"]"; },
                   [&](sqlite3_stmt* st, size_t i) {
                       const std::string name = "name" + key_text(i);
                       sqlite3_bind_text(st, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
                   },
                   [&](size_t i) { return "SELECT id, score FROM u_before WHERE name = 'name" + key_text(i) + "'"; });
    const std::string check_q = "SELECT COUNT(*), SUM(id), SUM(score), SUM(grp) FROM q";
    {
        const std::string sql = "UPDATE q SET score = ? WHERE id = ?";
        sqlite3_stmt* st = sqlite_prepare(sdb, sql);
        int round = 0;
        auto ours_batch = [&](size_t count) {
            const double base = ++round;
            return timed([&] {
                quorvel_exec(qdb, "BEGIN");
                for (size_t i = 0; i < count; ++i)
                    quorvel_exec_bound(qdb, sql, "[" + real_text(base + static_cast<double>(i)) + ", " + std::to_string(keys[i]) + "]");
                quorvel_exec(qdb, "COMMIT");
            });
        };
        auto theirs_batch = [&](size_t count) {
            const double base = round;
            return timed([&] {
                sqlite_exec(sdb, "BEGIN");
                for (size_t i = 0; i < count; ++i) {
                    sqlite3_bind_double(st, 1, base + static_cast<double>(i));
                    sqlite3_bind_int64(st, 2, static_cast<sqlite3_int64>(keys[i]));
                    if (sqlite3_step(st) != SQLITE_DONE) die("sqlite update");
                    sqlite3_reset(st);
                }
                sqlite_exec(sdb, "COMMIT");
            });
        };
        compare("UPDATE by key, bound, one transaction", static_cast<double>(keys.size()),
                [&] { return ours_batch(keys.size()); }, [&] { return theirs_batch(keys.size()); }, "statements/s");
        check_same("UPDATE by key", quorvel_rows(qdb, check_q), sqlite_rows(sdb, check_q), true);
        // Autocommit: every statement its own transaction, synced at commit.
        const size_t autocommits = 200;
        auto ours_auto = [&] {
            const double base = ++round;
            return timed([&] {
                for (size_t i = 0; i < autocommits; ++i)
                    quorvel_exec_bound(qdb, sql, "[" + real_text(base + static_cast<double>(i)) + ", " + std::to_string(keys[i]) + "]");
            });
        };
        auto theirs_auto = [&] {
            const double base = round;
            return timed([&] {
                for (size_t i = 0; i < autocommits; ++i) {
                    sqlite3_bind_double(st, 1, base + static_cast<double>(i));
                    sqlite3_bind_int64(st, 2, static_cast<sqlite3_int64>(keys[i]));
                    if (sqlite3_step(st) != SQLITE_DONE) die("sqlite update");
                    sqlite3_reset(st);
                }
            });
        };
        compare("UPDATE by key, bound, autocommit", static_cast<double>(autocommits), ours_auto, theirs_auto,
                "statements/s");
        check_same("UPDATE by key, autocommit", quorvel_rows(qdb, check_q), sqlite_rows(sdb, check_q), true);
        sqlite3_finalize(st);
    }
    {
        // 10 % of the keys, each run its own range, rolled back after the timed statement.
        auto range_text = [&](int run) {
            const uint64_t first = 1 + static_cast<uint64_t>(run) * n / 4;
            return "DELETE FROM q WHERE id BETWEEN " + std::to_string(first) + " AND " + std::to_string(first + n / 10 - 1);
        };
        int qrun = 0, srun = 0;
        compare("DELETE of a 10 % key range (text)", 1.0,
                [&] {
                    const std::string sql = range_text(qrun++);
                    quorvel_exec(qdb, "BEGIN");
                    uint64_t changed = 0;
                    const double secs = timed([&] { changed = quorvel_exec(qdb, sql); });
                    quorvel_exec(qdb, "ROLLBACK");
                    if (changed != n / 10) die("DELETE range: wrong count");
                    return secs;
                },
                [&] {
                    const std::string sql = range_text(srun++);
                    sqlite_exec(sdb, "BEGIN");
                    const double secs = timed([&] { sqlite_exec(sdb, sql); });
                    if (static_cast<uint64_t>(sqlite3_changes(sdb)) != n / 10) die("sqlite DELETE range: wrong count");
                    sqlite_exec(sdb, "ROLLBACK");
                    return secs;
                },
                "statements/s");
        check_same("DELETE range", quorvel_rows(qdb, check_q), sqlite_rows(sdb, check_q), true);
    }
    sqlite3_close(sdb);
}

// ---- vector search ----

// Components are multiples of 1/1024, so the fixed decimals below are exact in both engines'
// readers and the searches see the same floats.
std::string vector_text(const std::vector<float>& v) {
    std::string out = "[";
    char buf[32];
    for (size_t i = 0; i < v.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%s%.10f", i ? ", " : "", static_cast<double>(v[i]));
        out += buf;
    }
    return out + "]";
}

void bench_vectors(const std::string& dir, uint64_t rows) {
    constexpr size_t kDims = 768;
    Database db = open_quorvel(dir + "/vectors.quorv");
    quorvel_exec(db, "CREATE TABLE vec (id INTEGER PRIMARY KEY, v VECTOR(768))");
    std::mt19937_64 rng(768);
    auto random_vector = [&] {
        std::vector<float> v(kDims);
        for (float& x : v) x = static_cast<float>(static_cast<int64_t>(rng() % 2049) - 1024) / 1024.0f;
        return v;
    };
    quorvel_exec(db, "BEGIN");
    for (uint64_t id = 1; id <= rows; ++id)
        quorvel_exec(db, "INSERT INTO vec VALUES (" + std::to_string(id) + ", " + vector_text(random_vector()) + ")");
    quorvel_exec(db, "COMMIT");
    std::vector<std::vector<float>> queries(200);
    for (auto& q : queries) q = random_vector();
    std::vector<std::string> texts, params;
    for (const auto& q : queries) {
        texts.push_back("SELECT id FROM vec ORDER BY v <-> " + vector_text(q) + " LIMIT 10");
        params.push_back("[" + vector_text(q) + "]");
    }
    const std::string bound_sql = "SELECT id FROM vec ORDER BY v <-> ? LIMIT 10";
    auto direct = [&](const std::vector<float>& q) {
        return db.with_locked_state([&](quorvel::Pager&, quorvel::Executor& ex) {
            auto it = ex.vector_indexes.find("vec");
            if (it == ex.vector_indexes.end() || !it->second) die("vector index missing");
            auto hits = it->second->search(q, 10, quorvel::DistanceMetric::Cosine, nullptr);
            if (!hits.ok()) die(hits.error().message());
            return std::move(*hits);
        });
    };
    // Same ids, in the same order, from the three roads.
    for (size_t i = 0; i < queries.size(); i += 20) {
        Lines want;
        for (const auto& hit : direct(queries[i])) want.push_back(std::to_string(hit.id));
        check_same("vector search (text)", quorvel_rows(db, texts[i]), want, true);
        check_same("vector search (bound)", lines_of(quorvel_query_bound(db, bound_sql, params[i])), want, true);
    }
    std::printf("-- %llu vectors of %zu dimensions, top 10 (ratio: through SQL / direct index search)\n",
                static_cast<unsigned long long>(rows), kDims);
    Checksum a, b;
    auto direct_run = [&] {
        return timed([&] {
            for (const auto& q : queries)
                for (const auto& hit : direct(q)) a.integer(static_cast<int64_t>(hit.id));
        });
    };
    compare("vector top-10 through SQL, vector in text", static_cast<double>(queries.size()),
            [&] {
                return timed([&] {
                    for (const std::string& sql : texts) read_values(quorvel_query(db, sql), b);
                });
            },
            direct_run, "queries/s", "direct search");
    compare("vector top-10 through SQL, vector bound", static_cast<double>(queries.size()),
            [&] {
                return timed([&] {
                    for (const std::string& p : params) read_values(quorvel_query_bound(db, bound_sql, p), b);
                });
            },
            direct_run, "queries/s", "direct search");
}

// ---- large joins, each peer's first run in a fresh process ----

// One statement run once by a fresh process of this program (`--join-child ENGINE PATH SQL`),
// as a user meets it: open the database, run the statement, read its rows, exit. It writes the
// seconds from the open to the last row, then the rows, to standard output.
int join_child(const std::string& engine, const std::string& path, const std::string& sql) {
    Lines rows;
    double secs = 0;
    if (engine == "quorvel") {
        secs = timed([&] {
            Database db = open_quorvel(path);
            rows = quorvel_rows(db, sql);
        });
    } else {
        secs = timed([&] {
            sqlite3* db = nullptr;
            if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("sqlite open");
            sqlite_exec(db, "PRAGMA synchronous=FULL");
            sqlite_exec(db, "PRAGMA cache_size=-4096");
            rows = sqlite_rows(db, sql);
            sqlite3_close(db);
        });
    }
    std::printf("%.6f\n", secs);
    for (const std::string& line : rows) std::printf("%s\n", line.c_str());
    return 0;
}

struct ChildRun {
    double seconds = 0;
    long peak_kib = 0;
    Lines rows;
};

// Runs join_child in a new process (this program again) and reads its time, rows and peak
// resident size (the child's own, from wait4).
ChildRun run_join_child(const std::string& engine, const std::string& path, const std::string& sql) {
    int fds[2];
    if (pipe(fds) != 0) die("pipe");
    const pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        execl("/proc/self/exe", "bench_sql", "--join-child", engine.c_str(), path.c_str(), sql.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    struct rusage usage {};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die(engine + " child failed: " + sql);
    ChildRun run;
    run.peak_kib = usage.ru_maxrss;
    size_t at = out.find('\n');
    run.seconds = std::strtod(out.substr(0, at).c_str(), nullptr);
    while (at != std::string::npos && at + 1 < out.size()) {
        const size_t next = out.find('\n', at + 1);
        run.rows.push_back(out.substr(at + 1, next - at - 1));
        at = next;
    }
    return run;
}

// Two tables of n rows each (id INTEGER PRIMARY KEY, k INTEGER, g INTEGER, w REAL): k runs
// through 1..n once on each side in another order, so a.k = b.k and a.k = b.id each pair every
// row once; g has 1000 values, w is distinct. Each statement runs three times on each side, a
// fresh process every time (ours, then SQLite's, alternating); the line shows the median seconds
// and peak resident size of each side and the median ratio.
void bench_large_joins(const std::string& dir, uint64_t n) {
    const std::string qpath = dir + "/joins.quorv", spath = dir + "/joins.sqlite";
    {
        Database qdb = open_quorvel(qpath);
        sqlite3* sdb = open_sqlite(spath);
        for (const char* t : {"ja", "jb"}) {
            const std::string ddl = std::string("CREATE TABLE ") + t + " (id INTEGER PRIMARY KEY, k INTEGER, g INTEGER, w REAL)";
            quorvel_exec(qdb, ddl);
            sqlite_exec(sdb, ddl);
            const uint64_t step = t[1] == 'a' ? 7919 : 104729;
            quorvel_exec(qdb, "BEGIN");
            sqlite_exec(sdb, "BEGIN");
            for (uint64_t id = 1; id <= n;) {
                std::string sql = std::string("INSERT INTO ") + t + " VALUES ";
                for (int r = 0; r < 500 && id <= n; ++r, ++id) {
                    sql += (r ? ", (" : "(") + std::to_string(id) + ", " + std::to_string((id * step) % n + 1) + ", " +
                           std::to_string(id % 1000) + ", " + std::to_string((id * 7) % n) + ".25)";
                }
                quorvel_exec(qdb, sql);
                sqlite_exec(sdb, sql);
            }
            quorvel_exec(qdb, "COMMIT");
            sqlite_exec(sdb, "COMMIT");
        }
        sqlite3_close(sdb);
    }
    std::printf("-- joins of two tables of %llu rows, each run a fresh process (median s / peak MiB)\n",
                static_cast<unsigned long long>(n));
    struct Form {
        const char* name;
        const char* sql;
        bool ordered;
    };
    for (const Form& form : {
             Form{"large join: COUNT through a non-key column", "SELECT COUNT(*) FROM ja JOIN jb ON ja.k = jb.k", true},
             Form{"large join: GROUP BY through the primary key",
                  "SELECT jb.g, COUNT(*), SUM(ja.w) FROM ja JOIN jb ON ja.k = jb.id GROUP BY jb.g", false},
             Form{"large join: DISTINCT", "SELECT DISTINCT jb.g FROM ja JOIN jb ON ja.k = jb.k", false},
             Form{"large join: ORDER BY ... LIMIT 10",
                  "SELECT ja.id, jb.w FROM ja JOIN jb ON ja.k = jb.k ORDER BY jb.w DESC LIMIT 10", true},
             Form{"large join: WHERE on the joined table",
                  "SELECT ja.id, jb.id FROM ja JOIN jb ON ja.k = jb.k WHERE jb.g = 3 AND jb.w < 500000.0", false},
             Form{"large join: COUNT, WHERE on the joined table",
                  "SELECT COUNT(*), SUM(ja.w) FROM ja JOIN jb ON ja.k = jb.k WHERE jb.g < 10", true},
             Form{"large join: LEFT, WHERE on the joined table",
                  "SELECT ja.id, jb.id FROM ja LEFT JOIN jb ON ja.k = jb.k WHERE jb.g = 3 AND jb.w < 500000.0", false},
             // Through the joined table's primary key: SQLite pairs a FULL join through a column
             // without an index row by row (hours at this size).
             Form{"large join: FULL, COUNT, WHERE on the joined table",
                  "SELECT COUNT(*), SUM(ja.w) FROM ja FULL JOIN jb ON ja.k = jb.id WHERE jb.g < 10", true},
             Form{"large join: LEFT, COUNT, WHERE pads pass",
                  "SELECT COUNT(*) FROM ja LEFT JOIN jb ON ja.k = jb.k WHERE jb.g < 10 OR jb.g IS NULL", true}}) {
        static const char* only = std::getenv("QUORVEL_BENCH_ONLY");
        if (only && *only && !std::strstr(form.name, only)) continue;
        double q[3], t[3], ratios[3];
        long qpeak[3], tpeak[3];
        for (int run = 0; run < 3; ++run) {
            const ChildRun ours = run_join_child("quorvel", qpath, form.sql);
            const ChildRun theirs = run_join_child("sqlite", spath, form.sql);
            check_same(form.name, ours.rows, theirs.rows, form.ordered);
            q[run] = ours.seconds;
            t[run] = theirs.seconds;
            ratios[run] = t[run] / q[run];
            qpeak[run] = ours.peak_kib;
            tpeak[run] = theirs.peak_kib;
        }
        auto median = [](auto a[3]) {
            auto c0 = a[0], c1 = a[1], c2 = a[2];
            return std::max(std::min(c0, c1), std::min(std::max(c0, c1), c2));
        };
        std::printf("%-44s %6.2fs %5.0fM %6.2fs %5.0fM %6.2f   (%.2f %.2f %.2f)\n", form.name, median(q),
                    static_cast<double>(median(qpeak)) / 1024, median(t), static_cast<double>(median(tpeak)) / 1024,
                    median(ratios), ratios[0], ratios[1], ratios[2]);
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--join-child") == 0) return join_child(argv[2], argv[3], argv[4]);
    const uint64_t insert_rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
    std::vector<uint64_t> sizes;
    for (int i = 2; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
    if (sizes.empty()) sizes = {100000, 1000000};
    const char* vectors_env = std::getenv("QUORVEL_BENCH_VECTORS");
    const uint64_t vectors = vectors_env ? std::strtoull(vectors_env, nullptr, 10) : 5000;

    char dir_template[] = "/tmp/quorvel_sql_bench_XXXXXX";
    if (!mkdtemp(dir_template)) die("mkdtemp");
    const std::string dir = dir_template;

    std::printf("%-44s %12s %12s %8s   (three runs)\n", "", "QuorvelDB", "SQLite", "ratio");
    std::printf("-- %llu rows, one transaction\n", static_cast<unsigned long long>(insert_rows));
    bench_inserts(dir, insert_rows);
    for (uint64_t n : sizes) bench_queries(dir, n);
    const char* large_env = std::getenv("QUORVEL_BENCH_LARGE_JOIN_ROWS");
    const uint64_t large_rows = large_env ? std::strtoull(large_env, nullptr, 10) : 1000000;
    if (large_rows > 0) bench_large_joins(dir, large_rows);
    if (vectors > 0) bench_vectors(dir, vectors);
    std::filesystem::remove_all(dir);
    std::printf("(ratio = QuorvelDB / SQLite, or SQL / direct search; above 1 is ours faster)\n");
    return 0;
}
