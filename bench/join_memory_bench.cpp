// Peak memory of statements over a join whose every row matches every row of the other side:
// two tables of N rows (default 3,855, so 14.9 million joined rows) with one key value. Each
// statement runs in a child process of its own that opens the database file, runs it once and
// exits; the parent reads the child's peak resident size (getrusage of the child, ru_maxrss), its
// time and its CPU time (user and system). The first line is the child that opens the file and
// reads one table, for the floor. A statement the engine refuses prints its message as its answer.
//   bench_join_memory [rows]        (QUORVEL_BENCH_ONLY: run only statements containing this text)
// With --large N: tables c and d of N rows (default 2,000,000) whose key k runs through 1..N once
// each, and s of 100 rows: joins of large tables, both ways round a small one, a bounded sort
// and a LIMIT, each under the statement bound QUORVEL_BENCH_BOUND_MIB (default 1024); then c's
// oldest 2,000 rows deleted and the GROUP BY through d's key again.
//   bench_join_memory --large [N]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "database/database.h"

namespace {

using quorvel::Database;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench_join_memory: %s\n", what.c_str());
    std::exit(1);
}

void make_tables(const std::string& path, unsigned rows) {
    auto db = Database::open(path);
    if (!db.ok()) die(db.error().message());
    for (const char* table : {"a", "b"}) {
        auto made = db->execute(std::string("CREATE TABLE ") + table + " (id INTEGER PRIMARY KEY, k INTEGER, w REAL)");
        if (!made.ok()) die(made.error().message());
        (void)db->execute("BEGIN");
        for (unsigned id = 1; id <= rows;) {
            std::string sql = std::string("INSERT INTO ") + table + " VALUES ";
            for (int n = 0; n < 500 && id <= rows; ++n, ++id)
                sql += (n ? ", (" : "(") + std::to_string(id) + ", 1, " + std::to_string((id * 7919) % 1000) + ".5)";
            auto put = db->execute(sql);
            if (!put.ok()) die(put.error().message());
        }
        (void)db->execute("COMMIT");
    }
}

// Tables c and d of `rows` rows (id, k through 1..rows in two orders, g, a 40-byte text) and s of
// 100 rows (id = k = 1..100).
void make_large_tables(const std::string& path, unsigned rows) {
    auto db = Database::open(path);
    if (!db.ok()) die(db.error().message());
    for (const char* table : {"c", "d", "s"}) {
        auto made = db->execute(std::string("CREATE TABLE ") + table + " (id INTEGER PRIMARY KEY, k INTEGER, g INTEGER, t TEXT)");
        if (!made.ok()) die(made.error().message());
        const unsigned n = table[0] == 's' ? 100 : rows;
        const uint64_t step = table[0] == 'c' ? 7919 : table[0] == 'd' ? 104729 : 1;
        (void)db->execute("BEGIN");
        for (unsigned id = 1; id <= n;) {
            std::string sql = std::string("INSERT INTO ") + table + " VALUES ";
            for (int r = 0; r < 500 && id <= n; ++r, ++id)
                sql.append(r ? ", (" : "(")
                    .append(std::to_string(id))
                    .append(", ")
                    .append(std::to_string((id * step) % n + 1))
                    .append(", ")
                    .append(std::to_string(id % 1000))
                    .append(", '")
                    .append(40, static_cast<char>('a' + id % 26))
                    .append("')");
            auto put = db->execute(sql);
            if (!put.ok()) die(put.error().message());
        }
        (void)db->execute("COMMIT");
    }
}

struct Outcome {
    double seconds = 0;
    double cpu_seconds = 0;  // the child's user and system time
    long peak_kib = 0;
    std::string answer;  // the first row, or the refusal
};

// Runs `sql` in a child process; the child writes its answer's first row (or the error) to a pipe.
Outcome run_in_child(const std::string& path, const std::string& sql) {
    int fds[2];
    if (pipe(fds) != 0) die("pipe");
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        close(fds[0]);
        std::string answer;
        quorvel::DatabaseConfig config;
        if (const char* bound = std::getenv("QUORVEL_BENCH_BOUND_MIB"))
            config.statement_memory_limit = std::strtoull(bound, nullptr, 10) << 20;
        auto db = Database::open_with_config(path, config);
        if (!db.ok()) {
            answer = "open: " + db.error().message();
        } else {
            auto rows = db->query(sql);
            if (!rows.ok()) {
                answer = "refused: " + rows.error().message();
            } else {
                answer = std::to_string(rows->size()) + " rows";
                if (!rows->empty()) {
                    answer += ", first:";
                    for (const auto& v : rows->front().values) answer.append(" ").append(quorvel::display_value(v));
                }
            }
        }
        (void)!write(fds[1], answer.data(), answer.size());
        close(fds[1]);
        _exit(0);
    }
    close(fds[1]);
    Outcome out;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.answer.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) die("wait4");
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    out.peak_kib = usage.ru_maxrss;
    out.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                      static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    if (!WIFEXITED(status)) out.answer = "child died (signal " + std::to_string(WTERMSIG(status)) + ")";
    return out;
}

