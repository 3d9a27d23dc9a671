// The open-database handle: the engine's public entry point.
//
// A handle holds its options and five shared parts: the pager, the executor state and the
// agent-memory store, each behind a reader-writer lock always taken in that order, the change
// notifier, and the queue of change events waiting for COMMIT (behind a mutex of its own, never
// held together with the three locks). Copies of a handle share the parts; when the last copy
// goes, the vector-index snapshots are saved (unless a transaction is open) and the database is
// closed. Several threads may use one handle: SQL statements run one at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/page_cipher.h"
#include "memory/memory_config.h"
#include "pager/pager.h"
#include "platform/platform.h"
#include "sql/executor/change_events.h"
#include "sql/executor/executor.h"
#include "traits/error.h"
#include "traits/row.h"

namespace quorvel {

struct DatabaseConfig {
    std::optional<std::string> passphrase;
    std::optional<PageKey> encryption_key;
    uint64_t cache_pages = 1024;
    MemoryConfig memory;
    uint16_t page_size = 4096;
    // Checkpoint the write-ahead log once it holds 1000 frames; false: never.
    bool auto_checkpoint = true;
};

class Database {
public:
    // Opens or creates the database file at `path` with the default options.
    static Result<Database> open(const std::string& path,
                                 platform::Platform& platform = platform::default_platform());
    // A new, empty in-memory database with the default options.
    static Result<Database> open_in_memory();
    static Result<Database> open_in_memory_with_config(DatabaseConfig config);

    // Runs a statement that answers with an affected-row count.
    Result<uint64_t> execute(std::string_view sql) const;
    // Runs a statement that answers with rows.
    Result<std::vector<Row>> query(std::string_view sql) const;
    // query() with the rows as JSON text: [{"columns":[...],"values":[...]}, ...].
    Result<std::string> query_json(std::string_view sql) const;

    const DatabaseConfig& config() const { return parts_->config; }
    ChangeNotifier& notifier() const { return *parts_->notifier; }

    // Runs f(Pager&, Executor&) under both write locks, as a statement would run.
    template <typename F>
    decltype(auto) with_locked_state(F&& f) const {
        std::unique_lock pager_lock(parts_->pager->lock);
        std::unique_lock executor_lock(parts_->executor->lock);
        return f(parts_->pager->pager, parts_->executor->executor);
    }
    // The queued change events, oldest first.
    std::vector<PendingChange> pending_changes_for_testing() const {
        return parts_->pending_changes->snapshot_for_testing();
    }
    // The memory store's state (limits and store) as it is now.
    MemoryState memory_state_for_testing() const {
        std::shared_lock lock(parts_->memory->lock);
        return parts_->memory->state;
    }
    // The agent-memory store as it is now, read-only. A reload swaps in a new store and leaves
    // this one as it was.
    std::shared_ptr<const MemoryStore> memory_store_for_testing() const {
        std::shared_lock lock(parts_->memory->lock);
        return parts_->memory->state.store;
    }

private:
    struct LockedPager {
        explicit LockedPager(Pager p) : pager(std::move(p)) {}
        std::shared_mutex lock;
        Pager pager;
    };
    struct LockedExecutor {
        explicit LockedExecutor(Executor e) : executor(std::move(e)) {}
        std::shared_mutex lock;
        Executor executor;
    };
    struct LockedMemory {
        explicit LockedMemory(MemoryState s) : state(std::move(s)) {}
        std::shared_mutex lock;
        MemoryState state;
    };
    // Shared by every copy of a handle; its end is the last release.
    struct Parts {
        DatabaseConfig config;
        std::shared_ptr<LockedPager> pager;
        std::shared_ptr<LockedExecutor> executor;
        std::shared_ptr<LockedMemory> memory;
        std::shared_ptr<ChangeNotifier> notifier;
        std::shared_ptr<PendingChanges> pending_changes;
        ~Parts();
    };

    explicit Database(std::shared_ptr<Parts> parts) : parts_(std::move(parts)) {}

    // Builds the executor and memory store over an opened pager and loads their state.
    static Result<Database> assemble(DatabaseConfig config, Pager pager);
    // Rebuilds the memory store from "__sys_memory"; the caller holds both write locks.
    Status reload_memory_store(Pager& pager, Executor& executor) const;
    // Dispatches or queues one statement's event, after the locks are released.
    void publish_change(ChangeEvent event, bool in_transaction, uint64_t depth) const;
    void flush_pending_changes(bool commit) const;

    std::shared_ptr<Parts> parts_;
};

}  // namespace quorvel
