// Common table expressions: WITH statements, FROM subqueries, and the row projection a CTE's
// column list applies.
#pragma once

#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "sql/parser/statement.h"
#include "traits/error.h"
#include "traits/row.h"

namespace quorvel {

class Executor;
class Pager;
struct StatementResult;

// CTE name (compared exactly) to the rows that CTE produced.
using CteMap = std::unordered_map<std::string, std::vector<Row>>;

// Each row rebuilt with exactly `names`, in that order: the value of the first source column
// matching the name (Null when none does). Picks and orders columns; never renames them.
std::vector<Row> project_rows(std::vector<Row> rows, std::span<const std::string> names);
// The same projection, as the in-memory SELECT over CTE rows uses it.
std::vector<Row> project_cte_rows(std::vector<Row> rows, std::span<const std::string> names);

// A SELECT whose FROM names a CTE of `ctes`, run over copies of those rows: the join, WHERE,
// then the query path's shared stages.
Result<std::vector<Row>> execute_with_cte(Executor& executor, Pager& pager, Statement statement, const CteMap& ctes);

// The WithCte handler: the CTEs in written order, then the main query, all inside one statement
// savepoint when any of them writes.
Result<StatementResult> run_with_cte(Executor& executor, Pager& pager, Statement statement);

}  // namespace quorvel
