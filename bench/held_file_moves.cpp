// A held database file moved as a user moves files, while its program commits, then the program
// killed: a stress run to leave running by hand, not a test.
//
// In each round a writer (a forked child) opens x.quorv and commits rows of 700 bytes, one per
// commit, telling each acknowledged row through a pipe. After a random number of them the parent
// moves things (the scenario below), lets the writer go on for a random few milliseconds and kills
// it with SIGKILL. Then the file the user holds is opened and must have every acknowledged row
// (a commit the writer saw refused ends the writer's rows; refusals are counted, not failures):
//   away-and-back   x copied to another drive (a tmpfs), removed, copied back, removed there
//   renamed         x renamed to y
//   renamed-back    x renamed to y, then back to x
//   name-reused     x renamed to y, then another closed database w renamed to x
//   onto-closed     x renamed to z, a closed database whose 32-byte log stays
//   log-removed     x's log removed
//   log-renamed     x's log renamed
//
//   held_file_moves [rounds per scenario] [folder]   (default 30, in a new folder under /tmp)
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "database/database.h"
#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;
using quorvel::Database;

bool read_exactly(int fd, void* buf, size_t n) {
    auto* at = static_cast<uint8_t*>(buf);
    while (n > 0) {
        const ssize_t got = ::read(fd, at, n);
        if (got <= 0) return false;
        at += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

void make(const std::string& path, const std::string& table) {
    auto db = Database::open(path);
    if (!db.ok() || !db->execute("CREATE TABLE " + table + " (id INTEGER PRIMARY KEY, v TEXT)").ok()) {
        std::fprintf(stderr, "cannot make %s\n", path.c_str());
        std::exit(1);
    }
}

void move_across(const std::string& from, const std::string& to) {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    fs::remove(from, ec);
}

// Rows 1..n without a gap: n; else -1.
long rows_in(const std::string& path, std::string& why) {
    auto db = Database::open(path);
    if (!db.ok()) {
        why = db.error().message();
        return -1;
    }
    auto r = db->query("SELECT COUNT(*), MAX(id) FROM t");
    if (!r.ok()) {
        why = r.error().message();
        return -1;
    }
    const auto& v = r->front().values;
    const long count = static_cast<long>(v[0].integer_value());
    if (count > 0 && v[1].integer_value() != count) {
        why = "a gap";
        return -1;
    }
    return count;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 30;
    std::string root = std::string(argc > 2 ? argv[2] : "/tmp") + "/held_moves.XXXXXX";
    if (::mkdtemp(root.data()) == nullptr) return 1;
    std::string drive = "/dev/shm/held_moves_drive.XXXXXX";
    if (::mkdtemp(drive.data()) == nullptr) return 1;
    const std::vector<std::string> scenarios = {"away-and-back", "renamed",     "renamed-back", "name-reused",
                                                "onto-closed",   "log-removed", "log-renamed"};
    std::mt19937 rng(82);
    int failed_rounds_total = 0;
    for (const std::string& scenario : scenarios) {
        int failed = 0, refused = 0;
        long lost = 0;
        for (int round = 0; round < rounds; ++round) {
            const std::string dir = root + "/" + scenario + "-" + std::to_string(round);
            fs::create_directory(dir);
            const std::string x = dir + "/x.quorv", y = dir + "/y.quorv", w = dir + "/w.quorv", z = dir + "/z.quorv";
            make(x, "t");
            make(w, "other");
            make(z, "closed");
            int fds[2];
            if (::pipe(fds) != 0) return 1;
            const pid_t child = ::fork();
            if (child == 0) {
                ::close(fds[0]);
                auto db = Database::open(x);
                if (!db.ok()) ::_exit(2);
                const std::string wide(700, 'w');
                for (uint32_t id = 1;; ++id) {
                    if (!db->execute("INSERT INTO t VALUES (" + std::to_string(id) + ", '" + wide + "')").ok()) {
                        const uint32_t no = 0;
                        (void)!::write(fds[1], &no, sizeof no);
                        for (;;) ::pause();
                    }
                    if (::write(fds[1], &id, sizeof id) != sizeof id) ::_exit(3);
                }
            }
            ::close(fds[1]);
            std::uniform_int_distribution<uint32_t> before(5, 300);
            std::uniform_int_distribution<int> after_us(0, 20000);
            const uint32_t move_at = before(rng);
            uint32_t acked = 0, id = 0;
            while (acked < move_at && read_exactly(fds[0], &id, sizeof id)) acked = id;
            std::string held = x;
            if (scenario == "away-and-back") {
                move_across(x, drive + "/x.quorv");
                move_across(drive + "/x.quorv", x);
            } else if (scenario == "renamed") {
                fs::rename(x, y);
                held = y;
            } else if (scenario == "renamed-back") {
                fs::rename(x, y);
                std::this_thread::sleep_for(std::chrono::microseconds(after_us(rng) / 4));
                fs::rename(y, x);
            } else if (scenario == "name-reused") {
                fs::rename(x, y);
                fs::rename(w, x);
                held = y;
            } else if (scenario == "onto-closed") {
                fs::rename(x, z);
                held = z;
            } else if (scenario == "log-removed") {
                fs::remove(quorvel::platform::database_log_path(x));
            } else if (scenario == "log-renamed") {
                fs::rename(quorvel::platform::database_log_path(x), dir + "/kept");
            }
            std::this_thread::sleep_for(std::chrono::microseconds(after_us(rng)));
            ::kill(child, SIGKILL);
            int status = 0;
            ::waitpid(child, &status, 0);
            bool was_refused = false;
            while (read_exactly(fds[0], &id, sizeof id)) {
                if (id == 0) was_refused = true;
                else acked = id;
            }
            ::close(fds[0]);
            refused += was_refused;
            std::string why;
            const long rows = rows_in(held, why);
            if (rows < static_cast<long>(acked)) {
                ++failed;
                lost += rows < 0 ? static_cast<long>(acked) : static_cast<long>(acked) - rows;
                std::printf("  %s round %d: %u acknowledged, %ld found %s\n", scenario.c_str(), round, acked, rows,
                            why.c_str());
            } else {
                fs::remove_all(dir);
            }
        }
        failed_rounds_total += failed;
        std::printf("%-14s %d of %d rounds lacked acknowledged commits (%ld commits); %d writers refused\n",
                    scenario.c_str(), failed, rounds, lost, refused);
        std::fflush(stdout);
    }
    fs::remove_all(drive);
    if (failed_rounds_total == 0) fs::remove_all(root);
    return failed_rounds_total == 0 ? 0 : 1;
}
