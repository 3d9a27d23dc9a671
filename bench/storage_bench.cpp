// Storage at scale next to SQLite, both file-backed in a fresh directory under /tmp (or $TMPDIR)
// with 4096-byte pages, a 4 MiB page cache and a write-ahead log: ours syncs the log at every
// commit, SQLite runs journal_mode=WAL with synchronous=FULL.
//
// Each measurement runs in a child process of its own, one engine at a time, so that peak RSS
// (getrusage) is the engine's alone. Both hold the same SQL texts in memory before they start.
//   - one transaction inserting N rows into (id INTEGER PRIMARY KEY, name TEXT, score REAL) as
//     texts of 100 rows per VALUES, without and with one secondary index on name: the statements
//     and COMMIT timed apart, peak RSS, the log file's size before COMMIT (the pages spilled to
//     it) and the bytes the process wrote from BEGIN to the end of COMMIT (log and checkpoint:
//     /proc/self/io wchar, and write_bytes, the file pages those writes made dirty);
//   - the file size after the load, both logs checkpointed into the files, without and with one
//     secondary index on name;
//   - cold open + one primary-key point query, the files and logs dropped from the OS cache
//     (posix_fadvise DONTNEED) before each of several runs; the median is reported.
// Before anything is compared, both engines must hold the same rows.
// With a second count, one transaction of that many rows runs first in ours alone (its texts made
// one at a time, so that they take no memory), for its peak RSS.
//   bench_storage [rows] [our rows alone]   (default 1000000, then none; e.g. 1000000 10000000)
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "database/database.h"
#include "traits/value.h"

namespace {

using Clock = std::chrono::steady_clock;
using quorvel::Database;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench_storage: %s\n", what.c_str());
    std::exit(1);
}

// What a child reports through its pipe.
struct Outcome {
    double statements_s = 0;
    double commit_s = 0;
    double open_query_s = 0;
    long peak_rss_kb = 0;
    double log_before_commit_mib = 0;  // the log file's size before COMMIT
    double written_mib = 0;            // bytes the process wrote from BEGIN to the end of COMMIT
    double dirtied_mib = 0;            // of those, bytes that made clean file pages dirty
    long long check[3] = {0, 0, 0};    // COUNT(*), SUM(id), the point query's id
};

// A counter of /proc/self/io in MiB: "wchar" counts the bytes handed to write calls, "write_bytes"
// the bytes of file pages they made dirty (a rewrite of a page still dirty adds nothing), which is
// what the device will be sent.
double io_counter_mib(const char* name) {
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
    return static_cast<double>(value) / 1048576.0;
}

template <typename Work>
Outcome in_child(Work&& work) {
    int fds[2];
    if (::pipe(fds) != 0) die("pipe");
    const pid_t child = ::fork();
    if (child < 0) die("fork");
    if (child == 0) {
        ::close(fds[0]);
        Outcome out = work();
        rusage ru{};
        ::getrusage(RUSAGE_SELF, &ru);
        out.peak_rss_kb = ru.ru_maxrss;
        if (::write(fds[1], &out, sizeof out) != static_cast<ssize_t>(sizeof out)) ::_exit(2);
        ::_exit(0);
    }
    ::close(fds[1]);
    Outcome out;
    const ssize_t n = ::read(fds[0], &out, sizeof out);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (n != static_cast<ssize_t>(sizeof out) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) die("a child failed");
    return out;
}

std::string real_text(double x) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", x);
    return buf;
}

// The INSERT text of rows first..first+99 (at most `last`).
std::string insert_text(uint64_t first, uint64_t last) {
    std::string sql = "INSERT INTO t VALUES ";
    for (uint64_t id = first; id < first + 100 && id <= last; ++id) {
        if (id != first) sql += ", ";
        sql += "(" + std::to_string(id) + ", 'name" + std::to_string(id) + "', " +
               real_text(static_cast<double>(id) * 0.5) + ")";
    }
    return sql;
}

std::vector<std::string> insert_texts(uint64_t rows) {
    std::vector<std::string> texts;
    for (uint64_t id = 1; id <= rows; id += 100) texts.push_back(insert_text(id, rows));
    return texts;
}

// ---- ours ----

void q_exec(const Database& db, const std::string& sql) {
    auto r = db.execute(sql);
    if (!r.ok()) die(sql.substr(0, 80) + ": " + r.error().message());
}

long long q_int(const Database& db, const std::string& sql) {
    auto rows = db.query(sql);
    if (!rows.ok() || rows->empty() || rows->front().values.empty() || !rows->front().values[0].is_integer())
        die("ours: " + sql);
    return rows->front().values[0].integer_value();
}

