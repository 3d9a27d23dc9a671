// Change events: one per successful INSERT, UPDATE or DELETE, handed to the registered listeners
// at once outside a transaction, or queued until COMMIT inside one.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvel {

enum class ChangeKind : uint8_t { Insert = 0, Update = 1, Delete = 2 };

struct ChangeEvent {
    std::string table;            // as the statement wrote it
    uint64_t affected_rows = 0;   // the event's data: {"affected_rows": n}
    int64_t row_id = 0;           // the expected row id of a one-row INSERT, else 0
    uint64_t timestamp = 0;       // whole seconds since the Unix epoch
    ChangeKind kind = ChangeKind::Insert;

    // The event's data as JSON text: {"affected_rows":n}.
    std::string data_json() const;

    bool operator==(const ChangeEvent&) const = default;
};

// Builds an event stamped with the system clock.
ChangeEvent make_change_event(std::string table, ChangeKind kind, int64_t row_id, uint64_t affected_rows);

struct PendingChange {
    uint64_t savepoint_depth = 0;  // savepoints open in the pager when the event was queued
    ChangeEvent event;
};

using ChangeListener = std::function<void(const ChangeEvent&)>;

// The registry of change listeners, per table (under the lower-cased name) and global.
class ChangeNotifier {
public:
    ChangeNotifier() = default;
    ChangeNotifier(const ChangeNotifier&) = delete;
    ChangeNotifier& operator=(const ChangeNotifier&) = delete;

    // Calls the table's listeners, then the global ones. Nothing is locked while none is
    // registered, which is always the case in the product.
    void dispatch(const ChangeEvent& event) const;

    // Tests observe events through listeners of their own; the engine itself registers none.
    // `table` empty: a global listener.
    uint64_t add_listener_for_testing(std::string_view table, ChangeListener listener);

    uint64_t listener_count() const { return listener_count_.load(); }

private:
    using Entries = std::vector<std::pair<uint64_t, ChangeListener>>;

    mutable std::shared_mutex global_mutex_;
    Entries global_listeners_;
    std::atomic<uint64_t> next_id_{1};
    std::atomic<uint64_t> listener_count_{0};
    mutable std::shared_mutex table_mutex_;
    std::unordered_map<std::string, Entries> table_listeners_;
};

// The queue of events waiting for the open transaction's COMMIT. The mutex is held only while
// entries move, never while a listener runs or together with the handle's other locks.
class PendingChanges {
public:
    // Inside a transaction: queues the event.
    void queue(uint64_t savepoint_depth, ChangeEvent event);
    // Outside one: the queued leftovers in order, then the event, each taken out of the queue.
    std::deque<PendingChange> take_all_then(ChangeEvent event);
    // Takes every queued event out, oldest first.
    std::deque<PendingChange> take_all();
    // Keeps the entries queued at savepoint depth `depth` or less (ROLLBACK TO).
    void truncate(uint64_t depth);

    std::vector<PendingChange> snapshot_for_testing() const;

private:
    mutable std::mutex mutex_;
    // A deque: a long transaction queues one event per statement, and a vector would copy them
    // all each time it grows.
    std::deque<PendingChange> entries_;
};

}  // namespace quorvel
