#include "btree/walk.h"

#include <algorithm>

#include <fmt/format.h>

#include "btree/btree_internal.h"
#include "btree/overflow.h"
#include "pager/pager.h"

namespace quorvel {

namespace {

// A record's whole payload: the cell's local part, or that and its chain joined into `joined`.
Result<std::span<const uint8_t>> walk_whole_payload(Pager& pager, const LeafCellRef& c, std::vector<uint8_t>& joined) {
    if (c.overflow_page == 0) return c.local;
    joined.assign(c.local.begin(), c.local.end());
    QV_TRY(append_overflow_chain(pager, c.overflow_page, joined));
    return std::span<const uint8_t>(joined);
}

struct WalkState {
    Pager& pager;
    const RecordVisitor* visit;  // one of visit and visit_leaf
    const LeafVisitor* visit_leaf = nullptr;
    uint32_t budget;  // pages a walk may still visit: a real tree holds each page once
    std::vector<uint8_t> joined;  // reused buffer for payloads with a chain
    // The row ids visited, inclusive; the whole tree by default.
    uint64_t first = 0;
    uint64_t last = UINT64_MAX;
    bool past_last = false;  // a row id beyond `last` was reached: nothing after it is visited
    // Called with each leaf's page number once its records were visited; none by default.
    const LeafDone* leaf_done = nullptr;
    WalkPages pages = WalkPages::Copied;
};

// The image of a page the walk reads: a copy of its own, or the cached image read in place and
// looked up again whenever the cache has changed since (a visitor or a chain read went back to
// the pager). In place, nothing writes during the walk, so the image found again is the same.
class HeldPage {
public:
    HeldPage(WalkState& st, uint32_t page) : st_(st), page_(page) {}

    Status load() {
        if (st_.pages == WalkPages::InPlace) return look_up();
        QV_ASSIGN_OR_RETURN(copy_, st_.pager.read_page(page_));
        image_ = copy_;
        return ok_status();
    }
    // Whether the image had to be looked up again (spans into the old one are stale then).
    Result<bool> refresh() {
        if (st_.pages == WalkPages::Copied || st_.pager.cache_changes() == changes_) return false;
        QV_TRY(look_up());
        return true;
    }
    std::span<const uint8_t> image() const { return image_; }

private:
    Status look_up() {
        QV_ASSIGN_OR_RETURN(const PageImage* cached, st_.pager.page_in_place(page_));
        image_ = *cached;
        changes_ = st_.pager.cache_changes();
        return ok_status();
    }

