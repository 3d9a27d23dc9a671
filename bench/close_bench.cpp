// What closing a database costs, and what it does to work that opens and closes often; SQLite
// in the same run doing the same (journal_mode=WAL, synchronous=FULL: its last connection
// checkpoints its log at close as well).
//
//   - close: the time to release the last handle of a database whose log holds 1, 100 or 999
//     frames (rows of 1,000 bytes, one per commit, topped up with empty commits to the count);
//     the median of five databases per count, with the distinct pages the log held;
//   - cycles: open, N single-row INSERT commits, close, repeated (N = 1 and N = 10; N = 0 is a
//     read-only open: one COUNT(*), nothing written), in one database that grows; the time per
//     cycle over all cycles, ours and SQLite's.
//   - a read-only open of a file with no log beside it (the log is removed after each close), where
//     an open may look through the folder for its file's log;
//   - many single-row commits in one open: the time per commit.
// QUORVEL_BENCH_FILLER=N puts N empty files into the folder first (a crowded folder); with
// QUORVEL_BENCH_FILLER_KIND=databases they are N closed databases instead, each a copy of one
// closed database with its 32-byte log beside it.
// Run it in a fresh build of each commit to compare, on the same disk (fsync is not free):
//   bench_close [cycles] [folder]   (default 200 cycles, in a new folder under $TMPDIR or /tmp)
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "database/database.h"
#include "platform/platform.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "failed: %s\n", what);
        std::exit(1);
    }
}

uint64_t frames_of(const quorvel::Database& db) {
    return db.with_locked_state([](quorvel::Pager& p, auto&) { return p.wal()->frame_count(); });
}

uint64_t pages_in_log(const quorvel::Database& db) {
    return db.with_locked_state([](quorvel::Pager& p, auto&) { return uint64_t{p.wal()->page_index().size()}; });
}

std::string row_text(uint64_t i) { return std::string(1000, static_cast<char>('a' + i % 26)); }

// Milliseconds to close a database whose log holds `frames` frames; `pages`: distinct pages.
double close_ms(const std::string& dir, uint64_t frames, uint64_t& pages) {
    const std::string path = dir + "/close.quorv";
    for (const std::string& f : {path, quorvel::platform::database_log_path(path)}) std::filesystem::remove(f);
    std::optional<quorvel::Database> db;
    {
        auto opened = quorvel::Database::open(path);
        check(opened.ok(), "open");
        db.emplace(std::move(opened).value());
    }
    if (frames > 1) check(db->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)").ok(), "create");
    // An empty commit logs page 1 alone: the last frames are made that way, to hit the count.
    for (uint64_t i = 0; frames_of(*db) + 3 < frames; ++i) {
        check(db->execute("INSERT INTO t VALUES (" + std::to_string(i) + ", '" + row_text(i) + "')").ok(), "insert");
    }
    while (frames_of(*db) < frames) {
        check(db->execute("BEGIN").ok() && db->execute("COMMIT").ok(), "empty commit");
    }
    check(frames_of(*db) == frames, "frame count");
    pages = pages_in_log(*db);
    const auto t0 = Clock::now();
    db.reset();
    return ms_since(t0);
}

// Read-only opens of a file whose log is removed after each close.
double ours_logless_cycles(const std::string& dir, int cycles) {
    const std::string path = dir + "/logless.quorv";
    {
        auto db = quorvel::Database::open(path);
        check(db.ok() && db->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)").ok() &&
                  db->execute("INSERT INTO t VALUES (1, 'one')").ok(),
              "create");
    }
    double ms = 0;
    for (int c = 0; c < cycles; ++c) {
        std::filesystem::remove(quorvel::platform::database_log_path(path));
        const auto t0 = Clock::now();
        {
            auto db = quorvel::Database::open(path);
            check(db.ok(), "open");
            check(db->query("SELECT COUNT(*) FROM t").ok(), "read");
        }
        ms += ms_since(t0);
    }
    std::filesystem::remove(path);
    std::filesystem::remove(quorvel::platform::database_log_path(path));
    return ms / cycles;
}

// Microseconds per single-row commit, `commits` of them in one open.
double ours_commits_in_one_open(const std::string& dir, int commits) {
    const std::string path = dir + "/many.quorv";
    auto db = quorvel::Database::open(path);
    check(db.ok() && db->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)").ok(), "create");
    const auto t0 = Clock::now();
    for (int i = 0; i < commits; ++i) {
        check(db->execute("INSERT INTO t VALUES (" + std::to_string(i) + ", 'row " + std::to_string(i) + "')").ok(),
              "insert");
    }
    const double us = ms_since(t0) * 1000.0 / commits;
    db = quorvel::Result<quorvel::Database>(quorvel::EngineError::internal("closed"));
    std::filesystem::remove(path);
    std::filesystem::remove(quorvel::platform::database_log_path(path));
    return us;
}

double ours_cycles(const std::string& dir, int cycles, int commits) {
    const std::string path = dir + "/cycles.quorv";
    {
        auto db = quorvel::Database::open(path);
        check(db.ok() && db->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)").ok(), "create");
    }
    uint64_t id = 0;
    const auto t0 = Clock::now();
    for (int c = 0; c < cycles; ++c) {
        auto db = quorvel::Database::open(path);
        check(db.ok(), "open");
        if (commits == 0) check(db->query("SELECT COUNT(*) FROM t").ok(), "read");
        for (int i = 0; i < commits; ++i, ++id) {
            check(db->execute("INSERT INTO t VALUES (" + std::to_string(id) + ", 'row " + std::to_string(id) + "')").ok(),
                  "insert");
        }
    }
    const double ms = ms_since(t0);
    auto db = quorvel::Database::open(path);
    check(db.ok(), "reopen");
    auto rows = db->query("SELECT COUNT(*) FROM t");
    check(rows.ok() && rows->size() == 1 && rows->front().values[0].integer_value() == static_cast<int64_t>(id),
          "all rows are there");
    return ms / cycles;
}

