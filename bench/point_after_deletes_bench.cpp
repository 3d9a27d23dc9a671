// Point queries through an index after deletes, next to SQLite in the same run. Both sides are
// file-backed under /tmp with 4096-byte pages, a 4 MiB page cache, a write-ahead log and a sync at
// every commit (SQLite: synchronous=FULL).
//
// Table a (id INTEGER PRIMARY KEY, c1 INTEGER, g INTEGER, t TEXT) of N rows, c1 a permutation of
// 1..N indexed before the load, no ANALYZE. For each delete pattern (none; the middle 60 %; the
// newest 80 %; the oldest 80 %; the oldest 95 %; all but a sliver of 0.1 % in the middle; every
// row) both loaded files are copied, the rows deleted in one transaction, and both databases
// closed and opened again, as a user meets the table next. Then Q times
// `SELECT id, g FROM a WHERE c1 = ?` for rows still there: ours bound (query_bound) and as texts
// (query), SQLite's prepared statement re-bound and as one-off texts (prepare, step, finalize);
// both sides' rows are checked equal first. The cost of planning alone is
// `EXPLAIN SELECT id, g FROM a WHERE c1 = 5` (ours only: it reads the same estimate the query
// plans with). A run goes round the statements for at least a quarter of a second; each figure is
// the median of three runs (the three follow), in microseconds a statement; the ratio is SQLite's
// time over ours (above 1: ours faster). Each line also shows the rows left and the row estimate
// our plans use (EXPLAIN SELECT * FROM a).
//   bench_point_after_deletes [rows ...]   (default 10000 1000000)
//   QUORVEL_BENCH_QUERIES: the values of c1 asked for, gone round in each run (default 300)
//   QUORVEL_BENCH_ONLY: run only the patterns whose names contain this text
//   QUORVEL_BENCH_STATEMENTS: statements a run instead (for counting instructions: run it under
//     callgrind with two counts; the difference over three runs of the extra statements is a
//     statement's own cost)
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "database/database.h"
#include "peers.h"

namespace {

using Clock = std::chrono::steady_clock;
using quorvel::Database;
using bench_peers::open_quorvel;
using bench_peers::open_sqlite;
using bench_peers::sqlite_exec;
namespace fs = std::filesystem;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench_point_after_deletes: %s\n", what.c_str());
    std::exit(1);
}

void exec(const Database& db, const std::string& sql) {
    auto r = db.execute(sql);
    if (!r.ok()) die(sql.substr(0, 80) + ": " + r.error().message());
}

uint64_t c1_of(uint64_t id, uint64_t rows) { return id * 7919 % rows + 1; }  // 7919 is prime to 2 and 5

void load(const std::string& ours, const std::string& theirs, uint64_t rows) {
    const char* make = "CREATE TABLE a (id INTEGER PRIMARY KEY, c1 INTEGER, g INTEGER, t TEXT)";
    const char* index = "CREATE INDEX a_c1 ON a (c1)";
    Database q = open_quorvel(ours);
    sqlite3* s = open_sqlite(theirs);
    exec(q, make);
    exec(q, index);
    sqlite_exec(s, make);
    sqlite_exec(s, index);
    exec(q, "BEGIN");
    sqlite_exec(s, "BEGIN");
    std::string sql;
    for (uint64_t id = 1; id <= rows; ++id) {
        sql += sql.empty() ? "INSERT INTO a VALUES " : ", ";
        sql += std::string("(") + std::to_string(id) + ", " + std::to_string(c1_of(id, rows)) + ", " + std::to_string(id % 100) +
               ", 'row text of some length " + std::to_string(id % 1000) + "')";
        if (id % 500 == 0 || id == rows) {
            exec(q, sql);
            sqlite_exec(s, sql);
            sql.clear();
        }
    }
    exec(q, "COMMIT");
    sqlite_exec(s, "COMMIT");
    if (!q.close().ok()) die("close");
    sqlite3_close(s);
}

struct Pattern {
    const char* name;
    uint64_t lo_num, hi_num, den;  // rows lo < id <= hi of `rows * x / den` deleted (none when lo == hi)
    bool keep_sliver;              // all rows but ids in (rows/2, rows/2 + rows/1000] deleted instead
};

double median3(double a[3]) {
    double c[3] = {a[0], a[1], a[2]};
    std::sort(c, c + 3);
    return c[1];
}

