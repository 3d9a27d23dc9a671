#include "sql/catalog/catalog_pages.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "btree/btree.h"
#include "btree/overflow.h"
#include "btree/page.h"
#include "btree/tree_pages.h"
#include "coding/fixed.h"
#include "pager/pager.h"
#include "sql/catalog/catalog.h"

namespace quorvel {

namespace {

// The root page of a table or index record; 0 for a view or a record of no tree.
uint32_t record_root(const CatalogRecord& record) {
    if (const TableDef* t = std::get_if<TableDef>(&record)) return t->root_page;
    if (const IndexDef* i = std::get_if<IndexDef>(&record)) return i->root_page;
    return 0;
}

// Where the digits of the top-level "root_page" member of a JSON object start and end; nothing
// when the text is not an object holding that member as a plain unsigned integer.
std::optional<std::pair<size_t, size_t>> root_page_digits(std::string_view text) {
    static constexpr std::string_view kKey = "root_page";
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    size_t depth = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (depth == 0) return std::nullopt;
            --depth;
        } else if (c == '"') {
            const size_t start = i + 1;
            size_t j = start;
            while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
            if (j >= text.size()) return std::nullopt;
            const std::string_view str = text.substr(start, j - start);
            i = j;
            if (depth != 1 || str != kKey) continue;
            size_t k = j + 1;
            while (k < text.size() && is_space(text[k])) ++k;
            if (k >= text.size() || text[k] != ':') continue;  // a value, not a key
            ++k;
            while (k < text.size() && is_space(text[k])) ++k;
            size_t end = k;
            while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
            if (end == k) return std::nullopt;
            return std::make_pair(k, end);
        }
    }
    return std::nullopt;
}

// A catalog record with its root page number replaced by `root`, the same length as before;
// nothing when that cannot be done.
std::optional<std::string> with_root_page(std::string_view text, uint32_t root) {
    std::optional<std::pair<size_t, size_t>> at = root_page_digits(text);
    if (!at) return std::nullopt;
    const std::string digits = std::to_string(root);
    const size_t room = at->second - at->first;
    if (digits.size() > room) return std::nullopt;
    std::string out(text);
    out.replace(at->first, room, digits + std::string(room - digits.size(), ' '));
    // The record must read back as the same definition with the new root.
    std::optional<CatalogRecord> back = read_catalog_record(out);
    if (!back || record_root(*back) != root) return std::nullopt;
    return out;
}

class CompactPlanner {
public:
    explicit CompactPlanner(Pager& pager) : pager_(pager) {}

    Result<std::optional<PagePlan>> build() {
        std::vector<TreePage> pages;
        Result<bool> walked = walk_trees(pages);
        if (!walked.ok()) {
            if (is_tree_damage(walked.error())) return std::optional<PagePlan>();
            return std::move(walked).error();
        }
        if (!*walked) return std::optional<PagePlan>();

        const uint32_t page_count = pager_.page_count();
        renumber_.assign(size_t{page_count} + 1, 0);
        kinds_.assign(size_t{page_count} + 1, TreePageKind::Leaf);
        std::vector<uint32_t> keep;
        keep.reserve(pages.size());
        for (const TreePage& p : pages) {
            if (renumber_[p.page] != 0) return std::optional<PagePlan>();  // two trees share it
            renumber_[p.page] = 1;
            kinds_[p.page] = p.kind;
            keep.push_back(p.page);
        }
        std::sort(keep.begin(), keep.end());
        if (keep.empty() || keep.front() != kCatalogRoot) return std::optional<PagePlan>();
        for (size_t i = 0; i < keep.size(); ++i) renumber_[keep[i]] = static_cast<uint32_t>(i + 1);

        Result<bool> patched = patch_catalog(pages);
        if (!patched.ok()) {
            if (is_tree_damage(patched.error())) return std::optional<PagePlan>();
            return std::move(patched).error();
        }
        if (!*patched) return std::optional<PagePlan>();

        PagePlan plan;
        plan.keep = std::move(keep);
        return std::optional<PagePlan>(std::move(plan));
    }

private:
    // Every page of the catalog tree and of the trees its records name; false when a record
    // cannot be read as a definition.
    Result<bool> walk_trees(std::vector<TreePage>& pages) {
        QV_TRY(btree_tree_pages(pager_, kCatalogRoot, pages));
        catalog_pages_ = pages.size();
        QV_ASSIGN_OR_RETURN(std::vector<LeafCell> records, btree_scan(pager_, kCatalogRoot));
        for (const LeafCell& cell : records) {
            std::optional<CatalogRecord> record = read_catalog_record(
                std::string_view(reinterpret_cast<const char*>(cell.payload.data()), cell.payload.size()));
            if (!record) return false;
            const uint32_t root = record_root(*record);
            if (root != 0) QV_TRY(btree_tree_pages(pager_, root, pages));
        }
        return true;
    }

    // The page's image as the copy starts from it: the patched one when there is one.
    Result<PageImage> image_of(uint32_t page) {
        auto it = patched_.find(page);
        if (it != patched_.end()) return it->second;
        return pager_.read_page(page);
    }

