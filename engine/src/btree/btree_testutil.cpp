#include "btree/btree_testutil.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "btree/btree.h"
#include "coding/fixed.h"

namespace quorvel::btree_test {

Pager memory_pager(uint16_t page_size) {
    auto p = Pager::open_in_memory(page_size, 0, std::nullopt);
    EXPECT_TRUE(p.ok());
    return std::move(p).value();
}

uint32_t new_tree(Pager& pager) {
    auto page = pager.allocate_page();
    EXPECT_TRUE(page.ok());
    Bytes image(pager.page_size(), 0);
    EXPECT_TRUE(init_table_leaf_page(image, *page).ok());
    EXPECT_TRUE(pager.write_page(*page, image).ok());
    return *page;
}

void init_page1_tree(Pager& pager) {
    Bytes image = page_of(pager, 1);
    EXPECT_TRUE(init_table_leaf_page(image, 1).ok());
    EXPECT_TRUE(pager.write_page(1, image).ok());
}

Bytes payload(size_t size, uint32_t seed) {
    Bytes b(size);
    uint32_t x = seed * 2654435761u + 12345;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        b[i] = static_cast<uint8_t>(x >> 24);
    }
    return b;
}

Bytes page_of(Pager& pager, uint32_t page) {
    auto img = pager.read_page(page);
    EXPECT_TRUE(img.ok()) << img.error().message();
    return img.ok() ? *img : Bytes();
}

PageHeader header_of(Pager& pager, uint32_t page) {
    Bytes img = page_of(pager, page);
    auto h = read_page_header(img, page);
    EXPECT_TRUE(h.ok());
    return h.ok() ? *h : PageHeader{};
}

std::vector<uint64_t> leaf_ids(Pager& pager, uint32_t page) {
    Bytes img = page_of(pager, page);
    PageHeader h = *read_page_header(img, page);
    std::vector<uint64_t> ids;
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
    for (uint32_t p = first; p != 0 && pages.size() <= pager.page_count();) {
        pages.push_back(p);
        p = load_u32_le(page_of(pager, p).data());
    }
    return pages;
}

std::vector<uint32_t> freelist_pages(Pager& pager) {
    std::vector<uint32_t> pages;
    for (uint32_t trunk = pager.header().freelist_head; trunk != 0 && pages.size() <= pager.page_count();) {
        pages.push_back(trunk);
        Bytes img = page_of(pager, trunk);
        uint32_t count = load_u32_le(img.data() + 4);
        for (uint32_t i = 0; i < count; ++i) pages.push_back(load_u32_le(img.data() + 8 + 4 * i));
        trunk = load_u32_le(img.data());
    }
    return pages;
}

namespace {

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

std::string compare_with_model(Pager& pager, uint32_t root, const std::map<uint64_t, Bytes>& model) {
    auto scanned = btree_scan(pager, root);
    if (!scanned.ok()) return "scan failed: " + scanned.error().message();
    if (scanned->size() != model.size()) {
        return fmt::format("tree {} holds {} records, model {}", root, scanned->size(), model.size());
    }
    auto it = model.begin();
    for (const LeafCell& c : *scanned) {
        if (c.row_id != it->first) return fmt::format("tree {}: row id {} where model has {}", root, c.row_id, it->first);
        if (c.payload != it->second) return fmt::format("tree {}: payload of row id {} differs", root, c.row_id);
        if (c.overflow_page) return fmt::format("tree {}: scan kept an overflow page for {}", root, c.row_id);
        ++it;
    }
    auto max = btree_max_key(pager, root);
    if (!max.ok()) return "max key failed: " + max.error().message();
    std::optional<uint64_t> want;
    if (!model.empty()) want = model.rbegin()->first;
    if (*max != want) return fmt::format("tree {}: max key differs", root);
    return "";
}

}  // namespace quorvel::btree_test
