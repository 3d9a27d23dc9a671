// Window functions: select items carrying an OVER clause, evaluated from their text over the rows
// that passed the filter. Each item adds (or replaces) one column per row; rows are never added,
// removed or reordered.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "traits/error.h"
#include "traits/row.h"

namespace quorvel {

// Always succeeds: an item that is no window item, or cannot be read, is skipped.
Status eval_window_functions(std::vector<Row>& rows, std::span<const std::string> items);

}  // namespace quorvel
