// The studio window's start-up and bridge round trip (run under xvfb-run -a):
//  - median time from process start to the first contentful paint of index.html, over runs of a
//    fresh process each;
//  - median and 95th percentile of one execute_sql round trip through the bridge (a one-row query
//    on the in-memory database), timed in the page over batches of calls (its clock is coarse).
// No reference system applies; the run prints both with the core count.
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

#include "commands.h"
#include "shell/shell.h"
#include "shell/studio_window.h"

using namespace quorvel;
using nlohmann::json;

namespace {

constexpr int kBatch = 20;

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
    studio::AppState state;
    shell::ShellConfig config;
    config.window = shell::studio_window_settings();
    config.assets = shell::embedded_asset_resolver();
    config.bridge = [&state](std::string_view command, std::string_view args) {
        auto reply = studio::handle_invoke(state, command, args);
        return shell::BridgeReply{reply.ok, std::move(reply.text)};
    };
    config.data_folder = data;
    config.download_folder = data / "downloads";
    std::string out = "{}";
    auto result = shell::run(config, [&](shell::ShellControl& c) {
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
        c.run_js(0, body, [&c, &out](bool ok, std::string text) {
            out = ok ? text : json({{"error", text}}).dump();
            c.close_all();
        });
    });
    if (!result.ok) {
        std::fprintf(stderr, "no window: %s\n", result.error.c_str());
        return 1;
    }
    json r = json::parse(out, nullptr, false);
    if (!r.is_object() || !r.contains("times")) {
        std::fprintf(stderr, "bench page failed: %s\n", out.c_str());
        return 1;
    }
    json line = {{"round_trips", r["times"]}};
    if (r["paint"].is_number()) line["paint_ms"] = r["paint"].get<double>() - started_ms;
    std::printf("%s\n", line.dump().c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    char tmpl[] = "/tmp/quorvel-shell-bench-XXXXXX";
    if (argc >= 5 && std::string(argv[1]) == "--child")
        return child(std::atof(argv[2]), std::atoi(argv[3]), argv[4]);
    if (!mkdtemp(tmpl)) return 1;
    const int runs = std::getenv("QUORVEL_BENCH_RUNS") ? std::atoi(std::getenv("QUORVEL_BENCH_RUNS")) : 5;
    const int round_trips = 400;
    std::vector<double> paints, trips;
    for (int run = 0; run < runs; ++run) {
        int pipefd[2];
        if (pipe(pipefd) != 0) return 1;
        std::string data = std::string(tmpl) + "/run" + std::to_string(run);
        std::string started = std::to_string(epoch_ms());
        pid_t pid = fork();
        if (pid == 0) {
            dup2(pipefd[1], STDOUT_FILENO);
            close(pipefd[0]);
            std::string n = std::to_string(round_trips);
            execl("/proc/self/exe", argv[0], "--child", started.c_str(), n.c_str(), data.c_str(), nullptr);
            _exit(127);
        }
        close(pipefd[1]);
        std::string text;
        char buf[4096];
        for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
        close(pipefd[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        json r = json::parse(text, nullptr, false);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !r.is_object()) {
            std::fprintf(stderr, "run %d failed\n", run);
            return 1;
        }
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
