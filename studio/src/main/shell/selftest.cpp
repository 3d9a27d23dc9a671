// studio_shell_selftest: drives the real studio window (under xvfb-run) through its bridge,
// routing, policies and downloads, printing one JSON line per check; exits non-zero when any
// check fails or the window cannot open.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "database/database.h"
#include "shell/shell.h"
#include "shell/spreadsheet_csv.h"
#include "shell/studio_window.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace quorvel;

namespace {

// Counts failed checks over the whole run; a count above zero makes main exit 1 and keeps the
// temporary folder for inspection.
int g_failures = 0;

// One JSON line per check, flushed at once so a run ended by the alarm still shows every check it
// reached; a null detail leaves the key out of the line.
void report(const std::string& check, bool ok, const json& detail = nullptr) {
    json line = {{"check", check}, {"ok", ok}};
    if (!detail.is_null()) line["detail"] = detail;
    std::printf("%s\n", line.dump().c_str());
    std::fflush(stdout);
    if (!ok) ++g_failures;
}

// Pages only this program serves, answered with the same headers as the embedded set.
std::optional<shell::AssetAnswer> test_page(std::string_view path) {
    // The worker script tries eval, WebAssembly compiled both ways and an outside fetch from
    // inside a worker, and posts back each outcome; std::less<> lets the string_view path be
    // looked up without making a string.
    static const std::map<std::string, std::string, std::less<>> kPages = {
        {"/__selftest/frame.html", "<!doctype html><title>frame</title><p>frame</p>"},
        {"/__selftest/worker.js",
         "self.onmessage = async () => {\n"
         "  const out = {};\n"
         "  try { eval('1'); out.eval = 'ran'; } catch (e) { out.eval = e.name; }\n"
         "  const bytes = new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0]);\n"
         "  try { await WebAssembly.compile(bytes); out.wasm = 'compiled'; }\n"
         "  catch (e) { out.wasm = e.name + ': ' + e.message; }\n"
         "  try { new WebAssembly.Module(bytes); out.module = 'built'; }\n"
         "  catch (e) { out.module = e.name + ': ' + e.message; }\n"
         "  try { await fetch('http://127.0.0.1:9/outside'); out.fetch = 'fetched'; }\n"
         "  catch (e) { out.fetch = e.name; }\n"
         "  self.postMessage(out);\n"
         "};\n"},
    };
    auto it = kPages.find(path);
    if (it == kPages.end()) return std::nullopt;
    // A shape with no data, built only so that mime_for_path and response_headers give these pages
    // the headers an embedded file of the same path would carry.
    assets::EmbeddedAsset shape{it->first, assets::mime_for_path(it->first), 0, nullptr, 0};
    std::string body = it->second;
    // A script body gets the WebAssembly refusal script put in front of it, so the worker runs
    // that first, before its own handler is set.
    if (assets::is_script_mime(shape.mime)) body.insert(0, assets::wasm_refusal_script());
    return shell::AssetAnswer{assets::response_headers(shape, true), body};
}

// Runs checks one after another on the event loop.
class Steps {
public:
    using Step = std::function<void(std::function<void()> next)>;
    // Steps are only added before start; the chain reads the vector while it runs.
    void add(Step s) { steps_.push_back(std::move(s)); }
    void start() { run(0); }

private:
    // Step i gets a continuation that runs step i + 1; an index past the end does nothing. A step
    // that never calls its continuation stops the chain there, and one that calls it at once nests
    // the next step inside its own call.
    void run(size_t i) {
        if (i < steps_.size()) steps_[i]([this, i] { run(i + 1); });
    }
    std::vector<Step> steps_;
};

// Stands in for the training service's artifact endpoint on 127.0.0.1:3020: answers one request
// with an attachment whose name carries directories. -1 when the port is taken.
int listen_on_training_port() {
    // A failed socket leaves fd at -1, which the check below catches after the option call.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 3020 on the loopback address is the one the page's artifact link names; a port another
    // process holds makes bind fail and the check is skipped.
    addr.sin_port = htons(3020);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

// It waits for its request however long the steps before it take (a busy machine under the
// sanitizers may take minutes to get there), until `stop` becomes readable.
void serve_one_artifact(int server, int stop) {
    // No timeout: the wait ends on a connection or when main closes the pipe's write end, which
    // makes stop readable with end of file.
    pollfd p[2] = {{server, POLLIN, 0}, {stop, POLLIN, 0}};
    int ready;
    do {
        ready = ::poll(p, 2, -1);
    } while (ready < 0 && errno == EINTR);
    if (ready > 0 && (p[0].revents & POLLIN)) {
        int fd = ::accept(server, nullptr, nullptr);
        if (fd >= 0) {
            char buf[4096];
            std::string request;
            // Reads until the blank line ending the headers or until the peer closes; what was
            // asked for is never looked at.
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                request.append(buf, static_cast<size_t>(n));
            }
            // The attachment's name carries ../weights/, so the later check can see that only
            // model.bin lands in the download folder.
            std::string answer =
                "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                "Content-Disposition: attachment; filename=\"../weights/model.bin\"\r\n"
                "Content-Length: 7\r\nConnection: close\r\n\r\nweights";
            ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(fd);
        }
    }
    ::close(server);
}

// Quotes through JSON, which JavaScript also reads as a string literal, so paths with spaces or
// quotes go into scripts intact.
std::string js_string(std::string_view s) { return json(std::string(s)).dump(); }

// A count as the page shows it: digits grouped by commas.
std::string grouped_digits(long n) {
    // A comma goes before digit i when the digits from i to the end number a multiple of three:
    // 200000 gives 200,000 and 50000 gives 50,000.
    const std::string digits = std::to_string(n);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// A 10 ms timer on the page's main thread; `beat.max` is its longest wait, `beat.on = false` stops it.
const std::string kHeartbeat = R"JS(
    const startBeat = () => {
      const beat = { max: 0, last: performance.now(), on: true };
      const tick = () => {
        const now = performance.now();
        beat.max = Math.max(beat.max, now - beat.last);
        beat.last = now;
        if (beat.on) setTimeout(tick, 10);
      };
      setTimeout(tick, 10);
      return beat;
    };)JS";

// Every toast's text as it appears, in `toasts`; `toastWatch.disconnect()` ends the record.
const std::string kToastLog = R"JS(
    const toasts = [];
    const toastWatch = new MutationObserver((changes) => {
      for (const c of changes)
        for (const n of c.addedNodes)
          if (n.nodeType === 1) for (const t of n.matches('.toast') ? [n] : n.querySelectorAll('.toast')) toasts.push(t.textContent);
    });
    toastWatch.observe(document.body, { subtree: true, childList: true });)JS";

// Resident memory of the window's web processes (children of this one), in MiB.
long web_process_rss_mb() {
    long kb = 0;
    const pid_t self = ::getpid();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string pid = entry.path().filename().string();
        // Only the numeric entries of /proc are processes.
        if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit)) continue;
        std::ifstream status(entry.path() / "status");
        std::string key, name;
        long value = 0, ppid = -1, rss = 0;
        std::string line;
        while (std::getline(status, line)) {
            std::istringstream in(line);
            in >> key;
            // Each status line is a key and its value; VmRSS is counted in kB and left at 0 when
            // the line is absent.
            if (key == "Name:") in >> name;
            else if (key == "PPid:") in >> ppid;
            else if (key == "VmRSS:" && (in >> value)) rss = value;
        }
        // Only direct children of this program whose name begins WebKitWebProces count; the kernel
        // keeps at most 15 characters of a process name.
        if (ppid == self && name.rfind("WebKitWebProces", 0) == 0) kb += rss;
    }
    // The summed kB in whole MiB, rounded down: 2047 kB gives 1.
    return kb / 1024;
}

// Relative luminance of an opaque 0xAARRGGBB colour, as the contrast rules for text define it.
double luminance(uint32_t argb) {
    // Each 8-bit channel is linearised with the 0.03928 threshold before weighting; the alpha byte
    // is never used. White gives 1.0 and black 0.
    auto channel = [](uint32_t v) {
        double c = static_cast<double>(v & 0xFF) / 255.0;
        return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(argb >> 16) + 0.7152 * channel(argb >> 8) + 0.0722 * channel(argb);
}

// A ratio from 1 to 21 whichever colour comes first: white against black is (1 + 0.05) / (0 +
// 0.05) = 21.
double contrast(uint32_t a, uint32_t b) {
    double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Drops the alpha byte: 0xFF1E1E1E prints as #1e1e1e; eight bytes hold the '#', six digits and the
// terminator.
std::string hex_colour(uint32_t argb) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "#%06x", argb & 0xFFFFFFu);
    return buf;
}

// How readable the text inside a control is: the commonest colour of the box (its background)
// against the colour that differs from it most (the text's ink), the box's edges and the last
// `right` pixels (a drop-down's arrow) left out.
json readability(const shell::ShellControl::Pixels& px, int x, int y, int w, int h, int right) {
    const int inset = 4;
    const int x0 = std::max(0, x + inset), y0 = std::max(0, y + inset);
    // The right edge leaves out `right` pixels instead of the inset, so a drop-down's arrow is not
    // taken as the text's ink; the box is clamped to the snapshot.
    const int x1 = std::min(px.width, x + w - right), y1 = std::min(px.height, y + h - inset);
    // A box wholly off the snapshot, or too thin after the cuts, gives contrast 0, which fails the
    // 4.5 bound of its check.
    if (x1 <= x0 || y1 <= y0) return {{"contrast", 0}, {"detail", "the box is outside the page"}};
    std::map<uint32_t, size_t> counts;
    for (int yy = y0; yy < y1; ++yy)
        for (int xx = x0; xx < x1; ++xx) ++counts[px.argb[static_cast<size_t>(yy) * px.width + xx] | 0xFF000000u];
    uint32_t background = 0;
    size_t most = 0;
    // The map runs in ascending colour order and only a strictly larger count replaces, so a tie
    // goes to the lower ARGB value.
    for (const auto& [colour, n] : counts) {
        if (n > most) {
            most = n;
            background = colour;
        }
    }
    uint32_t ink = background;
    // The ink is whichever single colour in the box stands farthest in contrast from the
    // background, however few pixels it has.
    for (const auto& [colour, n] : counts)
        if (contrast(colour, background) > contrast(ink, background)) ink = colour;
    // Rounded to two places for the report line: 4.567 becomes 4.57.
    return {{"contrast", std::round(contrast(ink, background) * 100) / 100},
            {"background", hex_colour(background)},
            {"ink", hex_colour(ink)}};
}

// A statement that carries this name is held on the command thread until the check that watches
// it lets it go: the page is then surely looked at while the statement runs.
constexpr std::string_view kHeldStatementMark = "selftest_held";
// The same for an import: its first INSERT carries this value of its CSV's first row.
constexpr std::string_view kHeldImportMark = "selftest_import_held";

// Shared by the bridge callback, which runs the command, and the steps on the event loop. The
// first command carrying the mark blocks in pass_if_held until let_go or 60 s; a step waits for
// was_reached through wait_for. reached stays true after the release, so later marked commands
// pass straight through until rearm.
struct StatementGate {
    std::string_view mark;
    std::mutex mutex;
    std::condition_variable changed;
    bool reached = false;
    bool open = false;

    explicit StatementGate(std::string_view m) : mark(m) {}
    void pass_if_held(std::string_view command, std::string_view args) {
        // Only execute_sql and run_sql_held are held, and only when the mark appears anywhere in
        // their raw argument text.
        if ((command != "execute_sql" && command != "run_sql_held") || args.find(mark) == std::string_view::npos)
            return;
        std::unique_lock lock(mutex);
        if (reached) return;  // the first such statement only
        reached = true;
        changed.notify_all();
        // An upper bound only: a check that never opens the gate fails rather than hangs.
        changed.wait_for(lock, std::chrono::seconds(60), [this] { return open; });
    }
    // Polled by wait_for every 100 ms; the condition variable is only for the held call's own
    // wait.
    bool was_reached() {
        std::lock_guard lock(mutex);
        return reached;
    }
    // Wakes the held call, which then runs its command and returns the reply to the page.
    void let_go() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
    // Ready to hold the next statement that carries the mark.
    void rearm() {
        std::lock_guard lock(mutex);
        // Clearing open as well makes the next held statement wait for a fresh let_go.
        reached = open = false;
    }
};

// A CSV of `rows` rows whose first data row carries kHeldImportMark; its last row's key is
// `last_id` (a taken one makes the engine refuse the import at its very end).
std::string owned_import_csv(long rows, long last_id) {
    // The loop writes rows - 1 numbered rows and the last line one more, so the file has `rows`
    // data rows. Example: rows 6000 and last_id 7 give ids 1 to 5999, then a last row whose id 7
    // repeats row 7's.
    std::string out = "id,label,score\n";
    for (long i = 1; i < rows; ++i)
        out += std::to_string(i) + "," + (i == 1 ? std::string(kHeldImportMark) : "row " + std::to_string(i) + " of the file") +
               "," + std::to_string(i % 100) + ".5\n";
    out += std::to_string(last_id) + ",last,1.5\n";
    return out;
}

}  // namespace

