// The reads of a stored table that the SELECT paths share: the single-table paths of select.cpp
// and the joins of join_select.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/executor/key_access.h"
#include "traits/error.h"
#include "traits/row.h"

namespace quorvel {

class Executor;
class FunctionRegistry;
class HeldBytes;
class Pager;
class ResolvedCondition;
struct TableDef;

// The table's column names, in order.
std::vector<std::string> column_names(const TableDef& def);

// The rows that pass `where`, in order.
std::vector<Row> keep_matching(std::vector<Row> rows, const ResolvedCondition& where, const FunctionRegistry* reg);

// The table's rows under `columns` that pass `where` (all when none), in row order, counted in
// `held` while gathered: at most `stop_after`, decoded in the `mask` columns (all when none),
// only those under the keys `access` names.
Result<std::vector<Row>> scan_table(Pager& pager, const TableDef& def, ColumnList columns,
                                    const ResolvedCondition* where, const FunctionRegistry* reg,
                                    std::optional<uint64_t> stop_after,
                                    std::optional<std::vector<bool>> mask = std::nullopt,
                                    const KeyAccess& access = KeyAccess(), HeldBytes* held = nullptr);

// The versions of a table visible at `t`, in the order they were written, decoded into the
// table's current columns (a column added later reads Null). Names match by full lower case.
Result<std::vector<Row>> read_history(Executor& executor, Pager& pager, std::string_view name, uint64_t t,
                                      const ColumnList& columns, HeldBytes* held = nullptr);

}  // namespace quorvel