void sql(sqlite3* db, const std::string& text) {
    char* err = nullptr;
    if (sqlite3_exec(db, text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::fprintf(stderr, "sqlite: %s\n", err ? err : "?");
        std::exit(1);
    }
}

double sqlite_cycles(const std::string& dir, int cycles, int commits) {
    const std::string path = dir + "/cycles.sqlite";
    auto open = [&] {
        sqlite3* db = nullptr;
        check(sqlite3_open(path.c_str(), &db) == SQLITE_OK, "sqlite open");
        sql(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA page_size=4096");
        return db;
    };
    sqlite3* first = open();
    sql(first, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
    sqlite3_close(first);
    uint64_t id = 0;
    const auto t0 = Clock::now();
    for (int c = 0; c < cycles; ++c) {
        sqlite3* db = open();
        if (commits == 0) sql(db, "SELECT COUNT(*) FROM t");
        sqlite3_stmt* insert = nullptr;
        check(sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?)", -1, &insert, nullptr) == SQLITE_OK, "prepare");
        for (int i = 0; i < commits; ++i, ++id) {
            const std::string v = "row " + std::to_string(id);
            sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(id));
            sqlite3_bind_text(insert, 2, v.c_str(), -1, SQLITE_TRANSIENT);
            check(sqlite3_step(insert) == SQLITE_DONE, "sqlite insert");
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        sqlite3_close(db);
    }
    return ms_since(t0) / cycles;
}

}  // namespace

int main(int argc, char** argv) {
    const int cycles = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    const char* tmp = std::getenv("TMPDIR");
    std::string where = std::string(argc > 2 ? argv[2] : (tmp ? tmp : "/tmp")) + "/bench_close.XXXXXX";
    check(::mkdtemp(where.data()) != nullptr, "make a folder");
    struct Dir {
        std::string p;
        const std::string& path() const { return p; }
        ~Dir() { std::filesystem::remove_all(p); }
    } dir{where};
    std::printf("in %s\n", dir.path().c_str());
    if (const char* filler = std::getenv("QUORVEL_BENCH_FILLER")) {
        const int n = std::atoi(filler);
        const char* kind = std::getenv("QUORVEL_BENCH_FILLER_KIND");
        const bool databases = kind && std::string(kind) == "databases";
        const std::string model = dir.path() + "/model.quorv";
        if (databases) {
            auto db = quorvel::Database::open(model);
            check(db.ok() && db->execute("CREATE TABLE f (id INTEGER PRIMARY KEY, v TEXT)").ok() &&
                      db->execute("INSERT INTO f VALUES (1, 'filler')").ok(),
                  "model database");
        }
        for (int i = 0; i < n; ++i) {
            const std::string name = dir.path() + "/filler-" + std::to_string(i);
            if (databases) {
                std::filesystem::copy_file(model, name + ".quorv");
                std::filesystem::copy_file(quorvel::platform::database_log_path(model),
                                           quorvel::platform::database_log_path(name + ".quorv"));
                continue;
            }
            std::FILE* f = std::fopen((name + ".txt").c_str(), "w");
            check(f != nullptr, "filler file");
            std::fclose(f);
        }
        if (databases) {
            std::filesystem::remove(model);
            std::filesystem::remove(quorvel::platform::database_log_path(model));
        }
        std::printf("%d filler %s in the folder\n", n, databases ? "closed databases" : "files");
    }
    std::printf("close of the last handle (median of 5)\n");
    for (uint64_t frames : {uint64_t{1}, uint64_t{100}, uint64_t{999}}) {
        std::vector<double> times;
        uint64_t pages = 0;
        for (int run = 0; run < 5; ++run) times.push_back(close_ms(dir.path(), frames, pages));
        std::sort(times.begin(), times.end());
        std::printf("  %4llu frames (%3llu pages): %8.3f ms\n", static_cast<unsigned long long>(frames),
                    static_cast<unsigned long long>(pages), times[2]);
    }
    std::printf("open, N commits, close (N=0: one read, nothing written); %d cycles (ms per cycle)\n", cycles);
    for (int commits : {0, 1, 10}) {
        const double ours = ours_cycles(dir.path(), cycles, commits);
        const double peer = sqlite_cycles(dir.path(), cycles, commits);
        std::printf("  N=%2d  ours %8.3f  sqlite %8.3f  ratio %.2f\n", commits, ours, peer, ours / peer);
        std::filesystem::remove(dir.path() + "/cycles.quorv");
        std::filesystem::remove(quorvel::platform::database_log_path(dir.path() + "/cycles.quorv"));
        std::filesystem::remove(dir.path() + "/cycles.sqlite");
        std::filesystem::remove(dir.path() + "/cycles.sqlite-wal");
        std::filesystem::remove(dir.path() + "/cycles.sqlite-shm");
    }
    std::printf("read-only open, no log beside the file: ours %8.3f ms per cycle\n", ours_logless_cycles(dir.path(), cycles));
    std::printf("single-row commits in one open: ours %8.2f us per commit\n",
                ours_commits_in_one_open(dir.path(), cycles * 10));
    return 0;
}
