#include "database.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

#include "crypto/cipher_backend.h"
#include "memory/memory_store.h"
#include "sql/executor/select.h"
#include "sql/parser/parser.h"
#include "traits/json.h"
#include "traits/text.h"
#include "unicode/unicode.h"

namespace quorvel {

namespace {

// The upper-cased start of a text, enough for the route prefixes. Each code point upper-cases on
// its own, so the upper-cased start of a text is the start of the upper-cased text.
std::string route_prefix(std::string_view text) {
    // The longest prefix routed on has 8 characters. An ASCII start upper-cases byte by byte,
    // into a string short enough to need no allocation.
    constexpr size_t kRouted = 8;
    const size_t head = std::min(text.size(), kRouted);
    if (std::all_of(text.begin(), text.begin() + head, [](char c) { return (static_cast<uint8_t>(c) & 0x80) == 0; })) {
        std::string upper(text.substr(0, head));
        for (char& c : upper) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        return upper;
    }
    size_t n = std::min<size_t>(text.size(), 32);
    while (n > 0 && n < text.size() && (static_cast<uint8_t>(text[n]) & 0xC0) == 0x80) --n;
    return unicode::to_upper(text.substr(0, n));
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The parts of a change event that are known before the statement runs.
struct EventPlan {
    std::string table;
    ChangeKind kind = ChangeKind::Insert;
    int64_t row_id = 0;
};

std::optional<EventPlan> plan_event(const Executor& executor, const Statement& statement) {
    if (const auto* insert = statement.get_if<Statement::Insert>()) {
        return EventPlan{insert->table, ChangeKind::Insert,
                         insert_event_row_id(executor, insert->table, insert->columns, insert->values).value_or(0)};
    }
    if (const auto* many = statement.get_if<Statement::InsertMany>()) {
        int64_t row_id = 0;
        if (many->rows.size() == 1) {
            row_id = insert_event_row_id(executor, many->table, many->columns, many->rows[0]).value_or(0);
        }
        return EventPlan{many->table, ChangeKind::Insert, row_id};
    }
    if (const auto* update = statement.get_if<Statement::Update>()) {
        return EventPlan{update->table, ChangeKind::Update, 0};
    }
    if (const auto* del = statement.get_if<Statement::Delete>()) return EventPlan{del->table, ChangeKind::Delete, 0};
    return std::nullopt;
}

// The position of the savepoint ROLLBACK TO names, newest first, 0 for the oldest.
std::optional<uint64_t> savepoint_position(const Pager& pager, std::string_view name) {
    const auto& stack = pager.savepoints();
    for (size_t i = stack.size(); i > 0; --i) {
        if (ascii_iequals(stack[i - 1].name, name)) return i - 1;
    }
    return std::nullopt;
}

Result<std::optional<Statement>> parse_text_or_tokens(Executor& executor, std::string_view text,
                                                      std::vector<Value>* bound) {
    if (!bound) return cached_parse(executor.statement_cache, text);
    QV_ASSIGN_OR_RETURN(Statement statement, executor.bound_statements.bind(text, *bound));
    return std::optional<Statement>(std::move(statement));
}

// A new, empty store with the given limits.
Result<MemoryState> empty_memory_state(const MemoryConfig& limits) {
    QV_ASSIGN_OR_RETURN(MemoryStore store, MemoryStore::with_config(limits));
    return MemoryState{limits, std::make_shared<MemoryStore>(std::move(store))};
}

// A new store with the given limits, loaded from "__sys_memory".
Result<MemoryState> build_memory_state(const MemoryConfig& limits, const Catalog& catalog, Pager& pager) {
    QV_ASSIGN_OR_RETURN(MemoryState state, empty_memory_state(limits));
    QV_TRY(load_memory_entries(state, catalog, pager));
    return state;
}

}  // namespace

// ---- opening -----------------------------------------------------------------------------------

Result<Database> Database::open(const std::string& path, platform::Platform& platform) {
    return open_with_config(path, DatabaseConfig{}, platform);
}

Result<Database> Database::open_with_config(const std::string& path, DatabaseConfig config,
                                            platform::Platform& platform) {
    std::optional<EncryptionCredentials> credentials;
    if (config.passphrase || config.encryption_key) {
        // The page size is checked before the files are read or a key is derived.
        Status page_size_ok = check_page_size_for_credentials(config.page_size, true);
        Result<EncryptionCredentials> made = page_size_ok.ok() ? file_credentials(path, config, platform)
                                                               : Result<EncryptionCredentials>(page_size_ok.error());
        // The key is all the pager needs: the passphrase is not kept in the handle's options.
        if (config.passphrase) {
            cipher::secure_wipe(config.passphrase->data(), config.passphrase->capacity());
            config.passphrase.reset();
        }
        if (!made.ok()) return std::move(made).error();
        credentials = std::move(made).value();
    }
    QV_ASSIGN_OR_RETURN(Pager pager,
                        Pager::open(path, config.page_size, config.cache_pages, std::move(credentials), platform));
    pager.set_auto_checkpoint_frames(config.auto_checkpoint ? Pager::kDefaultAutoCheckpointFrames
                                                            : std::numeric_limits<uint64_t>::max());
    return assemble(std::move(config), std::move(pager));
}

Result<Database> Database::open_in_memory() { return open_in_memory_with_config(DatabaseConfig{}); }

Result<Database> Database::open_in_memory_with_config(DatabaseConfig config) {
    if (config.passphrase || config.encryption_key) {
        return EngineError::constraint("Encryption credentials require file-backed storage");
    }
    QV_ASSIGN_OR_RETURN(Pager pager, Pager::open_in_memory(config.page_size, config.cache_pages, std::nullopt));
    pager.set_auto_checkpoint_frames(config.auto_checkpoint ? Pager::kDefaultAutoCheckpointFrames
                                                            : std::numeric_limits<uint64_t>::max());
    return assemble(std::move(config), std::move(pager));
}

Result<Database> Database::assemble(DatabaseConfig config, Pager pager) {
    // Declared first, so a failure releases it last and its lock file goes with it.
    auto locked_pager = std::make_shared<LockedPager>(std::move(pager));
    Pager& p = locked_pager->pager;
    QV_ASSIGN_OR_RETURN(Executor executor, Executor::create(p));
    executor.statement_memory.set_limit(config.statement_memory_limit);
    QV_TRY(config.memory.validate());
    // The graph, the vector indexes and the memories are read by the first statement or memory
    // operation that needs them: an open reads the header and the catalog only.
    QV_ASSIGN_OR_RETURN(MemoryState memory, empty_memory_state(config.memory));

    auto parts = std::make_shared<Parts>();
    parts->config = std::move(config);
    parts->pager = std::move(locked_pager);
    parts->executor = std::make_shared<LockedExecutor>(std::move(executor));
    parts->memory = std::make_shared<LockedMemory>(std::move(memory));
    parts->notifier = std::make_shared<ChangeNotifier>();
    parts->pending_changes = std::make_shared<PendingChanges>();
    return Database(std::move(parts));
}

// ---- release -----------------------------------------------------------------------------------

Database::LockedPager::~LockedPager() {
    // Nobody else holds the pager any more. A failure leaves the log for the next open to replay.
    if (!closed) (void)pager.checkpoint_for_close();
}

Status Database::Parts::close() {
    if (closed || !pager) return ok_status();
    closed = true;
    bool in_transaction = false;
    {
        std::shared_lock lock(pager->lock);
        in_transaction = pager->pager.in_transaction();
    }
    std::unique_lock pager_lock(pager->lock);
    if (!in_transaction && executor) {
        std::unique_lock executor_lock(executor->lock);
        Pager& p = pager->pager;
        Executor& e = executor->executor;
        // The save gets a transaction of its own, so a failure leaves storage as it was.
        // Without a changed index there is nothing to save and no commit to write; a stale state
        // no longer mirrors storage and is not saved over it.
        if (!e.stale && e.vector_indexes_loaded && vector_snapshots_pending(e) && p.begin().ok()) {
            if (save_vector_snapshots(e, p).ok()) {
                if (!p.commit().ok() && p.in_transaction()) (void)p.rollback();
            } else {
                (void)p.rollback();
            }
        }
    }
    pager->closed = true;
    return pager->pager.checkpoint_for_close();
}

Database::Parts::~Parts() {
    (void)close();
    pager.reset();
    executor.reset();
    memory.reset();
    notifier.reset();
    pending_changes.reset();
}

Status Database::close() {
    if (!parts_) return ok_status();
    std::shared_ptr<Parts> parts = std::move(parts_);
    // Another copy of the handle closes the database when it goes.
    if (parts.use_count() > 1) return ok_status();
    return parts->close();
}

// ---- statements --------------------------------------------------------------------------------

Result<uint64_t> Database::execute(std::string_view sql) const { return execute_tokens(sql, nullptr); }

Result<std::vector<Row>> Database::query(std::string_view sql) const { return query_tokens(sql, nullptr); }

// `bound`: the values for the statement's markers (at least one).
Result<uint64_t> Database::execute_tokens(std::string_view sql, std::vector<Value>* bound) const {
    const std::string_view text = trim_white_space(sql);
    if (text.empty()) return uint64_t{0};
    const std::string upper = route_prefix(text);
    Pager& pager = parts_->pager->pager;
    Executor& executor = parts_->executor->executor;

    if (starts_with(upper, "CREATE (") || starts_with(upper, "CREATE(")) {
        std::unique_lock pager_lock(parts_->pager->lock);
        std::unique_lock executor_lock(parts_->executor->lock);
        QV_TRY(ensure_current_state(executor, pager));
        executor.rolled_back = PagerRollback::None;
        Result<std::vector<Row>> result = execute_cypher_write(executor, pager, text);
        const PagerRollback rolled_back = executor.rolled_back;
        executor.rolled_back = PagerRollback::None;
        executor_lock.unlock();
        pager_lock.unlock();
        if (rolled_back == PagerRollback::Transaction) flush_pending_changes(false);
        QV_ASSIGN_OR_RETURN(std::vector<Row> rows, std::move(result));
        if (rows.empty()) return uint64_t{0};
        const Value* created = rows.front().get("nodes_created");
        if (created == nullptr || !created->is_integer()) return uint64_t{0};
        return static_cast<uint64_t>(created->integer_value());
    }

    std::unique_lock pager_lock(parts_->pager->lock);
    std::unique_lock executor_lock(parts_->executor->lock);
    QV_ASSIGN_OR_RETURN(std::optional<Statement> parsed, parse_text_or_tokens(executor, text, bound));
    if (!parsed) return uint64_t{0};
    const Statement::Kind kind = parsed->kind();
    // A stale state is reloaded before the statement reads it. The two rollbacks rebuild it
    // themselves, and must stay possible while the reload fails: they are the way out.
    if (kind != Statement::Kind::RollbackTransaction && kind != Statement::Kind::RollbackToSavepoint) {
        QV_TRY(ensure_current_state(executor, pager));
    }
    std::optional<EventPlan> event = plan_event(executor, *parsed);
    std::optional<uint64_t> rollback_to;
    if (const auto* to = parsed->get_if<Statement::RollbackToSavepoint>()) {
        rollback_to = savepoint_position(pager, to->name);
    }

    executor.rolled_back = PagerRollback::None;
    Result<uint64_t> count = run_in_statement_savepoint(executor, pager, std::move(*parsed));
    const PagerRollback rolled_back = executor.rolled_back;
    executor.rolled_back = PagerRollback::None;
    // Events of undone work never reach a listener, whatever failed after the rollback.
    auto drop_undone_events = [&] {
        if (rolled_back == PagerRollback::Transaction) flush_pending_changes(false);
        if (rolled_back == PagerRollback::ToSavepoint && rollback_to) parts_->pending_changes->truncate(*rollback_to);
    };
    if (!count.ok()) {
        executor_lock.unlock();
        pager_lock.unlock();
        drop_undone_events();
        return std::move(count).error();
    }
    if (rolled_back != PagerRollback::None) {
        Status reloaded = reload_memory_store(pager, executor);
        if (!reloaded.ok()) {
            executor_lock.unlock();
            pager_lock.unlock();
            drop_undone_events();
            return std::move(reloaded).error();
        }
    }
    const bool in_transaction = pager.in_transaction();
    const uint64_t depth = pager.savepoints().size();
    executor_lock.unlock();
    pager_lock.unlock();

    drop_undone_events();
    if (event) publish_change(make_change_event(event->table, event->kind, event->row_id, *count), in_transaction, depth);
    if (kind == Statement::Kind::CommitTransaction) flush_pending_changes(true);
    return count;
}

Result<std::vector<Row>> Database::query_tokens(std::string_view sql, std::vector<Value>* bound) const {
    const std::string_view text = trim_white_space(sql);
    if (text.empty()) return std::vector<Row>{};
    Pager& pager = parts_->pager->pager;
    Executor& executor = parts_->executor->executor;

    // Bound values never reach an openCypher text (query_bound refuses them).
    const std::string upper = bound ? std::string() : route_prefix(text);
    if (starts_with(upper, "MATCH") || starts_with(upper, "CYPHER")) {
        {
            std::shared_lock executor_lock(parts_->executor->lock);
            if (executor.graph_loaded) return query_cypher(executor, text);
        }
        std::unique_lock pager_lock(parts_->pager->lock);
        std::unique_lock executor_lock(parts_->executor->lock);
        QV_TRY(ensure_current_state(executor, pager));
        QV_TRY(ensure_graph_loaded(executor, pager));
        return query_cypher(executor, text);
    }

    std::unique_lock pager_lock(parts_->pager->lock);
    std::unique_lock executor_lock(parts_->executor->lock);
    if (bound) {
        QV_ASSIGN_OR_RETURN(std::optional<std::vector<Row>> planned, query_bound_by_plan(executor, pager, text, *bound));
        if (planned) return std::move(*planned);
    }
    QV_ASSIGN_OR_RETURN(std::optional<Statement> parsed, parse_text_or_tokens(executor, text, bound));
    if (!parsed) return std::vector<Row>{};
    if (is_transaction_control_kind(parsed->kind())) {
        executor_lock.unlock();
        pager_lock.unlock();
        QV_TRY(execute_tokens(text, bound));
        return std::vector<Row>{};
    }
    QV_TRY(ensure_current_state(executor, pager));
    std::optional<EventPlan> event = plan_event(executor, *parsed);

    executor.rolled_back = PagerRollback::None;
    Result<std::vector<Row>> rows = query_or_savepoint(executor, pager, std::move(*parsed));
    const PagerRollback rolled_back = executor.rolled_back;
    executor.rolled_back = PagerRollback::None;
    const bool in_transaction = pager.in_transaction();
    const uint64_t depth = pager.savepoints().size();
    executor_lock.unlock();
    pager_lock.unlock();

    // Only a wrapper that gave up a whole transaction rolls back here.
    if (rolled_back == PagerRollback::Transaction) flush_pending_changes(false);
    if (!rows.ok()) return std::move(rows).error();
    if (event) publish_change(make_change_event(event->table, event->kind, event->row_id, rows->size()), in_transaction, depth);
    return rows;
}

Result<std::string> Database::query_json(std::string_view sql) const {
    QV_ASSIGN_OR_RETURN(std::vector<Row> rows, query(sql));
    return rows_to_json(rows);
}

// ---- reloads and events ------------------------------------------------------------------------

Status Database::reload_memory_store(Pager& pager, Executor& executor) const {
    MemoryConfig limits;
    {
        std::shared_lock lock(parts_->memory->lock);
        // A store never loaded has nothing to rebuild: its first use reads storage as it is then.
        if (!parts_->memory->loaded) return ok_status();
        limits = parts_->memory->state.limits;
    }
    // Built beside the current store, which stays when any record fails.
    QV_ASSIGN_OR_RETURN(MemoryState fresh, build_memory_state(limits, executor.catalog, pager));
    std::unique_lock lock(parts_->memory->lock);
    parts_->memory->state = std::move(fresh);
    return ok_status();
}

Status Database::load_memory_store(Pager& pager, Executor& executor) const {
    MemoryConfig limits;
    {
        std::shared_lock lock(parts_->memory->lock);
        if (parts_->memory->loaded) return ok_status();
        limits = parts_->memory->state.limits;
    }
    QV_TRY(ensure_current_state(executor, pager));
    QV_ASSIGN_OR_RETURN(MemoryState loaded, build_memory_state(limits, executor.catalog, pager));
    std::unique_lock lock(parts_->memory->lock);
    parts_->memory->state = std::move(loaded);
    parts_->memory->loaded = true;
    return ok_status();
}

Status Database::ensure_memory_loaded() const {
    {
        std::shared_lock lock(parts_->memory->lock);
        if (parts_->memory->loaded) return ok_status();
    }
    std::unique_lock pager_lock(parts_->pager->lock);
    std::unique_lock executor_lock(parts_->executor->lock);
    return load_memory_store(parts_->pager->pager, parts_->executor->executor);
}

void Database::load_everything_for_testing() const {
    (void)ensure_memory_loaded();
    std::unique_lock pager_lock(parts_->pager->lock);
    std::unique_lock executor_lock(parts_->executor->lock);
    Pager& pager = parts_->pager->pager;
    Executor& executor = parts_->executor->executor;
    if (!ensure_current_state(executor, pager).ok()) return;
    (void)ensure_graph_loaded(executor, pager);
    (void)ensure_vector_indexes_loaded(executor, pager);
}

void Database::publish_change(ChangeEvent event, bool in_transaction, uint64_t depth) const {
    if (in_transaction) {
        parts_->pending_changes->queue(depth, std::move(event));
        return;
    }
    for (const PendingChange& p : parts_->pending_changes->take_all_then(std::move(event))) {
        parts_->notifier->dispatch(p.event);
    }
}

void Database::flush_pending_changes(bool commit) const {
    std::deque<PendingChange> taken = parts_->pending_changes->take_all();
    if (!commit) return;
    for (const PendingChange& p : taken) parts_->notifier->dispatch(p.event);
}

}  // namespace quorvel
