// BEGIN, COMMIT, ROLLBACK, SAVEPOINT, ROLLBACK TO and RELEASE on the pager's transaction. They
// run without a statement savepoint: a failure leaves the pager as its own operation left it.
#include <utility>

#include "pager/pager.h"
#include "sql/executor/executor.h"

namespace quorvel {

namespace {

using Kind = Statement::Kind;

Result<StatementResult> begin(Executor&, Pager& pager, Statement) {
    QV_TRY(pager.begin());
    return StatementResult{};
}

// The vector-index snapshots join the transaction before it commits. Without an open transaction
// nothing is saved: the snapshots would otherwise land in storage outside any transaction.
Result<StatementResult> commit(Executor& executor, Pager& pager, Statement) {
    if (!pager.in_transaction()) {
        QV_TRY(pager.commit());  // the pager's "No active transaction to commit"
        return StatementResult{};
    }
    QV_TRY(save_vector_snapshots(executor, pager));
    QV_TRY(pager.commit());
    return StatementResult{};
}

Result<StatementResult> rollback(Executor& executor, Pager& pager, Statement) {
    QV_TRY(pager.rollback());
    executor.rolled_back = PagerRollback::Transaction;
    QV_TRY(reload_persistent_state(executor, pager));
    return StatementResult{};
}

Result<StatementResult> savepoint(Executor&, Pager& pager, Statement statement) {
    QV_TRY(pager.savepoint(std::get<Statement::Savepoint>(statement.node).name));
    return StatementResult{};
}

Result<StatementResult> rollback_to(Executor& executor, Pager& pager, Statement statement) {
    QV_TRY(pager.rollback_to_savepoint(std::get<Statement::RollbackToSavepoint>(statement.node).name));
    executor.rolled_back = PagerRollback::ToSavepoint;
    QV_TRY(reload_persistent_state(executor, pager));
    return StatementResult{};
}

Result<StatementResult> release(Executor&, Pager& pager, Statement statement) {
    QV_TRY(pager.release_savepoint(std::get<Statement::ReleaseSavepoint>(statement.node).name));
    return StatementResult{};
}

}  // namespace

void install_transaction_handlers(Executor& executor) {
    auto& h = executor.handlers;
    h[static_cast<size_t>(Kind::BeginTransaction)] = begin;
    h[static_cast<size_t>(Kind::CommitTransaction)] = commit;
    h[static_cast<size_t>(Kind::RollbackTransaction)] = rollback;
    h[static_cast<size_t>(Kind::Savepoint)] = savepoint;
    h[static_cast<size_t>(Kind::RollbackToSavepoint)] = rollback_to;
    h[static_cast<size_t>(Kind::ReleaseSavepoint)] = release;
}

}  // namespace quorvel
