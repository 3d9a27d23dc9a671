// The engine natively and as the WebAssembly module (under Node) on the same statements in one
// run: a bulk INSERT in one transaction, key lookups and a full-scan aggregate, each pass on a
// fresh in-memory database. Both sides report a cold pass (the first in the process: for the
// module, V8 still runs it on its baseline tiers) and a warm one (passes repeated until two in a
// row agree within 10 % on every workload). Prints the rates, the module's share of the native
// rate for each, and the module's sizes.
//   bench_wasm [rows lookups scans]     (module from QUORVEL_WASM_DIR, default build/wasm)
#include <brotli/encode.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "database/database.h"

namespace {

// Statements per second of the process's CPU time, as the module's side counts it: on a shared
// machine wall time also counts the time other processes hold the cores.
template <typename F>
double rate(uint64_t count, F&& body) {
    auto now = [] {
        timespec t;
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
    };
    const double start = now();
    body();
    return static_cast<double>(count) / (now() - start);
}

void check(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "bench_wasm: %s\n", what.c_str());
        std::exit(1);
    }
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    check(static_cast<bool>(in), "cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

size_t brotli_size(const std::string& data) {
    std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(data.size()));
    size_t n = out.size();
    check(BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                reinterpret_cast<const uint8_t*>(data.data()), &n, out.data()),
          "brotli failed");
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20000;
    uint64_t lookups = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 5000;
    uint64_t scans = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 20;
    const char* dir_env = std::getenv("QUORVEL_WASM_DIR");
    std::string dir = dir_env ? dir_env : std::string(QUORVEL_SOURCE_DIR) + "/build/wasm";

    struct Rates {
        double insert = 0, lookup = 0, scan = 0;
    };
    auto pass = [&] {
        auto opened = quorvel::Database::open_in_memory();
        check(opened.ok(), "open");
        quorvel::Database db = std::move(*opened);
        auto exec = [&](const std::string& sql) { check(db.execute(sql).ok(), sql); };
        auto query = [&](const std::string& sql) { check(db.query_json(sql).ok(), sql); };
        Rates r;
        exec("CREATE TABLE kv (id INTEGER PRIMARY KEY, name TEXT, score REAL)");
        r.insert = rate(rows, [&] {
            exec("BEGIN");
            for (uint64_t i = 1; i <= rows; ++i) exec(fmt::format("INSERT INTO kv VALUES ({}, 'name-{}', {}.5)", i, i, i));
            exec("COMMIT");
        });
        r.lookup = rate(lookups, [&] {
            for (uint64_t i = 0; i < lookups; ++i)
                query(fmt::format("SELECT name FROM kv WHERE id = {}", (i * 7919) % rows + 1));
        });
        r.scan = rate(scans, [&] {
            for (uint64_t i = 0; i < scans; ++i) query("SELECT COUNT(*), SUM(score) FROM kv");
        });
        return r;
    };
    auto agree = [](double a, double b) { return std::abs(a - b) <= 0.1 * std::max(a, b); };
    const Rates cold = pass();
    Rates previous = cold, warm = cold;
    int native_passes = 1;
    while (native_passes < 30) {
        warm = pass();
        ++native_passes;
        if (agree(previous.insert, warm.insert) && agree(previous.lookup, warm.lookup) && agree(previous.scan, warm.scan))
            break;
        previous = warm;
    }

    std::string command = fmt::format("node {}/bench/wasm_bench.mjs '{}' {} {} {}", QUORVEL_SOURCE_DIR, dir, rows,
                                      lookups, scans);
    FILE* child = ::popen(command.c_str(), "r");
    check(child != nullptr, "cannot start node");
    std::string out;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, child)) out.append(buf, n);
    check(::pclose(child) == 0, "the module's run failed");
    nlohmann::json module = nlohmann::json::parse(out);

    std::printf("%-28s %-5s %14s %14s %10s\n", "workload", "pass", "native /s", "module /s", "module %");
    auto line = [](const std::string& name, const char* which, double native_rate, double module_rate) {
        std::printf("%-28s %-5s %14.0f %14.0f %9.1f%%\n", name.c_str(), which, native_rate, module_rate,
                    100.0 * module_rate / native_rate);
    };
    const std::string names[3] = {fmt::format("bulk INSERT ({} rows, 1 tx)", rows), "key lookup",
                                  fmt::format("full-scan aggregate ({})", rows)};
    const char* keys[3] = {"insert", "lookup", "scan"};
    for (int w = 0; w < 3; ++w) {
        const double native_cold[3] = {cold.insert, cold.lookup, cold.scan};
        const double native_warm[3] = {warm.insert, warm.lookup, warm.scan};
        line(names[w], "cold", native_cold[w], module["cold"][keys[w]].get<double>());
        line(names[w], "warm", native_warm[w], module["warm"][keys[w]].get<double>());
    }
    std::printf("warm after %d native passes, %d module passes\n", native_passes, module["passes"].get<int>());

    std::string wasm = read_file(dir + "/quorvel_wasm_bg.wasm");
    std::string script = read_file(dir + "/quorvel_wasm.js");
    std::printf("module sizes: wasm %zu bytes (brotli %zu), script %zu bytes\n", wasm.size(), brotli_size(wasm),
                script.size());
    return 0;
}