// Three runs; the median and the three, in microseconds a statement. A run goes round the
// statements (`one(i)` runs statement i) for a quarter of a second and at least 20 of them.
struct Timing {
    double us[3];
    double median() { return median3(us); }
};
Timing three(size_t count, const std::function<void(size_t)>& one) {
    static const char* fixed_text = std::getenv("QUORVEL_BENCH_STATEMENTS");
    const size_t fixed = fixed_text ? std::strtoull(fixed_text, nullptr, 10) : 0;
    Timing t{};
    for (double& us : t.us) {
        const auto start = Clock::now();
        size_t done = 0;
        double seconds = 0;
        while (fixed ? done < fixed : done < 20 || seconds < 0.25) {
            one(done % count);
            if (++done % 8 == 0 || done < 20) seconds = std::chrono::duration<double>(Clock::now() - start).count();
        }
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        us = seconds * 1e6 / static_cast<double>(done);
    }
    return t;
}

std::string ours_lines(const std::vector<quorvel::Row>& rows) {
    std::string out;
    for (const quorvel::Row& r : rows) out += std::to_string(r.values.at(0).integer_value()) + "|" +
                                              std::to_string(r.values.at(1).integer_value()) + "\n";
    return out;
}

std::string sqlite_lines(sqlite3_stmt* st, uint64_t& sum) {
    std::string out;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        const int64_t id = sqlite3_column_int64(st, 0), g = sqlite3_column_int64(st, 1);
        sum += static_cast<uint64_t>(id + g);
        out += std::to_string(id) + "|" + std::to_string(g) + "\n";
    }
    if (rc != SQLITE_DONE) die("sqlite step");
    return out;
}

