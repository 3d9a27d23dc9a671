// The SELECT handler of the query path: sources (no FROM, view, table), the base scan, the join
// and the shared stages of select_stages.h.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "traits/error.h"
#include "traits/row.h"

namespace quorvel {

class Executor;
class Pager;

// Installs the Select handler in the executor's handler table.
void install_select_handlers(Executor& executor);

// A bound SELECT over one stored table (no join, view, subquery, AS OF or HAVING), answered from
// the plan its bound statement keeps: no statement copied, no table definition copied, no WHERE
// resolved and no access path chosen again while the catalog keeps its version. None when the
// statement has another form; the caller then runs it.
Result<std::optional<std::vector<Row>>> query_bound_by_plan(Executor& executor, Pager& pager, std::string_view text,
                                                            const std::vector<Value>& values);

}  // namespace quorvel
