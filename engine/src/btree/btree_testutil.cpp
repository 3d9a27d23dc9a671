/*
 * Test helpers that build small in-memory databases and read their pages back directly, so tests
 * can check B-tree layout without going through the tree code. They report failed reads through
 * gtest EXPECT checks and return empty or default values, so a broken page shows up as a test
 * failure instead of stopping the run. The inspection helpers decode the page formats themselves:
 * leaf and interior cells, overflow chains linked through their first four bytes, and freelist
 * trunks. walk_shape is shared by check_tree_shape and leaf_fill. It checks key order and leaf
 * depth and adds up how full the leaves are in one depth-first pass.
 */
#include "btree/btree_testutil.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "btree/btree.h"
#include "coding/fixed.h"

namespace quorvel::btree_test {

Pager memory_pager(uint16_t page_size) {
    // EXPECT rather than ASSERT, so a failed open is recorded and the test keeps running.
    auto p = Pager::open_in_memory(page_size, 0, std::nullopt);
    EXPECT_TRUE(p.ok());
    return std::move(p).value();
}

uint32_t new_tree(Pager& pager) {
    auto page = pager.allocate_page();
    EXPECT_TRUE(page.ok());
    // A zeroed image of the pager's page size, which init_table_leaf_page turns into an empty
    // table leaf for this page number.
    Bytes image(pager.page_size(), 0);
    EXPECT_TRUE(init_table_leaf_page(image, *page).ok());
    EXPECT_TRUE(pager.write_page(*page, image).ok());
    return *page;
}

void init_page1_tree(Pager& pager) {
    // Starts from page 1's current image rather than a zeroed one, so any bytes that
    // init_table_leaf_page does not write keep what the pager already had there.
    Bytes image = page_of(pager, 1);
    EXPECT_TRUE(init_table_leaf_page(image, 1).ok());
    EXPECT_TRUE(pager.write_page(1, image).ok());
}

Bytes payload(size_t size, uint32_t seed) {
    Bytes b(size);
    // Mixes the seed first so that nearby seeds start far apart. The same size and seed always
    // give the same bytes.
    uint32_t x = seed * 2654435761u + 12345;
    for (size_t i = 0; i < size; ++i) {
        // Each step is a multiply-add that wraps modulo 2^32. The byte kept is the top 8 bits of
        // the new state.
        x = x * 1103515245u + 12345u;
        b[i] = static_cast<uint8_t>(x >> 24);
    }
    return b;
}

Bytes page_of(Pager& pager, uint32_t page) {
    auto img = pager.read_page(page);
    EXPECT_TRUE(img.ok()) << img.error().message();
    // On a failed read the failure has already been recorded above, and callers get an empty image
    // instead of an error.
    return img.ok() ? *img : Bytes();
}

PageHeader header_of(Pager& pager, uint32_t page) {
    Bytes img = page_of(pager, page);
    auto h = read_page_header(img, page);
    EXPECT_TRUE(h.ok());
    // A default-constructed header stands in when the page cannot be read or parsed.
    return h.ok() ? *h : PageHeader{};
}

std::vector<uint64_t> leaf_ids(Pager& pager, uint32_t page) {
    Bytes img = page_of(pager, page);
    PageHeader h = *read_page_header(img, page);
    std::vector<uint64_t> ids;
    // Row ids in cell order, which on a well-formed leaf is ascending.
    for (uint16_t i = 0; i < h.num_cells; ++i) ids.push_back(read_leaf_cell(img, page, i)->row_id);
    return ids;
}

std::vector<InteriorCell> interior_cells(Pager& pager, uint32_t page) {
    Bytes img = page_of(pager, page);
    PageHeader h = *read_page_header(img, page);
    std::vector<InteriorCell> cells;
    for (uint16_t i = 0; i < h.num_cells; ++i) cells.push_back(*read_interior_cell(img, page, i));
    return cells;
}

std::vector<uint32_t> chain_pages(Pager& pager, uint32_t first) {
    std::vector<uint32_t> pages;
    // Each overflow page names the next one in its first four bytes, and 0 ends the chain. The
    // size bound stops a chain that loops, after at most page_count() + 1 entries.
    for (uint32_t p = first; p != 0 && pages.size() <= pager.page_count();) {
        pages.push_back(p);
        p = load_u32_le(page_of(pager, p).data());
    }
    return pages;
}

std::vector<uint32_t> freelist_pages(Pager& pager) {
    std::vector<uint32_t> pages;
    // Trunks are linked from the header's freelist_head. The size bound only stops a looping trunk
    // chain, and is checked once per trunk.
    for (uint32_t trunk = pager.header().freelist_head; trunk != 0 && pages.size() <= pager.page_count();) {
        pages.push_back(trunk);
        Bytes img = page_of(pager, trunk);
        // Trunk layout as read here: next trunk at offset 0, entry count at offset 4, then that
        // many 4-byte page numbers from offset 8.
        uint32_t count = load_u32_le(img.data() + 4);
        for (uint32_t i = 0; i < count; ++i) pages.push_back(load_u32_le(img.data() + 8 + 4 * i));
        trunk = load_u32_le(img.data());
    }
    return pages;
}

namespace {

// Collects pages in pre-order: the page itself, then each cell's child, then the right child.
// Leaves add the pages of every overflow chain. Beyond depth 64 it stops silently rather than
// reporting anything.
void collect_tree_pages(Pager& pager, uint32_t page, std::vector<uint32_t>& out, int depth) {
    if (depth > 64) return;
    out.push_back(page);
    Bytes img = page_of(pager, page);
    PageHeader h = *read_page_header(img, page);
    if (h.page_type == PageType::TableInterior) {
        for (const InteriorCell& c : interior_cells(pager, page)) collect_tree_pages(pager, c.child, out, depth + 1);
        collect_tree_pages(pager, *h.right_child, out, depth + 1);
        return;
    }
    for (uint16_t i = 0; i < h.num_cells; ++i) {
        LeafCell c = *read_leaf_cell(img, page, i);
        if (c.overflow_page) {
            for (uint32_t p : chain_pages(pager, *c.overflow_page)) out.push_back(p);
        }
    }
}

}  // namespace

std::vector<uint32_t> tree_pages(Pager& pager, uint32_t root) {
    std::vector<uint32_t> out;
    collect_tree_pages(pager, root, out, 0);
    return out;
}

namespace {

// State shared across one walk_shape recursion. leaf_depth is set by the first leaf reached. fault
// keeps a message once one is found, and most later steps return early. fill adds up per-leaf
// ratios, which callers average.
struct ShapeWalk {
    Pager& pager;
    bool exact;
    std::optional<size_t> leaf_depth;
    std::string fault;
    LeafFill fill;
};

// Walks the subtree under `page`, whose row ids must lie in (low, high]; the largest row id found
// goes to `max`.
void walk_shape(ShapeWalk& w, uint32_t page, uint32_t root, std::optional<uint64_t> low, std::optional<uint64_t> high,
                size_t depth, std::optional<uint64_t>& max) {
    // Once a fault is set, the rest of the tree is skipped.
    if (!w.fault.empty()) return;
    if (depth > 64) {
        w.fault = "tree deeper than 64 levels";
        return;
    }
    Bytes img = page_of(w.pager, page);
    PageHeader h = *read_page_header(img, page);
    // Keys must lie in the half-open range (low, high], and a missing bound is unbounded on that
    // side.
    auto in_range = [&](uint64_t k) { return (!low || k > *low) && (!high || k <= *high); };
    if (h.page_type == PageType::TableLeaf) {
        if (w.leaf_depth && *w.leaf_depth != depth) {
            w.fault = fmt::format("leaf {} at depth {}, another at {}", page, depth, *w.leaf_depth);
            return;
        }
        w.leaf_depth = depth;
        // An empty leaf only counts as a fault when separators are exact and the leaf is not the
        // root. The check does not return, so later checks can still replace the message.
        if (w.exact && h.num_cells == 0 && page != root) w.fault = fmt::format("leaf {} is empty", page);
        size_t used = 0;
        std::optional<uint64_t> prev;
        for (uint16_t i = 0; i < h.num_cells; ++i) {
            LeafCell c = *read_leaf_cell(img, page, i);
            // Bytes used are each cell's encoded size plus 2 bytes per cell.
            used += leaf_cell_size(c.row_id, c.payload.size()) + 2;
            if (prev && c.row_id <= *prev) w.fault = fmt::format("leaf {}: row id {} after {}", page, c.row_id, *prev);
            if (!in_range(c.row_id)) w.fault = fmt::format("leaf {}: row id {} outside its parent's keys", page, c.row_id);
            prev = c.row_id;
        }
        // The last row id is the leaf's largest once the order check passes. An empty leaf reports
        // none.
        max = prev;
        // Cell space excludes the page tail, whatever sits before this page's header, and the leaf
        // header. So page 1 and other pages can differ in capacity.
        const size_t capacity = img.size() - kPageTailBytes - page_header_offset(page) - kLeafHeaderBytes;
        w.fill.leaves++;
        w.fill.fill += static_cast<double>(used) / static_cast<double>(capacity);
        return;
    }
    // Example: keys 10 and 20 give children the ranges (low,10], (10,20], and the right child gets
    // (20,high].
    std::optional<uint64_t> lower = low;
    std::optional<uint64_t> under;
    for (const InteriorCell& c : interior_cells(w.pager, page)) {
        if (lower && c.key <= *lower) w.fault = fmt::format("interior {}: key {} after {}", page, c.key, *lower);
        if (!in_range(c.key)) w.fault = fmt::format("interior {}: key {} outside its parent's keys", page, c.key);
        walk_shape(w, c.child, root, lower, c.key, depth + 1, under);
        // With exact separators, a key must equal the largest row id found under its child. An
        // empty child reports none and always fails this check.
        if (w.exact && under != std::optional<uint64_t>(c.key) && w.fault.empty()) {
            w.fault = fmt::format("interior {}: key {} over a child whose largest row id is {}", page, c.key,
                                  under ? fmt::format("{}", *under) : std::string("none"));
        }
        lower = c.key;
    }
    walk_shape(w, *h.right_child, root, lower, high, depth + 1, under);
    // The subtree's largest row id comes from the right child. If that child is empty, the last
    // key stands in for it.
    max = under ? under : lower;
}

}  // namespace

std::string check_tree_shape(Pager& pager, uint32_t root, bool exact_separators) {
    // The fields are pager, exact flag, no leaf depth yet, no fault, and zero fill.
    ShapeWalk w{pager, exact_separators, std::nullopt, "", {}};
    std::optional<uint64_t> max;
    walk_shape(w, root, root, std::nullopt, std::nullopt, 0, max);
    return w.fault;
}

LeafFill leaf_fill(Pager& pager, uint32_t root) {
    // Separators are not checked exactly here. Any fault the walk finds is ignored, and only the
    // fill totals are returned.
    ShapeWalk w{pager, false, std::nullopt, "", {}};
    std::optional<uint64_t> max;
    walk_shape(w, root, root, std::nullopt, std::nullopt, 0, max);
    // Turns the summed per-leaf ratios into their mean. A tree with no leaves reached keeps 0.
    if (w.fill.leaves > 0) w.fill.fill /= static_cast<double>(w.fill.leaves);
    return w.fill;
}

std::string compare_with_model(Pager& pager, uint32_t root, const std::map<uint64_t, Bytes>& model) {
    auto scanned = btree_scan(pager, root);
    if (!scanned.ok()) return "scan failed: " + scanned.error().message();
    // Sizes are compared first, so the lockstep loop below never runs past the end of the model.
    if (scanned->size() != model.size()) {
        return fmt::format("tree {} holds {} records, model {}", root, scanned->size(), model.size());
    }
    auto it = model.begin();
    // Scanned cells and the map both come in ascending row id, so they are compared pair by pair.
    for (const LeafCell& c : *scanned) {
        if (c.row_id != it->first) return fmt::format("tree {}: row id {} where model has {}", root, c.row_id, it->first);
        if (c.payload != it->second) return fmt::format("tree {}: payload of row id {} differs", root, c.row_id);
        // The scan must return payloads already joined with their overflow chains, so no cell may
        // still point at an overflow page.
        if (c.overflow_page) return fmt::format("tree {}: scan kept an overflow page for {}", root, c.row_id);
        ++it;
    }
    auto max = btree_max_key(pager, root);
    if (!max.ok()) return "max key failed: " + max.error().message();
    std::optional<uint64_t> want;
    if (!model.empty()) want = model.rbegin()->first;
    // The tree's maximum key must match the model's largest key. An empty model expects no key at
    // all.
    if (*max != want) return fmt::format("tree {}: max key differs", root);
    return "";
}

std::string corrupt_text(const EngineError& e) {
    // A wrong kind is recorded as a failure, but the text is still returned.
    EXPECT_EQ(e.kind(), EngineError::Kind::Corrupted) << e.message();
    return e.text();
}

}  // namespace quorvel::btree_test
