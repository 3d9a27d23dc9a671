// Table B-tree operations. There is no tree object: a tree is a root page number in a pager.
// Row ids order as unsigned 64-bit numbers. A root split keeps the root's page number, deletion
// never merges pages, and payloads beyond the local limit live in overflow chains.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "btree/page.h"
#include "traits/error.h"

namespace quorvel {

class Pager;

// Stores (or replaces) the payload of a row id.
Status btree_insert(Pager& pager, uint32_t root, uint64_t row_id, std::span<const uint8_t> payload);
// Stores the payload of a row id not yet stored; false, writing nothing, when it is.
Result<bool> btree_insert_new(Pager& pager, uint32_t root, uint64_t row_id, std::span<const uint8_t> payload);
// The whole payload of a row id, or nothing when it is absent.
Result<std::optional<std::vector<uint8_t>>> btree_get(Pager& pager, uint32_t root, uint64_t row_id);
// Removes a row id's record and frees its overflow chain; false when the row id is absent.
Result<bool> btree_delete(Pager& pager, uint32_t root, uint64_t row_id);
// Offers each record from row id `first` to `last` inclusive, in row-id order and with its whole
// payload (valid during the call), to `choose`, and removes those it returns true for, freeing
// their overflow chains. Each leaf is edited once, after its records in the range were offered,
// and is left as btree_delete would leave it after removing them one by one. `choose` must not
// change this tree. The number of records removed.
using RecordChooser = std::function<Result<bool>(uint64_t row_id, std::span<const uint8_t> payload)>;
Result<uint64_t> btree_remove_range(Pager& pager, uint32_t root, uint64_t first, uint64_t last,
                                    const RecordChooser& choose);
// The change an editor makes to a stored record.
struct RecordEdit {
    enum class Kind : uint8_t { Keep, Remove, Replace };
    Kind kind = Kind::Keep;
    std::vector<uint8_t> payload;  // Replace: the new payload
    // Replace: when not empty, the new payload in place of `payload`, held by the editor's caller
    // until edit returns (an editor run over many records keeps one buffer instead of a copy each).
    std::span<const uint8_t> borrowed = {};

    std::span<const uint8_t> bytes() const { return borrowed.empty() ? std::span<const uint8_t>(payload) : borrowed; }
};
using RecordEditor = std::function<Result<RecordEdit>(std::span<const uint8_t> payload)>;

// Read-and-change edits of single records of one tree, each reaching its record with one descent
// (none when the leaf reached last holds the row id) where btree_get and then btree_insert or
// btree_delete would take two. The pages left are those btree_delete (Remove) or btree_insert
// (Replace) would leave. Nothing else may change the tree while an editor is in use.
class BtreeRecordEditor {
public:
    BtreeRecordEditor(Pager& pager, uint32_t root) : pager_(pager), root_(root) {}

    // Hands the record under the row id (whole payload, valid during the call) to `edit` and
    // makes its change. False, calling nothing, when the row id is absent.
    Result<bool> edit(uint64_t row_id, const RecordEditor& edit);

private:
    // Reads the smallest and largest row id of the leaf reached last, once.
    Status learn_leaf_bounds();

    Pager& pager_;
    uint32_t root_;
    uint32_t leaf_ = 0;  // the leaf reached last; 0 when none
    bool bounds_known_ = false;
    uint64_t first_ = 0, last_ = 0;  // row ids it held, when bounds_known_
    std::vector<uint8_t> record_;
};

// The first page of the overflow chain of a row id's payload; nothing when the row id is absent
// or its payload has no chain.
Result<std::optional<uint32_t>> btree_overflow_page(Pager& pager, uint32_t root, uint64_t row_id);

// Every record in row-id order, each with its whole payload and no overflow page.
Result<std::vector<LeafCell>> btree_scan(Pager& pager, uint32_t root);
// The largest stored row id (rightmost descent, stepping left past emptied leaves); nothing when
// the tree holds no record.
Result<std::optional<uint64_t>> btree_max_key(Pager& pager, uint32_t root);

}  // namespace quorvel
