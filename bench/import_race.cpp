// Imports started together, some killed: a stress run to leave running by hand, not a test.
//
// Each round starts four `quorvel import csv` processes at once, in a random order: 30,000 rows
// and 1 row into one new database, 20,000 rows and an import that fails (a row wider than its
// header, near its end) into an existing one. In one round of three, one of the four, chosen at
// random, gets kill -9 after a random delay. After every round:
//   - each import that said "Imported ... rows" has its table with exactly those rows;
//   - both databases open (a refusal such as "Base database is missing but an orphan WAL exists"
//     fails the round), the existing one keeps its first table, and the failed import left
//     nothing of its own;
//   - no lock file stays behind a round whose processes all ended normally.
// A failing round is reported with every process's exit and messages and the folder's files,
// which are kept; the run stops there.
//
//   import_race [rounds] [folder]   (default 2000 rounds, in a new folder under $TMPDIR or /tmp)
//
// Each process is niced, so a run can share the machine; start several runs for more pressure.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "database/database.h"
#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;

struct Import {
    std::string csv, table, db;
    uint64_t rows = 0;  // 0: this import must fail
};

void write_csv(const std::string& path, const std::string& table, uint64_t rows, bool bad) {
    std::ofstream out(path, std::ios::binary);
    out << "id,name,score\n";
    for (uint64_t i = 1; i <= rows; ++i) {
        out << i << "," << table << " " << i << "," << (i % 97) << ".5\n";
        if (bad && i == rows - 10) out << i + 1000000 << ",x,1,one too many\n";
    }
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

pid_t start(const std::string& cli, const Import& imp, int go_read, int go_write, const std::string& out_path,
            const std::string& err_path) {
    std::vector<std::string> args = {cli, "import", "csv", imp.csv, "--table", imp.table, "--db", imp.db};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(go_write);
        char c;
        while (::read(go_read, &c, 1) < 0 && errno == EINTR) {
        }
        (void)::nice(5);
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

// The table's row count, or a message.
std::string count_rows(const quorvel::Database& db, const std::string& table) {
    auto rows = db.query("SELECT COUNT(*) FROM " + table);
    if (!rows.ok()) return rows.error().message();
    if (rows->size() != 1 || rows->front().values.empty()) return "no count";
    return std::to_string(rows->front().values[0].integer_value());
}

std::string listing(const std::string& dir) {
    std::string out;
    for (const auto& e : fs::directory_iterator(dir)) {
        std::error_code ec;
        const auto size = fs::is_regular_file(e.path(), ec) ? fs::file_size(e.path(), ec) : 0;
        out += fmt::format("    {} ({} bytes)\n", e.path().filename().string(), size);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t rounds = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000;
    const char* tmp = std::getenv("TMPDIR");
    std::string root = std::string(argc > 2 ? argv[2] : (tmp ? tmp : "/tmp")) + "/import_race.XXXXXX";
    if (::mkdtemp(root.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string cli = QUORVEL_CLI_BINARY;
    write_csv(root + "/big.csv", "big", 30000, false);
    write_csv(root + "/one.csv", "one", 1, false);
    write_csv(root + "/mid.csv", "mid", 20000, false);
    write_csv(root + "/bad.csv", "bad", 5000, true);
    write_csv(root + "/seed.csv", "seed", 100, false);
    std::mt19937_64 rng(std::random_device{}());
    uint64_t killed = 0, refused = 0, succeeded = 0;
    std::printf("%llu rounds in %s\n", static_cast<unsigned long long>(rounds), root.c_str());

    for (uint64_t round = 0; round < rounds; ++round) {
        const std::string dir = fmt::format("{}/r{}", root, round);
        fs::create_directory(dir);
        const std::string fresh = dir + "/new.quorv", shop = dir + "/shop.quorv";
        {
            auto seeded = quorvel::Database::open(shop);
            if (!seeded.ok() || !seeded->execute("CREATE TABLE seed (id INTEGER PRIMARY KEY, v TEXT)").ok() ||
                !seeded->execute("INSERT INTO seed VALUES (1, 'kept')").ok()) {
                std::fprintf(stderr, "could not make %s\n", shop.c_str());
                return 1;
            }
        }
        std::vector<Import> imports = {{root + "/big.csv", "big", fresh, 30000},
                                       {root + "/one.csv", "one", fresh, 1},
                                       {root + "/mid.csv", "mid", shop, 20000},
                                       {root + "/bad.csv", "bad", shop, 0}};
        std::shuffle(imports.begin(), imports.end(), rng);
        int go[2];
        if (::pipe(go) != 0) return 1;
        std::vector<pid_t> pids;
        for (size_t k = 0; k < imports.size(); ++k) {
            pids.push_back(start(cli, imports[k], go[0], go[1], fmt::format("{}/{}.out", dir, k),
                                 fmt::format("{}/{}.err", dir, k)));
        }
        ::close(go[0]);
        ::close(go[1]);
        int victim = -1;
        if (round % 3 == 2) {
            victim = static_cast<int>(rng() % pids.size());
            ::usleep(static_cast<useconds_t>(rng() % 400000));
            ::kill(pids[static_cast<size_t>(victim)], SIGKILL);
        }
        std::vector<int> status(pids.size(), 0);
        for (size_t k = 0; k < pids.size(); ++k) ::waitpid(pids[k], &status[k], 0);

        std::string failures;
        bool any_killed = false;
        for (size_t k = 0; k < pids.size(); ++k) {
            if (WIFSIGNALED(status[k])) {
                any_killed = true;
                ++killed;
                continue;
            }
            const std::string out = read_file(fmt::format("{}/{}.out", dir, k));
            const std::string err = read_file(fmt::format("{}/{}.err", dir, k));
            const Import& imp = imports[k];
            const int code = WIFEXITED(status[k]) ? WEXITSTATUS(status[k]) : -1;
            if (code == 0) {
                ++succeeded;
                if (imp.rows == 0) failures += fmt::format("  the import of {} succeeded\n", imp.csv);
                continue;
            }
            if (err.find("is locked by another process") != std::string::npos) {
                ++refused;
            } else if (imp.rows != 0) {
                failures += fmt::format("  {} into {} failed (exit {}): {}{}", imp.table, imp.db, code, err,
                                        err.empty() || err.back() != '\n' ? "\n" : "");
            }
        }
        for (const std::string& db_path : {fresh, shop}) {
            if (!fs::exists(db_path)) {
                bool wanted = false;
                for (size_t k = 0; k < pids.size(); ++k) {
                    wanted = wanted || (imports[k].db == db_path && WIFEXITED(status[k]) && WEXITSTATUS(status[k]) == 0);
                }
                if (wanted || db_path == shop) failures += fmt::format("  {} is missing\n", db_path);
                if (fs::exists(quorvel::platform::database_log_path(db_path))) {
                    failures += fmt::format("  {} has no file but its log stays\n", db_path);
                }
                continue;
            }
            auto db = quorvel::Database::open(db_path);
            if (!db.ok()) {
                failures += fmt::format("  {} does not open: {}\n", db_path, db.error().message());
                continue;
            }
            for (size_t k = 0; k < pids.size(); ++k) {
                const Import& imp = imports[k];
                if (imp.db != db_path || !WIFEXITED(status[k]) || WEXITSTATUS(status[k]) != 0 || imp.rows == 0) continue;
                const std::string n = count_rows(*db, imp.table);
                if (n != std::to_string(imp.rows)) {
                    failures += fmt::format("  {} said it imported {} rows into {}; the table has {}\n", imp.table,
                                            imp.rows, db_path, n);
                }
            }
            if (db_path == shop) {
                if (count_rows(*db, "seed") != "1") failures += "  the existing database lost its first table\n";
                if (db->query("SELECT COUNT(*) FROM bad").ok()) failures += "  the failed import left its table\n";
            }
        }
        if (!any_killed) {
            for (const std::string& db_path : {fresh, shop}) {
                if (fs::exists(quorvel::platform::database_lock_path(db_path))) {
                    failures += fmt::format("  a lock file stays beside {}\n", db_path);
                }
            }
        }
        if (!failures.empty()) {
            std::printf("round %llu FAILED (killed: %d)\n%s", static_cast<unsigned long long>(round), victim,
                        failures.c_str());
            for (size_t k = 0; k < pids.size(); ++k) {
                std::printf("  process %zu: %s into %s, status %d\n    out: %s    err: %s\n", k, imports[k].table.c_str(),
                            imports[k].db.c_str(), status[k], read_file(fmt::format("{}/{}.out", dir, k)).c_str(),
                            read_file(fmt::format("{}/{}.err", dir, k)).c_str());
            }
            std::printf("  files in %s:\n%s", dir.c_str(), listing(dir).c_str());
            return 1;
        }
        fs::remove_all(dir);
        if ((round + 1) % 100 == 0) {
            std::printf("%llu rounds: %llu imports succeeded, %llu refused as busy, %llu killed\n",
                        static_cast<unsigned long long>(round + 1), static_cast<unsigned long long>(succeeded),
                        static_cast<unsigned long long>(refused), static_cast<unsigned long long>(killed));
            std::fflush(stdout);
        }
    }
    std::printf("%llu rounds passed: %llu imports succeeded, %llu refused as busy, %llu killed\n",
                static_cast<unsigned long long>(rounds), static_cast<unsigned long long>(succeeded),
                static_cast<unsigned long long>(refused), static_cast<unsigned long long>(killed));
    fs::remove_all(root);
    return 0;
}
