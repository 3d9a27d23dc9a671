#include "sql/executor/change_events.h"

#include <chrono>

#ifdef QUORVEL_WASM
#include <emscripten/html5.h>
#endif

#include "traits/json.h"
#include "unicode/unicode.h"

namespace quorvel {

std::string ChangeEvent::data_json() const {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.key("affected_rows");
    w.unsigned_integer(affected_rows);
    w.end_object();
    return out;
}

namespace {

// Whole seconds since the Unix epoch by the system clock (0 or less before it).
int64_t wall_clock_seconds() {
#ifdef QUORVEL_WASM
    // In the web module every clock read is a call out to script, made once per statement. One
    // that answers the milliseconds (Date.now) costs less than half of clock_gettime's, which
    // fills a timespec in module memory. Truncated as duration_cast truncates.
    return static_cast<int64_t>(emscripten_date_now() / 1000.0);
#else
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
#endif
}

}  // namespace

ChangeEvent make_change_event(std::string table, ChangeKind kind, int64_t row_id, uint64_t affected_rows) {
    const int64_t seconds = wall_clock_seconds();
    ChangeEvent e;
    e.table = std::move(table);
    e.affected_rows = affected_rows;
    e.row_id = row_id;
    e.timestamp = seconds > 0 ? static_cast<uint64_t>(seconds) : 0;
    e.kind = kind;
    return e;
}

void ChangeNotifier::dispatch(const ChangeEvent& event) const {
    if (listener_count_.load() == 0) return;
    // Listeners are called from copies taken under the locks: a listener may run statements on
    // the same handle, whose events come back here, and a shared lock must not be taken twice.
    Entries table_copy;
    {
        std::shared_lock lock(table_mutex_);
        auto it = table_listeners_.find(unicode::to_lower(event.table));
        if (it != table_listeners_.end()) table_copy = it->second;
    }
    for (const auto& [id, listener] : table_copy) listener(event);
    Entries global_copy;
    {
        std::shared_lock lock(global_mutex_);
        global_copy = global_listeners_;
    }
    for (const auto& [id, listener] : global_copy) listener(event);
}

uint64_t ChangeNotifier::add_listener_for_testing(std::string_view table, ChangeListener listener) {
    const uint64_t id = next_id_.fetch_add(1);
    if (table.empty()) {
        std::unique_lock lock(global_mutex_);
        global_listeners_.emplace_back(id, std::move(listener));
    } else {
        std::unique_lock lock(table_mutex_);
        table_listeners_[unicode::to_lower(table)].emplace_back(id, std::move(listener));
    }
    listener_count_.fetch_add(1);
    return id;
}

void PendingChanges::queue(uint64_t savepoint_depth, ChangeEvent event) {
    std::lock_guard lock(mutex_);
    entries_.push_back({savepoint_depth, std::move(event)});
}

std::deque<PendingChange> PendingChanges::take_all_then(ChangeEvent event) {
    std::deque<PendingChange> out = take_all();
    out.push_back({0, std::move(event)});
    return out;
}

std::deque<PendingChange> PendingChanges::take_all() {
    std::deque<PendingChange> taken;
    std::lock_guard lock(mutex_);
    taken.swap(entries_);
    return taken;
}

void PendingChanges::truncate(uint64_t depth) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [depth](const PendingChange& p) { return p.savepoint_depth > depth; });
}

std::vector<PendingChange> PendingChanges::snapshot_for_testing() const {
    std::lock_guard lock(mutex_);
    return std::vector<PendingChange>(entries_.begin(), entries_.end());
}

}  // namespace quorvel