void run_size(uint64_t rows, size_t queries) {
    const fs::path dir = fs::temp_directory_path() / ("quorvel_point_after_deletes_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string q_loaded = (dir / "loaded.quorv").string(), s_loaded = (dir / "loaded.sqlite").string();
    load(q_loaded, s_loaded, rows);
    std::printf("%llu rows, %zu values asked (us a statement: median (three runs))\n",
                static_cast<unsigned long long>(rows), queries);
    std::printf("%-36s %8s %9s %-28s %-28s %-28s %-28s %-24s %s\n", "", "rows", "estimate", "ours bound", "ours text",
                "SQLite bound", "SQLite text", "EXPLAIN (ours)", "ratio bound / text");
    const Pattern patterns[] = {
        {"untouched", 0, 0, 1, false},
        {"middle 60 % deleted", 1, 4, 5, false},
        {"newest 80 % deleted", 1, 5, 5, false},
        {"oldest 80 % deleted", 0, 4, 5, false},
        {"oldest 95 % deleted", 0, 19, 20, false},
        {"all but 0.1 % in the middle deleted", 0, 0, 1, true},
        {"every row deleted", 0, 1, 1, false},
    };
    static const char* only = std::getenv("QUORVEL_BENCH_ONLY");
    for (const Pattern& p : patterns) {
        if (only && *only && !std::strstr(p.name, only)) continue;
        const std::string q_path = (dir / "q.quorv").string(), s_path = (dir / "s.sqlite").string();
        for (const std::string& f : {q_path, q_path + "-wal", s_path, s_path + "-wal", s_path + "-shm"}) fs::remove(f);
        fs::copy_file(q_loaded, q_path);
        fs::copy_file(s_loaded, s_path);
        const uint64_t lo = rows * p.lo_num / p.den, hi = rows * p.hi_num / p.den;
        const uint64_t keep_lo = rows / 2, keep_hi = rows / 2 + rows / 1000;
        const std::string del = p.keep_sliver ? "DELETE FROM a WHERE id <= " + std::to_string(keep_lo) + " OR id > " +
                                                    std::to_string(keep_hi)
                                              : "DELETE FROM a WHERE id > " + std::to_string(lo) + " AND id <= " +
                                                    std::to_string(hi);
        auto kept = [&](uint64_t id) { return p.keep_sliver ? id > keep_lo && id <= keep_hi : id <= lo || id > hi; };
        if (p.keep_sliver || lo != hi) {
            Database q = open_quorvel(q_path);
            exec(q, del);
            if (!q.close().ok()) die("close");
            sqlite3* s = open_sqlite(s_path);
            sqlite_exec(s, del);
            sqlite3_close(s);
        }
        // The values of c1 asked for: rows still there, spread over them, and one absent row in ten.
        std::vector<uint64_t> there;
        for (uint64_t id = 1; id <= rows; ++id)
            if (kept(id)) there.push_back(id);
        std::vector<uint64_t> asked;
        for (size_t i = 0; i < queries; ++i) {
            const uint64_t id = there.empty() || i % 10 == 9 ? (i * 104729) % rows + 1 : there[(i * 104729) % there.size()];
            asked.push_back(c1_of(id, rows));
        }
        Database q = open_quorvel(q_path);
        sqlite3* s = open_sqlite(s_path);
        const std::string bound = "SELECT id, g FROM a WHERE c1 = ?";
        auto text = [&](uint64_t c1) { return "SELECT id, g FROM a WHERE c1 = " + std::to_string(c1); };
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(s, bound.c_str(), -1, &st, nullptr) != SQLITE_OK) die("sqlite prepare");
        uint64_t sum = 0;
        for (uint64_t c1 : asked) {  // both sides' rows equal, bound and as text
            auto b = q.query_bound(bound, std::string("[") + std::to_string(c1) + "]");
            auto t = q.query(text(c1));
            if (!b.ok() || !t.ok()) die("query failed");
            sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(c1));
            const std::string want = sqlite_lines(st, sum);
            sqlite3_reset(st);
            if (ours_lines(*b) != want || ours_lines(*t) != want) die(std::string(p.name) + ": the engines differ");
        }
        Timing ours_bound = three(asked.size(), [&](size_t i) {
            auto r = q.query_bound(bound, std::string("[") + std::to_string(asked[i]) + "]");
            if (!r.ok()) die("query failed");
            for (const quorvel::Row& row : *r) sum += static_cast<uint64_t>(row.values[0].integer_value() + row.values[1].integer_value());
        });
        Timing ours_text = three(asked.size(), [&](size_t i) {
            auto r = q.query(text(asked[i]));
            if (!r.ok()) die("query failed");
            for (const quorvel::Row& row : *r) sum += static_cast<uint64_t>(row.values[0].integer_value() + row.values[1].integer_value());
        });
        Timing theirs_bound = three(asked.size(), [&](size_t i) {
            sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(asked[i]));
            sqlite_lines(st, sum);
            sqlite3_reset(st);
        });
        Timing theirs_text = three(asked.size(), [&](size_t i) {
            sqlite3_stmt* one = nullptr;
            const std::string sql = text(asked[i]);
            if (sqlite3_prepare_v2(s, sql.c_str(), -1, &one, nullptr) != SQLITE_OK) die("sqlite prepare");
            sqlite_lines(one, sum);
            sqlite3_finalize(one);
        });
        Timing explain = three(1, [&](size_t) {
            auto r = q.query("EXPLAIN SELECT id, g FROM a WHERE c1 = 5");
            if (!r.ok() || r->empty()) die("EXPLAIN failed");
        });
        // The row estimate the plans use, as EXPLAIN of the whole table shows it.
        std::string estimate = "?";
        if (auto plan = q.query("EXPLAIN SELECT * FROM a"); plan.ok() && !plan->empty()) {
            const quorvel::Value& line = plan->back().values.back();
            const std::string shown = line.is_text() ? line.text_value() : std::string();
            if (const size_t at = shown.find("rows="); at != std::string::npos)
                estimate = shown.substr(at + 5, shown.find(')', at) - at - 5);
        }
        sqlite3_finalize(st);
        sqlite3_close(s);
        (void)q.close();
        auto cell = [](Timing t) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.2f (%.2f %.2f %.2f)", t.median(), t.us[0], t.us[1], t.us[2]);
            return std::string(buf);
        };
        std::printf("%-36s %8zu %9s %-28s %-28s %-28s %-28s %-24s %.2f / %.2f   [%llu]\n", p.name, there.size(),
                    estimate.c_str(), cell(ours_bound).c_str(),
                    cell(ours_text).c_str(), cell(theirs_bound).c_str(), cell(theirs_text).c_str(),
                    cell(explain).c_str(), theirs_bound.median() / ours_bound.median(),
                    theirs_text.median() / ours_text.median(), static_cast<unsigned long long>(sum % 1000));
        std::fflush(stdout);
    }
    fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<uint64_t> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
    if (sizes.empty()) sizes = {10000, 1000000};
    const char* q = std::getenv("QUORVEL_BENCH_QUERIES");
    const size_t queries = q ? std::strtoull(q, nullptr, 10) : 300;
    for (uint64_t rows : sizes) {
        if (rows < 1000) die("at least 1000 rows");
        run_size(rows, queries);
    }
    return 0;
}
