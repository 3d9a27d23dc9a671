// `quorvel import csv` of one very wide row, as a user runs it: the tool started as a process of
// its own for a header and one data row of 4,096 / 16,384 / 32,768 / 65,536 values, each run into
// a new database file; the median of five runs per width.
//
// There is no peer in this run: SQLite caps a table at 2,000 columns (32,767 when built for more),
// below the widths measured. What is checked is the shape. A time linear in the width keeps each
// width's time near its width ratio to the narrowest (8x for 32,768 against 4,096); a step that
// grows with the square of the width shows as a ratio far above it. The command's fixed cost
// (start, open, commit, close: the time of a one-value import) is printed too, and the ratios
// of the times above it, which that cost does not flatten.
//
//   build/bench/bench/bench_wide_row [WIDTH ...]
//
// The values cycle through an integer, a text and a real, so each kind's path is taken; the row
// read back after the runs must hold every value as written, or the bench fails.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "database/database.h"
#include "platform/platform.h"

namespace {

constexpr int kRuns = 5;

std::string value_of(size_t i) {
    switch (i % 3) {
        case 0: return std::to_string(i);
        case 1: return fmt::format("text {}", i);
        default: return fmt::format("{}.5", i);
    }
}

void write_csv(const std::string& path, size_t width) {
    std::string header, row;
    for (size_t i = 0; i < width; ++i) {
        header += fmt::format("{}col_{}", i == 0 ? "" : ",", i);
        if (i > 0) row += ',';
        row += value_of(i);
    }
    std::ofstream(path, std::ios::binary) << header << "\n" << row << "\n";
}

void remove_database(const std::string& db) {
    for (const std::string& name :
         {db, quorvel::platform::database_log_path(db), quorvel::platform::database_lock_path(db)}) {
        std::error_code ec;
        std::filesystem::remove(name, ec);
    }
}

// Seconds of one run of the tool importing `csv` into a new database; ends the bench when the
// tool fails.
double import_once(const std::string& csv, const std::string& db) {
    remove_database(db);
    const std::vector<std::string> args = {QUORVEL_CLI_BINARY, "import", "csv", csv, "--table", "wide", "--db", db};
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null_fd = ::open("/dev/null", O_RDWR);
        ::dup2(null_fd, 0);
        ::dup2(null_fd, 1);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = -1;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "the import of %s failed (status %d)\n", csv.c_str(), status);
        std::exit(1);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median_import(const std::string& csv, const std::string& db) {
    std::vector<double> times;
    for (int run = 0; run < kRuns; ++run) times.push_back(import_once(csv, db));
    std::sort(times.begin(), times.end());
    return times[kRuns / 2];
}

// Whether the imported row holds every value as the CSV wrote it.
bool row_is_whole(const std::string& db_path, size_t width) {
    auto db = quorvel::Database::open(db_path);
    if (!db.ok()) return false;
    auto rows = db->query("SELECT * FROM wide");
    if (!rows.ok() || rows->size() != 1 || rows->front().values.size() != width) return false;
    const std::vector<quorvel::Value>& values = rows->front().values;
    for (size_t i = 0; i < width; ++i) {
        const quorvel::Value& v = values[i];
        const bool same = i % 3 == 0   ? v.is_integer() && v.integer_value() == static_cast<int64_t>(i)
                          : i % 3 == 1 ? v.is_text() && v.text_value() == value_of(i)
                                       : v.is_real() && v.real_value() == static_cast<double>(i) + 0.5;
        if (!same) {
            std::fprintf(stderr, "value %zu of %zu read back wrong\n", i, width);
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<size_t> widths;
    for (int i = 1; i < argc; ++i) widths.push_back(static_cast<size_t>(std::strtoull(argv[i], nullptr, 10)));
    if (widths.empty()) widths = {4096, 16384, 32768, 65536};

    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / fmt::format("quorvel-wide-row-{}", ::getpid());
    std::filesystem::create_directories(dir);
    const std::string db = (dir / "wide.quorv").string();
    auto csv_of = [&](size_t width) {
        const std::string csv = (dir / fmt::format("w{}.csv", width)).string();
        write_csv(csv, width);
        return csv;
    };

    const double fixed = median_import(csv_of(1), db);
    std::printf("quorvel import csv of one row, median of %d runs, %ld cores; a one-value import: %.3f s\n", kRuns,
                ::sysconf(_SC_NPROCESSORS_ONLN), fixed);
    std::printf("%8s %9s %11s %12s %12s\n", "values", "seconds", "time ratio", "above fixed", "width ratio");
    double first = 0, first_above = 0;
    bool whole = true;
    for (size_t width : widths) {
        const std::string csv = csv_of(width);
        const double median = median_import(csv, db);
        const double above = std::max(median - fixed, 1e-6);
        if (first == 0) {
            first = median;
            first_above = above;
        }
        std::printf("%8zu %9.3f %10.1fx %11.1fx %11.1fx\n", width, median, median / first, above / first_above,
                    static_cast<double>(width) / static_cast<double>(widths.front()));
        std::fflush(stdout);
        whole = whole && row_is_whole(db, width);
        std::filesystem::remove(csv);
    }
    std::filesystem::remove_all(dir);
    if (!whole) {
        std::fprintf(stderr, "an imported row did not read back whole\n");
        return 1;
    }
    return 0;
}
