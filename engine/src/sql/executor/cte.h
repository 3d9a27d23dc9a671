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

// The rows a CTE (or FROM subquery) produced, and the column names its query gives: a join
// pads the side that has no rows under that side's own names.
struct CteRows {
    std::vector<Row> rows;
    std::vector<std::string> names;
};

// CTE name (compared exactly) to what that CTE produced.
using CteMap = std::unordered_map<std::string, CteRows>;

// Each row rebuilt with exactly `names`, in that order: the value of the first source column
// matching the name (Null when none does). Picks and orders columns; never renames them.
std::vector<Row> project_rows(std::vector<Row> rows, std::span<const std::string> names);
// The same projection, as the in-memory SELECT over CTE rows uses it.
std::vector<Row> project_cte_rows(std::vector<Row> rows, std::span<const std::string> names);

// The column names a query's rows carry, worked out from the statement alone, for a query that
// gives no rows to read them from: the select items' names (alias, else the expression text), or
// for "*" the columns of the CTE, view, subquery, table or join read. Empty where that is not
// known (a statement other than SELECT).
std::vector<std::string> query_column_names(const Executor& executor, const Statement& statement, const CteMap& ctes);

// Runs a CTE's or FROM subquery's query: in memory when its FROM names a CTE of `ctes`, else as
// an ordinary query (writing kinds in their own nested savepoint).
Result<CteRows> run_cte_query(Executor& executor, Pager& pager, Statement statement, const CteMap& ctes);

// A SELECT whose FROM names a CTE of `ctes`, run over copies of those rows: the join, WHERE,
// then the query path's shared stages.
Result<std::vector<Row>> execute_with_cte(Executor& executor, Pager& pager, Statement statement, const CteMap& ctes);

// Whether running the statement may change the database: a writing kind, or a WITH whose main
// statement or any CTE body (a WITH inside one included) is one. Callers that need to know whether
// a statement changed nothing ask this, never its first word or its outer kind.
bool statement_writes(const Statement& statement);

// The WithCte handler: the CTEs in written order, then the main query, all inside one statement
// savepoint when any of them writes.
Result<StatementResult> run_with_cte(Executor& executor, Pager& pager, Statement statement);

}  // namespace quorvel