// Each statement in a child of its own: its peak, time and answer on one line.
void run_statements(const std::string& path, const std::vector<std::string>& statements, const char* only) {
    std::printf("%10s %9s %9s  %s\n", "peak MiB", "seconds", "CPU s", "statement -> answer");
    for (const std::string& sql : statements) {
        if (only && sql.find(only) == std::string::npos) continue;
        const Outcome o = run_in_child(path, sql);
        std::printf("%10.1f %9.2f %9.2f  %s -> %s\n", static_cast<double>(o.peak_kib) / 1024.0, o.seconds,
                    o.cpu_seconds, sql.c_str(), o.answer.c_str());
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const bool large = argc > 1 && std::strcmp(argv[1], "--large") == 0;
    const int rows_arg = large ? 2 : 1;
    const unsigned rows = argc > rows_arg ? static_cast<unsigned>(std::strtoul(argv[rows_arg], nullptr, 10))
                                          : (large ? 2000000 : 3855);
    const char* only = std::getenv("QUORVEL_BENCH_ONLY");
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("quorvel-join-memory-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "join.quorv").string();
    if (large) {
        make_large_tables(path, rows);
        const std::vector<std::string> statements = {
            "SELECT COUNT(*) FROM c",
            "SELECT COUNT(*) FROM c JOIN d ON c.k = d.k",
            "SELECT COUNT(*), MAX(d.t) FROM c JOIN d ON c.k = d.k",
            "SELECT d.g, COUNT(*) FROM c JOIN d ON c.k = d.id GROUP BY d.g",
            "SELECT d.g, COUNT(*) FROM s JOIN d ON s.k = d.id GROUP BY d.g",
            // A WHERE on the joined table alone: its rows are tested as they are read.
            "SELECT c.id, d.id FROM c JOIN d ON c.k = d.k WHERE d.g = 3 AND d.id < 500000",
            "SELECT c.id, d.id FROM c JOIN d ON c.k = d.k WHERE d.t LIKE 'x%'",
            "SELECT COUNT(*), COUNT(c.id) FROM c RIGHT JOIN d ON c.k = d.k WHERE d.g = 3",
            "SELECT d.g, COUNT(*) FROM c JOIN d ON c.k = d.k WHERE d.g < 10 GROUP BY d.g",
            // LEFT and FULL joins whose WHERE part on the joined table no padded row passes answer
            // as INNER and RIGHT ones; the last keeps its LEFT join (a padded row passes).
            "SELECT c.id, d.id FROM c LEFT JOIN d ON c.k = d.k WHERE d.g = 3 AND d.id < 500000",
            "SELECT COUNT(*), COUNT(c.id) FROM c FULL JOIN d ON c.k = d.k WHERE d.g = 3",
            "SELECT d.g, COUNT(*) FROM c LEFT JOIN d ON c.k = d.k WHERE d.t LIKE 'x%' GROUP BY d.g",
            "SELECT COUNT(*) FROM c LEFT JOIN d ON c.k = d.k WHERE d.g = 3 OR d.g IS NULL",
            "SELECT COUNT(*) FROM c JOIN s ON c.k = s.k",
            "SELECT COUNT(*) FROM s JOIN c ON s.k = c.k",
            "SELECT c.id, s.id FROM c JOIN s ON c.g = s.k LIMIT 10",
            "SELECT c.id, d.id FROM c JOIN d ON c.g = d.g LIMIT 10",
            "SELECT c.id, d.g FROM c JOIN d ON c.k = d.k ORDER BY d.g DESC LIMIT 200000",
            // A FULL join's FROM side streams from its scan however few its rows.
            "SELECT c.id, d.id FROM c FULL JOIN d ON c.k = d.k",
        };
        std::printf("c, d: %u rows, s: 100 rows; bound %s MiB; %ld cores\n", rows,
                    std::getenv("QUORVEL_BENCH_BOUND_MIB") ? std::getenv("QUORVEL_BENCH_BOUND_MIB") : "1024",
                    sysconf(_SC_NPROCESSORS_ONLN));
        run_statements(path, statements, only);
        // The oldest rows of c gone (a queue, a rolling window) leave empty leaves at the front of
        // its tree: c still holds about as many rows as d, and its estimate must say so, or the
        // GROUP BY through d's key looks d up once per row of c instead of reading it.
        {
            auto db = Database::open(path);
            if (!db.ok()) die(db.error().message());
            auto gone = db->execute("DELETE FROM c WHERE id <= 2000");
            if (!gone.ok()) die(gone.error().message());
        }
        std::printf("after DELETE FROM c WHERE id <= 2000:\n");
        run_statements(path,
                       {"EXPLAIN SELECT * FROM c", "SELECT d.g, COUNT(*) FROM c JOIN d ON c.k = d.id GROUP BY d.g"},
                       only);
        std::filesystem::remove_all(dir);
        return 0;
    }
    make_tables(path, rows);

    const std::vector<std::string> statements = {
        "SELECT COUNT(*) FROM a",
        "SELECT COUNT(*) FROM a JOIN b ON a.k = b.k",
        "SELECT COUNT(*), SUM(b.w), MAX(a.w) FROM a LEFT JOIN b ON a.k = b.k",
        "SELECT COUNT(*) FROM a JOIN b ON a.k = b.k WHERE b.w > 500.0",
        "SELECT a.id, COUNT(*), SUM(b.w) FROM a JOIN b ON a.k = b.k GROUP BY a.id",
        "SELECT a.id, b.id, b.w FROM a JOIN b ON a.k = b.k ORDER BY b.w DESC LIMIT 10",
        "SELECT DISTINCT b.w FROM a JOIN b ON a.k = b.k",
        "SELECT a.id, b.id FROM a JOIN b ON a.k = b.k WHERE b.w > 500.0 LIMIT 5",
    };
    std::printf("%u x %u rows, one key value (%llu joined rows); %ld cores\n", rows, rows,
                static_cast<unsigned long long>(rows) * rows, sysconf(_SC_NPROCESSORS_ONLN));
    run_statements(path, statements, only);
    std::filesystem::remove_all(dir);
    return 0;
}
