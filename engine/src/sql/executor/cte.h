// Common table expressions: the row projection a CTE's column list applies.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "traits/row.h"

namespace quorvel {

// Each row rebuilt with exactly `names`, in that order: the value of the first source column
// matching the name (Null when none does). Picks and orders columns; never renames them.
std::vector<Row> project_rows(std::vector<Row> rows, std::span<const std::string> names);
// The same projection, as the in-memory SELECT over CTE rows uses it.
std::vector<Row> project_cte_rows(std::vector<Row> rows, std::span<const std::string> names);

}  // namespace quorvel
