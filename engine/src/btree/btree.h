// Table B-tree operations. There is no tree object: a tree is a root page number in a pager.
// Row ids order as unsigned 64-bit numbers. A root split keeps the root's page number, deletion
// never merges pages, and payloads beyond the local limit live in overflow chains.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "btree/page.h"
#include "traits/error.h"

namespace quorvel {

class Pager;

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

// --- The public operations ---------------------------------------------------------------------

// Stores (or replaces) the payload of a row id.
Status btree_insert(Pager& pager, uint32_t root, uint64_t row_id, std::span<const uint8_t> payload);
// The whole payload of a row id, or nothing when it is absent.
Result<std::optional<std::vector<uint8_t>>> btree_get(Pager& pager, uint32_t root, uint64_t row_id);
// Removes a row id's record and frees its overflow chain; false when the row id is absent.
Result<bool> btree_delete(Pager& pager, uint32_t root, uint64_t row_id);
// Every record in row-id order, each with its whole payload and no overflow page.
Result<std::vector<LeafCell>> btree_scan(Pager& pager, uint32_t root);
// The largest stored row id (rightmost descent, stepping left past emptied leaves); nothing when
// the tree holds no record.
Result<std::optional<uint64_t>> btree_max_key(Pager& pager, uint32_t root);

// --- The steps they are made of ----------------------------------------------------------------

Result<std::optional<SplitResult>> btree_insert_recursive(Pager& pager, uint32_t page, uint64_t row_id,
                                                          std::span<const uint8_t> local_payload,
                                                          std::optional<uint32_t> overflow_page);
Result<PageType> btree_page_type(Pager& pager, uint32_t page);
Result<ChildDescent> btree_choose_child(Pager& pager, uint32_t page, uint64_t row_id);
// The overflow chain of the row id's current cell, when it is on the leaf and has one.
Result<std::optional<uint32_t>> btree_find_in_leaf(Pager& pager, uint32_t page, uint64_t row_id);
Result<bool> btree_insert_leaf_in_place(Pager& pager, uint32_t page, uint64_t row_id,
                                        std::span<const uint8_t> local_payload,
                                        std::optional<uint32_t> overflow_page);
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

// Fails with Corrupted when a descent reaches `depth` levels below the root: deeper than any
// real tree of this pager can be, so the pages form a loop.
Status check_btree_depth(const Pager& pager, uint32_t depth, uint32_t page);

}  // namespace quorvel
