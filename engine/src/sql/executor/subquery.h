// Subquery resolution: runs every IN (SELECT ...) and EXISTS (SELECT ...) of a condition once,
// before any row is tested, and gives the resolved tree that condition evaluation takes.
#pragma once

#include <functional>
#include <vector>

#include "sql/executor/condition_eval.h"
#include "sql/parser/statement.h"
#include "traits/error.h"
#include "traits/row.h"

namespace quorvel {

// Runs one subquery statement inside the caller's statement and returns its rows. The executor
// supplies it: mutating kinds through the statement savepoint, other kinds as queries.
using SubqueryRunner = std::function<Result<std::vector<Row>>(const Statement&)>;

// Every subquery runs once, left to right, even where AND / OR would not need its result; the
// first error is returned. IN lists take each result row's first value (rows without values add
// nothing); EXISTS becomes a truth constant.
Result<ResolvedCondition> resolve_subqueries(const Condition& condition, const SubqueryRunner& run);

}  // namespace quorvel