    WalkState& st_;
    uint32_t page_;
    std::vector<uint8_t> copy_;
    std::span<const uint8_t> image_;
    uint64_t changes_ = 0;
};

Result<WalkFlow> walk_page(WalkState& st, uint32_t page, uint32_t depth);

Result<WalkFlow> walk_interior(WalkState& st, uint32_t page, HeldPage& held, const PageHeader& h, uint32_t depth) {
    // A child holds the row ids above the previous cell's key up to its own key: those wholly
    // below `first` are passed over, and none after the one whose key reaches `last` is read.
    uint16_t start = 0;
    if (st.first != 0 && h.num_cells > 0) {
        QV_ASSIGN_OR_RETURN(start, find_interior_child_index(held.image(), page, h, st.first));
    }
    for (uint16_t i = start; i < h.num_cells; ++i) {
        QV_ASSIGN_OR_RETURN(InteriorCell c, read_interior_cell(held.image(), page, h, i));
        QV_ASSIGN_OR_RETURN(WalkFlow f, walk_page(st, c.child, depth + 1));
        if (f == WalkFlow::Stopped) return f;
        QV_TRY(held.refresh());
        if (c.key >= st.last) {
            st.past_last = true;
            return WalkFlow::Stopped;
        }
    }
    if (std::optional<uint32_t> right = right_child_of(h)) return walk_page(st, *right, depth + 1);
    return WalkFlow::Completed;
}

Result<WalkFlow> walk_leaf(WalkState& st, uint32_t page, HeldPage& held, const PageHeader& h) {
    if (st.visit_leaf != nullptr) {
        LeafRecords leaf(st.pager, held.image(), page, h, st.joined);
        QV_ASSIGN_OR_RETURN(bool go_on, (*st.visit_leaf)(leaf));
        return go_on ? WalkFlow::Completed : WalkFlow::Stopped;
    }
    CellArea cells(held.image(), page, h);
    LeafCellRef c;
    uint16_t start = 0;
    if (st.first != 0 && h.num_cells > 0) {
        QV_ASSIGN_OR_RETURN(CellSearch at, find_leaf_cell(held.image(), page, h, st.first));
        start = at.index;
    }
    for (uint16_t i = start; i < h.num_cells; ++i) {
        QV_ASSIGN_OR_RETURN(bool moved, held.refresh());
        if (moved) cells = CellArea(held.image(), page, h);
        if (!cells.leaf_cell(i, c)) {
            QV_ASSIGN_OR_RETURN(LeafCellRef checked, read_leaf_cell_ref(held.image(), page, h, i));
            c = checked;
        }
        if (c.row_id < st.first) continue;
        if (c.row_id > st.last) {
            st.past_last = true;
            return WalkFlow::Stopped;
        }
        std::span<const uint8_t> payload = c.local;
        if (c.overflow_page != 0) {
            QV_ASSIGN_OR_RETURN(payload, walk_whole_payload(st.pager, c, st.joined));
        }
        QV_ASSIGN_OR_RETURN(bool go_on, (*st.visit)(c.row_id, payload));
        if (!go_on) return WalkFlow::Stopped;
    }
    return WalkFlow::Completed;
}

Result<WalkFlow> walk_page(WalkState& st, uint32_t page, uint32_t depth) {
    QV_TRY(check_btree_depth(st.pager, depth, page));
    if (st.budget == 0) {
        return EngineError::corrupted(
            fmt::format("B-tree walk visits more pages than the database holds at page {}", page));
    }
    --st.budget;
    HeldPage held(st, page);
    QV_TRY(held.load());
    QV_ASSIGN_OR_RETURN(PageHeader h, read_page_header(held.image(), page));
    switch (h.page_type) {
        case PageType::TableInterior: return walk_interior(st, page, held, h, depth);
        case PageType::TableLeaf: {
            QV_ASSIGN_OR_RETURN(WalkFlow flow, walk_leaf(st, page, held, h));
            if (st.leaf_done != nullptr) QV_TRY((*st.leaf_done)(page));
            return flow;
        }
        default:
            return EngineError::corrupted(
                fmt::format("Invalid page type during scan: {}", page_type_name(h.page_type)));
    }
}

}  // namespace

Result<WalkFlow> btree_walk(Pager& pager, uint32_t page, const RecordVisitor& visit, WalkPages pages) {
    WalkState st{pager, &visit, nullptr, pager.page_count(), {}};
    st.pages = pages;
    return walk_page(st, page, 0);
}

Result<WalkFlow> btree_walk_leaves(Pager& pager, uint32_t page, const LeafVisitor& visit) {
    WalkState st{pager, nullptr, &visit, pager.page_count(), {}};
    return walk_page(st, page, 0);
}

Result<std::span<const uint8_t>> LeafRecords::checked_payload(uint16_t index, LeafCellRef& cell) {
    QV_ASSIGN_OR_RETURN(cell, read_leaf_cell_ref(image_, page_, header_, index));
    return walk_whole_payload(pager_, cell, joined_);
}

Result<WalkFlow> btree_walk_range(Pager& pager, uint32_t page, uint64_t first, uint64_t last,
                                  const RecordVisitor& visit, WalkPages pages) {
    return btree_walk_range_by_leaf(pager, page, first, last, visit, nullptr, pages);
}

Result<WalkFlow> btree_walk_range_by_leaf(Pager& pager, uint32_t page, uint64_t first, uint64_t last,
                                          const RecordVisitor& visit, const LeafDone* leaf_done, WalkPages pages) {
    if (first > last) return WalkFlow::Completed;
    WalkState st{pager, &visit, nullptr, pager.page_count(), {}};
    st.pages = pages;
    st.first = first;
    st.last = last;
    st.leaf_done = leaf_done;
    QV_ASSIGN_OR_RETURN(WalkFlow flow, walk_page(st, page, 0));
    return st.past_last ? WalkFlow::Completed : flow;
}

namespace {

// One descent of the size estimate: the page it has reached, the point it goes to as `num / den`
// of the way through the key order under that page (num < den), and the pages judged so far to be
// at the page's depth and above, each page on the way taken for every page of its level.
// Set whole for each round (no default members: the array of the last round is large).
struct SizeDescent {
    uint32_t page;
    bool done;  // its leaf was counted
    uint64_t num;
    uint64_t level;
    uint64_t pages;
};
// Descents of the first round at most, and of the last: rounds double until a leaf with rows is
// reached, so in a large tree a run of deleted rows at either end is seen through up to 127/128 of
// the key order.
constexpr size_t kMostFirstSizeDescents = 8;
constexpr size_t kMostSizeDescents = 64;

uint64_t saturating_grow(uint64_t a, uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }
uint64_t saturating_sum(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The figures of all the descents taken: records, pages and leaves, each descent's own summed.
struct SizeSums {
    uint64_t records = 0;
    uint64_t pages = 0;
    uint64_t leaves = 0;
};

// One round of `n` descents, to the middles of n equal stretches of the key order, a level at a
// time; descents at one page (neighbours, the points ascending) share one view. At an interior
// page a point goes to the child it falls in, then counts as the same share of that child as if
// the page's children held equal shares.
Status size_round(Pager& pager, uint32_t root, size_t n, SizeDescent* all, SizeSums& sum) {
    const uint64_t den = 2 * n;
    for (size_t i = 0; i < n; ++i) all[i] = SizeDescent{root, false, 2 * i + 1, 1, 1};
    for (uint32_t depth = 0;; ++depth) {
        bool going = false;
        for (size_t i = 0; i < n;) {
            if (all[i].done) {
                ++i;
                continue;
            }
            size_t j = i + 1;
            while (j < n && !all[j].done && all[j].page == all[i].page) ++j;
            const uint32_t page = all[i].page;
            QV_TRY(check_btree_depth(pager, depth, page));
            QV_ASSIGN_OR_RETURN(bool leaf, pager.view_page(page, [&](std::span<const uint8_t> image) -> Result<bool> {
                QV_ASSIGN_OR_RETURN(PageHeader h, read_page_header(image, page));
                if (h.page_type == PageType::TableLeaf) {
                    for (size_t k = i; k < j; ++k) {
                        sum.records = saturating_sum(sum.records, saturating_grow(all[k].level, h.num_cells));
                        sum.pages = saturating_sum(sum.pages, all[k].pages);
                        sum.leaves = saturating_sum(sum.leaves, all[k].level);
                        all[k].done = true;
                    }
                    return true;
                }
                if (h.page_type != PageType::TableInterior) {
                    return EngineError::corrupted(
                        fmt::format("Invalid page type during scan: {}", page_type_name(h.page_type)));
                }
                const CellArea cells(image, page, h);
                // num * children < den * 65536: far from overflow for the few descents taken.
                const uint64_t children = uint64_t{h.num_cells} + 1;
                for (size_t k = i; k < j; ++k) {
                    SizeDescent& d = all[k];
                    const auto index = static_cast<uint16_t>(d.num * children / den);
                    d.num = d.num * children - index * den;
                    d.level = saturating_grow(d.level, children);
                    d.pages = saturating_sum(d.pages, d.level);
                    if (index == h.num_cells) {
                        std::optional<uint32_t> right = right_child_of(h);
                        if (!right) return EngineError::corrupted("Interior node missing right_child");
                        d.page = *right;
                    } else if (!cells.interior_child(index, d.page)) {
                        QV_ASSIGN_OR_RETURN(InteriorCell c, read_interior_cell(image, page, h, index));
                        d.page = c.child;
                    }
                }
                return false;
            }));
            going = going || !leaf;
            i = j;
        }
        if (!going) return ok_status();
    }
}

}  // namespace

Result<TreeSizeEstimate> btree_estimate_size(Pager& pager, uint32_t root, uint64_t descents) {
    size_t n = static_cast<size_t>(std::clamp<uint64_t>(descents, 1, kMostFirstSizeDescents));
    SizeDescent all[kMostSizeDescents];
    SizeSums sum;
    uint64_t taken = 0;
    for (;;) {
        QV_TRY(size_round(pager, root, n, all, sum));
        taken += n;
        // Deletes never merge pages, so a run of deleted rows leaves a run of empty leaves that
        // every descent so far may have landed in while rows remain elsewhere: the next round
        // takes twice the descents, to the points between. Not once a leaf with rows was reached
        // (the empty ones then count for their share), nor when the rounds would read more than
        // a quarter of the leaves a walk of the tree reads (a root that is a leaf counts exactly
        // in the first; a small emptied tree is cheaper to walk than to judge further).
        const uint64_t leaves = sum.leaves / taken;
        if (sum.records != 0 || 2 * n > kMostSizeDescents || taken + 2 * n > leaves / 4) break;
        n *= 2;
    }
    // The mean of all the descents, over the rounds: those before the last found no rows.
    TreeSizeEstimate est;
    est.records = sum.records / taken;
    est.pages = sum.pages / taken;  // each descent counts the root, so at least 1
    return est;
}

template <typename Peek>
Result<std::optional<bool>> BtreePointReader::find(uint64_t row_id, Peek& peek) {
    using Found = std::optional<bool>;
    uint32_t page = leaf_ != 0 && row_id >= first_ && row_id <= last_ ? leaf_ : root_;
    found_ = false;
    bool enough = false;
    for (uint32_t depth = 0;; ++depth) {
        QV_TRY(check_btree_depth(pager_, depth, page));
        // The child to go on to; unused once the leaf is searched. A damaged child pointer of 0
        // is followed like any other, so the pager reports it.
        bool at_leaf = false;
        QV_ASSIGN_OR_RETURN(uint32_t child, pager_.view_page(page, [&](std::span<const uint8_t> image) -> Result<uint32_t> {
            QV_ASSIGN_OR_RETURN(PageHeader h, read_page_header(image, page));
            if (h.page_type == PageType::TableInterior) {
                std::optional<uint32_t> right = right_child_of(h);
                if (!right) return EngineError::corrupted("Interior node missing right_child");
                QV_ASSIGN_OR_RETURN(uint16_t index, find_interior_child_index(image, page, h, row_id));
                if (index == h.num_cells) return *right;
                uint32_t child = 0;
                if (CellArea(image, page, h).interior_child(index, child)) return child;
                QV_ASSIGN_OR_RETURN(InteriorCell c, read_interior_cell(image, page, h, index));
                return c.child;
            }
            if (h.page_type != PageType::TableLeaf) {
                return EngineError::corrupted(fmt::format("Unexpected page type {} encountered during BTree search",
                                                          page_type_name(h.page_type)));
            }
            at_leaf = true;
            if (page != leaf_) {  // reached by a descent: learn the leaf's keys
                leaf_ = 0;
                if (h.num_cells == 0) return uint32_t{0};
                const CellArea area(image, page, h);
                if (!area.leaf_row_id(0, first_)) {
                    QV_ASSIGN_OR_RETURN(first_, read_leaf_row_id(image, page, h, 0));
                }
                if (!area.leaf_row_id(h.num_cells - 1, last_)) {
                    QV_ASSIGN_OR_RETURN(last_, read_leaf_row_id(image, page, h, h.num_cells - 1));
                }
                leaf_ = page;
            }
            QV_ASSIGN_OR_RETURN(CellSearch at, find_leaf_cell(image, page, h, row_id));
            if (!at.found) return uint32_t{0};
            QV_ASSIGN_OR_RETURN(LeafCellRef c, read_leaf_cell_ref(image, page, h, at.index));
            found_ = true;
            QV_ASSIGN_OR_RETURN(enough, peek(c.local, c.overflow_page));
            if (!enough) {
                record_.assign(c.local.begin(), c.local.end());
                overflow_ = c.overflow_page;
            }
            return uint32_t{0};
        }));
        if (!at_leaf) {
            page = child;
            continue;
        }
        if (!found_) return Found();
        return Found(enough);
    }
}

Result<std::optional<std::span<const uint8_t>>> BtreePointReader::get(uint64_t row_id) {
    using Found = std::optional<std::span<const uint8_t>>;
    auto whole = [](std::span<const uint8_t>, uint32_t) -> Result<bool> { return false; };
    QV_ASSIGN_OR_RETURN(std::optional<bool> found, find(row_id, whole));
    if (!found) return Found();
    QV_ASSIGN_OR_RETURN(std::span<const uint8_t> record, join_chain());
    return Found(record);
}

Result<std::optional<bool>> BtreePointReader::get_local(uint64_t row_id, const LocalPeek& peek) {
    return find(row_id, peek);
}

Result<std::span<const uint8_t>> BtreePointReader::join_chain() {
    if (overflow_ != 0) {
        QV_TRY(append_overflow_chain(pager_, overflow_, record_));
        overflow_ = 0;
    }
    return std::span<const uint8_t>(record_);
}

Result<WalkFlow> btree_collect_cells(Pager& pager, uint32_t page, std::vector<LeafCell>& out) {
    return btree_walk(pager, page, [&](uint64_t row_id, std::span<const uint8_t> payload) -> Result<bool> {
        out.push_back(LeafCell{row_id, std::vector<uint8_t>(payload.begin(), payload.end()), std::nullopt});
        return true;
    });
}

}  // namespace quorvel