    // Rewrites the root page numbers in the catalog's records, in the leaf and chain pages that
    // hold them, keeping every byte count; false when a record does not allow it.
    Result<bool> patch_catalog(const std::vector<TreePage>& pages) {
        // The catalog tree's pages come first in the walk.
        for (size_t k = 0; k < catalog_pages_; ++k) {
            const TreePage& tp = pages[k];
            if (tp.kind != TreePageKind::Leaf) continue;
            QV_ASSIGN_OR_RETURN(PageImage leaf, image_of(tp.page));
            QV_ASSIGN_OR_RETURN(PageHeader h, read_page_header(leaf, tp.page));
            bool changed = false;
            for (uint16_t i = 0; i < h.num_cells; ++i) {
                QV_ASSIGN_OR_RETURN(LeafCellRef c, read_leaf_cell_ref(leaf, tp.page, h, i));
                std::vector<uint8_t> payload(c.local.begin(), c.local.end());
                QV_TRY(append_overflow_chain(pager_, c.overflow_page, payload));
                const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
                std::optional<CatalogRecord> record = read_catalog_record(text);
                if (!record) return false;
                const uint32_t root = record_root(*record);
                if (root == 0 || renumber_[root] == root) continue;
                std::optional<std::string> rewritten = with_root_page(text, renumber_[root]);
                if (!rewritten || rewritten->size() != payload.size()) return false;
                // Back into the places the bytes came from: the cell's local part, then each chunk.
                const size_t local_at = static_cast<size_t>(c.local.data() - leaf.data());
                const size_t local_len = c.local.size();
                const uint32_t chain = c.overflow_page;
                std::memcpy(leaf.data() + local_at, rewritten->data(), local_len);
                changed = true;
                size_t done = local_len;
                for (uint32_t p = chain; p != 0 && done < rewritten->size();) {
                    QV_ASSIGN_OR_RETURN(PageImage page, image_of(p));
                    const size_t chunk = load_u16_le(page.data() + 4);
                    const size_t n = std::min(chunk, rewritten->size() - done);
                    std::memcpy(page.data() + kOverflowHeaderBytes, rewritten->data() + done, n);
                    done += n;
                    const uint32_t next = load_u32_le(page.data());
                    patched_[p] = std::move(page);
                    p = next;
                }
            }
            if (changed) patched_[tp.page] = std::move(leaf);
        }
        return true;
    }

    Result<uint32_t> moved(uint32_t page) const {
        if (page == 0 || page >= renumber_.size() || renumber_[page] == 0) {
            return EngineError::internal("Compact copy met a page number outside its plan");
        }
        return renumber_[page];
    }

public:
    // The image of a kept page as the copy holds it.
    Status rewrite(uint32_t page, PageImage& image) {
        if (auto it = patched_.find(page); it != patched_.end()) image = it->second;
        switch (kinds_[page]) {
            case TreePageKind::Overflow: {
                if (image.size() < 4) return EngineError::corrupted("Overflow page is truncated");
                const uint32_t next = load_u32_le(image.data());
                if (next != 0) {
                    QV_ASSIGN_OR_RETURN(uint32_t to, moved(next));
                    store_u32_le(image.data(), to);
                }
                break;
            }
            case TreePageKind::Interior: {
                QV_ASSIGN_OR_RETURN(PageHeader h, read_page_header(image, page));
                for (uint16_t i = 0; i < h.num_cells; ++i) {
                    QV_ASSIGN_OR_RETURN(uint16_t at, cell_start(image, page, h, i));
                    QV_ASSIGN_OR_RETURN(uint32_t to, moved(load_u32_le(image.data() + at)));
                    store_u32_le(image.data() + at, to);
                }
                if (std::optional<uint32_t> right = right_child_of(h)) {
                    QV_ASSIGN_OR_RETURN(uint32_t to, moved(*right));
                    store_u32_le(image.data() + page_header_offset(page) + 8, to);
                }
                break;
            }
            case TreePageKind::Leaf: {
                QV_ASSIGN_OR_RETURN(PageHeader h, read_page_header(image, page));
                for (uint16_t i = 0; i < h.num_cells; ++i) {
                    QV_ASSIGN_OR_RETURN(LeafCellRef c, read_leaf_cell_ref(image, page, h, i));
                    if (c.overflow_page == 0) continue;
                    QV_ASSIGN_OR_RETURN(uint32_t to, moved(c.overflow_page));
                    const size_t at = static_cast<size_t>(c.encoded - image.data()) + c.size - 4;
                    store_u32_le(image.data() + at, to);
                }
                break;
            }
        }
        if (page == kCatalogRoot) {
            QV_ASSIGN_OR_RETURN(FileHeader header, FileHeader::parse(image));
            const uint32_t snapshots = header.vector_snapshot_root();
            // Only a cache's address: a root that is no live tree's is forgotten.
            const bool live = snapshots != 0 && snapshots < renumber_.size() && renumber_[snapshots] != 0;
            header.set_vector_snapshot_root(live ? renumber_[snapshots] : 0);
            const auto bytes = FileHeader::from_pager(header);
            std::copy(bytes.begin(), bytes.end(), image.begin());
        }
        return ok_status();
    }

private:
    Pager& pager_;
    size_t catalog_pages_ = 0;  // the walk's first pages, the catalog tree's
    std::vector<uint32_t> renumber_;  // old page number -> copy's, 0 for a page not kept
    std::vector<TreePageKind> kinds_;
    std::unordered_map<uint32_t, PageImage> patched_;
};

}  // namespace

Result<std::optional<PagePlan>> compact_copy_plan(Pager& pager) {
    auto planner = std::make_shared<CompactPlanner>(pager);
    QV_ASSIGN_OR_RETURN(std::optional<PagePlan> plan, planner->build());
    if (plan) plan->rewrite = [planner](uint32_t page, PageImage& image) { return planner->rewrite(page, image); };
    return plan;
}

}  // namespace quorvel
