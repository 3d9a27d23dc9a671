// The steps the B-tree operations are made of: descent, in-place insertion, splits and the depth
// guard. For the B-tree's own files and tests; other modules use btree.h.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "btree/btree.h"
#include "btree/walk.h"

namespace quorvel {

// Deepest descent accepted; a legitimate tree is far shallower, a deeper one loops.
inline constexpr uint32_t kMaxBTreeDepth = 64;

// The local payload limit for a page size: 1024 bytes, lowered for pages under 4096 bytes so that
// any two cells still fit an empty page 1 leaf, which keeps every split to two halves.
size_t btree_local_payload_limit(size_t page_size);

struct SplitResult {
    uint64_t separator = 0;  // largest row id left on the split page
    uint32_t new_page = 0;   // holds the row ids above the separator

    bool operator==(const SplitResult&) const = default;
};

// Where an interior page sends a row id.
struct ChildDescent {
    uint32_t child = 0;
    bool via_right_child = false;
    uint16_t index = 0;  // the cell's index, or num_cells for the right child

    bool operator==(const ChildDescent&) const = default;
};

// One step of a lookup.
struct LeafSearchStep {
    enum class Kind { Descend, NotFound, Found } kind = Kind::NotFound;
    uint32_t child = 0;  // Descend
    LeafCell cell;       // Found: the cell as stored (local payload, overflow page)
};

Result<std::optional<SplitResult>> btree_insert_recursive(Pager& pager, uint32_t page, uint64_t row_id,
                                                          std::span<const uint8_t> local_payload,
                                                          std::optional<uint32_t> overflow_page);
Result<PageType> btree_page_type(Pager& pager, uint32_t page);
Result<ChildDescent> btree_choose_child(Pager& pager, uint32_t page, uint64_t row_id);
// The overflow chain of the row id's current cell, when it is on the leaf and has one.
Result<std::optional<uint32_t>> btree_find_in_leaf(Pager& pager, uint32_t page, uint64_t row_id);
Result<bool> btree_insert_interior_in_place(Pager& pager, uint32_t page, const InteriorCell& cell,
                                            const ChildDescent& descent, uint32_t new_page);
// The leaf split. Nothing is returned when the cells fit the page again without splitting (a
// replacement on a leaf whose only cell was the one replaced).
Result<std::optional<SplitResult>> btree_insert_leaf(Pager& pager, uint32_t page, std::span<const uint8_t> image,
                                                     const LeafCell& cell);
Result<SplitResult> btree_insert_interior(Pager& pager, uint32_t page, std::span<const uint8_t> image,
                                          const InteriorCell& cell, const ChildDescent& descent,
                                          uint32_t new_page);
Result<LeafSearchStep> btree_find_leaf_cell(Pager& pager, uint32_t page, uint64_t row_id);

// Called by a walk with a leaf's page number once the leaf's records were visited. Each walk
// works on its own copy of a page, so this may edit the leaf (but not change the tree's shape).
using LeafDone = std::function<Status(uint32_t leaf)>;
// btree_walk_range, calling `leaf_done` (when given) after each leaf it reads.
Result<WalkFlow> btree_walk_range_by_leaf(Pager& pager, uint32_t page, uint64_t first, uint64_t last,
                                          const RecordVisitor& visit, const LeafDone* leaf_done,
                                          WalkPages pages = WalkPages::Copied);

// Fails with Corrupted when a descent reaches `depth` levels below the root: deeper than any
// real tree of this pager can be, so the pages form a loop.
Status check_btree_depth(const Pager& pager, uint32_t depth, uint32_t page);

}  // namespace quorvel
