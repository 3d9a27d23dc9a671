// Full passes over a table B-tree, in row-id order, handing each record to a visitor with its
// whole payload. Walks never change a page; what a visitor kept before a failure stays kept.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "btree/page.h"
#include "traits/error.h"

namespace quorvel {

class Pager;

enum class WalkFlow { Completed, Stopped };

// Called once per record with its row id and whole payload (local part and chain joined); the
// payload is only valid during the call. Returns true to go on, false to stop the walk.
using RecordVisitor = std::function<Result<bool>(uint64_t row_id, std::span<const uint8_t> payload)>;

// The walk itself.
Result<WalkFlow> btree_walk(Pager& pager, uint32_t page, const RecordVisitor& visit);

// Every record as a cell holding its whole payload and no overflow page.
Result<WalkFlow> btree_collect_cells(Pager& pager, uint32_t page, std::vector<LeafCell>& out);

}  // namespace quorvel
