#include "btree/btree_internal.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "btree/walk.h"
#include "btree/overflow.h"
#include "coding/fixed.h"
#include "coding/varint.h"
#include "pager/pager.h"

namespace quorvel {

namespace {

EngineError corrupt(const char* text) { return EngineError::corrupted(text); }

EngineError missing_right_child() { return corrupt("Interior node missing right_child"); }

// Bytes available to cells and their pointers on an empty page of a kind.
size_t page_cell_capacity(size_t page_size, uint32_t page_number, PageType type) {
    size_t used = page_header_offset(page_number) + page_header_length(type) + kPageTailBytes;
    return page_size > used ? page_size - used : 0;
}

// What one look at a page tells the insert: its kind, the child an interior page sends the row id
// to, and for a leaf the row id's current chain and whether the new cell fits.
struct InsertProbe {
    PageType type = PageType::TableLeaf;
    ChildDescent descent;
    size_t free_space = 0;
    bool found = false;  // the leaf already holds the row id
    CellSearch at;       // a leaf's search for the row id
    std::optional<uint32_t> old_overflow;
    // A leaf's in-place insert, planned on the image the probe read when the cell fits its free
    // space and the insert is to go ahead; fits is false otherwise.
    LeafInsertPlan plan;
};

Result<ChildDescent> choose_child_in(std::span<const uint8_t> image, uint32_t page, const PageHeader& h,
                                     uint64_t row_id) {
    std::optional<uint32_t> right = right_child_of(h);
    if (!right) return missing_right_child();
    QV_ASSIGN_OR_RETURN(uint16_t index, find_interior_child_index(image, page, h, row_id));
    if (index == h.num_cells) return ChildDescent{*right, true, index};
    uint32_t child = 0;
    if (CellArea(image, page, h).interior_child(index, child)) return ChildDescent{child, false, index};
    QV_ASSIGN_OR_RETURN(InteriorCell c, read_interior_cell(image, page, h, index));
    return ChildDescent{c.child, false, index};
}

// `local_len` is the new cell's local payload; `keep_present` stops at a row id already stored.
Result<InsertProbe> probe_for_insert(Pager& pager, uint32_t page, uint64_t row_id, size_t local_len,
                                     bool keep_present) {
    return pager.view_page(page, [&](std::span<const uint8_t> image) -> Result<InsertProbe> {
        QV_ASSIGN_OR_RETURN(PageHeader h, read_page_header(image, page));
        InsertProbe probe;
        probe.type = h.page_type;
        if (h.page_type == PageType::TableInterior) {
            QV_ASSIGN_OR_RETURN(probe.descent, choose_child_in(image, page, h, row_id));
        } else if (h.page_type == PageType::TableLeaf) {
            QV_ASSIGN_OR_RETURN(CellSearch at, find_leaf_cell(image, page, h, row_id));
            probe.at = at;
            if (at.found) {
                probe.found = true;
                QV_ASSIGN_OR_RETURN(LeafCellRef c, read_leaf_cell_ref(image, page, h, at.index));
                if (c.overflow_page != 0) probe.old_overflow = c.overflow_page;
            }
            probe.free_space = page_free_space(image, page, h);
            if (!(keep_present && at.found) && probe.free_space >= leaf_cell_size(row_id, local_len) + 2) {
                QV_ASSIGN_OR_RETURN(probe.plan, plan_leaf_insert(image, page, h, row_id, local_len, at));
            }
            return probe;
        } else {
            return probe;
        }
        probe.free_space = page_free_space(image, page, h);
        return probe;
    });
}

// Picks where a list of cells is cut in two: the cut m leaves [0, m) on the split page and the rest
// on the new page (without cell m when it goes up to the parent). Among the cuts whose halves fit
// their pages, the one with the smaller larger half wins, then the one nearest count / 2.
std::optional<size_t> choose_split(const std::vector<size_t>& sizes, size_t cap_left, size_t cap_right,
                                   bool middle_goes_up) {
    size_t n = sizes.size();
    size_t total = 0;
    for (size_t s : sizes) total += s;
    std::optional<size_t> best;
    size_t best_max = 0, best_dist = 0;
    size_t left = 0;
    for (size_t m = 1; m < n; ++m) {
        left += sizes[m - 1];
        size_t right = total - left - (middle_goes_up ? sizes[m] : 0);
        if (left > cap_left || right > cap_right) continue;
        size_t worst = std::max(left, right);
        size_t dist = m > n / 2 ? m - n / 2 : n / 2 - m;
        if (!best || worst < best_max || (worst == best_max && dist < best_dist)) {
            best = m;
            best_max = worst;
            best_dist = dist;
        }
    }
    return best;
}

EngineError unplaced_cell(uint64_t key, uint32_t page) {
    return EngineError::corrupted(fmt::format("Split could not place the cell of key {} on page {}", key, page));
}

// A leaf page image holding `cells`, built compact from scratch; `prefix` (page 1's first 100
// bytes) is kept when given. Every cell must land.
Result<std::vector<uint8_t>> build_leaf(size_t page_size, uint32_t page_number, std::span<const LeafCellRef> cells,
                                        std::span<const uint8_t> prefix = {}) {
    std::vector<uint8_t> image(page_size, 0);
    if (!prefix.empty()) std::memcpy(image.data(), prefix.data(), std::min(prefix.size(), image.size()));
    QV_ASSIGN_OR_RETURN(bool packed, write_compact_leaf(image, page_number, cells));
    if (packed) return image;
    QV_TRY(init_table_leaf_page(image, page_number));
    // Cells in row-id order (a split's always are) go straight in, with no search per cell.
    QV_ASSIGN_OR_RETURN(size_t appended, append_leaf_cells(image, page_number, cells));
    for (const LeafCellRef& c : cells.subspan(appended)) {
        std::optional<uint32_t> overflow;
        if (c.overflow_page != 0) overflow = c.overflow_page;
        QV_ASSIGN_OR_RETURN(bool placed, insert_leaf_cell(image, page_number, c.row_id, c.local, overflow));
        if (!placed) return unplaced_cell(c.row_id, page_number);
    }
    return image;
}

// Makes a page a leaf holding `cells`, as build_leaf and write_page would, laying the cells out
// on the cached image itself when they are in order and fit (the cells must not point into it).
Status store_leaf(Pager& pager, uint32_t page, std::span<const LeafCellRef> cells,
                  std::span<const uint8_t> prefix = {}) {
    if (page != 1) {
        QV_ASSIGN_OR_RETURN(bool packed, pager.edit_page(page, [&](std::span<uint8_t> image) {
            return write_compact_leaf(image, page, cells);
        }));
        if (packed) return ok_status();
    }
    QV_ASSIGN_OR_RETURN(std::vector<uint8_t> image, build_leaf(pager.page_size(), page, cells, prefix));
    return pager.write_page(page, image);
}

Result<std::vector<uint8_t>> build_interior(size_t page_size, uint32_t page_number, uint32_t right_child,
                                            std::span<const InteriorCell> cells,
                                            std::span<const uint8_t> prefix = {}) {
    std::vector<uint8_t> image(page_size, 0);
    if (!prefix.empty()) std::memcpy(image.data(), prefix.data(), std::min(prefix.size(), image.size()));
    QV_TRY(init_table_interior_page(image, page_number, right_child));
    for (const InteriorCell& c : cells) {
        QV_ASSIGN_OR_RETURN(bool placed, insert_interior_cell(image, page_number, c));
        if (!placed) return unplaced_cell(c.key, page_number);
    }
    return image;
}

std::span<const uint8_t> page1_prefix(uint32_t page, std::span<const uint8_t> image) {
    if (page != 1) return {};
    return image.first(std::min(image.size(), kFileHeaderBytes));
}

Result<std::vector<LeafCellRef>> leaf_cells_of(std::span<const uint8_t> image, uint32_t page, const PageHeader& h) {
    std::vector<LeafCellRef> cells;
    cells.reserve(size_t{h.num_cells} + 1);  // room for a cell being added
    cells.resize(h.num_cells);
    const CellArea area(image, page, h);
    for (uint16_t i = 0; i < h.num_cells; ++i) {
        if (!area.leaf_cell(i, cells[i])) {
            QV_ASSIGN_OR_RETURN(cells[i], read_leaf_cell_ref(image, page, h, i));
        }
    }
    return cells;
}

Result<std::vector<InteriorCell>> interior_cells_of(std::span<const uint8_t> image, uint32_t page,
                                                    const PageHeader& h) {
    std::vector<InteriorCell> cells;
    cells.reserve(size_t{h.num_cells} + 1);
    for (uint16_t i = 0; i < h.num_cells; ++i) {
        QV_ASSIGN_OR_RETURN(InteriorCell c, read_interior_cell(image, page, h, i));
        cells.push_back(c);
    }
    return cells;
}

LeafCellRef ref_of(const LeafCell& cell) {
    LeafCellRef r;
    r.row_id = cell.row_id;
    r.local = cell.payload;
    r.overflow_page = cell.overflow_page.value_or(0);
    r.size = leaf_cell_size(cell.row_id, cell.payload.size());
    return r;
}

// A leaf's cells with `cell` put in: in place of every cell of its row id, the whole in row-id
// order. Cells already in order take it at its place; a damaged page's cells are sorted.
Result<std::vector<LeafCellRef>> cells_with(std::span<const uint8_t> image, uint32_t page, const PageHeader& h,
                                            const LeafCell& cell) {
    QV_ASSIGN_OR_RETURN(std::vector<LeafCellRef> cells, leaf_cells_of(image, page, h));
    bool ordered = true;
    for (size_t i = 1; i < cells.size() && ordered; ++i) ordered = cells[i - 1].row_id < cells[i].row_id;
    if (ordered) {
        auto at = std::lower_bound(cells.begin(), cells.end(), cell.row_id,
                                   [](const LeafCellRef& c, uint64_t id) { return c.row_id < id; });
        if (at != cells.end() && at->row_id == cell.row_id) {
            *at = ref_of(cell);
        } else {
            cells.insert(at, ref_of(cell));
        }
        return cells;
    }
    cells.erase(std::remove_if(cells.begin(), cells.end(),
                               [&](const LeafCellRef& c) { return c.row_id == cell.row_id; }),
                cells.end());
    cells.push_back(ref_of(cell));
    std::stable_sort(cells.begin(), cells.end(),
                     [](const LeafCellRef& a, const LeafCellRef& b) { return a.row_id < b.row_id; });
    return cells;
}

// The interior page an insert came down through and the child it chose there.
struct ParentLink {
    uint32_t page = 0;
    ChildDescent descent;
};

// A leaf next to the full one under the same parent, and the parent key between the two.
struct Neighbour {
    uint32_t page = 0;
    bool left = false;     // holds the smaller row ids
    size_t key_at = 0;     // offset of the separator's key varint on the parent page
    uint64_t key = 0;      // the separator: the largest row id under the lower of the two
    size_t free = 0;       // the neighbour's contiguous free bytes
    size_t capacity = 0;   // its bytes for cells and pointers when empty
    uint16_t num_cells = 0;
};

// A move rebuilds the full leaf, about what a split costs, and a neighbour with little room
// takes few cells and soon needs a move of its own: the last pages gained that way cost more
// to make than they save at COMMIT. So only a neighbour with a quarter of a page free is asked.
constexpr size_t kMinNeighbourRoomDivisor = 4;

// The neighbours of `leaf` under the parent, read from their current images. Anything unexpected
// (a damaged parent or neighbour, a neighbour that is not a leaf) leaves that side out: the
// insert then splits as it would without them, and the split reports any damage.
std::vector<Neighbour> leaf_neighbours(Pager& pager, const ParentLink& parent, uint32_t leaf) {
    std::vector<Neighbour> out;
    const uint32_t p = parent.page;
    Result<bool> read = pager.view_page(p, [&](std::span<const uint8_t> image) -> Result<bool> {
        Result<PageHeader> hr = read_page_header(image, p);
        if (!hr.ok() || hr->page_type != PageType::TableInterior) return false;
        const PageHeader& h = *hr;
        const CellArea area(image, p, h);
        const uint16_t i = parent.descent.index;
        if (i > h.num_cells) return false;
        auto separator = [&](uint16_t index, Neighbour& nb) {
            const size_t ptr = area.start(index);
            return ptr != 0 && area.interior_key(index, nb.key) && ((nb.key_at = ptr + 4), true);
        };
        if (i > 0) {
            Neighbour nb;
            nb.left = true;
            if (separator(static_cast<uint16_t>(i - 1), nb) &&
                area.interior_child(static_cast<uint16_t>(i - 1), nb.page)) {
                out.push_back(nb);
            }
        }
        if (!parent.descent.via_right_child && i < h.num_cells) {
            Neighbour nb;
            bool found = separator(i, nb);
            if (i + 1 < h.num_cells) {
                found = found && area.interior_child(static_cast<uint16_t>(i + 1), nb.page);
            } else if (std::optional<uint32_t> right = right_child_of(h)) {
                nb.page = *right;
            } else {
                found = false;
            }
            if (found) out.push_back(nb);
        }
        return true;
    });
    if (!read.ok() || !*read) return {};
    std::vector<Neighbour> usable;
    for (Neighbour nb : out) {
        if (nb.page == 0 || nb.page == 1 || nb.page == leaf || nb.page == p || nb.page > pager.page_count()) continue;
        Result<bool> fits = pager.view_page(nb.page, [&](std::span<const uint8_t> image) -> Result<bool> {
            Result<PageHeader> hr = read_page_header(image, nb.page);
            if (!hr.ok() || hr->page_type != PageType::TableLeaf) return false;
            const size_t end = image.size() > kPageTailBytes ? image.size() - kPageTailBytes : 0;
            if (hr->content_start > end) return false;
            nb.free = page_free_space(image, nb.page, *hr);
            nb.capacity = page_cell_capacity(image.size(), nb.page, PageType::TableLeaf);
            nb.num_cells = hr->num_cells;
            if (nb.num_cells == 0) return true;
            // The moved cells must stay in key order next to the neighbour's own.
            uint64_t edge = 0;
            const CellArea area(image, nb.page, *hr);
            if (!area.leaf_row_id(nb.left ? static_cast<uint16_t>(nb.num_cells - 1) : 0, edge)) return false;
            return nb.left ? edge <= nb.key : edge > nb.key;
        });
        if (fits.ok() && *fits && nb.free >= nb.capacity / kMinNeighbourRoomDivisor) usable.push_back(nb);
    }
    std::stable_sort(usable.begin(), usable.end(),
                     [](const Neighbour& a, const Neighbour& b) { return a.free > b.free; });
    return usable;
}

// How many of the sorted cells (`sizes` with their pointers) go to the neighbour: from the front
// for a left neighbour, from the back for a right one. The leaf keeps at least one cell and what
// stays must fit it; among such counts the one that evens the two pages' bytes best wins. 0 when
// none works.
size_t cells_to_move(const std::vector<size_t>& sizes, const Neighbour& nb, size_t leaf_capacity) {
    size_t total = 0;
    for (size_t s : sizes) total += s;
    const size_t neighbour_used = nb.capacity - std::min(nb.capacity, nb.free);
    size_t best = 0, best_gap = SIZE_MAX, moved = 0;
    for (size_t k = 1; k < sizes.size(); ++k) {
        moved += nb.left ? sizes[k - 1] : sizes[sizes.size() - k];
        if (moved > nb.free) break;
        const size_t stays = total - moved;
        if (stays > leaf_capacity) continue;
        const size_t there = neighbour_used + moved;
        const size_t gap = there > stays ? there - stays : stays - there;
        if (gap < best_gap) {
            best = k;
            best_gap = gap;
        }
    }
    return best;
}

// A full leaf that is not the last of a run of appends hands cells to a neighbour under the same
// parent instead of splitting, when one has room: the random keys of hash-keyed trees would
// otherwise leave every split page half empty. The neighbour takes its cells in place, the leaf
// is rebuilt, and the parent's separator is rewritten in place. False, writing nothing, when no
// neighbour can take enough or the new separator would not fit the old one's bytes.
Result<bool> move_to_neighbour(Pager& pager, const ParentLink& parent, uint32_t page, std::span<const uint8_t> image,
                               const LeafCell& cell) {
    if (page == 1) return false;
    Result<PageHeader> hr = read_page_header(image, page);
    if (!hr.ok() || hr->page_type != PageType::TableLeaf) return false;
    const PageHeader& h = *hr;
    if (h.num_cells >= 2) {
        uint64_t last = 0;
        if (!CellArea(image, page, h).leaf_row_id(static_cast<uint16_t>(h.num_cells - 1), last)) return false;
        if (cell.row_id > last) return false;  // the append path's case
    }
    std::vector<Neighbour> neighbours = leaf_neighbours(pager, parent, page);
    if (neighbours.empty()) return false;

    Result<std::vector<LeafCellRef>> read = cells_with(image, page, h, cell);
    if (!read.ok()) return false;
    const std::vector<LeafCellRef> cells = std::move(*read);
    std::vector<size_t> sizes;
    sizes.reserve(cells.size());
    for (const LeafCellRef& c : cells) sizes.push_back(c.size + 2);

    const size_t page_size = pager.page_size();
    const size_t leaf_capacity = page_cell_capacity(page_size, page, PageType::TableLeaf);
    for (const Neighbour& nb : neighbours) {
        if (nb.left ? cells.front().row_id <= nb.key : cells.back().row_id > nb.key) continue;
        const size_t k = cells_to_move(sizes, nb, leaf_capacity);
        if (k == 0) continue;
        const std::span<const LeafCellRef> all(cells);
        const std::span<const LeafCellRef> moving = nb.left ? all.first(k) : all.last(k);
        const std::span<const LeafCellRef> staying = nb.left ? all.subspan(k) : all.first(all.size() - k);
        const uint64_t separator = nb.left ? moving.back().row_id : staying.back().row_id;
        if (varint_len(separator) != varint_len(nb.key)) continue;

        // The neighbour: the header, the pointer slots that change and the new cells' bytes.
        size_t content = 0;
        for (const LeafCellRef& c : moving) content += c.size;
        const size_t header_at = page_header_offset(nb.page);
        const size_t array_start = header_at + kLeafHeaderBytes;
        const size_t top = nb.free + array_start + 2 * size_t{nb.num_cells};
        const size_t slots_from = nb.left ? array_start + 2 * size_t{nb.num_cells} : array_start;
        const size_t slots_to = array_start + 2 * (size_t{nb.num_cells} + k);
        const PageRange ranges[] = {{header_at, kLeafHeaderBytes},
                                    {slots_from, slots_to - slots_from},
                                    {top - content, content}};
        QV_ASSIGN_OR_RETURN(bool taken, pager.edit_page_ranges(nb.page, ranges, [&](std::span<uint8_t> img) -> Result<bool> {
            if (!nb.left) return prepend_leaf_cells(img, nb.page, moving);
            QV_ASSIGN_OR_RETURN(size_t placed, append_leaf_cells(img, nb.page, moving));
            if (placed == moving.size()) return true;
            return EngineError::internal(fmt::format("Leaf page {} took {} of {} cells", nb.page, placed, k));
        }));
        if (!taken) return EngineError::internal(fmt::format("Leaf page {} refused cells it had room for", nb.page));

        QV_TRY(store_leaf(pager, page, staying));

        const PageRange key_range[] = {{nb.key_at, varint_len(separator)}};
        return pager.edit_page_ranges(parent.page, key_range, [&](std::span<uint8_t> img) -> Result<bool> {
            encode_varint(separator, img.data() + nb.key_at);
            return true;
        });
    }
    return false;
}

// `present`, when given, makes the insert one that never replaces: a row id already stored sets it
// and leaves every page as it was. `parent` is the page the descent came through, if any.
Result<std::optional<SplitResult>> insert_recursive(Pager& pager, uint32_t page, uint64_t row_id,
                                                    std::span<const uint8_t> local,
                                                    std::optional<uint32_t> overflow, uint32_t depth,
                                                    bool* present = nullptr, const ParentLink* parent = nullptr) {
    QV_TRY(check_btree_depth(pager, depth, page));
    QV_ASSIGN_OR_RETURN(InsertProbe probe, probe_for_insert(pager, page, row_id, local.size(), present != nullptr));
    if (probe.type == PageType::TableLeaf) {
        if (present != nullptr && probe.found) {
            *present = true;
            return std::optional<SplitResult>();
        }
        bool placed = false;
        if (probe.plan.fits) {
            // The plan was made on the cached image, which nothing has changed since, so the
            // statement savepoint keeps only the bytes the insert changes.
            const std::array<PageRange, 3> ranges = leaf_insert_ranges(page, probe.plan);
            QV_ASSIGN_OR_RETURN(placed, pager.edit_page_ranges(page, ranges, [&](std::span<uint8_t> image) {
                return apply_leaf_insert(image, page, probe.plan, row_id, local, overflow);
            }));
        }
        // The old chain goes either way: the record is replaced in place or inside the split.
        if (probe.old_overflow) QV_TRY(free_overflow_chain(pager, *probe.old_overflow));
        if (placed) return std::optional<SplitResult>();
        QV_ASSIGN_OR_RETURN(std::vector<uint8_t> image, pager.read_page(page));
        LeafCell cell{row_id, std::vector<uint8_t>(local.begin(), local.end()), overflow};
        if (parent != nullptr) {
            QV_ASSIGN_OR_RETURN(bool moved, move_to_neighbour(pager, *parent, page, image, cell));
            if (moved) return std::optional<SplitResult>();
        }
        return btree_insert_leaf(pager, page, image, cell);
    }
    if (probe.type != PageType::TableInterior) {
        return EngineError::corrupted(
            fmt::format("Invalid page type for insertion: {}", page_type_name(probe.type)));
    }
    const ChildDescent descent = probe.descent;
    const ParentLink link{page, descent};
    QV_ASSIGN_OR_RETURN(std::optional<SplitResult> child_split,
                        insert_recursive(pager, descent.child, row_id, local, overflow, depth + 1, present, &link));
    if (!child_split) return std::optional<SplitResult>();
    InteriorCell cell{child_split->separator, descent.child};
    // The child's descent left this page as it was, so the room seen on the way down still holds.
    if (probe.free_space >= 4 + varint_len(cell.key) + 2) {
        QV_ASSIGN_OR_RETURN(bool placed,
                            btree_insert_interior_in_place(pager, page, cell, descent, child_split->new_page));
        if (placed) return std::optional<SplitResult>();
    }
    QV_ASSIGN_OR_RETURN(std::vector<uint8_t> image, pager.read_page(page));
    QV_ASSIGN_OR_RETURN(SplitResult split,
                        btree_insert_interior(pager, page, image, cell, descent, child_split->new_page));
    return std::optional<SplitResult>(split);
}

// Moves the root's content to a new page u and makes the root an interior page over u and N.
Status split_root(Pager& pager, uint32_t root, const SplitResult& split) {
    size_t page_size = pager.page_size();
    QV_ASSIGN_OR_RETURN(uint32_t u, pager.allocate_page());
    QV_ASSIGN_OR_RETURN(std::vector<uint8_t> image, pager.read_page(root));
    if (root != 1) {
        QV_TRY(pager.write_page(u, image));
    } else {
        // Page 1's cells move to a page whose header starts at byte 0.
        QV_ASSIGN_OR_RETURN(PageHeader h, read_page_header(image, 1));
        std::vector<uint8_t> moved;
        if (h.page_type == PageType::TableInterior) {
            QV_ASSIGN_OR_RETURN(std::vector<InteriorCell> cells, interior_cells_of(image, 1, h));
            QV_ASSIGN_OR_RETURN(moved, build_interior(page_size, u, h.right_child.value_or(0), cells));
        } else if (h.page_type == PageType::TableLeaf) {
            QV_ASSIGN_OR_RETURN(std::vector<LeafCellRef> cells, leaf_cells_of(image, 1, h));
            QV_ASSIGN_OR_RETURN(moved, build_leaf(page_size, u, cells));
        } else {
            moved = image;
        }
        QV_TRY(pager.write_page(u, moved));
    }
    const InteriorCell top[] = {{split.separator, u}};
    QV_ASSIGN_OR_RETURN(std::vector<uint8_t> new_root, build_interior(page_size, root, split.new_page, top));
    return pager.write_page(root, new_root);
}

// Finds the largest row id under `page`, right to left; nothing when the subtree is empty.
Result<std::optional<uint64_t>> max_key_under(Pager& pager, uint32_t page, uint32_t depth, uint32_t& budget) {
    QV_TRY(check_btree_depth(pager, depth, page));
    if (budget == 0) {
        return EngineError::corrupted(fmt::format("B-tree walk visits more pages than the database holds at page {}",
                                                  page));
    }
    --budget;
    std::vector<uint32_t> children;  // right to left
    std::optional<uint64_t> leaf_max;
    QV_TRY(pager.view_page(page, [&](std::span<const uint8_t> image) -> Status {
        QV_ASSIGN_OR_RETURN(PageHeader h, read_page_header(image, page));
        if (h.page_type == PageType::TableLeaf) {
            if (h.num_cells > 0) {
                QV_ASSIGN_OR_RETURN(uint64_t k, read_leaf_row_id(image, page, h, static_cast<uint16_t>(h.num_cells - 1)));
                leaf_max = k;
            }
            return ok_status();
        }
        if (h.page_type != PageType::TableInterior) {
            return EngineError::corrupted(
                fmt::format("Unexpected page type {} encountered during BTree search", page_type_name(h.page_type)));
        }
        std::optional<uint32_t> right = right_child_of(h);
        if (!right) return missing_right_child();
        children.push_back(*right);
        for (uint16_t i = h.num_cells; i > 0; --i) {
            QV_ASSIGN_OR_RETURN(InteriorCell c, read_interior_cell(image, page, h, static_cast<uint16_t>(i - 1)));
            children.push_back(c.child);
        }
        return ok_status();
    }));
    if (leaf_max) return leaf_max;
    for (uint32_t child : children) {
        QV_ASSIGN_OR_RETURN(std::optional<uint64_t> k, max_key_under(pager, child, depth + 1, budget));
        if (k) return k;
    }
    return std::optional<uint64_t>();
}

}  // namespace

size_t btree_local_payload_limit(size_t page_size) {
    // Two of the largest cells (row id varint 9 bytes, 4-byte chain pointer, 2-byte pointer) must
    // fit an empty page 1 leaf.
    size_t cap = page_cell_capacity(page_size, 1, PageType::TableLeaf);
    size_t half = cap / 2;
    size_t limit = kMaxLocalPayload;
    while (limit > 0 && leaf_cell_size(UINT64_MAX, limit) + 2 > half) --limit;
    return limit;
}

Status check_btree_depth(const Pager& pager, uint32_t depth, uint32_t page) {
    uint32_t limit = std::min<uint32_t>(kMaxBTreeDepth, pager.page_count());
    if (depth >= limit) {
        return EngineError::corrupted(
            fmt::format("B-tree descent deeper than {} levels at page {}: the tree's pages form a loop", limit, page));
    }
    return ok_status();
}

static Status insert_row(Pager& pager, uint32_t root, uint64_t row_id, std::span<const uint8_t> payload) {
    size_t limit = btree_local_payload_limit(pager.page_size());
    if (limit == 0) return EngineError::corrupted("Page size too small for B-tree cells");
    std::span<const uint8_t> local = payload;
    std::optional<uint32_t> overflow;
    if (payload.size() > limit) {
        local = payload.first(limit);
        QV_ASSIGN_OR_RETURN(uint32_t first, write_overflow_chain(pager, payload.subspan(limit)));
        overflow = first;
    }
    QV_ASSIGN_OR_RETURN(std::optional<SplitResult> split, insert_recursive(pager, root, row_id, local, overflow, 0));
    if (!split) return ok_status();
    return split_root(pager, root, *split);
}

Status btree_insert(Pager& pager, uint32_t root, uint64_t row_id, std::span<const uint8_t> payload) {
    // A split writes several pages, which must land together also outside a transaction.
    return pager.atomically([&] { return insert_row(pager, root, row_id, payload); });
}

Result<bool> btree_insert_new(Pager& pager, uint32_t root, uint64_t row_id, std::span<const uint8_t> payload) {
    const size_t limit = btree_local_payload_limit(pager.page_size());
    if (limit == 0 || payload.size() > limit) {
        // An overflow chain is written before the descent, so a long record looks first.
        QV_ASSIGN_OR_RETURN(std::optional<std::vector<uint8_t>> stored, btree_get(pager, root, row_id));
        if (stored) return false;
        QV_TRY(btree_insert(pager, root, row_id, payload));
        return true;
    }
    return pager.atomically([&]() -> Result<bool> {
        bool present = false;
        QV_ASSIGN_OR_RETURN(std::optional<SplitResult> split,
                            insert_recursive(pager, root, row_id, payload, std::nullopt, 0, &present));
        if (present) return false;
        if (split) QV_TRY(split_root(pager, root, *split));
        return true;
    });
}

Result<std::optional<SplitResult>> btree_insert_recursive(Pager& pager, uint32_t page, uint64_t row_id,
                                                          std::span<const uint8_t> local_payload,
                                                          std::optional<uint32_t> overflow_page) {
    return insert_recursive(pager, page, row_id, local_payload, overflow_page, 0);
}

Result<PageType> btree_page_type(Pager& pager, uint32_t page) {
    return pager.view_page(page, [&](std::span<const uint8_t> image) -> Result<PageType> {
        QV_ASSIGN_OR_RETURN(PageHeader h, read_page_header(image, page));
        return h.page_type;
    });
}

Result<ChildDescent> btree_choose_child(Pager& pager, uint32_t page, uint64_t row_id) {
    return pager.view_page(page, [&](std::span<const uint8_t> image) -> Result<ChildDescent> {
        QV_ASSIGN_OR_RETURN(PageHeader h, read_page_header(image, page));
        return choose_child_in(image, page, h, row_id);
    });
}

Result<std::optional<uint32_t>> btree_find_in_leaf(Pager& pager, uint32_t page, uint64_t row_id) {
    return pager.view_page(page, [&](std::span<const uint8_t> image) -> Result<std::optional<uint32_t>> {
        QV_ASSIGN_OR_RETURN(PageHeader h, read_page_header(image, page));
        QV_ASSIGN_OR_RETURN(CellSearch at, find_leaf_cell(image, page, h, row_id));
        if (!at.found) return std::optional<uint32_t>();
        QV_ASSIGN_OR_RETURN(LeafCellRef c, read_leaf_cell_ref(image, page, h, at.index));
        if (c.overflow_page == 0) return std::optional<uint32_t>();
        return std::optional<uint32_t>(c.overflow_page);
    });
}

Result<bool> btree_insert_interior_in_place(Pager& pager, uint32_t page, const InteriorCell& cell,
                                            const ChildDescent& descent, uint32_t new_page) {
    return pager.edit_page(page, [&](std::span<uint8_t> image) -> Result<bool> {
        QV_ASSIGN_OR_RETURN(PageHeader h, read_page_header(image, page));
        // The new cell must land right before the cell that led to the split child (or last, for
        // the right child); keys out of order would attach N in the wrong place.
        QV_ASSIGN_OR_RETURN(uint16_t at, find_interior_insert_index(image, page, h, cell.key));
        if (at != descent.index) {
            return EngineError::corrupted(fmt::format("Interior page {} keys are out of order", page));
        }
        QV_ASSIGN_OR_RETURN(bool placed, insert_interior_cell(image, page, cell));
        if (!placed) return false;
        QV_ASSIGN_OR_RETURN(h, read_page_header(image, page));
        if (descent.via_right_child) {
            h.right_child = new_page;
            QV_TRY(write_page_header(image, page, h));
        } else {
            const auto next = static_cast<uint16_t>(descent.index + 1);
            QV_TRY(read_interior_cell(image, page, h, next));  // its 4-byte child lies in the cell area
            QV_ASSIGN_OR_RETURN(uint16_t ptr, cell_start(image, page, h, next));
            store_u32_le(image.data() + ptr, new_page);
        }
        return true;
    });
}

Result<std::optional<SplitResult>> btree_insert_leaf(Pager& pager, uint32_t page, std::span<const uint8_t> image,
                                                     const LeafCell& cell) {
    QV_ASSIGN_OR_RETURN(PageHeader h, read_page_header(image, page));
    size_t page_size = pager.page_size();

    // Append path: a row id above the full page's last one starts a new page of its own.
    if (page != 1 && h.num_cells >= 2) {
        uint16_t last = static_cast<uint16_t>(h.num_cells - 1);
        QV_ASSIGN_OR_RETURN(uint64_t last_id, read_leaf_row_id(image, page, h, last));
        if (cell.row_id > last_id) {
            QV_ASSIGN_OR_RETURN(uint32_t n, pager.allocate_page());
            const LeafCellRef one[] = {ref_of(cell)};
            QV_TRY(store_leaf(pager, n, one));
            return std::optional<SplitResult>(SplitResult{last_id, n});
        }
    }

    // General split: every cell but the replaced one, plus the new cell, cut by bytes.
    QV_ASSIGN_OR_RETURN(std::vector<LeafCellRef> cells, cells_with(image, page, h, cell));

    std::span<const uint8_t> prefix = page1_prefix(page, image);
    if (cells.size() == 1) {
        // A replacement on a page whose only cell it was: the page is rebuilt with the new cell.
        QV_ASSIGN_OR_RETURN(std::vector<uint8_t> rebuilt, build_leaf(page_size, page, cells, prefix));
        QV_TRY(pager.write_page(page, rebuilt));
        return std::optional<SplitResult>();
    }
    std::vector<size_t> sizes;
    sizes.reserve(cells.size());
    for (const LeafCellRef& c : cells) sizes.push_back(leaf_cell_size(c.row_id, c.local.size()) + 2);
    std::optional<size_t> mid = choose_split(sizes, page_cell_capacity(page_size, page, PageType::TableLeaf),
                                             page_cell_capacity(page_size, 2, PageType::TableLeaf), false);
    if (!mid) {
        return EngineError::corrupted(fmt::format("Leaf page {} cannot be split: its cells do not fit two pages", page));
    }
    std::span<const LeafCellRef> all(cells);
    QV_ASSIGN_OR_RETURN(uint32_t n, pager.allocate_page());
    QV_TRY(store_leaf(pager, n, all.subspan(*mid)));
    QV_TRY(store_leaf(pager, page, all.first(*mid), prefix));
    return std::optional<SplitResult>(SplitResult{cells[*mid - 1].row_id, n});
}

Result<SplitResult> btree_insert_interior(Pager& pager, uint32_t page, std::span<const uint8_t> image,
                                          const InteriorCell& cell, const ChildDescent& descent,
                                          uint32_t new_page) {
    QV_ASSIGN_OR_RETURN(PageHeader h, read_page_header(image, page));
    QV_ASSIGN_OR_RETURN(std::vector<InteriorCell> cells, interior_cells_of(image, page, h));
    if (!descent.via_right_child) {
        if (descent.index >= cells.size()) {
            return EngineError::corrupted(
                fmt::format("Cell index {} out of range (num_cells: {})", descent.index, cells.size()));
        }
        cells[descent.index].child = new_page;
    }
    cells.push_back(cell);
    std::stable_sort(cells.begin(), cells.end(),
                     [](const InteriorCell& a, const InteriorCell& b) { return a.key < b.key; });

    size_t page_size = pager.page_size();
    std::vector<size_t> sizes;
    sizes.reserve(cells.size());
    for (const InteriorCell& c : cells) sizes.push_back(4 + varint_len(c.key) + 2);
    std::optional<size_t> mid =
        cells.size() >= 2 ? choose_split(sizes, page_cell_capacity(page_size, page, PageType::TableInterior),
                                         page_cell_capacity(page_size, 2, PageType::TableInterior), true)
                          : std::nullopt;
    if (!mid) {
        return EngineError::corrupted(
            fmt::format("Interior page {} cannot be split: its cells do not fit two pages", page));
    }
    uint32_t old_right = h.right_child.value_or(0);
    uint32_t upper_right = descent.via_right_child ? new_page : old_right;
    std::span<const InteriorCell> all(cells);
    QV_ASSIGN_OR_RETURN(uint32_t m, pager.allocate_page());
    QV_ASSIGN_OR_RETURN(std::vector<uint8_t> upper, build_interior(page_size, m, upper_right, all.subspan(*mid + 1)));
    QV_TRY(pager.write_page(m, upper));
    QV_ASSIGN_OR_RETURN(std::vector<uint8_t> lower, build_interior(page_size, page, cells[*mid].child,
                                                                   all.first(*mid), page1_prefix(page, image)));
    QV_TRY(pager.write_page(page, lower));
    return SplitResult{cells[*mid].key, m};
}

Result<LeafSearchStep> btree_find_leaf_cell(Pager& pager, uint32_t page, uint64_t row_id) {
    return pager.view_page(page, [&](std::span<const uint8_t> image) -> Result<LeafSearchStep> {
        QV_ASSIGN_OR_RETURN(PageHeader h, read_page_header(image, page));
        LeafSearchStep step;
        if (h.page_type == PageType::TableInterior) {
            QV_ASSIGN_OR_RETURN(ChildDescent d, choose_child_in(image, page, h, row_id));
            step.kind = LeafSearchStep::Kind::Descend;
            step.child = d.child;
            return step;
        }
        if (h.page_type != PageType::TableLeaf) {
            return EngineError::corrupted(
                fmt::format("Unexpected page type {} encountered during BTree search", page_type_name(h.page_type)));
        }
        QV_ASSIGN_OR_RETURN(CellSearch at, find_leaf_cell(image, page, h, row_id));
        if (!at.found) return step;
        QV_ASSIGN_OR_RETURN(LeafCellRef c, read_leaf_cell_ref(image, page, h, at.index));
        step.kind = LeafSearchStep::Kind::Found;
        step.cell.row_id = c.row_id;
        step.cell.payload.assign(c.local.begin(), c.local.end());
        if (c.overflow_page != 0) step.cell.overflow_page = c.overflow_page;
        return step;
    });
}

// The row id's cell as stored (local payload, overflow page), found from the root down.
static Result<std::optional<LeafCell>> find_row_cell(Pager& pager, uint32_t root, uint64_t row_id) {
    uint32_t page = root;
    for (uint32_t depth = 0;; ++depth) {
        QV_TRY(check_btree_depth(pager, depth, page));
        QV_ASSIGN_OR_RETURN(LeafSearchStep step, btree_find_leaf_cell(pager, page, row_id));
        switch (step.kind) {
            case LeafSearchStep::Kind::Descend: page = step.child; continue;
            case LeafSearchStep::Kind::NotFound: return std::optional<LeafCell>();
            case LeafSearchStep::Kind::Found: return std::optional<LeafCell>(std::move(step.cell));
        }
    }
}

Result<std::optional<std::vector<uint8_t>>> btree_get(Pager& pager, uint32_t root, uint64_t row_id) {
    QV_ASSIGN_OR_RETURN(std::optional<LeafCell> cell, find_row_cell(pager, root, row_id));
    if (!cell) return std::optional<std::vector<uint8_t>>();
    std::vector<uint8_t> payload = std::move(cell->payload);
    if (cell->overflow_page) QV_TRY(append_overflow_chain(pager, *cell->overflow_page, payload));
    return std::optional<std::vector<uint8_t>>(std::move(payload));
}

Result<std::optional<uint32_t>> btree_overflow_page(Pager& pager, uint32_t root, uint64_t row_id) {
    QV_ASSIGN_OR_RETURN(std::optional<LeafCell> cell, find_row_cell(pager, root, row_id));
    if (!cell) return std::optional<uint32_t>();
    return cell->overflow_page;
}

static Result<bool> delete_row(Pager& pager, uint32_t root, uint64_t row_id) {
    uint32_t page = root;
    for (uint32_t depth = 0;; ++depth) {
        QV_TRY(check_btree_depth(pager, depth, page));
        struct Step {
            PageType type = PageType::TableLeaf;
            uint32_t child = 0;
            bool found = false;
            uint32_t overflow = 0;
        };
        QV_ASSIGN_OR_RETURN(Step step, pager.view_page(page, [&](std::span<const uint8_t> image) -> Result<Step> {
            QV_ASSIGN_OR_RETURN(PageHeader h, read_page_header(image, page));
            Step s;
            s.type = h.page_type;
            if (h.page_type == PageType::TableInterior) {
                QV_ASSIGN_OR_RETURN(ChildDescent d, choose_child_in(image, page, h, row_id));
                s.child = d.child;
            } else if (h.page_type == PageType::TableLeaf) {
                QV_ASSIGN_OR_RETURN(CellSearch at, find_leaf_cell(image, page, h, row_id));
                if (at.found) {
                    QV_ASSIGN_OR_RETURN(LeafCellRef c, read_leaf_cell_ref(image, page, h, at.index));
                    s.found = true;
                    s.overflow = c.overflow_page;
                }
            }
            return s;
        }));
        if (step.type == PageType::TableInterior) {
            page = step.child;
            continue;
        }
        if (step.type != PageType::TableLeaf) {
            return EngineError::corrupted(
                fmt::format("Invalid page type for deletion: {}", page_type_name(step.type)));
        }
        // An absent row id writes nothing.
        if (!step.found) return false;
        QV_ASSIGN_OR_RETURN(bool removed, pager.edit_page(page, [&](std::span<uint8_t> image) -> Result<bool> {
            return remove_leaf_cell(image, page, row_id);
        }));
        if (removed && step.overflow != 0) QV_TRY(free_overflow_chain(pager, step.overflow));
        return removed;
    }
}

Result<bool> btree_delete(Pager& pager, uint32_t root, uint64_t row_id) {
    // The leaf edit and the freeing of the row's overflow chain land together.
    return pager.atomically([&] { return delete_row(pager, root, row_id); });
}

// Removes the cells of the sorted row ids from a leaf in one edit; their overflow chains go after.
static Result<uint64_t> remove_chosen_cells(Pager& pager, uint32_t page, std::span<const uint64_t> row_ids) {
    std::vector<uint32_t> chains;
    QV_ASSIGN_OR_RETURN(uint64_t removed, pager.edit_page(page, [&](std::span<uint8_t> image) -> Result<uint64_t> {
        QV_ASSIGN_OR_RETURN(PageHeader h, read_page_header(image, page));
        if (h.page_type != PageType::TableLeaf) {
            return EngineError::corrupted(fmt::format("Invalid page type for deletion: {}", page_type_name(h.page_type)));
        }
        std::vector<uint16_t> at;
        at.reserve(row_ids.size());
        for (uint64_t id : row_ids) {
            QV_ASSIGN_OR_RETURN(CellSearch search, find_leaf_cell(image, page, h, id));
            if (!search.found || (!at.empty() && search.index <= at.back())) continue;
            QV_ASSIGN_OR_RETURN(LeafCellRef c, read_leaf_cell_ref(image, page, h, search.index));
            if (c.overflow_page != 0) chains.push_back(c.overflow_page);
            at.push_back(search.index);
        }
        QV_TRY(remove_leaf_cells_at(image, page, h, at));
        return uint64_t{at.size()};
    }));
    for (uint32_t chain : chains) QV_TRY(free_overflow_chain(pager, chain));
    return removed;
}

Result<uint64_t> btree_remove_range(Pager& pager, uint32_t root, uint64_t first, uint64_t last,
                                    const RecordChooser& choose) {
    // Deletion never merges pages, so removing a leaf's cells leaves the walk's way on through the
    // interior pages as it was.
    std::vector<uint64_t> chosen;  // of the leaf being walked, ascending
    uint64_t removed = 0;
    const RecordVisitor visit = [&](uint64_t row_id, std::span<const uint8_t> payload) -> Result<bool> {
        QV_ASSIGN_OR_RETURN(bool take, choose(row_id, payload));
        if (take) chosen.push_back(row_id);
        return true;
    };
    const LeafDone leaf_done = [&](uint32_t leaf) -> Status {
        if (chosen.empty()) return ok_status();
        // The leaf edit and the freeing of the chains land together, as btree_delete's do.
        QV_ASSIGN_OR_RETURN(uint64_t n, pager.atomically([&] { return remove_chosen_cells(pager, leaf, chosen); }));
        removed += n;
        chosen.clear();
        return ok_status();
    };
    QV_TRY(btree_walk_range_by_leaf(pager, root, first, last, visit, &leaf_done));
    return removed;
}

Status BtreeRecordEditor::learn_leaf_bounds() {
    if (leaf_ == 0 || bounds_known_) return ok_status();
    QV_ASSIGN_OR_RETURN(bool known, pager_.view_page(leaf_, [&](std::span<const uint8_t> image) -> Result<bool> {
        // Anything unexpected leaves the shortcut out: the descent from the root then meets it.
        Result<PageHeader> h = read_page_header(image, leaf_);
        if (!h.ok() || h->page_type != PageType::TableLeaf || h->num_cells == 0) return false;
        const CellArea area(image, leaf_, *h);
        return area.leaf_row_id(0, first_) && area.leaf_row_id(static_cast<uint16_t>(h->num_cells - 1), last_);
    }));
    if (known) {
        bounds_known_ = true;
    } else {
        leaf_ = 0;
    }
    return ok_status();
}

Result<bool> BtreeRecordEditor::edit(uint64_t row_id, const RecordEditor& edit) {
    QV_TRY(learn_leaf_bounds());
    // Removals and in-place replacements leave the interior pages as they are, so a leaf keeps
    // owning the row ids between the first and last it held at any time since it was reached.
    uint32_t page = leaf_ != 0 && bounds_known_ && row_id >= first_ && row_id <= last_ ? leaf_ : root_;
    struct Step {
        bool at_leaf = false;
        uint32_t child = 0;
        bool found = false;
        uint32_t overflow = 0;
        CellSearch at;  // the record's place on the leaf, for a replacement in place
    };
    for (uint32_t depth = 0;; ++depth) {
        QV_TRY(check_btree_depth(pager_, depth, page));
        QV_ASSIGN_OR_RETURN(Step step, pager_.view_page(page, [&](std::span<const uint8_t> image) -> Result<Step> {
            QV_ASSIGN_OR_RETURN(PageHeader h, read_page_header(image, page));
            Step s;
            if (h.page_type == PageType::TableInterior) {
                QV_ASSIGN_OR_RETURN(ChildDescent d, choose_child_in(image, page, h, row_id));
                s.child = d.child;
                return s;
            }
            if (h.page_type != PageType::TableLeaf) {
                return EngineError::corrupted(fmt::format("Unexpected page type {} encountered during BTree search",
                                                          page_type_name(h.page_type)));
            }
            s.at_leaf = true;
            if (page != leaf_) {
                // Its bounds are read when a next edit asks: an editor used once reads none.
                leaf_ = page;
                bounds_known_ = false;
            }
            QV_ASSIGN_OR_RETURN(CellSearch at, find_leaf_cell(image, page, h, row_id));
            if (!at.found) return s;
            QV_ASSIGN_OR_RETURN(LeafCellRef c, read_leaf_cell_ref(image, page, h, at.index));
            record_.assign(c.local.begin(), c.local.end());
            s.found = true;
            s.at = at;
            s.overflow = c.overflow_page;
            return s;
        }));
        if (!step.at_leaf) {
            page = step.child;
            continue;
        }
        if (!step.found) return false;
        if (step.overflow != 0) QV_TRY(append_overflow_chain(pager_, step.overflow, record_));
        QV_ASSIGN_OR_RETURN(RecordEdit change, edit(record_));
        switch (change.kind) {
            case RecordEdit::Kind::Keep: return true;
            case RecordEdit::Kind::Remove:
                QV_TRY(pager_.atomically([&]() -> Status {
                    QV_ASSIGN_OR_RETURN(bool removed, pager_.edit_page(page, [&](std::span<uint8_t> image) {
                        return remove_leaf_cell(image, page, row_id);
                    }));
                    if (removed && step.overflow != 0) QV_TRY(free_overflow_chain(pager_, step.overflow));
                    return ok_status();
                }));
                return true;
            case RecordEdit::Kind::Replace: break;
        }
        // A cell that fits the leaf's free space is placed as the insert's in-place step places
        // it; anything else (a chain, a split) takes the whole insert.
        const std::span<const uint8_t> local = change.bytes();
        if (step.overflow == 0 && local.size() <= btree_local_payload_limit(pager_.page_size())) {
            QV_ASSIGN_OR_RETURN(bool placed, pager_.atomically([&]() -> Result<bool> {
                QV_ASSIGN_OR_RETURN(LeafInsertPlan plan,
                                    pager_.view_page(page, [&](std::span<const uint8_t> image) -> Result<LeafInsertPlan> {
                                        QV_ASSIGN_OR_RETURN(PageHeader h, read_page_header(image, page));
                                        // The search made on the way down holds while the leaf
                                        // still has the record there: no second search.
                                        uint64_t there = 0;
                                        std::optional<CellSearch> known;
                                        if (step.at.index < h.num_cells &&
                                            CellArea(image, page, h).leaf_row_id(step.at.index, there) && there == row_id) {
                                            known = step.at;
                                        }
                                        return plan_leaf_insert(image, page, h, row_id, local.size(), known);
                                    }));
                if (!plan.fits) return false;
                const std::array<PageRange, 3> ranges = leaf_insert_ranges(page, plan);
                return pager_.edit_page_ranges(page, ranges, [&](std::span<uint8_t> image) {
                    return apply_leaf_insert(image, page, plan, row_id, local, std::nullopt);
                });
            }));
            if (placed) return true;
        }
        leaf_ = 0;
        QV_TRY(btree_insert(pager_, root_, row_id, local));
        return true;
    }
}

Result<std::vector<LeafCell>> btree_scan(Pager& pager, uint32_t root) {
    std::vector<LeafCell> cells;
    QV_TRY(btree_collect_cells(pager, root, cells));
    return cells;
}

Result<std::optional<uint64_t>> btree_max_key(Pager& pager, uint32_t root) {
    uint32_t budget = pager.page_count();
    return max_key_under(pager, root, 0, budget);
}

}  // namespace quorvel
