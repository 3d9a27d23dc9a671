// Peak memory of statements over a join whose every row matches every row of the other side:
// two tables of N rows (default 3,855, so 14.9 million joined rows) with one key value. Each
// statement runs in a child process of its own that opens the database file, runs it once and
// exits; the parent reads the child's peak resident size (getrusage of the child, ru_maxrss) and
// its time. The first line is the child that opens the file and reads one table, for the floor.
// A statement the engine refuses prints its message instead of a time.
//   bench_join_memory [rows]        (QUORVEL_BENCH_ONLY: run only statements containing this text)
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

struct Outcome {
    double seconds = 0;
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
        auto db = Database::open(path);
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
                    for (const auto& v : rows->front().values) answer += " " + quorvel::display_value(v);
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
    if (!WIFEXITED(status)) out.answer = "child died (signal " + std::to_string(WTERMSIG(status)) + ")";
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned rows = argc > 1 ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)) : 3855;
    const char* only = std::getenv("QUORVEL_BENCH_ONLY");
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("quorvel-join-memory-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "join.quorv").string();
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
    std::printf("%10s %9s  %s\n", "peak MiB", "seconds", "statement -> answer");
    for (const std::string& sql : statements) {
        if (only && sql.find(only) == std::string::npos) continue;
        const Outcome o = run_in_child(path, sql);
        std::printf("%10.1f %9.2f  %s -> %s\n", static_cast<double>(o.peak_kib) / 1024.0, o.seconds, sql.c_str(),
                    o.answer.c_str());
        std::fflush(stdout);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
