// Full passes over a table B-tree, in row-id order, handing each record to a visitor with its
// whole payload. Walks never change a page; what a visitor kept before a failure stays kept.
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

enum class WalkFlow { Completed, Stopped };

// Called once per record with its row id and whole payload (local part and chain joined); the
// payload is only valid during the call. Returns true to go on, false to stop the walk.
using RecordVisitor = std::function<Result<bool>(uint64_t row_id, std::span<const uint8_t> payload)>;

// How a walk holds the pages it reads. Copied: each page is copied out of the cache before its
// cells are read, so a visitor may go back to the pager for anything, writes included. InPlace:
// pages are read where the cache keeps them (found again when the cache has changed), for
// visitors that change no page, which spares a page copy per page visited.
enum class WalkPages { Copied, InPlace };

// The walk itself.
Result<WalkFlow> btree_walk(Pager& pager, uint32_t page, const RecordVisitor& visit,
                            WalkPages pages = WalkPages::Copied);
// The walk over the row ids from `first` to `last` inclusive only: it descends to the first of
// them and reads no page after the one holding the last. Completed when the range was walked
// to its end.
Result<WalkFlow> btree_walk_range(Pager& pager, uint32_t page, uint64_t first, uint64_t last,
                                  const RecordVisitor& visit, WalkPages pages = WalkPages::Copied);

// One leaf's records in row-id order, for a pass that takes a whole leaf per call and loops over
// its cells itself rather than taking one indirect call per record.
class LeafRecords {
public:
    LeafRecords(Pager& pager, std::span<const uint8_t> image, uint32_t page, const PageHeader& header,
                std::vector<uint8_t>& joined)
        : pager_(pager), image_(image), page_(page), header_(header), cells_(image, page, header), joined_(joined) {}

    // Calls `visit(row_id, payload)` for each record, which returns Result<bool>: false to stop.
    // A payload is only valid during its call. True when every record was visited.
    template <typename Visit>
    Result<bool> for_each(Visit&& visit) {
        LeafCellRef c;
        for (uint16_t i = 0; i < header_.num_cells; ++i) {
            std::span<const uint8_t> payload;
            if (cells_.leaf_cell(i, c) && c.overflow_page == 0) {
                payload = c.local;
            } else {
                QV_ASSIGN_OR_RETURN(payload, checked_payload(i, c));
            }
            QV_ASSIGN_OR_RETURN(bool go_on, visit(c.row_id, payload));
            if (!go_on) return false;
        }
        return true;
    }

private:
    // The record of cell `index` read with every check (the error for a damaged cell), its chain
    // joined; `cell` is set to the cell read.
    Result<std::span<const uint8_t>> checked_payload(uint16_t index, LeafCellRef& cell);

    Pager& pager_;
    std::span<const uint8_t> image_;
    uint32_t page_;
    const PageHeader& header_;
    CellArea cells_;
    std::vector<uint8_t>& joined_;
};

// Called once per leaf, in row-id order; returns false to stop the walk.
using LeafVisitor = std::function<Result<bool>(LeafRecords& leaf)>;

// btree_walk handing over a leaf at a time: the same pages read in the same order, the same
// errors at the same records.
Result<WalkFlow> btree_walk_leaves(Pager& pager, uint32_t page, const LeafVisitor& visit);

// A guess at a tree's size read from `descents` descents (1 to 8), one page per level each, to the
// middles of as many equal stretches of the key order (so never to either end): each descent takes
// the fan-out of every page on its way for that page's level and its leaf's record count for every
// leaf, and the descents' figures are averaged, so leaves emptied by deletes count for their share
// of the tree. When no descent reaches a leaf with rows, rounds of twice as many descents follow,
// to the points between, until one does, a round has 64, or the next would bring the descents
// past a quarter of the tree's leaves; all the rounds' descents are averaged. Records of 0 from a
// tree of many leaves thus say that its rows, if any, lie in a small share of its key order. A
// page on several descents' ways is read once a round; no record is read. A tree whose root is a
// leaf is read once, its count exact.
struct TreeSizeEstimate {
    uint64_t records = 0;
    uint64_t pages = 1;
};
Result<TreeSizeEstimate> btree_estimate_size(Pager& pager, uint32_t root, uint64_t descents);

// Point reads of one table B-tree for a run of lookups (a join probing a table by its keys):
// the last leaf reached is remembered, and a row id within its keys is looked for there without
// descending from the root again. Nothing may change the tree while a reader is in use.
class BtreePointReader {
public:
    BtreePointReader(Pager& pager, uint32_t root) : pager_(pager), root_(root) {}

    // The record under the row id (chain joined), valid until the next call; none when absent.
    Result<std::optional<std::span<const uint8_t>>> get(uint64_t row_id);

    // As get, reading no more than the leaf: `peek` is shown the part of the record in the leaf
    // cell, in place, and the overflow chain's first page (0 when the record is whole there), and
    // answers whether that was enough. None when there is no record; false when peek asked for
    // the whole record, which join_chain then gives.
    using LocalPeek = std::function<Result<bool>(std::span<const uint8_t> local, uint32_t overflow)>;
    Result<std::optional<bool>> get_local(uint64_t row_id, const LocalPeek& peek);
    // The whole record get_local found last when peek asked for it (chain joined), valid until
    // the next call.
    Result<std::span<const uint8_t>> join_chain();

private:
    template <typename Peek>
    Result<std::optional<bool>> find(uint64_t row_id, Peek& peek);

    Pager& pager_;
    uint32_t root_;
    uint32_t leaf_ = 0;  // the leaf reached last; 0 when none
    uint64_t first_ = 0, last_ = 0;  // its smallest and largest row id
    bool found_ = false;
    uint32_t overflow_ = 0;
    std::vector<uint8_t> record_;  // the record found last
};

// Every record as a cell holding its whole payload and no overflow page.
Result<WalkFlow> btree_collect_cells(Pager& pager, uint32_t page, std::vector<LeafCell>& out);

}  // namespace quorvel
