// The studio window's start-up and bridge round trip (run under xvfb-run -a):
//  - median time from process start to the first contentful paint of index.html, over runs of a
//    fresh process each;
//  - median and 95th percentile of one execute_sql round trip through the bridge (a one-row query
//    on the in-memory database), timed in the page over batches of calls (its clock is coarse).
// No reference system applies; the run prints both with the core count.
//
//   studio_shell_bench --csv-import ROWS
// instead times the window's import of a CSV file of ROWS rows (about 50 bytes each, quoted values,
// CRLF, a byte-order mark: the window self-test's file) into a new file database opened through
// "New database", from the file chosen to the toast; QUORVEL_BENCH_RUNS fresh windows, one line
// each, then the median. Run two builds' benches in turn to compare them side by side.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "asset_table.h"
#include "commands.h"
#include "serving.h"
#include "shell/shell.h"
#include "shell/spreadsheet_csv.h"
#include "shell/studio_window.h"

using namespace quorvel;
using nlohmann::json;

namespace {

// Each measurement runs in a fresh process: main re-runs this binary with "--child" or
// "--import-child", and that copy opens one studio window with its own data folder. It drives the
// page with a script through run_js, closes the window from the script's callback and prints one
// JSON line. The parent reads that line through a pipe in run_child, parses it and pools the
// samples into medians and percentiles. kBatch is the number of execute_sql calls averaged into
// one sample, so 400 round trips make 20 samples per run.
constexpr int kBatch = 20;

// Wall-clock epoch time rather than a steady clock, because the parent's start time is subtracted
// from the page's performance.timeOrigin + paint.startTime, which is also milliseconds since the
// epoch.
double epoch_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// One studio window; prints {"paint_ms":..., "round_trips":[...]} and exits.
int child(double started_ms, int round_trips, const std::filesystem::path& data) {
    // Every bridge call from the page goes through handle_invoke on this one AppState, so a
    // database the page opens stays open for the calls that follow in this window.
    studio::AppState state;
    shell::ShellConfig config;
    config.window = shell::studio_window_settings();
    config.assets = shell::embedded_asset_resolver();
    config.bridge = [&state](std::string_view command, std::string_view args) {
        auto reply = studio::handle_invoke(state, command, args);
        return shell::BridgeReply{reply.ok, std::move(reply.text)};
    };
    // Each run gets its own folder under the parent's temporary directory, so no run sees files
    // left by another.
    config.data_folder = data;
    config.download_folder = data / "downloads";
    std::string out = "{}";
    auto result = shell::run(config, [&](shell::ShellControl& c) {
        // The script waits up to 5 s for a first-contentful-paint entry, then up to 300 polls of
        // 50 ms until the page's own database shows as open, so that the bench's open_database
        // comes after the page's own. It then opens ':memory:' and creates a one-row table.
        // Finally it times round_trips / kBatch batches, e.g. 400 / 20 = 20 batches, each pushing
        // the mean time of 20 calls.
        std::string body =
            "const paint = await new Promise((done) => {\n"
            "  const seen = () => performance.getEntriesByName('first-contentful-paint')[0];\n"
            "  if (seen()) return done(seen());\n"
            "  new PerformanceObserver(() => { if (seen()) done(seen()); }).observe({ type: 'paint', buffered: true });\n"
            "  setTimeout(() => done(null), 5000);\n"
            "});\n"
            "const ipc = window.__QUORVEL_IPC__;\n"
            // The page opens its own in-memory database as it starts; the bench's comes after it.
            "for (let i = 0; i < 300 && !document.querySelector('[data-testid=\"active-db\"][data-open=\"true\"]'); i++)\n"
            "  await new Promise((r) => setTimeout(r, 50));\n"
            "await ipc.invoke('open_database', { path: ':memory:' });\n"
            "await ipc.invoke('execute_sql', { sql: 'CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)' });\n"
            "await ipc.invoke('execute_sql', { sql: \"INSERT INTO t (id, v) VALUES (1, 'x')\" });\n"
            // The page clock ticks in whole milliseconds, so calls are timed in batches.
            "const times = [];\n"
            "for (let b = 0; b < " + std::to_string(round_trips / kBatch) + "; b++) {\n"
            "  const t0 = performance.now();\n"
            "  for (let i = 0; i < " + std::to_string(kBatch) + "; i++)\n"
            "    await ipc.invoke('execute_sql', { sql: 'SELECT v FROM t WHERE id = 1' });\n"
            "  times.push((performance.now() - t0) / " + std::to_string(kBatch) + ");\n"
            "}\n"
            "return { paint: paint ? performance.timeOrigin + paint.startTime : null, times };";
        // A failed script is wrapped as {"error": ...}, which has no "times", so the check below
        // reports it; close_all ends the window once either result is in.
        c.run_js(0, body, [&c, &out](bool ok, std::string text) {
            out = ok ? text : json({{"error", text}}).dump();
            c.close_all();
        });
    });
    if (!result.ok) {
        std::fprintf(stderr, "no window: %s\n", result.error.c_str());
        return 1;
    }
    // Parsing without exceptions yields a discarded value on malformed text, which is_object
    // rejects.
    json r = json::parse(out, nullptr, false);
    if (!r.is_object() || !r.contains("times")) {
        std::fprintf(stderr, "bench page failed: %s\n", out.c_str());
        return 1;
    }
    json line = {{"round_trips", r["times"]}};
    // paint is null when no paint entry came within 5 s; paint_ms is then left out and the parent
    // counts no paint for this run. Otherwise subtracting the parent's start time means process
    // start-up is included.
    if (r["paint"].is_number()) line["paint_ms"] = r["paint"].get<double>() - started_ms;
    std::printf("%s\n", line.dump().c_str());
    return 0;
}

// One window: opens a new file database in `data` through the page, imports the CSV of `rows`
// rows as a user chooses a file, and prints {"import_ms":..., "toast":...}.
int child_import(long rows, const std::filesystem::path& data) {
    studio::AppState state;
    shell::ShellConfig config;
    config.window = shell::studio_window_settings();
    // The CSV is built in memory and served at /__bench/import.csv by wrapping the embedded
    // resolver; every other path falls through to the embedded assets.
    const std::string csv = spreadsheet_csv(rows);
    auto embedded = shell::embedded_asset_resolver();
    config.assets = [&csv, embedded](std::string_view path) -> std::optional<shell::AssetAnswer> {
        if (path == "/__bench/import.csv") {
            assets::EmbeddedAsset shape{"/__bench/import.csv", "text/plain", 0, nullptr, 0};
            return shell::AssetAnswer{assets::response_headers(shape, true), csv};
        }
        return embedded(path);
    };
    config.bridge = [&state](std::string_view command, std::string_view args) {
        auto reply = studio::handle_invoke(state, command, args);
        return shell::BridgeReply{reply.ok, std::move(reply.text)};
    };
    config.data_folder = data;
    config.download_folder = data / "downloads";
    // The database file lives in this run's data folder and its path is spliced into the script
    // below.
    const std::string db = (data / "imported.quorv").string();
    std::string out = "{}";
    auto result = shell::run(config, [&](shell::ShellControl& c) {
        // The script acts as a user: a MutationObserver records the text of each toast added, and
        // setValue calls the input's native value setter and then fires an input event so the page
        // sees the change. Each wait polls every 50 ms, 600 times by default, i.e. about 30 s.
        // After the "Opened" toast it fetches the CSV and pauses 2 s. It then clears the toasts,
        // so only the import's own toast counts. The clock runs from the change event to the first
        // toast after it.
        std::string body = R"JS(
            const until = async (done, tries = 600) => {
              for (let i = 0; i < tries && !done(); i++) await new Promise((r) => setTimeout(r, 50));
              return done();
            };
            const buttons = () => [...document.querySelectorAll('button')];
            const button = (text) => buttons().find((b) => b.textContent.trim() === text);
            const setValue = (el, v) => {
              Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, v);
              el.dispatchEvent(new Event('input', { bubbles: true }));
            };
            const toasts = [];
            new MutationObserver((changes) => {
              for (const c of changes)
                for (const n of c.addedNodes)
                  if (n.nodeType === 1) for (const t of n.matches('.toast') ? [n] : n.querySelectorAll('.toast')) toasts.push(t.textContent);
            }).observe(document.body, { subtree: true, childList: true });
            await until(() => !!document.querySelector('[data-testid="active-db"][data-open="true"]'));
            button('New database').click();
            await until(() => !!document.querySelector('input[aria-label="Database Filename:"]'));
            setValue(document.querySelector('input[aria-label="Database Filename:"]'), DB);
            button('Open or create').click();
            if (!(await until(() => toasts.some((t) => t.startsWith('Opened'))))) return { error: 'not opened', toasts };
            const blob = await (await fetch('/__bench/import.csv')).blob();
            const file = new File([blob], 'bench_import.csv', { type: 'text/csv' });
            await new Promise((r) => setTimeout(r, 2000));
            toasts.length = 0;
            const input = document.querySelector('[data-testid="import-file"]');
            const chosen = new DataTransfer();
            chosen.items.add(file);
            input.files = chosen.files;
            const t0 = performance.now();
            input.dispatchEvent(new Event('change', { bubbles: true }));
            await until(() => toasts.length > 0, 36000);
            return { import_ms: Math.round(performance.now() - t0), toast: toasts[0] ?? null, size: file.size };)JS";
        // JSON-encoding the path gives a valid JavaScript string literal; the first "DB)" in the
        // script is the setValue argument, and its three characters are replaced by the quoted
        // path and the closing parenthesis.
        const std::string quoted = json(db).dump();
        body.replace(body.find("DB)"), 3, quoted + ")");
        c.run_js(0, body, [&c, &out](bool ok, std::string text) {
            out = ok ? text : json({{"error", text}}).dump();
            c.close_all();
        });
    });
    if (!result.ok) {
        std::fprintf(stderr, "no window: %s\n", result.error.c_str());
        return 1;
    }
    std::printf("%s\n", out.c_str());
    return 0;
}