int main() {
    // A window that never finishes loading must not hang the test run; measuring imports takes longer.
    alarm(std::getenv("QUORVEL_SELFTEST_IMPORT_TIMES") ? 3600 : 240);
    // mkdtemp fills in the X's in place, so tmpl then holds the made folder's path.
    char tmpl[] = "/tmp/quorvel-shell-selftest-XXXXXX";
    if (!mkdtemp(tmpl)) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path root = tmpl;
    const fs::path downloads = root / "downloads";
    const fs::path train = root / "train.quorv";
    const fs::path held = root / "held.quorv";
    std::vector<std::string> opened_outside;

    // The same command answers outside the window, for the texts the page must see exactly.
    std::string failing_statement_text;
    {
        // A separate AppState on an in-memory database gives the exact text the engine answers for
        // a missing table, which the page must later show unchanged.
        studio::AppState probe;
        studio::open_database(probe, ":memory:");
        failing_statement_text = studio::execute_sql(probe, "SELECT * FROM no_such_table").text;
    }

    // Set from the window's result; the lock check after the inner block runs only when the window
    // ran.
    bool ran = false;
    StatementGate gate{kHeldStatementMark};
    StatementGate import_gate{kHeldImportMark};
    {
        // Destroyed with this block, after the window has closed, so its database is released
        // before the lock file is looked for at the end.
        studio::AppState state;
        // As the studio sets it: a bare name typed in the page lands in the data folder.
        state.relative_base = root / "data" / "databases";
        shell::ShellConfig config;
        config.window = shell::studio_window_settings();
        auto embedded = shell::embedded_asset_resolver();
        // The CSV the import checks choose as a file, made anew for each.
        auto csv = std::make_shared<std::string>();
        // Serves the current CSV first, then the selftest pages, then the embedded set; *csv is
        // read at each fetch, so a step that replaces it changes what the next choose() gets.
        config.assets = [embedded, csv](std::string_view path) -> std::optional<shell::AssetAnswer> {
            if (path == "/__selftest/import.csv") {
                assets::EmbeddedAsset shape{"/__selftest/import.csv", "text/plain", 0, nullptr, 0};
                return shell::AssetAnswer{assets::response_headers(shape, true), *csv};
            }
            if (auto page = test_page(path)) return page;
            return embedded(path);
        };
        // Both gates run before the command, so a marked command blocks this call until its gate
        // is let go.
        config.bridge = [&state, &gate, &import_gate](std::string_view command, std::string_view args) {
            gate.pass_if_held(command, args);
            import_gate.pass_if_held(command, args);
            auto reply = studio::handle_invoke(state, command, args);
            return shell::BridgeReply{reply.ok, std::move(reply.text)};
        };
        // Records outside addresses instead of launching anything, for the outside-link check.
        config.open_external = [&](const std::string& url) { opened_outside.push_back(url); };
        config.data_folder = root / "data";
        config.download_folder = downloads;
        // Mirrors the studio's own setting, so downloads saved while an encrypted database is open
        // must come out owner-only.
        config.private_downloads = [&state] { return state.encrypted.load(); };
        // The questions the window asked before closing, each answered "stay".
        std::vector<std::string> close_questions;
        // Returning false answers "stay" to every question, and each question is kept for the
        // checks.
        config.confirm_close = [&close_questions](const std::string& question) {
            close_questions.push_back(question);
            return false;
        };

        Steps steps;
        // Null until shell::run calls back with the control; no step runs before that.
        shell::ShellControl* control = nullptr;

        // A JS check: `body` returns an object; `judge` reports from it.
        auto js_step = [&](std::string body, std::function<void(bool, const json&)> judge) {
            // The body is copied into the step. run_js on window 0 hands back ok and the value's
            // JSON text, parsed without exceptions; a failure keeps its text as a JSON string for
            // the judge. The next step starts only after the judge has reported.
            steps.add([&, body, judge](std::function<void()> next) {
                control->run_js(0, body, [judge, next](bool ok, std::string text) {
                    json value = ok ? json::parse(text, nullptr, false) : json(text);
                    judge(ok, value);
                    next();
                });
            });
        };
        auto wait = [&](int ms) {
            // Waits ms on the event loop before the next step.
            steps.add([&, ms](std::function<void()> next) { control->after(ms, next); });
        };
        // Waits until `done` holds, or 15 s (a loaded machine under the sanitizers is slow).
        auto wait_for = [&](std::function<bool()> done) {
            steps.add([&, done](std::function<void()> next) {
                // 150 polls 100 ms apart give the 15 s bound; on timeout the chain goes on and the
                // following check fails on its own terms.
                auto deadline = std::make_shared<int>(150);
                auto poll = std::make_shared<std::function<void()>>();
                *poll = [&, done, next, deadline, poll] {
                    if (done() || --*deadline <= 0) {
                        next();
                        *poll = nullptr;  // breaks the cycle
                        return;
                    }
                    control->after(100, *poll);
                };
                (*poll)();
            });
        };
        // A missing downloads folder counts as 0 rather than throwing, through the error code.
        auto file_count = [&] {
            std::error_code ec;
            size_t n = 0;
            for (auto it = fs::directory_iterator(downloads, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
                ++n;
            return n;
        };

        steps.add([&](std::function<void()> next) {
            auto s = control->window_state(0);
            // 1320 × 880 is the size studio_window_settings is expected to open at.
            report("title and size", s.title == shell::kStudioTitle && s.width == 1320 && s.height == 880,
                   {{"title", s.title}, {"width", s.width}, {"height", s.height}});
            // Asks for a size below the window's minimum; the next step checks that the window
            // refused to go under 960 × 640.
            control->resize(0, 200, 100);
            next();
        });
        wait(300);
        steps.add([&](std::function<void()> next) {
            auto s = control->window_state(0);
            report("minimum size", s.width >= 960 && s.height >= 640, {{"width", s.width}, {"height", s.height}});
            // Puts the window back to its normal size for the rest of the checks.
            control->resize(0, 1320, 880);
            next();
        });

        // The page opens ":memory:" as it starts; the checks below run after that.
        js_step(R"JS(
            for (let i = 0; i < 300 && !document.querySelector('[data-testid="active-db"][data-open="true"]'); i++)
              await new Promise((r) => setTimeout(r, 50));
            return !!document.querySelector('[data-testid="active-db"][data-open="true"]');)JS",
                [](bool ok, const json& r) { report("the page opened its in-memory database", ok && r == true, r); });

        // Opens ':memory:' again and runs a create, an insert and a query through invoke;
        // execute_sql's value is itself JSON text, so the insert is compared as text and the query
        // parsed once more.
        js_step(R"JS(
            const ipc = window.__QUORVEL_IPC__;
            const r = { frozen: Object.isFrozen(ipc) };
            r.open = await ipc.invoke('open_database', { path: ':memory:' });
            r.create = await ipc.invoke('execute_sql', { sql: 'CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)' });
            r.insert = await ipc.invoke('execute_sql', { sql: "INSERT INTO t (id, name) VALUES (1, 'one')" });
            r.query = await ipc.invoke('execute_sql', { sql: 'SELECT name FROM t' });
            return r;)JS",
                [](bool ok, const json& r) {
                    bool good = ok && r.is_object() && r.value("frozen", false) &&
                                r.value("open", "") == "Connected to QuorvelDB" &&
                                r.value("insert", "") == R"({"status":"success","affected_rows":1})" &&
                                r["query"].is_string() &&
                                json::parse(r["query"].get<std::string>(), nullptr, false).dump().find("one") !=
                                    std::string::npos;
                    // frozen must hold: the page's scripts cannot swap invoke on the bridge
                    // object.
                    report("commands through the bridge", good, r);
                });

        // The page's own workbench, driven as a user would: every statement reaches the window's
        // engine through execute_sql, and a failure shows as one.
        js_step(R"JS(
            const editor = document.querySelector('textarea[aria-label="SQL editor"]');
            const setValue = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set;
            const statusOf = () => document.querySelector('[data-testid="result-status"]')?.textContent ?? '';
            let seq = 0;
            async function run(sql) {
              const before = statusOf();
              setValue.call(editor, sql + ' '.repeat(++seq % 2));
              editor.dispatchEvent(new Event('input', { bubbles: true }));
              [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Run Query').click();
              for (let i = 0; i < 200; i++) {
                await new Promise((r) => setTimeout(r, 50));
                const now = statusOf();
                if (now && !now.startsWith('Running') && (now !== before || i > 20)) break;
              }
              return {
                status: statusOf(),
                source: document.querySelector('[data-testid="source-badge"]')?.textContent ?? '',
                rows: document.querySelectorAll('.tv-row').length,
              };
            }
            const r = {};
            for (const sql of ['CREATE TABLE sales (id INTEGER PRIMARY KEY, region TEXT)',
                               "INSERT INTO sales VALUES (1, 'north'), (2, 'north'), (3, 'south')",
                               'GRAPH INSERT NODE 1 LABEL City', 'GRAPH INSERT NODE 2 LABEL City',
                               'GRAPH INSERT EDGE 1 -> 2 LABEL ROAD WEIGHT 1']) await run(sql);
            r.missing = await run('SELECT * FROM no_such_table');
            r.groups = await run('SELECT region, COUNT(*) AS n FROM sales GROUP BY region');
            r.traverse = await run('GRAPH TRAVERSE FROM 1');
            r.db = document.querySelector('[data-testid="active-db"]')?.textContent ?? '';
            return r;)JS",
                [&](bool ok, const json& r) {
                    // A failed run or a missing key gives an empty object, so each check below
                    // fails rather than throwing.
                    auto at = [&](const char* k) { return ok && r.contains(k) ? r[k] : json::object(); };
                    // The page puts 'Statement failed: ' before the engine's text, which must
                    // equal the probe's answer for the same statement; no rows may show and the
                    // source must be the native engine.
                    report("workbench: a missing table fails with the engine text",
                           at("missing").value("status", "") == "Statement failed: " + failing_statement_text &&
                               at("missing").value("rows", -1) == 0 && at("missing").value("source", "") == "native",
                           r);
                    // sales holds three rows over north and south, so the GROUP BY gives two
                    // groups and two table rows.
                    report("workbench: GROUP BY gives its groups from the native engine",
                           at("groups").value("status", "").rfind("Query finished. 2 rows", 0) == 0 &&
                               at("groups").value("rows", 0) == 2 && at("groups").value("source", "") == "native",
                           r);
                    // At least one row, since the traversal's exact row count is not pinned here.
                    report("workbench: GRAPH TRAVERSE gives its rows",
                           at("traverse").value("status", "").rfind("Query finished.", 0) == 0 &&
                               at("traverse").value("rows", 0) >= 1,
                           r);
                    // The top bar must still name ':memory:', the database opened at start and
                    // again by the commands check.
                    report("top bar names the open database", ok && r.value("db", "") == ":memory:", r);
                });

        // A large SELECT through the workbench: while the statement runs and its rows come over,
        // a 10 ms timer on the page's main thread never waits long, and the status counts every
        // row. QUORVEL_SELFTEST_LARGE_ROWS sets the size; the bound is generous for sanitizer builds.
        const char* large_env = std::getenv("QUORVEL_SELFTEST_LARGE_ROWS");
        // Zero, negative or unparsable values fall back to 200000.
        const long large_rows = large_env && std::atol(large_env) > 0 ? std::atol(large_env) : 200000;
        // ta gets rows / 500 rounded rows and tb 500, all with key 1, so the join gives their
        // product: the default 400 × 500 = 200,000 rows. The heartbeat records the longest gap
        // between its 10 ms ticks, and the loop polls the status up to 1800 times 100 ms apart.
        js_step(kHeartbeat + R"JS(
            const rows = )JS" + std::to_string(large_rows) + R"JS(;
            const ipc = window.__QUORVEL_IPC__;
            // One table of rows / 500 rows joined with one of 500 on a shared key.
            const a = Array.from({ length: Math.max(1, Math.round(rows / 500)) }, (_, i) => `(1, ${i}, 'a${i}')`).join(', ');
            const b = Array.from({ length: 500 }, (_, i) => `(1, ${i}, ${i}.5, 'b${i}')`).join(', ');
            await ipc.invoke('execute_sql', { sql: 'CREATE TABLE ta (k INTEGER, a INTEGER, name TEXT)' });
            await ipc.invoke('execute_sql', { sql: 'CREATE TABLE tb (k INTEGER, b INTEGER, c REAL, note TEXT)' });
            await ipc.invoke('execute_sql', { sql: `INSERT INTO ta (k, a, name) VALUES ${a}` });
            await ipc.invoke('execute_sql', { sql: `INSERT INTO tb (k, b, c, note) VALUES ${b}` });
            const beat = startBeat();
            const editor = document.querySelector('textarea[aria-label="SQL editor"]');
            Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(editor, 'SELECT ta.a, ta.name, tb.b, tb.c, tb.note FROM ta JOIN tb ON ta.k = tb.k');
            editor.dispatchEvent(new Event('input', { bubbles: true }));
            const statusOf = () => document.querySelector('[data-testid="result-status"]')?.textContent ?? '';
            const t0 = performance.now();
            [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Run Query').click();
            let status = '';
            for (let i = 0; i < 1800; i++) {
              await new Promise((r) => setTimeout(r, 100));
              status = statusOf();
              if (/^Query finished\. [\d,]+ rows? returned/.test(status) || status.startsWith('Statement failed')) break;
            }
            const ms = Math.round(performance.now() - t0);
            beat.on = false;
            return { rows: Math.max(1, Math.round(rows / 500)) * 500, status, stall: Math.round(beat.max), ms, shown: document.querySelectorAll('.tv-row').length,
                     page: document.querySelector('[data-testid="result-page"]')?.textContent ?? '' };)JS",
                [&](bool ok, const json& r) {
                    // The page reports the row count it really made, at least 500, so a size not a
                    // multiple of 500 is judged by what was joined.
                    const long rows = ok ? r.value("rows", 0L) : 0L;
                    const std::string grouped = grouped_digits(rows);
                    // The status must name the exact grouped count, the longest stall stay under
                    // 2000 ms, and some rows be drawn.
                    report("workbench: a large result arrives while the page keeps taking input",
                           ok && r.value("status", "").rfind("Query finished. " + grouped + " rows returned", 0) == 0 &&
                               r.value("stall", 1e9) < 2000 && r.value("shown", 0) > 0,
                           r);
                    // Printed to stderr, outside the JSON check lines, for people watching the
                    // run.
                    std::fprintf(stderr, "large result in the window: %ld rows, longest stall %d ms, %d ms to the status\n", rows,
                                 ok ? r.value("stall", -1) : -1, ok ? r.value("ms", -1) : -1);
                });

        // Paste, as a user would: a table goes into the window's engine, an empty cell of a number
        // column is NULL there, and a refused import of the same name shows the refusal alone and
        // leaves the old table.
        js_step(kToastLog + R"JS(
            const tick = () => new Promise((r) => setTimeout(r, 50));
            const setText = (el, v) => {
              const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
              Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, v);
              el.dispatchEvent(new Event('input', { bubbles: true }));
            };
            const pasted = () => document.querySelector('textarea[aria-label="Pasted data"]');
            async function paste(name, text) {
              [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Paste').click();
              for (let i = 0; i < 200 && !pasted(); i++) await tick();
              setText(document.querySelector('input[aria-label="Import table name"]'), name);
              setText(pasted(), text);
              await tick();
              [...document.querySelectorAll('form button')].find((b) => b.textContent.trim() === 'Import').click();
              // The form closes once the import came to its end.
              for (let i = 0; i < 300 && pasted(); i++) await tick();
            }
            const ipc = window.__QUORVEL_IPC__;
            const one = async (sql) => JSON.parse(await ipc.invoke('execute_sql', { sql })).map((r) => r.values[0]);
            await paste('staff', 'id,name,score\n1,Ann,3.5\n2,Bob,\n3,Cy,4\n4,Di,2.5\n5,Ed,1\n');
            await paste('staff', 'id,name,score\n1,X,1.5\n2,Y,abc\n');
            return { toasts, nulls: await one('SELECT id FROM staff WHERE score IS NULL'), count: await one('SELECT COUNT(*) FROM staff') };)JS",
                [](bool ok, const json& r) {
                    // Toasts in the order they appeared: the first paste's success, then the
                    // second's refusal.
                    auto toasts = ok && r.contains("toasts") ? r["toasts"] : json::array();
                    // Row 2's score cell is empty, so only id 2 is NULL; the engine's values come
                    // as tagged objects such as {"Integer":2}.
                    report("paste: an empty number cell is NULL in the window's engine",
                           toasts.size() >= 1 && toasts[0] == "Imported 5 rows into 'staff'." &&
                               r.value("nulls", json::array()).dump() == R"([{"Integer":2}])",
                           r);
                    // Exactly two toasts means the refusal showed alone, and a count of 5 means
                    // the first table's rows stayed.
                    report("paste: a refused import of the same name shows the refusal alone, the old rows stay",
                           toasts.size() == 2 && toasts[1].get<std::string>().rfind("Could not create 'staff' in the engine: ", 0) == 0 &&
                               r.value("count", json::array()).dump() == R"([{"Integer":5}])",
                           r);
                });

        // A CSV file chosen in the import: it is read in pieces into the window's engine, every
        // row arrives (quoted line breaks, doubled quotes, CRLF and a byte-order mark included),
        // and the page keeps running timers meanwhile. QUORVEL_SELFTEST_IMPORT_ROWS sets the size
        // and QUORVEL_SELFTEST_IMPORT_TIMES how often it is imported; the web process's memory
        // before, at the peak and after each (QUORVEL_SELFTEST_IMPORT_SETTLE_S seconds later) and
        // the longest stall are printed, not judged.
        const char* import_env = std::getenv("QUORVEL_SELFTEST_IMPORT_ROWS");
        // Zero, negative or unparsable values fall back to 20000 rows.
        const long import_rows = import_env && std::atol(import_env) > 0 ? std::atol(import_env) : 20000;
        const char* times_env = std::getenv("QUORVEL_SELFTEST_IMPORT_TIMES");
        // One import round unless a positive count is given.
        const int import_times = times_env && std::atoi(times_env) > 0 ? std::atoi(times_env) : 1;
        const char* settle_env = std::getenv("QUORVEL_SELFTEST_IMPORT_SETTLE_S");
        // 0 s is allowed; an unparsable value reads as 0 and a negative one gives the default 2 s.
        // Kept in ms.
        const int settle_ms = (settle_env && std::atoi(settle_env) >= 0 ? std::atoi(settle_env) : 2) * 1000;
        // Memory of the current round in MiB, shared by the sampler, the import's answer and the
        // printed line; sampling stops the sampler.
        struct ImportMemory {
            long before = 0, peak = 0;
            bool sampling = false;
        };
        auto memory = std::make_shared<ImportMemory>();
        steps.add([&, csv, import_rows](std::function<void()> next) {
            *csv = spreadsheet_csv(import_rows);
            next();
        });
        // Each round is three steps: the page fetches the CSV into a File, the memory settles,
        // then the import runs while memory is sampled.
        for (int round = 1; round <= import_times; ++round) {
            // The file is made on the page first; what it took settles before "before" is read.
            js_step(R"JS(
                const blob = await (await fetch('/__selftest/import.csv')).blob();
                window.__selftestCsv = new File([blob], 'selftest_import.csv', { type: 'text/csv' });
                return { size: window.__selftestCsv.size };)JS",
                    [](bool, const json&) {});
            wait(settle_ms);
            // Runs the import script itself rather than through js_step, so its answer can stop
            // the sampler and print memory before the chain moves on.
            steps.add([&, memory, round, import_rows, settle_ms](std::function<void()> next) {
                memory->before = memory->peak = web_process_rss_mb();
                memory->sampling = true;
                // The sampler refers to itself through this shared pointer and clears it when
                // sampling ends, so the closure does not keep itself alive.
                auto sample = std::make_shared<std::function<void()>>();
                *sample = [&, memory, sample] {
                    if (!memory->sampling) {
                        *sample = nullptr;
                        return;
                    }
                    // The peak is sampled every 100 ms, so a spike shorter than that can be
                    // missed.
                    memory->peak = std::max(memory->peak, web_process_rss_mb());
                    control->after(100, *sample);
                };
                (*sample)();
                // The window's reference to the File is cleared once the input holds it, and the
                // script waits up to 6000 × 50 ms for the first toast before counting the rows and
                // reading rows 7 and 1000.
                control->run_js(0, kHeartbeat + kToastLog + R"JS(
                    const beat = startBeat();
                    const input = document.querySelector('[data-testid="import-file"]');
                    const chosen = new DataTransfer();
                    chosen.items.add(window.__selftestCsv);
                    window.__selftestCsv = null;
                    input.files = chosen.files;
                    const t0 = performance.now();
                    input.dispatchEvent(new Event('change', { bubbles: true }));
                    for (let i = 0; i < 6000 && toasts.length === 0; i++) await new Promise((r) => setTimeout(r, 50));
                    const ms = Math.round(performance.now() - t0);
                    beat.on = false;
                    toastWatch.disconnect();
                    input.value = '';
                    const ipc = window.__QUORVEL_IPC__;
                    const one = async (sql) => JSON.parse(await ipc.invoke('execute_sql', { sql })).map((r) => r.values);
                    let rows = null;
                    try {
                      rows = { count: await one('SELECT COUNT(*) FROM selftest_import'),
                               quoted: await one('SELECT note, city FROM selftest_import WHERE id = 7 OR id = 1000 ORDER BY id') };
                    } catch (e) { rows = String(e); }
                    return { toasts, ms, stall: Math.round(beat.max), rows };)JS",
                                [&, memory, next, round, import_rows, settle_ms](bool ok, std::string text) {
                                    // Stopped first, so the peak covers the import and nothing
                                    // after it.
                                    memory->sampling = false;
                                    json r = ok ? json::parse(text, nullptr, false) : json(text);
                                    const std::string digits = std::to_string(import_rows);
                                    const std::string grouped = grouped_digits(import_rows);
                                    const json rows = ok && r.is_object() ? r.value("rows", json()) : json();
                                    // Row 7 carries a doubled quote and row 1000 a CRLF inside
                                    // quotes; their expected cells are written out here.
                                    const json quoted = json::parse(R"([[{"Text":"say \"hi\""},{"Text":"City, 7"}],[{"Text":"two\r\nlines"},{"Text":"City, 30"}]])");
                                    // Exactly one toast naming the grouped count, the right COUNT,
                                    // and the quoted rows, which are judged only when the file
                                    // reaches row 1000.
                                    const bool good = ok && r.is_object() &&
                                                      r.value("toasts", json::array()) ==
                                                          json::array({"Imported " + grouped + " rows into 'selftest_import'."}) &&
                                                      rows.is_object() &&
                                                      rows.value("count", json()).dump() == "[[{\"Integer\":" + digits + "}]]" &&
                                                      (import_rows < 1000 || rows.value("quoted", json()) == quoted);
                                    // Only the first round is judged; later rounds only print
                                    // their memory.
                                    if (round == 1) report("import: a CSV file goes into the window's engine in pieces, every row", good, r);
                                    const long before = memory->before, peak = memory->peak;
                                    // Memory is read once more settle_ms later and printed; only
                                    // then does the next step start.
                                    control->after(settle_ms, [&, next, r, round, import_rows, before, peak, settle_ms] {
                                        std::fprintf(stderr,
                                                     "csv import in the window #%d: %ld rows, %d ms to the toast, longest stall %d ms, "
                                                     "web process %ld MB before, %ld MB peak, %ld MB %d s after\n",
                                                     round, import_rows, r.is_object() ? r.value("ms", -1) : -1,
                                                     r.is_object() ? r.value("stall", -1) : -1, before, peak, web_process_rss_mb(),
                                                     settle_ms / 1000);
                                        next();
                                    });
                                });
            });
        }
        steps.add([&, csv](std::function<void()> next) {
            // Empties the CSV and gives back its memory before the next checks.
            csv->clear();
            csv->shrink_to_fit();
            next();
        });

        // An import owns its database until it ends. The import's first INSERT is held on the
        // command thread, so it is surely running while the page is looked at and used: the
        // progress bar shows the share of the file read, a Workbench statement and a switch of
        // database are refused with the import's text, and when the engine refuses the file's last
        // row only the import is rolled back.
        const fs::path other = root / "other.quorv";
        // Script text put before later checks. setValue uses the prototype's own value setter and
        // fires a bubbling input event, as typing does; button matches exact text first, then any
        // text containing it; until polls up to 300 × 50 ms.
        const std::string page_helpers = R"JS(
            const setValue = (el, v) => {
              const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
              Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, v);
              el.dispatchEvent(new Event('input', { bubbles: true }));
            };
            const buttons = () => [...document.querySelectorAll('button')];
            const button = (text) => buttons().find((b) => b.textContent.trim() === text) ?? buttons().find((b) => b.textContent.includes(text));
            const until = async (done) => {
              for (let i = 0; i < 300 && !done(); i++) await new Promise((r) => setTimeout(r, 50));
              return done();
            };)JS";
        // untilLong allows 1200 × 50 ms. count gives a table's row count, or the error's message
        // when the statement fails. runInEditor waits for the status element's data-run to change,
        // one frame after the text is set. choose puts the current CSV into the import input under
        // a given name and returns its size.
        const std::string owned_helpers = page_helpers + R"JS(
            // An import's end may take minutes on a loaded machine under the sanitizers.
            const untilLong = async (done) => {
              for (let i = 0; i < 1200 && !done(); i++) await new Promise((r) => setTimeout(r, 50));
              return done();
            };
            const ipc = window.__QUORVEL_IPC__;
            const count = async (table) => {
              try { return JSON.parse(await ipc.invoke('execute_sql', { sql: `SELECT COUNT(*) AS n FROM ${table}` }))[0].values[0].Integer; }
              catch (e) { return e.message; }
            };
            const status = () => document.querySelector('[data-testid="result-status"]')?.textContent ?? '';
            const runInEditor = async (sql) => {
              const before = document.querySelector('[data-testid="result-status"]')?.dataset.run;
              setValue(document.querySelector('textarea[aria-label="SQL editor"]'), sql);
              await new Promise((r) => requestAnimationFrame(() => r()));
              button('Run Query').click();
              await untilLong(() => { const s = document.querySelector('[data-testid="result-status"]'); return !!s && s.dataset.run !== before; });
              return status();
            };
            const choose = async (name) => {
              const blob = await (await fetch('/__selftest/import.csv')).blob();
              const input = document.querySelector('[data-testid="import-file"]');
              const chosen = new DataTransfer();
              chosen.items.add(new File([blob], name, { type: 'text/csv' }));
              input.files = chosen.files;
              input.dispatchEvent(new Event('change', { bubbles: true }));
              return blob.size;
            };)JS";
        // A file too big to import in the window is sent to the quorvel tool beside the window,
        // named with its path.
        js_step(page_helpers + kToastLog + R"JS(
            const input = document.querySelector('[data-testid="import-file"]');
            const chosen = new DataTransfer();
            chosen.items.add(new File([new Uint8Array(52428801)], 'huge.csv', { type: 'text/csv' }));
            input.files = chosen.files;
            input.dispatchEvent(new Event('change', { bubbles: true }));
            await until(() => toasts.length > 0);
            toastWatch.disconnect();
            input.value = '';
            return { toast: toasts[0] ?? null };)JS",
                [&](bool ok, const json& r) {
                    std::error_code ec;
                    // The tool is expected to be the quorvel file in the folder of this program's
                    // own executable, read through /proc/self/exe.
                    const fs::path tool = fs::read_symlink("/proc/self/exe", ec).parent_path() / "quorvel";
                    // When no executable tool is there, the toast is expected to name the tool in
                    // general words, and only that shorter text is looked for.
                    const std::string where = !ec && ::access(tool.c_str(), X_OK) == 0 ? "the quorvel tool at " + tool.string()
                                                                                         : "the quorvel tool (built and installed beside";
                    const std::string toast = ok && r.is_object() ? r.value("toast", "") : "";
                    // The toast must start with the name and size, name the tool, and give an
                    // import command with a placeholder for the file's path and a table named
                    // after the file.
                    report("import: a file too big for the window names the quorvel tool beside it",
                           toast.rfind("'huge.csv' is 50.0 MB — too large to import in the window", 0) == 0 &&
                               toast.find("Import it with " + where) != std::string::npos &&
                               toast.find("import csv <path of huge.csv> --table huge") != std::string::npos,
                           r);
                });
        // With a file open by a bare name (made encrypted), the command names that file by its full
        // path, quoted for a shell, and asks for its passphrase: run from any folder it reaches
        // the file the window opened, never a new one there.
        const fs::path bare_target = root / "data" / "databases" / "big target.quorv";
        // Opens 'big target.quorv' by its bare name with a passphrase, so it is made under
        // relative_base, tries the huge file there, then goes back to ':memory:'.
        js_step(page_helpers + kToastLog + R"JS(
            button('New database').click();
            await until(() => !!document.querySelector('input[aria-label="Database Filename:"]'));
            setValue(document.querySelector('input[aria-label="Database Filename:"]'), 'big target.quorv');
            setValue(document.querySelector('input[aria-label="Passphrase"]'), 'selftest big target');
            button('Open or create').click();
            await until(() => (document.querySelector('[data-testid="active-db"]')?.textContent ?? '') === 'big target.quorv');
            const input = document.querySelector('[data-testid="import-file"]');
            const chosen = new DataTransfer();
            chosen.items.add(new File([new Uint8Array(52428801)], 'huge.csv', { type: 'text/csv' }));
            input.files = chosen.files;
            input.dispatchEvent(new Event('change', { bubbles: true }));
            await until(() => toasts.some((t) => t.startsWith("'huge.csv'")));
            toastWatch.disconnect();
            input.value = '';
            await window.__QUORVEL_IPC__.invoke('open_database', { path: ':memory:' });
            return { toast: toasts.find((t) => t.startsWith("'huge.csv'")) ?? null };)JS",
                [&](bool ok, const json& r) {
                    // An absent or non-string toast reads as empty, which fails the check.
                    const std::string toast = ok && r.is_object() && r["toast"].is_string() ? r["toast"].get<std::string>() : "";
                    // The path is single-quoted, for the space in it, and the command ends asking
                    // for the passphrase.
                    const std::string tail = " --table huge --db '" + bare_target.string() + "' --password";
                    // exists shows that the bare name really landed in data/databases.
                    report("import: a file too big names the open file by its full path, and --password when encrypted",
                           fs::exists(bare_target) && toast.size() > tail.size() &&
                               toast.compare(toast.size() - tail.size(), tail.size(), tail) == 0 &&
                               toast.find("the tool asks for its passphrase") != std::string::npos,
                           r);
                });
        steps.add([&, csv](std::function<void()> next) {
            *csv = owned_import_csv(6000, 7);
            next();
        });
        // Makes before_import with one row, then starts the import without waiting for it; the
        // toast record and its observer are kept on window so later steps read the same record.
        js_step(owned_helpers + kToastLog + R"JS(
            await ipc.invoke('execute_sql', { sql: 'CREATE TABLE before_import (id INTEGER PRIMARY KEY)' });
            await ipc.invoke('execute_sql', { sql: 'INSERT INTO before_import (id) VALUES (1)' });
            window.__owned = { toasts, toastWatch, size: await choose('selftest_owned.csv') };
            return true;)JS", [](bool, const json&) {});
        // Waits until the import's first INSERT is held, so the next step sees the import mid-run.
        wait_for([&] { return import_gate.was_reached(); });
        // A Workbench statement and an open of other.quorv are tried while the first INSERT is
        // still held; the open's answer comes back as a toast.
        js_step(owned_helpers + R"JS(
            // The bar is redrawn at most once a second: it comes to the first piece's share.
            const want = String(Math.floor(131072 * 100 / window.__owned.size));
            await until(() => document.querySelector('[role="progressbar"]')?.getAttribute('aria-valuenow') === want);
            const bar = document.querySelector('[role="progressbar"]');
            const r = { size: window.__owned.size, now: bar?.getAttribute('aria-valuenow') ?? null,
                        label: document.querySelector('[data-testid="import-progress"]')?.textContent ?? null };
            r.workbench = await runInEditor('CREATE TABLE keepme (id INTEGER PRIMARY KEY)');
            button('New database').click();
            await until(() => !!document.querySelector('input[aria-label="Database Filename:"]'));
            setValue(document.querySelector('input[aria-label="Database Filename:"]'), )JS" + js_string(other.string()) + R"JS();
            button('Open or create').click();
            await until(() => window.__owned.toasts.length > 0);
            r.switchToast = window.__owned.toasts.at(-1) ?? null;
            r.stillImporting = !!document.querySelector('[role="progressbar"]');
            return r;)JS",
                [&](bool ok, const json& r) {
                    const long size = ok ? r.value("size", 0L) : 0L;
                    // The same integer division the page does: a 500,000-byte file gives 131072 ×
                    // 100 / 500000 = 26.
                    const long share = size > 0 ? 131072L * 100 / size : -1;
                    // The refusal names the table and the share read, and must start both the
                    // Workbench status (after 'Statement failed: ') and the switch's toast.
                    const std::string refusal = "An import into 'selftest_owned' is running (" + std::to_string(share) + "% read)";
                    report("import: a progress bar shows the share of the file read while it runs",
                           import_gate.was_reached() && ok && r.value("now", "") == std::to_string(share) &&
                               r.value("label", "").find("Importing into 'selftest_owned': " + std::to_string(share) + "% of the file read") !=
                                   std::string::npos,
                           r);
                    report("import: a Workbench statement and a switch of database meanwhile are refused, saying why",
                           ok && r.value("workbench", "").rfind("Statement failed: " + refusal, 0) == 0 &&
                               r.value("switchToast", "").rfind(refusal, 0) == 0 && r.value("stillImporting", false),
                           r);
                });
        // Closing the window mid-import asks first, as a browser tab does; "stay" keeps it.
        steps.add([&](std::function<void()> next) {
            // Asks to close window 0 while the INSERT is still held; confirm_close records the
            // question and answers stay.
            control->request_close(0);
            next();
        });
        // Waits until the window has asked.
        wait_for([&] { return !close_questions.empty(); });
        steps.add([&](std::function<void()> next) {
            // One question, still one window, and the question opening with the import's own text.
            report("import: closing the window meanwhile asks first, and staying keeps the window and the import",
                   close_questions.size() == 1 && control->window_count() == 1 &&
                       close_questions[0].rfind("An import into 'selftest_owned' is running (", 0) == 0,
                   close_questions);
            // Releases the held INSERT: the import runs on until the engine refuses its last row.
            import_gate.let_go();
            next();
        });
        // Waits for the bar to go and the refusal toast, then checks the import's table is gone,
        // the table made before stays, and that the Workbench runs and keeps statements again.
        js_step(owned_helpers + R"JS(
            const toasts = window.__owned.toasts;
            await untilLong(() => !document.querySelector('[role="progressbar"]') && toasts.some((t) => t.startsWith("Could not create 'selftest_owned'")));
            const r = { toasts: [...toasts], imported: await count('selftest_owned'), before: await count('before_import') };
            r.keep = [await runInEditor('CREATE TABLE keepme (id INTEGER PRIMARY KEY)'), await runInEditor('INSERT INTO keepme (id) VALUES (1)')];
            r.kept = await count('keepme');
            window.__owned.toastWatch.disconnect();
            return r;)JS",
                [&](bool ok, const json& r) {
                    // An unparsed answer gives no toasts, which fails the check.
                    const json toasts = ok ? r.value("toasts", json::array()) : json::array();
                    bool refused = false;
                    for (const auto& t : toasts)
                        refused = refused || (t.is_string() && t.get<std::string>().rfind("Could not create 'selftest_owned' in the engine: ", 0) == 0);
                    // imported is count's error text for the missing table; before and kept must
                    // each hold their one row, and neither keepme statement may have failed.
                    report("import: a refused import is rolled back alone; statements after it run and stay",
                           ok && refused && r.value("imported", "").find("does not exist") != std::string::npos &&
                               r.value("before", 0) == 1 && r.value("kept", 0) == 1 &&
                               r.value("keep", json::array()).dump().find("Statement failed") == std::string::npos,
                           r);
                });

        // Filled by the next check's judge and read by the later transaction checks, so it is
        // shared by pointer.
        auto transaction_db = std::make_shared<std::string>();  // the database the window had open then
        // A transaction begun in the workbench shows as open, its statements are not called
        // committed, and closing the window asks first; once it ends, neither shows nor asks.
        js_step(owned_helpers + R"JS(
            const notice = () => document.querySelector('[data-testid="transaction-open"]')?.textContent ?? null;
            const plan = () => document.querySelector('[data-testid="plan-line"]')?.textContent ?? '';
            const r = { begin: await runInEditor('BEGIN'), insert: await runInEditor('INSERT INTO keepme (id) VALUES (2)') };
            r.db = document.querySelector('[data-testid="active-db"]')?.textContent ?? '';
            r.plan = plan();
            await until(() => notice() !== null);
            r.notice = notice();
            r.question = window.__quorvelCloseQuestion();
            return r;)JS",
                [&, transaction_db](bool ok, const json& r) {
                    *transaction_db = ok ? r.value("db", "") : "";
                    // The INSERT finished, the notice names the open database, and the plan line
                    // carries NATIVE_IN_TRANSACTION; these show the row is not yet committed.
                    report("transaction: the window shows it open, and its INSERT is not called committed",
                           ok && r.value("insert", "").rfind("Query finished.", 0) == 0 && !transaction_db->empty() &&
                               r.value("notice", "") == "Transaction open on " + *transaction_db +
                                                            " — COMMIT or ROLLBACK ends it; closing the window rolls it back." &&
                               r.value("plan", "").find("NATIVE_IN_TRANSACTION") != std::string::npos,
                           r);
                });
        // A second close request, now with the transaction open.
        steps.add([&](std::function<void()> next) {
            close_questions.clear();
            control->request_close(0);
            next();
        });
        wait_for([&] { return !close_questions.empty(); });
        steps.add([&, transaction_db](std::function<void()> next) {
            // The question must name the database and say the transaction is rolled back on close,
            // word for word.
            report("transaction: closing the window asks first, and staying keeps the window",
                   close_questions.size() == 1 && control->window_count() == 1 &&
                       close_questions[0] == "A transaction is open on " + *transaction_db +
                                                 ". Closing the window rolls it back, and none of its changes are kept. Close anyway?",
                   close_questions);
            // Cleared so the final close check starts with no questions.
            close_questions.clear();
            next();
        });
        // Opening another database would close this one with the transaction: the page asks, as
        // the close does; Stay keeps the database and its transaction.
        const std::string open_other = R"JS(
            const question = () => document.querySelector('[role="alertdialog"] .confirm-text')?.textContent ?? null;
            const answer = (label) => [...document.querySelectorAll('[role="alertdialog"] button')].find((b) => b.textContent.trim() === label).click();
            const openOther = async (path) => {
              if (!document.querySelector('input[aria-label="Database Filename:"]')) button('New database').click();
              await until(() => !!document.querySelector('input[aria-label="Database Filename:"]'));
              setValue(document.querySelector('input[aria-label="Database Filename:"]'), path);
              button('Open or create').click();
              await until(() => question() !== null);
              return question();
            };
            const activeDb = () => document.querySelector('[data-testid="active-db"]')?.textContent ?? '';)JS";
        // Tries other.quorv while the transaction is open and answers Stay; keepme then holds 2
        // rows, its committed one and the transaction's.
        js_step(owned_helpers + open_other + R"JS(
            const r = { asked: await openOther()JS" + js_string(other.string()) + R"JS() };
            answer('Stay');
            await until(() => question() === null);
            r.db = activeDb();
            r.notice = document.querySelector('[data-testid="transaction-open"]')?.textContent ?? null;
            r.open = await ipc.invoke('transaction_open', {});
            r.rows = await count('keepme');
            return r;)JS",
                [&, transaction_db](bool ok, const json& r) {
                    // The question names both databases; after Stay the database, the notice and
                    // transaction_open must show the transaction still there.
                    report("transaction: opening another database asks first, and Stay keeps the database and the transaction",
                           ok && r.value("asked", "") == "A transaction is open on " + *transaction_db + ". Opening " + other.string() +
                                                          " rolls it back, and none of its changes are kept. Open anyway?" &&
                               r.value("db", "") == *transaction_db && r.value("open", false) && r.value("rows", 0) == 2 &&
                               r.value("notice", "").rfind("Transaction open on " + *transaction_db + " — ", 0) == 0,
                           r);
                });
        // ROLLBACK in the editor ends the transaction: the notice and the close question go, and
        // keepme is back to one row.
        js_step(owned_helpers + R"JS(
            const r = { rollback: await runInEditor('ROLLBACK') };
            await until(() => !document.querySelector('[data-testid="transaction-open"]'));
            r.notice = document.querySelector('[data-testid="transaction-open"]')?.textContent ?? null;
            r.plan = document.querySelector('[data-testid="plan-line"]')?.textContent ?? '';
            r.question = window.__quorvelCloseQuestion();
            r.kept = await count('keepme');
            return r;)JS",
                [&](bool ok, const json& r) {
                    // The plan line must begin with NATIVE_ROLLBACK.
                    report("transaction: after ROLLBACK nothing shows, closing would not ask, and the row is gone",
                           ok && r.value("rollback", "").rfind("Query finished.", 0) == 0 && r["notice"].is_null() &&
                               r["question"].is_null() && r.value("kept", 0) == 1 &&
                               r.value("plan", "").rfind("NATIVE_ROLLBACK", 0) == 0,
                           r);
                });
        // A "yes" opens the other database; the transaction's row is gone from the file it was
        // in, and the page says it was rolled back.
        const fs::path tx_file = root / "tx.quorv";
        // In tx.quorv: a table, a BEGIN and an insert, then ':memory:' opened with Open anyway;
        // reopening tx.quorv then shows pending empty.
        js_step(owned_helpers + open_other + kToastLog + R"JS(
            const r = {};
            const reach = async (path) => {
              if (!document.querySelector('input[aria-label="Database Filename:"]')) button('New database').click();
              await until(() => !!document.querySelector('input[aria-label="Database Filename:"]'));
              setValue(document.querySelector('input[aria-label="Database Filename:"]'), path);
              button('Open or create').click();
              return until(() => activeDb() === path);
            };
            await reach()JS" + js_string(tx_file.string()) + R"JS();
            await runInEditor('CREATE TABLE pending (id INTEGER PRIMARY KEY)');
            await runInEditor('BEGIN');
            r.insert = await runInEditor('INSERT INTO pending (id) VALUES (1)');
            await until(() => !!document.querySelector('[data-testid="transaction-open"]'));
            toasts.length = 0;  // only what the open over the transaction says
            r.asked = await openOther(':memory:');
            answer('Open anyway');
            await until(() => activeDb() === ':memory:' && toasts.length > 0);
            r.toasts = [...toasts];
            toastWatch.disconnect();
            await until(() => !document.querySelector('[data-testid="transaction-open"]'));
            r.notice = document.querySelector('[data-testid="transaction-open"]')?.textContent ?? null;
            r.open = await ipc.invoke('transaction_open', {});
            await reach()JS" + js_string(tx_file.string()) + R"JS();
            r.rows = await count('pending');
            await reach(':memory:');
            return r;)JS",
                [&, tx_file](bool ok, const json& r) {
                    // Exactly one toast naming the rolled-back transaction, no notice,
                    // transaction_open false, and 0 rows back in tx.quorv.
                    report("transaction: yes to opening another database rolls it back and says so",
                           ok && r.value("asked", "") == "A transaction is open on " + tx_file.string() +
                                                          ". Opening :memory: rolls it back, and none of its changes are kept. Open anyway?" &&
                               r.value("toasts", json::array()) ==
                                   json::array({"Opened ':memory:' in the native engine. The transaction open on " + tx_file.string() +
                                                " was rolled back; none of its changes were kept."}) &&
                               r["notice"].is_null() && !r.value("open", true) && r.value("rows", -1) == 0,
                           r);
                });

        // Another opener than the page (a direct command, as a second window could send) replaces
        // the database while an import runs: the import's statements after it are refused, and the
        // other file's table of the same name gets none of its rows.
        steps.add([&, csv](std::function<void()> next) {
            // Makes the gate hold the first marked statement again.
            import_gate.rearm();
            *csv = owned_import_csv(6000, 999999);
            next();
        });
        // other.quorv gets a table of the import's name, then the page goes back to ':memory:' and
        // starts the import there.
        js_step(owned_helpers + kToastLog + R"JS(
            await ipc.invoke('open_database', { path: )JS" + js_string(other.string()) + R"JS( });
            await ipc.invoke('execute_sql', { sql: 'CREATE TABLE selftest_switch (id INTEGER PRIMARY KEY, label TEXT, score REAL)' });
            await ipc.invoke('open_database', { path: ':memory:' });
            window.__switch = { toasts, toastWatch };
            await choose('selftest_switch.csv');
            return true;)JS", [](bool, const json&) {});
        // The import's first INSERT is now held.
        wait_for([&] { return import_gate.was_reached(); });
        // Sent now, it waits behind the held statement on the command thread and runs before the
        // import's next one.
        js_step(R"JS(
            window.__switch.opened = window.__QUORVEL_IPC__.invoke('open_database', { path: )JS" + js_string(other.string()) + R"JS( });
            return true;)JS", [](bool, const json&) {});
        steps.add([&](std::function<void()> next) {
            // The open sent while holding now runs first, then the import's next statement meets
            // the replaced database.
            import_gate.let_go();
            next();
        });
        js_step(owned_helpers + R"JS(
            const r = { opened: await window.__switch.opened };
            const toasts = window.__switch.toasts;
            await untilLong(() => !document.querySelector('[role="progressbar"]') && toasts.some((t) => t.startsWith("Could not create 'selftest_switch'")));
            r.toasts = [...toasts];
            r.otherRows = await count('selftest_switch');
            window.__switch.toastWatch.disconnect();
            return r;)JS",
                [&](bool ok, const json& r) {
                    // kDatabaseReplaced is the engine text the import's refusal must carry.
                    const std::string said = "Could not create 'selftest_switch' in the engine: " + std::string(studio::kDatabaseReplaced);
                    // The import's transaction ended with the database it was open on, and the open says so.
                    bool good = ok &&
                                r.value("opened", "") == "Connected to QuorvelDB. The transaction open on :memory: was rolled "
                                                         "back; none of its changes were kept" &&
                                r.value("otherRows", -1) == 0;
                    // The refusal toast may come among others, so any toast equal to it counts.
                    bool told = false;
                    for (const auto& t : ok ? r.value("toasts", json::array()) : json::array())
                        told = told || (t.is_string() && t.get<std::string>() == said);
                    // The open must report the rollback of the import's transaction, and
                    // other.quorv's table must hold no rows.
                    report("import: a database opened while it runs gets none of its rows, and the page says why", good && told, r);
                });
        // Back to ':memory:' so later checks start from it.
        js_step(R"JS(await window.__QUORVEL_IPC__.invoke('open_database', { path: ':memory:' }); return true;)JS",
                [](bool, const json&) {});
        steps.add([&, csv](std::function<void()> next) {
            // Frees the import CSV's memory.
            csv->clear();
            csv->shrink_to_fit();
            next();
        });

        // Builds train.quorv with pairs and clean, leaves it by opening ':memory:', then exports
        // pairs by path; the value must come as an object.
        js_step("const ipc = window.__QUORVEL_IPC__;\n"
                "await ipc.invoke('open_database', { path: " + js_string(train.string()) + " });\n"
                "await ipc.invoke('execute_sql', { sql: 'CREATE TABLE pairs (instruction TEXT, output TEXT)' });\n"
                "await ipc.invoke('execute_sql', { sql: \"INSERT INTO pairs (instruction, output) VALUES ('q1', 'a1')\" });\n"
                "await ipc.invoke('execute_sql', { sql: 'CREATE TABLE clean (id INTEGER PRIMARY KEY, question TEXT)' });\n"
                "await ipc.invoke('execute_sql', { sql: \"INSERT INTO clean (id, question) VALUES (1, 'q')\" });\n"
                "await ipc.invoke('open_database', { path: ':memory:' });\n"
                "const e = await ipc.invoke('forge_export_dataset', { databasePath: " + js_string(train.string()) +
                    ", tableName: 'pairs' });\n"
                "return { type: typeof e, fileName: e.fileName, rows: e.source && e.source.rows };",
                [](bool ok, const json& r) {
                    // The file name is made from the table's name, and the source reports the one
                    // inserted row.
                    report("export arrives as an object",
                           ok && r.value("type", "") == "object" && r.value("fileName", "") == "quorvel-pairs.jsonl" &&
                               r.value("rows", 0) == 1,
                           r);
                });

        // refusal turns a rejection into its message, marking any rejection that is not an Error
        // object.
        js_step(R"JS(
            const ipc = window.__QUORVEL_IPC__;
            const refusal = async (p) => { try { await p; return 'resolved'; }
                                           catch (e) { return (e instanceof Error ? '' : 'not an Error: ') + e.message; } };
            return {
              unknown: await refusal(ipc.invoke('drop_everything', {})),
              missing: await refusal(ipc.invoke('open_database', {})),
              failing: await refusal(ipc.invoke('execute_sql', { sql: 'SELECT * FROM no_such_table' })),
            };)JS",
                [&](bool ok, const json& r) {
                    // The exact texts the commands layer gives for an unknown command and a
                    // missing key.
                    report("unknown command rejects", ok && r.value("unknown", "") == "Command drop_everything not found", r);
                    report("missing key rejects",
                           ok && r.value("missing", "") == "command open_database missing required key path", r);
                    // Rejects with the same engine text the probe AppState saw at start.
                    report("failing statement rejects with the engine text",
                           ok && r.value("failing", "") == failing_statement_text,
                           {{"page", r}, {"native", failing_statement_text}});
                });

        // Reads three headers for the index and for a path that does not exist; the fallback must
        // carry the same policy.
        js_step(R"JS(
            const h = async (p) => { const r = await fetch(p); return { csp: r.headers.get('content-security-policy'),
                nosniff: r.headers.get('x-content-type-options'), type: r.headers.get('content-type') }; };
            return { index: await h('/index.html'), fallback: await h('/no/such/page') };)JS",
                [](bool ok, const json& r) {
                    // The policy must be the library's constant, word for word.
                    std::string policy(assets::kContentSecurityPolicy);
                    bool good = ok && r["index"].value("csp", "") == policy && r["fallback"].value("csp", "") == policy &&
                                r["index"].value("nosniff", "") == "nosniff";
                    report("policy header on the index and a fallback", good, r);
                });

        // eval, an outside fetch and WebAssembly in the page and in a frame of it.
        const std::string refusals_in = R"JS(
            const probe = async (w) => {
              const out = {};
              try { w.eval('1'); out.eval = 'ran'; } catch (e) { out.eval = e.name; }
              const violations = [];
              w.document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
              try { await w.fetch('http://127.0.0.1:9/outside'); out.fetch = 'fetched'; } catch (e) { out.fetch = e.name; }
              await new Promise((r) => setTimeout(r, 100));
              out.violations = violations;
              const bytes = new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0]);
              const W = w.WebAssembly;
              const names = {};
              for (const [name, call] of [['compile', () => W.compile(bytes)], ['instantiate', () => W.instantiate(bytes)],
                   ['compileStreaming', () => W.compileStreaming(new w.Response(bytes, { headers: { 'content-type': 'application/wasm' } }))],
                   ['instantiateStreaming', () => W.instantiateStreaming(new w.Response(bytes, { headers: { 'content-type': 'application/wasm' } }))],
                   ['Module', async () => new W.Module(bytes)]]) {
                try { await call(); names[name] = 'compiled'; }
                catch (e) { names[name] = (e instanceof W.CompileError ? 'CompileError: ' : e.name + ': ') + e.message; }
              }
              out.wasm = names;
              return out;
            };
            const frame = document.createElement('iframe');
            const loaded = new Promise((r) => frame.onload = r);
            frame.src = '/__selftest/frame.html';
            document.body.appendChild(frame);
            await loaded;
            const worker = new Worker('/__selftest/worker.js');
            const fromWorker = await new Promise((r) => { worker.onmessage = (e) => r(e.data); worker.postMessage(1); });
            worker.terminate();
            return { page: await probe(window), frame: await probe(frame.contentWindow), worker: fromWorker,
                     frameBridge: typeof frame.contentWindow.__QUORVEL_IPC__ };)JS";
        // The same probe runs in the page and in a same-origin frame, and the worker posts its own
        // results.
        js_step(refusals_in, [](bool ok, const json& r) {
            // Each of the five WebAssembly entry points must fail with a CompileError whose
            // message is the refusal text.
            const std::string refused = std::string("CompileError: ") + std::string(assets::kWasmRefusedMessage);
            for (const char* where : {"page", "frame"}) {
                const json& p = ok ? r.value(where, json::object()) : json::object();
                report(std::string("eval refused in the ") + where, p.value("eval", "") == "EvalError", p);
                // A fetch counts as refused only when it threw a TypeError and the policy reported
                // at least one violation.
                bool fetch_refused = p.value("fetch", "") == "TypeError" && p["violations"].is_array() &&
                                     !p["violations"].empty();
                report(std::string("outside fetch refused in the ") + where, fetch_refused, p);
                // All five entry points must have been tried.
                bool all = p["wasm"].is_object() && p["wasm"].size() == 5;
                if (all)
                    for (auto& [k, v] : p["wasm"].items()) all = all && v == refused;
                report(std::string("WebAssembly refused in the ") + where, all, p.value("wasm", json()));
            }
            const json& w = ok ? r.value("worker", json::object()) : json::object();
            // A worker posts only names, so its fetch is judged by the TypeError alone.
            report("eval refused in a worker", w.value("eval", "") == "EvalError", w);
            report("outside fetch refused in a worker", w.value("fetch", "") == "TypeError", w);
            report("WebAssembly refused in a worker", w.value("wasm", "") == refused && w.value("module", "") == refused, w);
            // The frame is same-origin, yet the script defines the bridge only in the top frame.
            report("no bridge in a subframe", ok && r.value("frameBridge", "") == "undefined", r.value("frameBridge", json()));
        });

        // Writes and reads back local storage and an IndexedDB store under the app's own address.
        js_step(R"JS(
            localStorage.setItem('quorvel_selftest_v1', 'kept');
            const db = await new Promise((ok, fail) => { const q = indexedDB.open('quorvel_selftest', 1);
              q.onupgradeneeded = () => q.result.createObjectStore('s'); q.onsuccess = () => ok(q.result); q.onerror = () => fail(q.error); });
            await new Promise((ok, fail) => { const t = db.transaction('s', 'readwrite'); t.objectStore('s').put('stored', 'k');
              t.oncomplete = ok; t.onerror = () => fail(t.error); });
            const value = await new Promise((ok, fail) => { const q = db.transaction('s').objectStore('s').get('k');
              q.onsuccess = () => ok(q.result); q.onerror = () => fail(q.error); });
            db.close();
            return { local: localStorage.getItem('quorvel_selftest_v1'), indexed: value };)JS",
                [](bool ok, const json& r) {
                    report("local storage works", ok && r.value("local", "") == "kept", r);
                    report("IndexedDB works", ok && r.value("indexed", "") == "stored", r);
                });

        // A link to an outside address clicked in the page.
        js_step(R"JS(
            const a = document.createElement('a');
            a.href = 'https://example.com/outside';
            document.body.appendChild(a);
            a.click();
            return true;)JS", [](bool, const json&) {});
        // Waits until open_external was called.
        wait_for([&] { return !opened_outside.empty(); });
        js_step("return { href: location.href };",
                [&](bool ok, const json& r) {
                    // The page must stay on its index.
                    bool stayed = ok && r.value("href", "") == "quorvel://app/index.html";
                    // Exactly one outside open, with the address unchanged.
                    bool opened = opened_outside.size() == 1 && opened_outside[0] == "https://example.com/outside";
                    report("outside link opens outside and the page stays", stayed && opened,
                           {{"page", r}, {"opened", opened_outside}});
                });

        // Downloads a blob under a name holding ../../, which must land in the download folder
        // under its last part only.
        js_step(R"JS(
            const save = (name, text) => { const a = document.createElement('a');
              a.href = URL.createObjectURL(new Blob([text], { type: 'text/plain' })); a.download = name;
              document.body.appendChild(a); a.click(); };
            window.__selftestSave = save;
            save('../../etc/quorvel-export.txt', 'first');
            return true;)JS",
                [&](bool, const json&) {});
        // The second must find the first in place to be suffixed.
        wait_for([&] { return fs::exists(downloads / "quorvel-export.txt"); });
        // Same last part, so the window must number the second.
        js_step("window.__selftestSave('other/dir/quorvel-export.txt', 'second'); return true;", [](bool, const json&) {});
        // Waits for both files.
        wait_for([&] { return file_count() >= 2; });
        wait(300);  // a partial file left behind would show up now
        steps.add([&](std::function<void()> next) {
            std::vector<std::string> names;
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(downloads, ec)) names.push_back(e.path().filename().string());
            std::sort(names.begin(), names.end());
            // Sorted, so the order of the listing does not matter.
            report("downloads saved basename-only, the second suffixed",
                   names == std::vector<std::string>{"quorvel-export (1).txt", "quorvel-export.txt"}, names);
            next();
        });

        const int training = listen_on_training_port();
        std::thread training_server;
        int stop_training[2] = {-1, -1};
        // The pipe's read end is the server's stop signal; without a pipe the server is not
        // started and the check is skipped.
        if (training >= 0 && ::pipe(stop_training) == 0) {
            training_server = std::thread(serve_one_artifact, training, stop_training[0]);
            // A navigation, not a link, to the artifact address; the window must turn the
            // attachment into a download and keep the page.
            js_step("location.href = 'http://127.0.0.1:3020/api/training/artifact?id=1'; return true;",
                    [](bool, const json&) {});
            // The attachment's name lost its directories: only model.bin is looked for.
            wait_for([&] { return fs::exists(downloads / "model.bin"); });
            js_step("return { href: location.href };",
                    [&](bool ok, const json& r) {
                        std::error_code ec;
                        bool saved = fs::exists(downloads / "model.bin", ec);
                        report("artifact address becomes a download and the page stays",
                               ok && saved && r.value("href", "") == "quorvel://app/index.html",
                               {{"page", r}, {"saved", saved}});
                    });
        } else {
            // A skipped line, not counted as a failure.
            std::printf("%s\n", json({{"check", "artifact address becomes a download"}, {"skipped", true},
                                      {"detail", "port 3020 is in use"}}).dump().c_str());
        }

        // A new window on the frame page, which must not get the bridge.
        js_step(R"JS(window.open('/__selftest/frame.html', '_blank'); return true;)JS", [](bool, const json&) {});
        // Waits until the second window exists.
        wait_for([&] { return control->window_count() == 2; });
        steps.add([&](std::function<void()> next) {
            // No second window within the wait fails the check at once.
            if (control->window_count() != 2) {
                report("a second window opens without the bridge", false, {{"windows", control->window_count()}});
                next();
                return;
            }
            // Asked again until the window shows its page (it may still be on its first, empty one).
            auto attempts = std::make_shared<int>(75);
            auto ask = std::make_shared<std::function<void()>>();
            *ask = [&, next, attempts, ask] {
                control->run_js(
                    1,
                    "return { bridge: typeof window.__QUORVEL_IPC__, href: location.href, handler: typeof "
                    "(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quorvelIpc) };",
                    [&, next, attempts, ask](bool ok, std::string text) {
                        json r = ok ? json::parse(text, nullptr, false) : json(text);
                        bool loaded = ok && r.value("href", "") == "quorvel://app/__selftest/frame.html";
                        // Up to 75 tries 200 ms apart, about 15 s.
                        if (!loaded && --*attempts > 0) {
                            control->after(200, *ask);
                            return;
                        }
                        // Neither the bridge object nor the message handler may exist in the
                        // second window.
                        report("a second window opens without the bridge",
                               loaded && r.value("bridge", "") == "undefined" && r.value("handler", "") == "undefined",
                               r);
                        *ask = nullptr;
                        next();
                    });
            };
            (*ask)();
        });

        // The forge's import of a table that lacks the training columns, as a user does it: the
        // alert names the column. The preflight's own alert (no training service here) comes first.
        js_step(page_helpers + R"JS(
            button('AI Guru').click();
            await until(() => Number(document.querySelector('[data-testid="preflight"]')?.dataset.done) > 0);
            const [path, table] = document.querySelectorAll('[data-testid="db-import"] input');
            setValue(path, )JS" + js_string(train.string()) + R"JS();
            setValue(table, ' clean ');
            const before = document.querySelector('[data-testid="forge-alert"]')?.textContent ?? '';
            button('Import daripada QuorvelDB').click();
            const alertText = () => document.querySelector('[data-testid="forge-alert"]')?.textContent ?? '';
            await until(() => alertText() !== before);
            const r = { alert: alertText() };
            button('DB Studio').click();
            await until(() => !!document.querySelector('.db-studio[data-ready="true"]'));
            return r;)JS",
                [](bool ok, const json& r) {
                    // The name was given with spaces around it and is named without them; clean
                    // has id and question, so the column named is instruction.
                    report("forge import names the column the table lacks",
                           ok && r.value("alert", "") == "Table 'clean' has no column 'instruction'", r);
                });

        // Dark theme: the drop-downs must be readable as the window draws them. The side panel's
        // database picker and the workbench's templates as closed controls, and a list box of the
        // page's own styling for the options, checked on a snapshot of the window.
        auto boxes = std::make_shared<json>();
        // Switches to dark, adds a four-line list box, then gives each control's box in device
        // pixels, with how much of its right side to leave out: 28 CSS pixels for a closed
        // drop-down's arrow, 16 for the list box.
        js_step(page_helpers + R"JS(
            const toDark = buttons().find((b) => b.getAttribute('aria-label') === 'Switch to dark theme');
            if (toDark) toDark.click();
            await until(() => document.documentElement.classList.contains('dark'));
            const list = document.createElement('select');
            list.size = 4;
            list.id = 'selftest-listbox';
            for (const name of ['alpha_table', 'beta_table', 'gamma_table', 'delta_table']) {
              const o = document.createElement('option');
              o.textContent = name;
              list.appendChild(o);
            }
            document.querySelector('.db-side').prepend(list);
            const templates = [...document.querySelectorAll('select')].find((e) => e.options[0]?.textContent.startsWith('Query Templates'));
            const controls = [['database picker', document.querySelector('select[aria-label="Active database"]'), 28],
                              ['query templates', templates, 28], ['options of a list box', list, 16]];
            const out = { switched: !!toDark, dark: document.documentElement.classList.contains('dark'), ratio: devicePixelRatio, boxes: [] };
            for (const [name, el, right] of controls) {
              if (!el) { out.boxes.push({ name, missing: true }); continue; }
              el.scrollIntoView({ block: 'nearest' });
            }
            // Two frames: the theme and the new list box are painted before the snapshot.
            await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
            for (const [name, el, right] of controls) {
              if (!el) continue;
              const r = el.getBoundingClientRect();
              out.boxes.push({ name, x: r.x * devicePixelRatio, y: r.y * devicePixelRatio, w: r.width * devicePixelRatio,
                               h: r.height * devicePixelRatio, right: right * devicePixelRatio });
            }
            return out;)JS",
                [boxes](bool ok, const json& r) {
                    // Without dark mode the contrast checks below would measure the light theme.
                    report("dark theme is on for the drop-down check", ok && r.value("dark", false), r);
                    *boxes = ok && r.is_object() ? r.value("boxes", json::array()) : json::array();
                });
        steps.add([&, boxes](std::function<void()> next) {
            // One snapshot of window 0 serves every box.
            control->snapshot_pixels(0, [&, boxes, next](shell::ShellControl::Pixels px) {
                for (const json& b : *boxes) {
                    const std::string name = b.value("name", "");
                    // A missing control or an empty snapshot fails its check rather than being
                    // skipped.
                    if (b.value("missing", false) || px.argb.empty()) {
                        report("dark theme: the " + name + " is readable", false, {{"box", b}, {"pixels", px.argb.size()}});
                        continue;
                    }
                    // Coordinates are cut to whole pixels.
                    json seen = readability(px, static_cast<int>(b.value("x", 0.0)), static_cast<int>(b.value("y", 0.0)),
                                            static_cast<int>(b.value("w", 0.0)), static_cast<int>(b.value("h", 0.0)),
                                            static_cast<int>(b.value("right", 0.0)));
                    // The contrast the rules ask of normal text.
                    report("dark theme: the " + name + " is readable", seen.value("contrast", 0.0) >= 4.5,
                           {{"box", b}, {"seen", seen}});
                }
                next();
            });
        });
        // Takes the list box out again, so later checks see the page's own controls only.
        js_step(page_helpers + R"JS(
            document.getElementById('selftest-listbox')?.remove();
            return true;)JS", [](bool, const json&) {});

        // A long SELECT (a join of 250 by 200 rows on one key, 50,000 rows): the window keeps
        // answering while it runs, the page shows the running state first and the rows after. The statement is held on the command thread until the
        // running state was looked at through the window, so the order is certain, not raced.
        js_step(page_helpers + R"JS(
            const ipc = window.__QUORVEL_IPC__;
            const fill = async (table, n) => {
              await ipc.invoke('execute_sql', { sql: `CREATE TABLE ${table} (k INTEGER, v INTEGER)` });
              const rows = Array.from({ length: n }, (_, i) => `(1, ${i})`).join(', ');
              await ipc.invoke('execute_sql', { sql: `INSERT INTO ${table} (k, v) VALUES ${rows}` });
            };
            await fill('long_a', 250);
            await fill('long_b', 200);
            const editor = document.querySelector('textarea[aria-label="SQL editor"]');
            setValue(editor, 'SELECT long_a.v AS )JS" + std::string(kHeldStatementMark) + R"JS(, long_b.v AS w FROM long_a JOIN long_b ON long_a.k = long_b.k');
            await new Promise((r) => requestAnimationFrame(() => r()));
            const seen = (window.__selftestLong = {});
            const t0 = performance.now();
            const look = () => {
              if (seen.running === undefined && document.querySelector('[data-testid="result-running"]')) seen.running = performance.now() - t0;
              const status = document.querySelector('[data-testid="result-status"]')?.textContent ?? '';
              if (seen.running !== undefined && seen.result === undefined && status.startsWith('Query finished')) seen.result = performance.now() - t0;
            };
            new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true });
            button('Run Query').click();
            look();
            return true;)JS", [](bool, const json&) {});
        // Waits until the join is held.
        wait_for([&] { return gate.was_reached(); });
        auto shell_round_trip = std::make_shared<std::chrono::steady_clock::time_point>();
        steps.add([&, shell_round_trip](std::function<void()> next) {
            *shell_round_trip = std::chrono::steady_clock::now();
            next();
        });
        // resultAfterMs must still be null: no rows have come while the gate holds.
        js_step(R"JS(
            return { held: true, running: !!document.querySelector('[data-testid="result-running"]'),
                     status: document.querySelector('[data-testid="result-status"]')?.textContent ?? null,
                     runningAfterMs: window.__selftestLong.running ?? null, resultAfterMs: window.__selftestLong.result ?? null };)JS",
                [&, shell_round_trip](bool ok, const json& r) {
                    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - *shell_round_trip).count();
                    report("long SELECT: the running state shows while the statement runs",
                           gate.was_reached() && ok && r.value("running", false) && r["resultAfterMs"].is_null() &&
                               r["runningAfterMs"].is_number(),
                           {{"page", r}, {"window_answered_in_ms", ms}});
                });
        steps.add([&](std::function<void()> next) {
            // The window must still paint with the statement held.
            control->snapshot_pixels(0, [next](shell::ShellControl::Pixels px) {
                report("long SELECT: the window paints while the statement runs", !px.argb.empty(),
                       {{"width", px.width}, {"height", px.height}});
                next();
            });
        });
        steps.add([&](std::function<void()> next) {
            // Releases the join; its rows then come to the page.
            gate.let_go();
            next();
        });
        // Waits up to 1200 × 50 ms for the observer to see the finished status.
        js_step(page_helpers + R"JS(
            const status = () => document.querySelector('[data-testid="result-status"]')?.textContent ?? '';
            for (let i = 0; i < 1200 && window.__selftestLong.result === undefined; i++) await new Promise((r) => setTimeout(r, 50));
            return { status: status(), seen: window.__selftestLong };)JS",
                [](bool ok, const json& r) {
                    const json seen = ok ? r.value("seen", json::object()) : json::object();
                    // 250 × 200 rows on one key is 50,000 rows, and the running state must have
                    // been seen no later than the result.
                    report("long SELECT: its rows arrive after the running state",
                           ok && r.value("status", "").rfind("Query finished. 50,000 rows", 0) == 0 &&
                               seen["running"].is_number() && seen["result"].is_number() &&
                               seen["running"].get<double>() <= seen["result"].get<double>(),
                           r);
                });

        // Export with a file open writes that file's tables and rows under its name.
        js_step(page_helpers + R"JS(
            button('New database').click();
            await until(() => !!document.querySelector('input[aria-label="Database Filename:"]'));
            setValue(document.querySelector('input[aria-label="Database Filename:"]'), )JS" + js_string(train.string()) + R"JS();
            button('Open or create').click();
            const listed = await until(() => !!document.querySelector('[data-testid="engine-table-list"] [data-table="clean"]'));
            button('Export').click();
            return { listed, db: document.querySelector('[data-testid="active-db"]')?.textContent ?? '' };)JS",
                [](bool ok, const json& r) { report("the page opens a database file", ok && r.value("listed", false), r); });
        // The export file is named after train.quorv.
        wait_for([&] { return fs::exists(downloads / "train.quorvstudio.json"); });
        // Schemas are sorted before comparing; each table's rows must equal the rows inserted
        // earlier.
        steps.add([&](std::function<void()> next) {
            std::error_code ec;
            // Parsed without exceptions: a missing or broken file fails the check.
            json file = json::parse(std::ifstream(downloads / "train.quorvstudio.json"), nullptr, false);
            std::vector<std::string> schemas;
            if (file.is_object() && file["schemas"].is_array())
                for (const auto& t : file["schemas"]) schemas.push_back(t.value("name", ""));
            std::sort(schemas.begin(), schemas.end());
            const json pairs = json::array({{{"instruction", "q1"}, {"output", "a1"}}});
            const json clean = json::array({{{"id", 1}, {"question", "q"}}});
            bool good = file.is_object() && file.value("format", "") == "quorvel-studio-export" &&
                        file.value("vaultName", "") == "train.quorv" &&
                        schemas == std::vector<std::string>{"clean", "pairs"} && file["rowsByTable"].is_object() &&
                        file["rowsByTable"].value("pairs", json()) == pairs &&
                        file["rowsByTable"].value("clean", json()) == clean;
            report("export with a file open holds its tables and rows under its name", good,
                   {{"exists", fs::exists(downloads / "train.quorvstudio.json", ec)}, {"file", file}});
            next();
        });

        // The forge imports a table of the database the window has open, through the window's
        // own handle (its lock would refuse a second one). With no training service here, the
        // import's next step, the validation, is what fails.
        js_step(page_helpers + R"JS(
            const ipc = window.__QUORVEL_IPC__;
            const direct = await ipc.invoke('forge_export_dataset', { databasePath: )JS" + js_string(train.string()) + R"JS(, tableName: 'pairs' });
            button('AI Guru').click();
            await until(() => Number(document.querySelector('[data-testid="preflight"]')?.dataset.done) > 0);
            const [path, table] = document.querySelectorAll('[data-testid="db-import"] input');
            setValue(path, )JS" + js_string(train.string()) + R"JS();
            setValue(table, 'pairs');
            const alertText = () => document.querySelector('[data-testid="forge-alert"]')?.textContent ?? '';
            const before = alertText();
            button('Import daripada QuorvelDB').click();
            await until(() => alertText() !== before);
            const r = { alert: alertText(), rows: direct.source && direct.source.rows, db: direct.source && direct.source.databaseName };
            button('DB Studio').click();
            await until(() => !!document.querySelector('.db-studio[data-ready="true"]'));
            return r;)JS",
                [](bool ok, const json& r) {
                    // The direct export names the database by its file name; the page's import
                    // then fails at the validation, for lack of a training service, with that
                    // alert.
                    report("forge imports a table of the database open in the window",
                           ok && r.value("rows", 0) == 1 && r.value("db", "") == "train.quorv" &&
                               r.value("alert", "") == "Backend latihan tidak dapat dicapai",
                           r);
                });

        // An encrypted file: made by "New database" with a passphrase, then opened again as a
        // user would, first without it, then with a wrong one, then with the right one.
        const fs::path sealed = root / "sealed.quorv";
        const std::string passphrase = "selftest correct horse";
        // openForm fills the New database form with a path and a passphrase, opening it first if
        // it is closed; unlockMessage is null while no unlock form shows.
        const std::string open_form = page_helpers + R"JS(
            const openForm = async (path, pass) => {
              if (!document.querySelector('input[aria-label="Database Filename:"]')) button('New database').click();
              await until(() => !!document.querySelector('input[aria-label="Database Filename:"]'));
              setValue(document.querySelector('input[aria-label="Database Filename:"]'), path);
              setValue(document.querySelector('input[aria-label="Passphrase"]'), pass);
              button('Open or create').click();
            };
            const activeDb = () => document.querySelector('[data-testid="active-db"]')?.textContent ?? '';
            const unlockMessage = () => document.querySelector('[data-testid="unlock-message"]')?.textContent ?? null;)JS";
        // Creates sealed.quorv with the passphrase, makes and fills vaulted, then goes back to
        // ':memory:'.
        js_step(open_form + R"JS(
            await openForm()JS" + js_string(sealed.string()) + ", " + js_string(passphrase) + R"JS();
            const opened = await until(() => activeDb() === )JS" + js_string(sealed.string()) + R"JS();
            const ipc = window.__QUORVEL_IPC__;
            const made = opened ? await ipc.invoke('execute_sql', { sql: "CREATE TABLE vaulted (id INTEGER PRIMARY KEY, note TEXT)" }) : null;
            if (opened) await ipc.invoke('execute_sql', { sql: "INSERT INTO vaulted (id, note) VALUES (1, 'kept')" });
            await openForm(':memory:', '');
            await until(() => activeDb() === ':memory:');
            return { opened, made, db: activeDb(), toast: document.querySelector('.toast')?.textContent ?? null };)JS",
                [](bool ok, const json& r) {
                    // made is execute_sql's text; the page must end on ':memory:'.
                    report("new database with a passphrase opens",
                           ok && r.value("opened", false) && r["made"].is_string() && r.value("db", "") == ":memory:", r);
                });
        steps.add([&](std::function<void()> next) {
            // Only a file that is there is tried: an open would make a plain one.
            std::error_code ec;
            // An open of a missing path would make a plain file, so only a file that is there is
            // tried.
            const bool made = fs::is_regular_file(sealed, ec);
            std::ifstream in(sealed, std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::string refusal = "no file";
            bool asks = false;
            if (made) {
                // Opened with no key, an encrypted file refuses with EncryptionKeyRequired.
                auto plain = Database::open(sealed.string());
                asks = !plain.ok() && plain.error().kind() == EngineError::Kind::EncryptionKeyRequired;
                refusal = plain.ok() ? std::string("opened without a passphrase") : plain.error().message();
            }
            // The table's name must not appear in the file's raw bytes.
            report("new database with a passphrase is an encrypted file",
                   made && asks && bytes.find("vaulted") == std::string::npos, {{"refusal", refusal}, {"bytes", bytes.size()}});
            next();
        });
        // Opens sealed.quorv without a passphrase, then with a wrong one, then the right one,
        // through the unlock form.
        js_step(open_form + R"JS(
            const r = {};
            await openForm()JS" + js_string(sealed.string()) + R"JS(, '');
            await until(() => unlockMessage() !== null);
            r.asked = unlockMessage();
            const field = () => document.querySelector('input[aria-label="Database passphrase"]');
            const submit = (pass) => {
              if (!field()) return;
              setValue(field(), pass);
              [...document.querySelectorAll('[data-testid="unlock-form"] button')].find((b) => b.textContent.trim() === 'Open').click();
            };
            submit('not the passphrase');
            await until(() => unlockMessage() !== r.asked);
            r.wrong = unlockMessage();
            r.fieldAfterWrong = field()?.value ?? null;
            r.dbAfterWrong = activeDb();
            submit()JS" + js_string(passphrase) + R"JS();
            await until(() => unlockMessage() === null && !!document.querySelector('[data-testid="engine-table-list"] [data-table="vaulted"]'));
            r.formGone = unlockMessage() === null;
            r.db = activeDb();
            r.rows = JSON.parse(await window.__QUORVEL_IPC__.invoke('execute_sql', { sql: 'SELECT note FROM vaulted' }));
            const stored = [];
            for (const s of [localStorage, sessionStorage])
              for (let i = 0; i < s.length; i++) stored.push(s.getItem(s.key(i)) ?? '');
            r.passphraseStored = stored.some((v) => v.includes()JS" + js_string(passphrase) + R"JS());
            await openForm(':memory:', '');
            await until(() => activeDb() === ':memory:');
            return r;)JS",
                [&](bool ok, const json& r) {
                    report("encrypted file: opening it asks for its passphrase",
                           ok && r.value("asked", "") == studio::kPassphraseRequired, r);
                    // The field is emptied after the wrong try and the window stays on ':memory:'.
                    report("encrypted file: a wrong passphrase says so and the form stays",
                           ok && r.value("wrong", "") == studio::kWrongPassphrase && r.value("fieldAfterWrong", "x") == "" &&
                               r.value("dbAfterWrong", "") == ":memory:",
                           r);
                    // passphraseStored checks every local and session storage value for the
                    // passphrase.
                    report("encrypted file: the right passphrase opens it",
                           ok && r.value("formGone", false) && r.value("db", "") == sealed.string() &&
                               r.value("rows", json()).dump().find("kept") != std::string::npos &&
                               !r.value("passphraseStored", true),
                           r);
                });

        // A switch to the AI module and back keeps the editor's text and its result.
        js_step(page_helpers + R"JS(
            const editor = () => document.querySelector('textarea[aria-label="SQL editor"]');
            const status = () => document.querySelector('[data-testid="result-status"]')?.textContent ?? '';
            setValue(editor(), 'SELECT 42 AS answer;');
            button('Run Query').click();
            await until(() => status().startsWith('Query finished. 1 row'));
            button('AI Guru').click();
            await until(() => !!document.querySelector('.ai-guru'));
            const left = !document.querySelector('textarea[aria-label="SQL editor"]');
            button('DB Studio').click();
            await until(() => !!document.querySelector('.db-studio[data-ready="true"]') && !!editor());
            return { left, text: editor()?.value ?? null, status: status(), cell: document.querySelector('.tv-row [role="cell"]')?.textContent ?? null };)JS",
                [](bool ok, const json& r) {
                    // The editor was gone in the AI module, and the text, status and single cell
                    // came back.
                    report("a switch of module keeps the editor's text and result",
                           ok && r.value("left", false) && r.value("text", "") == "SELECT 42 AS answer;" &&
                               r.value("status", "").rfind("Query finished. 1 row", 0) == 0 && r.value("cell", "") == "42",
                           r);
                });

        // What the page saves out of the encrypted file says so and is the user's own (0600).
        js_step(open_form + kToastLog + R"JS(
            await openForm()JS" + js_string(sealed.string()) + ", " + js_string(passphrase) + R"JS();
            await until(() => activeDb() === )JS" + js_string(sealed.string()) + R"JS( && !!document.querySelector('[data-testid="engine-table-list"] [data-table="vaulted"]'));
            setValue(document.querySelector('textarea[aria-label="SQL editor"]'), 'SELECT * FROM vaulted;');
            button('Run Query').click();
            await until(() => (document.querySelector('[data-testid="result-status"]')?.textContent ?? '').startsWith('Query finished. 1 row'));
            const storage = [...document.querySelectorAll('[role="tab"]')].find((b) => b.textContent.includes('Storage Diagnostics'));
            storage.click();
            await until(() => !!document.querySelector('[data-testid="storage-commands"]'));
            const commands = document.querySelector('[data-testid="storage-commands"]').textContent;
            [...document.querySelectorAll('[role="tab"]')].find((b) => b.textContent.includes('SQL Workbench')).click();
            await until(() => !!button('Download JSON'));
            button('Download JSON').click();
            await until(() => toasts.some((t) => t.startsWith('Saved the result as JSON file')));
            button('Export').click();
            await until(() => toasts.some((t) => t.startsWith('Exported')));
            // A second export of the same database: the window numbers it and keeps its ending.
            button('Export').click();
            await until(() => toasts.filter((t) => t.startsWith('Exported')).length === 2);
            // The window says the name it wrote; the toast then names that file.
            const numbered = await until(() => toasts.some((t) => t.startsWith('Exported') && t.includes('file sealed (1).quorvstudio.json (')));
            toastWatch.disconnect();
            await openForm(':memory:', '');
            await until(() => activeDb() === ':memory:');
            return { toasts, commands, numbered };)JS",
                [&](bool ok, const json& r) {
                    const json toasts = ok && r.contains("toasts") ? r["toasts"] : json::array();
                    // True when the first toast starting with head also says 'this file is not'.
                    const auto said = [&](const std::string& head) {
                        for (const auto& t : toasts)
                            if (t.is_string() && t.get<std::string>().rfind(head, 0) == 0)
                                return t.get<std::string>().find("this file is not") != std::string::npos;
                        return false;
                    };
                    const std::string word = sealed.string();
                    // Both maintenance commands give the file's path and end with --password.
                    report("encrypted file: the maintenance commands ask for its passphrase",
                           ok && r.value("commands", "") == "quorvel " + word + " --checkpoint --password\nquorvel " + word +
                                                                 " --vacuum --password",
                           r);
                    report("encrypted file: download and export say where and that the file is not encrypted",
                           said("Saved the result as JSON file") && said("Exported 1 row"), r);
                    // numbered is true when a toast named 'sealed (1).quorvstudio.json'.
                    report("a second export's toast names the file the window wrote", ok && r.value("numbered", false), r);
                });
        // Both downloads, which the window places in whichever order they finish.
        wait_for([&] {
            std::error_code ec;
            bool result_file = false;
            // The query result file's name carries a variable part, so only its prefix is matched.
            for (auto it = fs::directory_iterator(downloads, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
                result_file = result_file || it->path().filename().string().rfind("quorvel_query_result_", 0) == 0;
            return result_file && fs::exists(downloads / "sealed.quorvstudio.json") &&
                   fs::exists(downloads / "sealed (1).quorvstudio.json");
        });
        steps.add([&](std::function<void()> next) {
            std::error_code ec;
            json modes = json::object();
            bool good = fs::exists(downloads / "sealed.quorvstudio.json", ec) &&
                        fs::exists(downloads / "sealed (1).quorvstudio.json", ec);
            bool result_file = false;
            for (auto it = fs::directory_iterator(downloads, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
                const std::string name = it->path().filename().string();
                const bool sealed_file = name == "sealed.quorvstudio.json" || name == "sealed (1).quorvstudio.json" ||
                                         name.rfind("quorvel_query_result_", 0) == 0;
                // The existing note covers staging folders; any one found fails the check.
                if (name.rfind(".quorvel-download-", 0) == 0) good = false;  // a staging folder left behind
                if (!sealed_file) continue;
                struct stat st {};
                // A failed stat gives 0, which fails the 0600 test.
                const unsigned mode = ::stat(it->path().c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
                modes[name] = mode;
                if (name.rfind("quorvel_query_result_", 0) == 0) result_file = true;
                if (mode != 0600) good = false;
            }
            // result_file makes sure the query result download was among the files checked.
            report("encrypted file: what the page saves is readable by its owner only", good && result_file, modes);
            next();
        });
        // The second export, chosen in Import under the name the window gave it, comes back whole.
        steps.add([&, csv](std::function<void()> next) {
            // The numbered export is served as the import file, so choose() offers it.
            std::ifstream in(downloads / "sealed (1).quorvstudio.json", std::ios::binary);
            *csv = std::string(std::istreambuf_iterator<char>(in), {});
            next();
        });
        // Chosen as a file in Import, the export comes back as one table with one row.
        js_step(owned_helpers + kToastLog + R"JS(
            await choose('sealed (1).quorvstudio.json');
            await untilLong(() => toasts.length > 0);
            toastWatch.disconnect();
            return { toasts, rows: await count('vaulted') };)JS",
                [](bool ok, const json& r) {
                    // Exactly this one toast, and vaulted's one row.
                    report("a second export is imported back",
                           ok && r.value("toasts", json::array()) ==
                                     json::array({"Imported 1 table (1 row) from 'sealed (1).quorvstudio.json'."}) &&
                               r.value("rows", 0) == 1,
                           r);
                });
        steps.add([&, csv](std::function<void()> next) {
            // Empties the served file.
            csv->clear();
            next();
        });

        // Where the window cannot save an encrypted database's file owner-only (here its download
        // folder cannot be made: a file stands in its place), the page says so after its "Saved".
        steps.add([&](std::function<void()> next) {
            std::error_code ec;
            // The real folder is moved aside, and a plain file at its path stops the window from
            // making the folder.
            fs::rename(downloads, root / "downloads.kept", ec);
            std::ofstream(downloads) << "not a folder";
            next();
        });
        // An export while sealed.quorv is open: the page waits up to 1200 × 50 ms for the toast
        // saying nothing was saved.
        js_step(open_form + kToastLog + R"JS(
            await openForm()JS" + js_string(sealed.string()) + ", " + js_string(passphrase) + R"JS();
            await until(() => activeDb() === )JS" + js_string(sealed.string()) + R"JS( && !!document.querySelector('[data-testid="engine-table-list"] [data-table="vaulted"]'));
            button('Export').click();
            for (let i = 0; i < 1200 && !toasts.some((t) => t.startsWith('The window could not save')); i++) await new Promise((r) => setTimeout(r, 50));
            toastWatch.disconnect();
            await openForm(':memory:', '');
            await until(() => activeDb() === ':memory:');
            return { toasts };)JS",
                [](bool ok, const json& r) {
                    const json toasts = ok ? r.value("toasts", json::array()) : json::array();
                    bool said = false;
                    for (const auto& t : toasts)
                        said = said || (t.is_string() && t.get<std::string>() ==
                                                            "The window could not save sealed.quorvstudio.json in your download "
                                                            "folder: nothing was saved.");
                    // The exact toast must appear among the page's toasts.
                    report("encrypted file: a file the window could not save is said on the page", said, r);
                });
        steps.add([&](std::function<void()> next) {
            // Removes the plain file and puts the real folder back.
            std::error_code ec;
            fs::remove(downloads, ec);
            fs::rename(root / "downloads.kept", downloads, ec);
            next();
        });

        // Left open when the window closes, for the lock check after the inner block.
        js_step("await window.__QUORVEL_IPC__.invoke('open_database', { path: " + js_string(held.string()) +
                    " }); return true;",
                [](bool ok, const json& r) { report("a file database opens", ok && r == true, r); });

        steps.add([&](std::function<void()> next) {
            // one_colour reports a snapshot of a single colour, which fails the check.
            control->snapshot_png(0, root / "index.png", [next, &root](bool ok, bool one_colour) {
                report("index renders", ok && !one_colour,
                       {{"png", (root / "index.png").string()}, {"one_colour", one_colour}});
                next();
            });
        });
        // The workspace page in the window: the policy refuses WebAssembly, so the page must say the
        // engine is unavailable with the refusal text and keep every button off. The stub set has
        // no /native/ (a missing path falls back to the app's index).
        const auto* workspace = assets::resolve_asset(assets::embedded_assets(), "/native/index.html");
        // resolve_asset falls back to the index for a missing path, so the path it returns tells
        // whether /native/ is in the set.
        if (workspace && workspace->path == "/native/index.html") {
            // The navigation is deferred with setTimeout, so the script returns its value before
            // the page leaves.
            js_step("setTimeout(() => { location.href = '/native/index.html'; }, 0); return true;", [](bool, const json&) {});
            steps.add([&](std::function<void()> next) {
                // Up to 150 tries 100 ms apart, about 15 s.
                auto attempts = std::make_shared<int>(150);
                auto ask = std::make_shared<std::function<void()>>();
                *ask = [&, next, attempts, ask] {
                    control->run_js(
                        0,
                        "const s = document.getElementById('engine-status');\n"
                        "return { href: location.href, status: s ? s.textContent : null,\n"
                        "         ready: s ? s.dataset.engineReady : null,\n"
                        "         enabled: [...document.querySelectorAll('button')].filter((b) => !b.disabled)"
                        ".map((b) => b.id),\n"
                        "         buttons: document.querySelectorAll('button').length };",
                        [&, next, attempts, ask](bool ok, std::string text) {
                            json r = ok ? json::parse(text, nullptr, false) : json(text);
                            const std::string expected =
                                "Engine unavailable: " + std::string(assets::kWasmRefusedMessage);
                            // Settled once the status begins 'Engine unavailable: '; only then is
                            // its full text compared.
                            bool settled = ok && r.is_object() && r["status"].is_string() &&
                                           r["status"].get<std::string>().starts_with("Engine unavailable: ");
                            if (!settled && --*attempts > 0) {
                                control->after(100, *ask);
                                return;
                            }
                            // No button may be enabled, and there must be some buttons at all.
                            bool good = settled && r.value("href", "") == "quorvel://app/native/index.html" &&
                                        r.value("status", "") == expected && r.value("ready", "") == "false" &&
                                        r["enabled"] == json::array() && r.value("buttons", 0) > 0;
                            report("workspace page reports the engine unavailable, buttons off", good, r);
                            *ask = nullptr;
                            next();
                        });
                };
                (*ask)();
            });
        } else {
            std::printf("%s\n", json({{"check", "workspace page reports the engine unavailable, buttons off"},
                                      {"skipped", true},
                                      {"detail", "the embedded set has no /native/index.html"}}).dump().c_str());
        }
        // The window closes as its close button closes it: with no work to lose, nothing is asked.
        steps.add([&](std::function<void()> next) {
            close_questions.clear();
            // The window is asked to close with no transaction or import running.
            control->request_close(0);
            next();
        });
        // Waits until the window is gone or a question came; a question means something was still
        // open, and the final report fails.
        wait_for([&] { return control->window_count() == 0 || !close_questions.empty(); });
        // The last step never calls next: close_all ends the loop.
        steps.add([&](std::function<void()>) { control->close_all(); });

        // Blocks until the loop ends; the ready callback receives the control and starts the
        // chain.
        auto result = shell::run(config, [&](shell::ShellControl& c) {
            control = &c;
            steps.start();
        });
        ran = result.ok;
        // joinable only when the server thread was started.
        if (training_server.joinable()) {
            ::close(stop_training[1]);  // ends its wait when the request never came
            training_server.join();
            ::close(stop_training[0]);
        } else if (training >= 0) {
            ::close(training);
        }
        // A window that could not open is reported with the run's error.
        if (!result.ok) report("window opens", false, result.error);
        else report("closing the window with nothing open asks nothing", close_questions.empty(), close_questions);
    }
    // AppState and its database are gone now; the lock file must be gone while the database file
    // stays.
    if (ran) {
        bool locked = fs::exists(fs::path(held.string() + "-lock"));
        report("closing the window releases the database", !locked && fs::exists(held), held.string());
    }
    std::error_code ec;
    // The temporary folder is kept when a check failed, with the snapshot and files for
    // inspection.
    if (g_failures == 0) fs::remove_all(root, ec);
    std::printf("%s\n", json({{"failures", g_failures}}).dump().c_str());
    // Success needs no failed checks and a window that ran.
    return g_failures == 0 && ran ? 0 : 1;
}
