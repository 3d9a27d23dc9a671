// The open-database handle: the engine's public entry point.
//
// A handle holds its options and five shared parts: the pager, the executor state and the
// agent-memory store, each behind a reader-writer lock always taken in that order, the change
// notifier, and the queue of change events waiting for COMMIT (behind a mutex of its own, never
// held together with the three locks). Copies of a handle share the parts; when the last copy
// goes, the vector-index snapshots are saved (unless a transaction is open) and the database is
// closed: the log is checkpointed into the database file, which then holds every commit on its
// own. Several threads may use one handle: SQL statements run one at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/page_cipher.h"
#include "memory/memory_config.h"
#include "memory/memory_entry.h"
#include "memory/memory_store.h"
#include "sql/lexer/token.h"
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
    // The most a statement may hold at once in rows, groups and sort buffers (its result
    // included), counted approximately; past it the statement fails and the database goes on.
    // 0: no bound.
    uint64_t statement_memory_limit = StatementMemory::kDefaultLimit;
};

class Database {
public:
    // Opens or creates the database file at `path` with the default options.
    static Result<Database> open(const std::string& path,
                                 platform::Platform& platform = platform::default_platform());
    // Opens or creates the database file at `path` with the given options. An encrypted file
    // opens with its `passphrase` (the page key derived under the salt in its header; refused
    // with "Wrong passphrase for {path}", kind DecryptionFailed, before any file is touched) or
    // with its `encryption_key`; a missing file is made encrypted under a fresh salt. A plain
    // file given a credential is refused.
    static Result<Database> open_with_config(const std::string& path, DatabaseConfig config,
                                             platform::Platform& platform = platform::default_platform());
    // A new, empty in-memory database with the default options.
    static Result<Database> open_in_memory();
    static Result<Database> open_in_memory_with_config(DatabaseConfig config);
    // An in-memory database holding the pages of a database file's bytes (empty: a new
    // database). An encrypted image needs its passphrase and stays encrypted: its exports are
    // sealed again under the same key and salt. Memory limits apply before the memories load.
    static Result<Database> open_image(std::span<const uint8_t> bytes, std::optional<std::string> passphrase,
                                       MemoryConfig memory = MemoryConfig{});
    // The whole database as the bytes of a database file, as VACUUM INTO would write it.
    // Refused inside a transaction.
    Result<std::vector<uint8_t>> export_image() const;

    // Runs a statement that answers with an affected-row count.
    Result<uint64_t> execute(std::string_view sql) const;
    // Runs a statement that answers with rows.
    Result<std::vector<Row>> query(std::string_view sql) const;
    // query() with the rows as JSON text: [{"columns":[...],"values":[...]}, ...].
    Result<std::string> query_json(std::string_view sql) const;

    // execute() and query() with bound parameters: `params_json` is a JSON array whose values
    // replace the statement's ? markers in order (null; true/false as 1/0; exact integers;
    // other numbers as Real; strings; number arrays as vectors; an object in the value JSON
    // form, e.g. a blob). Blank text or an empty array with no markers runs the plain path.
    Result<uint64_t> execute_bound(std::string_view sql, std::string_view params_json) const;
    Result<std::vector<Row>> query_bound(std::string_view sql, std::string_view params_json) const;

    // Releases this handle. When it is the database's last, the database closes now (as the
    // last release does) and the result says whether the log could be folded into the database
    // file: a failure's message names the log to keep beside the file. Other copies of the handle
    // keep the database open, and this returns success. The handle is empty afterwards.
    Status close();

    // Whether an explicit transaction is open.
    bool is_in_transaction() const;
    // The database file's path (symbolic links resolved) when this handle's open made that file,
    // so a tool can take a database it made away again while the handle still holds its lock.
    std::optional<std::string> created_database_path() const;
    // Where this handle's open moved a log that did not belong to the database file (its bytes
    // kept); nothing when it found none.
    std::optional<std::string> set_aside_log() const;
    // What every opener tells its user when the open set a log aside, naming the database as
    // `shown_path` and where the log went; nothing when it found none.
    std::optional<std::string> set_aside_notice(const std::string& shown_path) const;
    // The catalog's table definitions as a JSON array, by name, "__sys_" tables included.
    Result<std::string> schema_json() const;