// Runs this program again as `args` (a fresh window each time) and returns what it printed.
std::string run_child(const std::vector<std::string>& args, bool& ok) {
    int pipefd[2];
    ok = false;
    if (pipe(pipefd) != 0) return "";
    pid_t pid = fork();
    // In the child, stdout becomes the pipe's write end; execv of /proc/self/exe starts this same
    // program with args, so args[0] becomes its argv[0]. Exit code 127 marks a failed exec.
    if (pid == 0) {
        dup2(pipefd[1], STDOUT_FILENO);
        close(pipefd[0]);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv("/proc/self/exe", argv.data());
        _exit(127);
    }
    close(pipefd[1]);
    std::string text;
    char buf[4096];
    // Reading to end of file before waitpid keeps a child that prints more than the pipe holds
    // from blocking on its write.
    for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // ok is true only for a normal exit with status 0; the text is returned either way.
    ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    // The temporary directory is made only in the parent's modes, after the child modes have
    // returned; each child gets a folder path under it.
    char tmpl[] = "/tmp/quorvel-shell-bench-XXXXXX";
    if (argc >= 5 && std::string(argv[1]) == "--child")
        return child(std::atof(argv[2]), std::atoi(argv[3]), argv[4]);
    if (argc >= 4 && std::string(argv[1]) == "--import-child") return child_import(std::atol(argv[2]), argv[3]);
    if (!mkdtemp(tmpl)) return 1;
    if (argc >= 3 && std::string(argv[1]) == "--csv-import") {
        // QUORVEL_BENCH_RUNS sets the number of fresh windows: 3 by default for the import, 5 for
        // start-up.
        const int runs = std::getenv("QUORVEL_BENCH_RUNS") ? std::atoi(std::getenv("QUORVEL_BENCH_RUNS")) : 3;
        std::vector<double> times;
        for (int run = 0; run < runs; ++run) {
            const std::string data = std::string(tmpl) + "/import" + std::to_string(run);
            bool ok = false;
            const std::string text = run_child({argv[0], "--import-child", argv[2], data}, ok);
            json r = json::parse(text, nullptr, false);
            // Each run's line is echoed as it arrives; any failed run ends the bench with status 1
            // before the directory is removed.
            std::printf("%s", text.c_str());
            if (!ok || !r.is_object() || !r.contains("import_ms")) {
                std::fprintf(stderr, "import run %d failed\n", run);
                return 1;
            }
            times.push_back(r["import_ms"].get<double>());
        }
        std::error_code ec;
        std::filesystem::remove_all(tmpl, ec);
        std::printf("csv import of %s rows in the window: median %.0f ms over %zu runs; cores: %u\n", argv[2],
                    percentile(times, 0.5), times.size(), std::thread::hardware_concurrency());
        return 0;
    }
    const int runs = std::getenv("QUORVEL_BENCH_RUNS") ? std::atoi(std::getenv("QUORVEL_BENCH_RUNS")) : 5;
    const int round_trips = 400;
    std::vector<double> paints, trips;
    for (int run = 0; run < runs; ++run) {
        const std::string data = std::string(tmpl) + "/run" + std::to_string(run);
        // The start time is taken just before the child is forked and passed as text with six
        // decimals.
        const std::string started = std::to_string(epoch_ms());
        bool ok = false;
        const std::string text = run_child({argv[0], "--child", started, std::to_string(round_trips), data}, ok);
        json r = json::parse(text, nullptr, false);
        if (!ok || !r.is_object()) {
            std::fprintf(stderr, "run %d failed\n", run);
            return 1;
        }
        // Round trips from all runs are pooled, e.g. 5 runs of 20 batches give 100 samples for the
        // median and p95.
        if (r.contains("paint_ms")) paints.push_back(r["paint_ms"].get<double>());
        for (const auto& t : r["round_trips"]) trips.push_back(t.get<double>());
    }
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
    unsigned cores = std::thread::hardware_concurrency();
    if (paints.empty())
        std::printf("first contentful paint: not reported by the web view\n");
    else
        std::printf("start to first contentful paint: median %.1f ms over %zu runs (target 1000 ms)\n",
                    percentile(paints, 0.5), paints.size());
    std::printf("execute_sql round trip: median %.3f ms, p95 %.3f ms over %zu batches of %d calls, per call "
                "(target 5 ms)\n",
                percentile(trips, 0.5), percentile(trips, 0.95), trips.size(), kBatch);
    std::printf("cores: %u\n", cores);
    return 0;
}
