// A SELECT over a JOIN: the source of joined rows (the key join through an INTEGER PRIMARY KEY,
// the hash join of the joined table's kept rows with the FROM rows streamed or gathered) that
// feeds the projection or the shared stages, with the WHERE tested where its answer allows.
#pragma once

#include "sql/parser/statement.h"
#include "traits/error.h"
#include "traits/row.h"

namespace quorvel {

class Executor;
class Pager;
class ResolvedCondition;
struct StatementResult;
struct TableDef;

// `s` joins the stored table `def` (its rows under `columns`) with its JOIN table; `where` and
// `having` are resolved.
Result<StatementResult> select_with_join(Executor& executor, Pager& pager, const stmt::Select& s, const TableDef& def,
                                         const ColumnList& columns, const ResolvedCondition* where,
                                         const ResolvedCondition* having);

// `s` joins rows gathered already (a view's, under `left_columns`) with its JOIN table.
Result<StatementResult> join_and_finish(Executor& executor, Pager& pager, const stmt::Select& s,
                                        const ColumnList& left_columns, std::vector<Row> left,
                                        const ResolvedCondition* where, const ResolvedCondition* having);

}  // namespace quorvel