Database q_open(const std::string& path) {
    auto db = Database::open(path);  // 4096-byte pages, 1024 cache pages
    if (!db.ok()) die(db.error().message());
    return std::move(*db);
}

// ---- SQLite ----

void s_exec(sqlite3* db, const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK)
        die("sqlite: " + sql.substr(0, 80) + ": " + (err ? err : "?"));
}

long long s_int(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) die("sqlite prepare: " + sql);
    if (sqlite3_step(st) != SQLITE_ROW) die("sqlite step: " + sql);
    const long long v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return v;
}

sqlite3* s_open(const std::string& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("sqlite open");
    s_exec(db, "PRAGMA page_size=4096");
    s_exec(db, "PRAGMA journal_mode=WAL");
    s_exec(db, "PRAGMA synchronous=FULL");
    s_exec(db, "PRAGMA cache_size=-4096");  // KiB: 4 MiB
    return db;
}

// ---- files ----

uint64_t file_size(const std::string& path) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(path, ec);
    return ec ? 0 : static_cast<uint64_t>(n);
}

void drop_from_os_cache(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

// One 4 KiB write + fsync on the benchmark's file system, the median of 20.
double fsync_cost_ms(const std::string& dir) {
    const std::string path = dir + "/fsync.probe";
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    if (fd < 0) die("probe");
    std::vector<char> block(4096, 'x');
    std::vector<double> times;
    for (int i = 0; i < 20; ++i) {
        auto start = Clock::now();
        if (::pwrite(fd, block.data(), block.size(), static_cast<off_t>(i) * 4096) != 4096) die("probe write");
        ::fsync(fd);
        times.push_back(seconds_since(start) * 1000);
    }
    ::close(fd);
    ::unlink(path.c_str());
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void row(const char* name, double ours, double theirs, const char* unit, bool higher_is_better) {
    const double ratio = higher_is_better ? ours / theirs : theirs / ours;
    std::printf("%-44s %12.3f %12.3f %8.2f   (%s)\n", name, ours, theirs, ratio, unit);
    std::fflush(stdout);
}

const char* kSchema = "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, score REAL)";
const char* kCheck = "SELECT COUNT(*) FROM t";
const char* kSum = "SELECT SUM(id) FROM t";

// Without texts, `stream_rows` rows are inserted from texts made one at a time.
Outcome load_ours(const std::string& path, const std::vector<std::string>& texts, bool index,
                  uint64_t stream_rows = 0) {
    return in_child([&] {
        Outcome out;
        Database db = q_open(path);
        q_exec(db, kSchema);
        if (index) q_exec(db, "CREATE INDEX t_name ON t (name)");
        const double written_at_begin = io_counter_mib("wchar"), dirtied_at_begin = io_counter_mib("write_bytes");
        auto start = Clock::now();
        q_exec(db, "BEGIN");
        for (const std::string& sql : texts) q_exec(db, sql);
        for (uint64_t id = 1; id <= stream_rows; id += 100) q_exec(db, insert_text(id, stream_rows));
        out.statements_s = seconds_since(start);
        out.log_before_commit_mib = file_size(path + "-wal") / 1048576.0;
        start = Clock::now();
        q_exec(db, "COMMIT");
        out.commit_s = seconds_since(start);
        out.written_mib = io_counter_mib("wchar") - written_at_begin;
        out.dirtied_mib = io_counter_mib("write_bytes") - dirtied_at_begin;
        out.check[0] = q_int(db, kCheck);
        out.check[1] = q_int(db, kSum);
        q_exec(db, "VACUUM");  // folds the log into the file
        return out;
    });
}

Outcome load_sqlite(const std::string& path, const std::vector<std::string>& texts, bool index) {
    return in_child([&] {
        Outcome out;
        sqlite3* db = s_open(path);
        s_exec(db, kSchema);
        if (index) s_exec(db, "CREATE INDEX t_name ON t (name)");
        const double written_at_begin = io_counter_mib("wchar"), dirtied_at_begin = io_counter_mib("write_bytes");
        auto start = Clock::now();
        s_exec(db, "BEGIN");
        for (const std::string& sql : texts) s_exec(db, sql);
        out.statements_s = seconds_since(start);
        out.log_before_commit_mib = file_size(path + "-wal") / 1048576.0;
        start = Clock::now();
        s_exec(db, "COMMIT");
        out.commit_s = seconds_since(start);
        out.written_mib = io_counter_mib("wchar") - written_at_begin;
        out.dirtied_mib = io_counter_mib("write_bytes") - dirtied_at_begin;
        out.check[0] = s_int(db, kCheck);
        out.check[1] = s_int(db, kSum);
        s_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
        sqlite3_close(db);
        return out;
    });
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const uint64_t ours_alone = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 0;
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/quorvel_storage_bench_XXXXXX";
    if (!::mkdtemp(dir.data())) die("mkdtemp");

    std::printf("bench_storage: %llu rows, %ld cores, fsync of 4 KiB: %.2f ms\n", static_cast<unsigned long long>(rows),
                ::sysconf(_SC_NPROCESSORS_ONLN), fsync_cost_ms(dir));
    // The large load first, while this process holds no texts that its child would inherit.
    if (ours_alone > 0) {
        const Outcome qo = load_ours(dir + "/big.quorv", {}, false, ours_alone);
        if (qo.check[0] != static_cast<long long>(ours_alone)) die("large load: wrong row count");
        std::printf("%llu rows in one transaction, ours alone: peak RSS %.1f MiB, statements %.1f s, COMMIT %.1f s, "
                    "log before COMMIT %.0f MiB, written %.0f MiB (dirtied %.0f MiB)\n",
                    static_cast<unsigned long long>(ours_alone), qo.peak_rss_kb / 1024.0, qo.statements_s,
                    qo.commit_s, qo.log_before_commit_mib, qo.written_mib, qo.dirtied_mib);
        std::filesystem::remove(dir + "/big.quorv");
    }
    std::printf("%-44s %12s %12s %8s   (above 1: ours better)\n", "", "ours", "sqlite", "ratio");
    const std::vector<std::string> texts = insert_texts(rows);

    for (bool index : {false, true}) {
        const std::string q = dir + (index ? "/indexed.quorv" : "/plain.quorv");
        const std::string s = dir + (index ? "/indexed.sqlite" : "/plain.sqlite");
        const Outcome qo = load_ours(q, texts, index);
        const Outcome so = load_sqlite(s, texts, index);
        if (qo.check[0] != so.check[0] || qo.check[1] != so.check[1]) die("the engines hold different rows");
        const std::string tag = index ? ", one index" : "";
        row(("insert statements" + tag).c_str(), static_cast<double>(rows) / qo.statements_s,
            static_cast<double>(rows) / so.statements_s, "rows/s", true);
        row(("COMMIT" + tag).c_str(), qo.commit_s * 1000, so.commit_s * 1000, "ms", false);
        row(("insert transaction peak RSS" + tag).c_str(), qo.peak_rss_kb / 1024.0, so.peak_rss_kb / 1024.0, "MiB",
            false);
        row(("log file before COMMIT" + tag).c_str(), qo.log_before_commit_mib, so.log_before_commit_mib, "MiB", false);
        row(("bytes written, BEGIN to end of COMMIT" + tag).c_str(), qo.written_mib, so.written_mib, "MiB", false);
        row(("  of which dirtied file pages" + tag).c_str(), qo.dirtied_mib, so.dirtied_mib, "MiB", false);
        row(("file size, checkpointed" + tag).c_str(), file_size(q) / 1048576.0, file_size(s) / 1048576.0, "MiB",
            false);
    }

    // Cold open + one point query on the unindexed files.
    const std::string q = dir + "/plain.quorv", s = dir + "/plain.sqlite";
    std::vector<double> qt, st;
    for (int run = 0; run < 5; ++run) {
        const long long id = static_cast<long long>(rows / 2 + static_cast<uint64_t>(run));
        const std::string point = "SELECT id FROM t WHERE id = " + std::to_string(id);
        for (const std::string& f : {q, q + "-wal"}) drop_from_os_cache(f);
        const Outcome qo = in_child([&] {
            Outcome out;
            auto start = Clock::now();
            Database db = q_open(q);
            out.check[2] = q_int(db, point);
            out.open_query_s = seconds_since(start);
            return out;
        });
        for (const std::string& f : {s, s + "-wal", s + "-shm"}) drop_from_os_cache(f);
        const Outcome so = in_child([&] {
            Outcome out;
            auto start = Clock::now();
            sqlite3* db = s_open(s);
            out.check[2] = s_int(db, point);
            out.open_query_s = seconds_since(start);
            sqlite3_close(db);
            return out;
        });
        if (qo.check[2] != id || so.check[2] != id) die("point query: wrong row");
        qt.push_back(qo.open_query_s * 1000);
        st.push_back(so.open_query_s * 1000);
    }
    row("cold open + point query (median of 5)", median(qt), median(st), "ms", false);

    std::filesystem::remove_all(dir);
    return 0;
}
