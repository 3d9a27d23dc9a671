// The SQL engine state behind the executor lock, its statement handlers, and the two statement
// wrappers that give every mutating statement its atomicity.
//
// Every statement takes one road: the handle trims, routes and locks; `cached_parse` gives the
// `Statement`; for the mutating set a wrapper opens a statement savepoint (inside a transaction)
// or a transaction of its own; then `execute_statement` or `execute_query` calls the handler of
// the statement's kind. Each later statement family adds its handlers in
// `install_statement_handlers`.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/executor/bound_statement.h"
#include "sql/executor/state_hooks.h"
#include "sql/executor/statement_cache.h"
#include "sql/executor/statement_memory.h"
#include "sql/parser/statement.h"
#include "traits/error.h"
#include "traits/row.h"

namespace quorvel {

class Pager;
class FunctionRegistry;
class Executor;

// What a handler reports: the affected-row count (the execute path's answer) and the rows (the
// query path's answer).
struct StatementResult {
    uint64_t count = 0;
    std::vector<Row> rows;
};

using StatementHandler = std::function<Result<StatementResult>(Executor&, Pager&, Statement)>;

// What the pager rolled back while the last statement ran, so the handle can drop the change
// events of undone work even when the reload after the rollback failed.
enum class PagerRollback : uint8_t { None, Transaction, ToSavepoint };

class Executor : public ExecutorState {
public:
    explicit Executor(Catalog catalog);

    // Loads the catalog through the pager (which stays with the caller); everything else empty.
    static Result<Executor> create(Pager& pager);

    StatementCache statement_cache;
    BoundStatementCache bound_statements;
    std::shared_ptr<FunctionRegistry> functions;  // the scalar functions; none until they land
    uint64_t last_history_timestamp = 0;          // the row-history clock, never stored
    bool versioning_all_tables = false;           // the time-travel switch PRAGMA sets, never stored
    std::array<StatementHandler, Statement::kKindCount> handlers;
    // What the running statement holds in rows, groups and buffers, against the database's bound.
    StatementMemory statement_memory;

    // Set when a reload failed: the state kept is the one before it and no longer mirrors
    // storage, so the next statement reloads before anything else.
    bool stale = false;
    PagerRollback rolled_back = PagerRollback::None;
};

// The statement kinds by role.
bool is_mutating_kind(Statement::Kind kind);
bool is_query_kind(Statement::Kind kind);
bool is_transaction_control_kind(Statement::Kind kind);

// SqlSyntax "Statement {} is not supported yet".
EngineError not_supported_error(std::string_view what);

// Fills the handler table; the executor's constructor calls it.
void install_statement_handlers(Executor& executor);

// The execute path: the handler's count. Query kinds are refused.
Result<uint64_t> execute_statement(Executor& executor, Pager& pager, Statement statement);
// The query path: the handler's rows.
Result<std::vector<Row>> execute_query(Executor& executor, Pager& pager, Statement statement);

// The mutating set runs in the statement savepoint "__quorvel_statement_{n}" inside an open
// transaction, else in a transaction of its own; a failure rolls back and reloads. Other kinds
// run directly.
Result<uint64_t> run_in_statement_savepoint(Executor& executor, Pager& pager, Statement statement);
Result<std::vector<Row>> query_in_statement_savepoint(Executor& executor, Pager& pager, Statement statement);
Result<std::vector<Row>> query_or_savepoint(Executor& executor, Pager& pager, Statement statement);
// Any row-yielding work that may write, under the same statement savepoint or transaction.
Result<std::vector<Row>> rows_in_statement_savepoint(Executor& executor, Pager& pager,
                                                     const std::function<Result<std::vector<Row>>()>& body);

// Rebuilds the catalog, the graph and the vector indexes from storage, all or nothing. A failure
// keeps the earlier state and marks it stale.
Status reload_persistent_state(Executor& executor, Pager& pager);
// Reloads first when the state is stale; the reload's error while that fails.
Status ensure_current_state(Executor& executor, Pager& pager);

// The openCypher write route: in a statement savepoint or a transaction of its own, rolled back
// and reloaded on failure.
Result<std::vector<Row>> execute_cypher_write(Executor& executor, Pager& pager, std::string_view text);

// The row id a one-row INSERT is expected to take, worked out before it runs: none when the
// table does not exist.
std::optional<int64_t> insert_event_row_id(const Executor& executor, std::string_view table,
                                           const std::optional<std::vector<std::string>>& columns,
                                           const std::vector<Value>& values);

}  // namespace quorvel
