/*
 * Sorts statement kinds into roles, one bit per kind, and sends each statement to the handler its
 * kind indexes in the executor's table. A statement goes through run_handler, which refuses a
 * missing handler, then engine-table use, then loads the graph or vector state the kind needs.
 * Wrappers run mutating work through run_atomically, where any failure rolls back and calls
 * reload_persistent_state. That reload rebuilds memory from storage; when it cannot, the stale
 * flag forces a retry at the next statement.
 */
#include "sql/executor/executor.h"

#include <array>

#include <fmt/format.h>

#include "graph/graph_store.h"
#include "pager/pager.h"
#include "sql/executor/cte.h"
#include "sql/executor/row_changes.h"
#include "sql/executor/select.h"
#include "sql/executor/system_tables.h"
#include "sql/executor/graph_statements.h"
#include "sql/executor/vector_search.h"
#include "traits/text.h"

namespace quorvel {

namespace {

// Gives each kind its own bit of a 64-bit mask, so the role sets below hold only while every
// kind's numeric value is under 64.
constexpr uint64_t kind_bit(Statement::Kind k) { return uint64_t{1} << static_cast<unsigned>(k); }

// Read only by is_mutating_kind; a kind added to the mutating set needs its bit set in this value
// too.
constexpr uint64_t kMutatingKinds = 0x38F91867;
constexpr uint64_t kQueryKinds =
    kind_bit(Statement::Kind::Select) | kind_bit(Statement::Kind::VectorSearch) |
    kind_bit(Statement::Kind::GraphTraverse) | kind_bit(Statement::Kind::WithCte) |
    kind_bit(Statement::Kind::GraphShortestPath) | kind_bit(Statement::Kind::GraphMatch) |
    kind_bit(Statement::Kind::Explain) | kind_bit(Statement::Kind::GraphAlgorithm);
constexpr uint64_t kTransactionControlKinds =
    kind_bit(Statement::Kind::BeginTransaction) | kind_bit(Statement::Kind::CommitTransaction) |
    kind_bit(Statement::Kind::RollbackTransaction) | kind_bit(Statement::Kind::Savepoint) |
    kind_bit(Statement::Kind::RollbackToSavepoint) | kind_bit(Statement::Kind::ReleaseSavepoint);

constexpr uint64_t kGraphKinds =
    kind_bit(Statement::Kind::GraphInsertNode) | kind_bit(Statement::Kind::GraphInsertEdge) |
    kind_bit(Statement::Kind::GraphTraverse) | kind_bit(Statement::Kind::GraphShortestPath) |
    kind_bit(Statement::Kind::GraphMatch) | kind_bit(Statement::Kind::GraphAlgorithm);
// Reads of rows and the transaction statements never reach a vector index; COMMIT saves only
// indexes that were loaded and changed.
constexpr uint64_t kKindsWithoutVectorIndexes = kGraphKinds | kTransactionControlKinds |
                                                kind_bit(Statement::Kind::Select) |
                                                kind_bit(Statement::Kind::WithCte);

// Loads what the statement reads of the graph and the vector indexes, on its first use.
Status load_state_for(Executor& executor, Pager& pager, Statement::Kind kind) {
    if ((kGraphKinds & kind_bit(kind)) != 0) QV_TRY(ensure_graph_loaded(executor, pager));
    // Any kind outside the mask loads the vector indexes first: Explain, for one, is a query kind
    // but not in the mask, so it loads them.
    if ((kKindsWithoutVectorIndexes & kind_bit(kind)) == 0) QV_TRY(ensure_vector_indexes_loaded(executor, pager));
    return ok_status();
}

// The checks run in this order, so a kind with no handler fails first and a refused statement
// never triggers a graph or vector load.
Result<StatementResult> run_handler(Executor& executor, Pager& pager, Statement statement) {
    const Statement::Kind kind = statement.kind();
    const StatementHandler& handler = executor.handlers[static_cast<size_t>(kind)];
    if (!handler) return not_supported_error(statement_kind_name(kind));
    QV_TRY(refuse_engine_table_use(executor.catalog, statement));
    QV_TRY(load_state_for(executor, pager, kind));
    return handler(executor, pager, std::move(statement));
}

// The name of the statement savepoint opened over `depth` savepoints. Every statement in a
// transaction opens one, so the common depths are formatted once; a deeper name is formatted
// into `deeper`.
std::string_view statement_savepoint_name(size_t depth, std::string& deeper) {
    // Built once, on the first call; depths 0 to 7 then return a view into this static array with
    // no formatting.
    static const std::array<std::string, 8> kNames = [] {
        std::array<std::string, 8> names;
        for (size_t i = 0; i < names.size(); ++i) names[i] = fmt::format("__quorvel_statement_{}", i);
        return names;
    }();
    if (depth < kNames.size()) return kNames[depth];
    // The returned view points into the caller's `deeper`, so that string must outlive every use
    // of the name; run_atomically keeps it alive for its whole call.
    deeper = fmt::format("__quorvel_statement_{}", depth);
    return deeper;
}

// Runs `body` inside the statement savepoint or a transaction of its own. The precedence of
// errors: opening the savepoint or transaction; after a failed body, undoing it, then the reload;
// after a failed release or commit, the reload, then the release or commit.
template <typename T, typename Body>
Result<T> run_atomically(Executor& executor, Pager& pager, Body&& body) {
    // Read once, before anything opens: it picks savepoint or own transaction now and, after the
    // body, which of release or commit and which undo to use.
    const bool in_transaction = pager.in_transaction();
    std::string deeper;
    std::string_view savepoint;
    if (in_transaction) {
        // The depth is the count of savepoints already open, so with two open the statement's
        // savepoint is named __quorvel_statement_2.
        savepoint = statement_savepoint_name(pager.savepoints().size(), deeper);
        QV_TRY(pager.savepoint(savepoint));
    } else {
        QV_TRY(pager.begin());
    }

    Result<T> result = body();
    if (result.ok()) {
        Status finished = in_transaction ? pager.release_savepoint(savepoint) : pager.commit();
        if (finished.ok()) return result;
        // Whatever the pager still holds open goes, the user's transaction included: its state
        // after a half-done release or commit cannot be trusted.
        if (pager.in_transaction()) {
            (void)pager.rollback();
            // Only the user's own transaction counts as lost; when the statement ran in a
            // transaction of its own there is nothing of the caller's to report.
            if (in_transaction) executor.rolled_back = PagerRollback::Transaction;
        }
        // If this reload fails, its error is returned in place of the release or commit error.
        QV_TRY(reload_persistent_state(executor, pager));
        return std::move(finished).error();
    }

    Status undone = ok_status();
    if (in_transaction) {
        // Rolling back to the savepoint keeps the user's transaction open; the release then pops
        // it, so the savepoint stack is back at the depth the statement found.
        undone = pager.rollback_to_savepoint(savepoint);
        if (undone.ok()) undone = pager.release_savepoint(savepoint);
    } else {
        undone = pager.rollback();
    }
    // No reload follows a failed undo, and the undo's error replaces the body's.
    if (!undone.ok()) {
        executor.stale = true;  // storage may still hold part of the statement
        return std::move(undone).error();
    }
    QV_TRY(reload_persistent_state(executor, pager));
    return std::move(result).error();
}

}  // namespace

Executor::Executor(Catalog c) : ExecutorState(std::move(c)) { install_statement_handlers(*this); }

// Only the catalog comes from storage; the graph starts as an empty store and the vector indexes
// load at first use.
Result<Executor> Executor::create(Pager& pager) {
    QV_ASSIGN_OR_RETURN(Catalog catalog, Catalog::load(pager));
    Executor executor(std::move(catalog));
    executor.graph = std::make_shared<GraphStore>();
    return executor;
}

bool is_mutating_kind(Statement::Kind kind) { return (kMutatingKinds & kind_bit(kind)) != 0; }
bool is_query_kind(Statement::Kind kind) { return (kQueryKinds & kind_bit(kind)) != 0; }
bool is_transaction_control_kind(Statement::Kind kind) { return (kTransactionControlKinds & kind_bit(kind)) != 0; }

EngineError not_supported_error(std::string_view what) {
    return EngineError::sql_syntax(fmt::format("Statement {} is not supported yet", what));
}

void install_transaction_handlers(Executor& executor);
void install_schema_handlers(Executor& executor);
void install_row_change_handlers(Executor& executor);
void install_maintenance_handlers(Executor& executor);
void install_explain_handler(Executor& executor);

// Each installer assigns slots of the handler table, so a later installer filling a slot an
// earlier one set replaces it; WithCte is assigned here, last.
void install_statement_handlers(Executor& executor) {
    install_transaction_handlers(executor);
    install_schema_handlers(executor);
    install_row_change_handlers(executor);
    install_select_handlers(executor);
    install_maintenance_handlers(executor);
    install_explain_handler(executor);
    install_graph_handlers(executor);
    install_vector_search_handlers(executor);
    executor.handlers[static_cast<size_t>(Statement::Kind::WithCte)] = run_with_cte;
}

Result<uint64_t> execute_statement(Executor& executor, Pager& pager, Statement statement) {
    if (is_query_kind(statement.kind())) {
        return EngineError::sql_syntax("Query statement passed to execute(); use query() instead");
    }
    QV_ASSIGN_OR_RETURN(StatementResult r, run_handler(executor, pager, std::move(statement)));
    return r.count;
}

Result<std::vector<Row>> execute_query(Executor& executor, Pager& pager, Statement statement) {
    const Statement::Kind kind = statement.kind();
    // Row-changing statements are accepted too, so their handlers can hand back rows; not being
    // query kinds, execute_statement takes them as well.
    const bool returns_rows = is_query_kind(kind) || kind == Statement::Kind::Insert ||
                              kind == Statement::Kind::InsertMany || kind == Statement::Kind::Update ||
                              kind == Statement::Kind::Delete;
    if (!returns_rows) {
        return EngineError::sql_syntax(fmt::format("Non-query statement {} passed to query()", statement.debug()));
    }
    QV_ASSIGN_OR_RETURN(StatementResult r, run_handler(executor, pager, std::move(statement)));
    return std::move(r.rows);
}

Result<uint64_t> run_in_statement_savepoint(Executor& executor, Pager& pager, Statement statement) {
    if (!is_mutating_kind(statement.kind())) return execute_statement(executor, pager, std::move(statement));
    return run_atomically<uint64_t>(
        executor, pager, [&] { return execute_statement(executor, pager, std::move(statement)); });
}

Result<std::vector<Row>> query_in_statement_savepoint(Executor& executor, Pager& pager, Statement statement) {
    return run_atomically<std::vector<Row>>(
        executor, pager, [&] { return execute_query(executor, pager, std::move(statement)); });
}

Result<std::vector<Row>> rows_in_statement_savepoint(Executor& executor, Pager& pager,
                                                     const std::function<Result<std::vector<Row>>()>& body) {
    return run_atomically<std::vector<Row>>(executor, pager, body);
}

Result<std::vector<Row>> query_or_savepoint(Executor& executor, Pager& pager, Statement statement) {
    if (is_mutating_kind(statement.kind())) return query_in_statement_savepoint(executor, pager, std::move(statement));
    return execute_query(executor, pager, std::move(statement));
}

Status reload_persistent_state(Executor& executor, Pager& pager) {
    // Marked stale before the load: if Catalog::load fails, the early return leaves the old state
    // in place with the flag set, so ensure_current_state retries.
    executor.stale = true;
    QV_ASSIGN_OR_RETURN(Catalog catalog, Catalog::load(pager));
    // Runs while the old catalog still exists, since the swap below discards it.
    keep_row_id_high_water(executor.catalog, catalog);
    // The graph and the vector indexes load again when a statement next needs them.
    ExecutorState fresh(std::move(catalog));
    // Only the ExecutorState part is replaced; the fields Executor declares itself, such as the
    // handler table, the statement cache and rolled_back, carry over.
    static_cast<ExecutorState&>(executor) = std::move(fresh);
    executor.stale = false;
    return ok_status();
}

Status ensure_current_state(Executor& executor, Pager& pager) {
    if (!executor.stale) return ok_status();
    return reload_persistent_state(executor, pager);
}

Result<std::vector<Row>> execute_cypher_write(Executor& executor, Pager& pager, std::string_view text) {
    return run_atomically<std::vector<Row>>(executor, pager, [&]() -> Result<std::vector<Row>> {
        // Loading the graph inside the body means a failed load is rolled back and reloaded like
        // any other failed write.
        QV_TRY(ensure_graph_loaded(executor, pager));
        return run_cypher_write(executor, pager, text);
    });
}

// Takes the first primary-key column. With no key, a column list that omits it, or a non-integer
// value there, the answer is next_row_id. Example: with key id, INSERT INTO t (name, ID) VALUES
// ('a', 7) finds ID case-insensitively at position 1 and answers 7, while VALUES ('a', NULL)
// answers next_row_id.
std::optional<int64_t> insert_event_row_id(const Executor& executor, std::string_view table,
                                           const std::optional<std::vector<std::string>>& columns,
                                           const std::vector<Value>& values) {
    const TableDef* def = executor.catalog.get_table(table);
    if (!def) return std::nullopt;
    const int64_t next = static_cast<int64_t>(def->next_row_id);
    size_t key = def->columns.size();
    for (size_t i = 0; i < def->columns.size(); ++i) {
        if (def->columns[i].primary_key) {
            key = i;
            break;
        }
    }
    if (key == def->columns.size()) return next;
    size_t position = key;
    if (columns) {
        position = columns->size();
        for (size_t i = 0; i < columns->size(); ++i) {
            if (ascii_iequals((*columns)[i], def->columns[key].name)) {
                position = i;
                break;
            }
        }
        if (position == columns->size()) return next;
    }
    if (position < values.size() && values[position].is_integer()) return values[position].integer_value();
    return next;
}

}  // namespace quorvel
