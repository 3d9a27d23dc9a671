/*
 * Lists every page a table tree occupies, or reports it as damaged, and empties a tree being
 * dropped. btree_tree_pages walks the tree depth first from a stack of pending page numbers. Each
 * page is read through one pager.view_page call: interior pages push their children and right
 * child, and leaf pages collect the first page of each overflow chain. The chains are then
 * followed one page at a time, outside that view. btree_release_tree runs the walk in full before
 * it writes anything, and uses is_tree_damage to decide whether a failed walk still lets the drop
 * go ahead.
 */
#include "btree/tree_pages.h"

#include <algorithm>

#include <fmt/format.h>

#include "btree/page.h"
#include "coding/fixed.h"
#include "pager/pager.h"

namespace quorvel {

namespace {

EngineError tree_error(uint32_t root, std::string_view what) {
    return EngineError::corrupted(fmt::format("Tree at page {}: {}", root, what));
}

// A page number a tree below its root may use: an existing page other than page 1.
Status check_page_number(const Pager& pager, uint32_t root, uint32_t page) {
    if (page <= 1 || page > pager.page_count()) {
        return tree_error(root, fmt::format("refers to page {} of {}", page, pager.page_count()));
    }
    return ok_status();
}

}  // namespace

Status btree_tree_pages(Pager& pager, uint32_t root, std::vector<TreePage>& out) {
    const uint32_t page_count = pager.page_count();
    // Root 1 is accepted here, unlike below the root, where check_page_number rejects page 1.
    if (root == 0 || root > page_count) return tree_error(root, "root is not a page of the database");
    const size_t first = out.size();
    // Bounded by the database's pages: a loop ends here at the latest, and the duplicate test
    // below names it.
    auto add = [&](uint32_t page, TreePageKind kind) -> Status {
        // The database has only page_count pages, so appending more than that means some page was
        // reached again. With page_count 5, the sixth add fails. This bounds the walk even when a
        // loop keeps feeding pages.
        if (out.size() - first >= page_count) return tree_error(root, "holds more pages than the database");
        out.push_back(TreePage{page, kind});
        return ok_status();
    };
    std::vector<uint32_t> pending{root};
    std::vector<uint32_t> chains;
    while (!pending.empty()) {
        const uint32_t page = pending.back();
        pending.pop_back();
        chains.clear();
        TreePageKind kind = TreePageKind::Leaf;
        // Overflow heads are only collected inside this callback and followed after it returns, so
        // no two page views overlap.
        QV_TRY(pager.view_page(page, [&](std::span<const uint8_t> image) -> Status {
            QV_ASSIGN_OR_RETURN(PageHeader h, read_page_header(image, page));
            if (h.page_type == PageType::TableInterior) {
                kind = TreePageKind::Interior;
                for (uint16_t i = 0; i < h.num_cells; ++i) {
                    QV_ASSIGN_OR_RETURN(InteriorCell c, read_interior_cell(image, page, h, i));
                    QV_TRY(check_page_number(pager, root, c.child));
                    pending.push_back(c.child);
                }
                if (std::optional<uint32_t> right = right_child_of(h)) {
                    QV_TRY(check_page_number(pager, root, *right));
                    pending.push_back(*right);
                }
            } else if (h.page_type == PageType::TableLeaf) {
                for (uint16_t i = 0; i < h.num_cells; ++i) {
                    QV_ASSIGN_OR_RETURN(LeafCellRef c, read_leaf_cell_ref(image, page, h, i));
                    if (c.overflow_page != 0) chains.push_back(c.overflow_page);
                }
            } else {
                return tree_error(root, fmt::format("page {} is a {} page", page, page_type_name(h.page_type)));
            }
            return ok_status();
        }));
        QV_TRY(add(page, kind));
        // Each pop can push many children. A stack longer than the database means numbers repeat,
        // so the walk stops here before the stack grows without limit.
        if (pending.size() > page_count) return tree_error(root, "holds more pages than the database");
        for (uint32_t chain_page : chains) {
            for (uint32_t p = chain_page; p != 0;) {
                QV_TRY(check_page_number(pager, root, p));
                QV_TRY(add(p, TreePageKind::Overflow));
                // The first four bytes of an overflow page, little-endian, name the next page, and
                // 0 ends the chain. A chain that loops ends at add's bound.
                QV_ASSIGN_OR_RETURN(p, pager.view_page(p, [&](std::span<const uint8_t> image) -> Result<uint32_t> {
                    if (image.size() < 4) return tree_error(root, fmt::format("overflow page {} is truncated", p));
                    return load_u32_le(image.data());
                }));
            }
        }
    }
    std::vector<uint32_t> numbers;
    numbers.reserve(out.size() - first);
    for (size_t i = first; i < out.size(); ++i) numbers.push_back(out[i].page);
    std::sort(numbers.begin(), numbers.end());
    // After sorting, adjacent_find gives the first repeated number. For example, {3, 5, 5, 7}
    // names page 5.
    const auto twice = std::adjacent_find(numbers.begin(), numbers.end());
    if (twice != numbers.end()) return tree_error(root, fmt::format("reaches page {} twice", *twice));
    return ok_status();
}

// These kinds describe bad page contents. Any other kind, such as a failed read, is passed back by
// the caller instead.
bool is_tree_damage(const EngineError& error) {
    switch (error.kind()) {
        case EngineError::Kind::Corrupted:
        case EngineError::Kind::PageNotFound:
        case EngineError::Kind::ChecksumMismatch:
        case EngineError::Kind::DecryptionFailed:
            return true;
        default:
            return false;
    }
}

Status btree_release_tree(Pager& pager, uint32_t root) {
    // A root that names no page of a tree of its own (0 for none, page 1 the catalog's) has
    // nothing to give back, and must not be emptied.
    if (root <= 1 || root > pager.page_count()) return ok_status();
    std::vector<TreePage> pages;
    Status walked = btree_tree_pages(pager, root, pages);
    if (!walked.ok()) {
        if (!is_tree_damage(walked.error())) return walked;
        // With the walk's list dropped, nothing is freed, and only the root is reset.
        pages.clear();
    }
    std::vector<uint32_t> freed;
    freed.reserve(pages.size());
    for (const TreePage& p : pages) {
        if (p.page != root) freed.push_back(p.page);
    }
    QV_ASSIGN_OR_RETURN(PageImage image, pager.read_page(root));
    // The root keeps its number but becomes an empty table leaf, written back before any page is
    // freed.
    QV_TRY(init_table_leaf_page(image, root));
    QV_TRY(pager.write_page(root, image));
    // The freelist hands out the page freed last first.
    std::sort(freed.begin(), freed.end(), [](uint32_t a, uint32_t b) { return a > b; });
    for (uint32_t page : freed) QV_TRY(pager.free_page(page));
    return ok_status();
}

}  // namespace quorvel