    // ---- agent memory ----
    // Each change writes or deletes the memory's "__sys_memory" row with a statement's
    // atomicity: inside an open transaction a ROLLBACK undoes it. Times are milliseconds since
    // the epoch.
    //
    // Stores one document: {"content", "namespace"?, "session_id"?, "embedding"?, "tags"?,
    // "importance"? (0.5), "external_id"?, "source_version"?, "embedding_model"?, "expires_at"?,
    // "associations"?}. An external id already stored under the same namespace and session is
    // replaced under its id with the revision one higher. Returns the id.
    Result<uint64_t> store_memory_json(std::string_view document_json) const;
    // A memory with importance 0.5 and no tags.
    Result<uint64_t> remember(std::string_view content) const;
    // Tags are split at ",", trimmed, empty ones dropped.
    Result<uint64_t> memory_remember(std::string_view content, double importance, std::string_view tags) const;
    // Deletes one memory; false when no memory has the id.
    Result<bool> forget_memory(uint64_t id) const;
    // Recall by BM25 and recency fused by reciprocal ranks with constant rrf_k: a JSON array of
    // {"id","content","importance","tags","created_at","score"}, best first.
    Result<std::string> memory_recall_rrf_json(std::string_view query, uint64_t limit, double rrf_k) const;
    // memory_recall_rrf_json with k 60.
    Result<std::string> memory_recall_json(std::string_view query, uint64_t limit) const;
    Result<std::string> recall_json(std::string_view query, uint64_t limit) const;
    // The recalled memories as context lines for a language-model prompt.
    Result<std::string> recall_prompt(std::string_view query, uint64_t limit) const;
    // Hybrid search: {"query"?, "embedding"?, "namespace"?, "session_id"?, "limit"?}; a JSON array
    // of {"entry": {...}, "combined_score", "lexical_score", "semantic_score", "recency_score"}.
    Result<std::string> search_memories_json(std::string_view search_json) const;
    // "config", "stats", "health", "forget_source" and "explain_search".
    Result<std::string> memory_request_json(std::string_view operation, std::string_view payload_json) const;
    // The recall's first `top_seeds` results expanded along associations (both ways) up to
    // `max_hops`, the rankings fused; the first `limit`.
    Result<std::string> graph_rag_query_json(std::string_view query, uint64_t top_seeds, uint64_t max_hops,
                                             uint64_t limit) const;
    // Replaces the memory clock (milliseconds since the epoch) for tests.
    void set_clock_for_testing(std::function<uint64_t()> now_ms) const;

    const DatabaseConfig& config() const { return parts_->config; }
    ChangeNotifier& notifier() const { return *parts_->notifier; }

    // Runs f(Pager&, Executor&) under both write locks, as a statement would run, with the
    // graph, the vector indexes and the memories loaded (those that load).
    template <typename F>
    decltype(auto) with_locked_state(F&& f) const {
        load_everything_for_testing();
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
        (void)ensure_memory_loaded();
        std::shared_lock lock(parts_->memory->lock);
        return parts_->memory->state;
    }
    // The agent-memory store as it is now, read-only. A reload swaps in a new store and leaves
    // this one as it was.
    std::shared_ptr<const MemoryStore> memory_store_for_testing() const {
        (void)ensure_memory_loaded();
        std::shared_lock lock(parts_->memory->lock);
        return parts_->memory->state.store;
    }

private:
    struct LockedPager {
        explicit LockedPager(Pager p) : pager(std::move(p)) {}
        // The last release closes the database: its log is checkpointed into the file.
        ~LockedPager();
        std::shared_mutex lock;
        Pager pager;
        bool closed = false;  // the close has run (Parts::close), whatever it reported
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
        bool loaded = false;  // false: `state` holds the limits and an empty store
    };
    // Shared by every copy of a handle; its end is the last release.
    struct Parts {
        DatabaseConfig config;
        std::shared_ptr<LockedPager> pager;
        std::shared_ptr<LockedExecutor> executor;
        std::shared_ptr<LockedMemory> memory;
        std::shared_ptr<ChangeNotifier> notifier;
        std::shared_ptr<PendingChanges> pending_changes;
        std::function<uint64_t()> clock;  // the memory clock; empty: the platform's
        bool closed = false;
        // Saves pending vector-index snapshots and folds the log into the database file; what
        // the last release does, once.
        Status close();
        ~Parts();
    };

    explicit Database(std::shared_ptr<Parts> parts) : parts_(std::move(parts)) {}

    // Builds the executor and memory store over an opened pager and loads their state.
    static Result<Database> assemble(DatabaseConfig config, Pager pager);
    // The credentials `config` gives for the database file at `path`, checked against its header.
    static Result<EncryptionCredentials> file_credentials(const std::string& path, const DatabaseConfig& config,
                                                          platform::Platform& platform);
    // Runs the bound or plain road of one statement; `bound`: the values for its markers.
    Result<uint64_t> execute_tokens(std::string_view text, std::vector<Value>* bound) const;
    Result<std::vector<Row>> query_tokens(std::string_view text, std::vector<Value>* bound) const;
    uint64_t now_ms() const;
    // What one memory operation changes: memories to write (complete and validated) and ids to
    // delete, and the operation's answer.
    struct MemoryChange {
        std::vector<MemoryEntry> puts;
        std::vector<uint64_t> removes;
        uint64_t answer = 0;
    };
    // Plans a change against the current store and clock, writes its "__sys_memory" rows under
    // a statement's atomicity, then brings the store along.
    Result<uint64_t> change_memories(
        const std::function<Result<MemoryChange>(const MemoryStore&, uint64_t now_ms)>& plan) const;
    // Rebuilds the memory store from "__sys_memory" when it was loaded; the caller holds both
    // write locks.
    Status reload_memory_store(Pager& pager, Executor& executor) const;
    // Loads the memory store on its first use; the caller holds both write locks. A failure
    // leaves it unloaded, so the next use meets the same error.
    Status load_memory_store(Pager& pager, Executor& executor) const;
    // load_memory_store, taking the locks when the store is not loaded yet.
    Status ensure_memory_loaded() const;
    void load_everything_for_testing() const;
    // Dispatches or queues one statement's event, after the locks are released.
    void publish_change(ChangeEvent event, bool in_transaction, uint64_t depth) const;
    void flush_pending_changes(bool commit) const;

    std::shared_ptr<Parts> parts_;
};

}  // namespace quorvel
