// Table B-tree insert, split, lookup, delete and overflow chains on real pagers.
#include "btree/btree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <random>

#include <fmt/format.h>

#include "btree/btree_internal.h"
#include "btree/btree_testutil.h"
#include "btree/overflow.h"
#include "btree/walk.h"
#include "coding/fixed.h"
#include "platform/platform.h"

namespace quorvel {
namespace {

using namespace btree_test;

void insert_ok(Pager& p, uint32_t root, uint64_t id, const Bytes& data) {
    Status st = btree_insert(p, root, id, data);
    ASSERT_TRUE(st.ok()) << st.error().message();
}

Bytes get_ok(Pager& p, uint32_t root, uint64_t id) {
    auto r = btree_get(p, root, id);
    EXPECT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(r.ok() && r->has_value()) << "row id " << id;
    return r.ok() && r->has_value() ? **r : Bytes();
}

// The overflow page of a row id's cell on a leaf.
std::optional<uint32_t> overflow_of(Pager& p, uint32_t leaf, uint64_t id) {
    Bytes img = page_of(p, leaf);
    auto at = find_leaf_cell(img, leaf, id);
    EXPECT_TRUE(at.ok() && at->found);
    return read_leaf_cell(img, leaf, at->index)->overflow_page;
}

bool all_zero(const Bytes& b, size_t from = 0) {
    return std::all_of(b.begin() + static_cast<ptrdiff_t>(from), b.end(), [](uint8_t x) { return x == 0; });
}

TEST(BTreeOverflow, ChainLengthsAtTheBoundaries) {
    struct Case {
        size_t size;
        std::vector<size_t> chunks;  // bytes on each chain page
    };
    const Case cases[] = {
        {0, {}}, {1024, {}}, {1025, {1}}, {1024 + 4050, {4050}}, {1024 + 4051, {4050, 1}}, {10000, {4050, 4050, 876}},
    };
    for (const Case& c : cases) {
        Pager p = memory_pager();
        uint32_t root = new_tree(p);
        Bytes data = payload(c.size, static_cast<uint32_t>(c.size));
        insert_ok(p, root, 7, data);
        EXPECT_EQ(get_ok(p, root, 7), data) << c.size;
        std::optional<uint32_t> first = overflow_of(p, root, 7);
        ASSERT_EQ(first.has_value(), !c.chunks.empty()) << c.size;
        auto cell = read_leaf_cell(page_of(p, root), root, 0);
        EXPECT_EQ(cell->payload, Bytes(data.begin(), data.begin() + static_cast<ptrdiff_t>(std::min<size_t>(c.size, 1024))));
        if (!first) continue;
        std::vector<uint32_t> pages = chain_pages(p, *first);
        ASSERT_EQ(pages.size(), c.chunks.size()) << c.size;
        size_t offset = 1024;
        for (size_t i = 0; i < pages.size(); ++i) {
            Bytes img = page_of(p, pages[i]);
            EXPECT_EQ(load_u32_le(img.data()), i + 1 < pages.size() ? pages[i + 1] : 0u);
            EXPECT_EQ(load_u16_le(img.data() + 4), c.chunks[i]);
            EXPECT_TRUE(std::equal(img.begin() + 6, img.begin() + 6 + static_cast<ptrdiff_t>(c.chunks[i]),
                                   data.begin() + static_cast<ptrdiff_t>(offset)));
            EXPECT_TRUE(all_zero(img, 6 + c.chunks[i]));
            offset += c.chunks[i];
        }
    }
}

TEST(BTreeOverflow, DamagedChainsAreCorruption) {
    Pager p = memory_pager();
    uint32_t root = new_tree(p);
    insert_ok(p, root, 1, payload(1024 + 5000, 1));
    uint32_t first = *overflow_of(p, root, 1);

    Bytes img = page_of(p, first);
    store_u16_le(img.data() + 4, 4051);
    ASSERT_TRUE(p.write_page(first, img).ok());
    auto r = btree_get(p, root, 1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(corrupt_text(r.error()),
              fmt::format("Overflow page {} chunk length 4051 exceeds usable capacity 4050", first));

    // A chain that leads back to its own first page ends after as many pages as the file holds.
    std::vector<uint32_t> pages = chain_pages(p, first);
    img = page_of(p, pages.back());
    store_u32_le(img.data(), first);
    Bytes head = page_of(p, first);
    store_u16_le(head.data() + 4, 4050);
    ASSERT_TRUE(p.write_page(first, head).ok());
    ASSERT_TRUE(p.write_page(pages.back(), img).ok());
    r = btree_get(p, root, 1);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(corrupt_text(r.error()).find("Overflow chain from page"), std::string::npos);
}

TEST(BTreeOverflow, DamagedChainsAreNotFreed) {
    // A chain that loops back on itself (or runs through page 1) is refused before any of its
    // pages is zeroed or freed: freeing a page twice would hand it out twice later.
    for (bool through_page1 : {false, true}) {
        Pager p = memory_pager();
        init_page1_tree(p);
        uint32_t root = new_tree(p);
        insert_ok(p, root, 1, payload(1024 + 2 * 4050, 1));
        std::vector<uint32_t> chain = chain_pages(p, *overflow_of(p, root, 1));
        ASSERT_EQ(chain.size(), 2u);
        Bytes last = page_of(p, chain.back());
        store_u32_le(last.data(), through_page1 ? 1 : chain.front());
        ASSERT_TRUE(p.write_page(chain.back(), last).ok());
        Bytes page1 = page_of(p, 1);

        auto removed = btree_delete(p, root, 1);
        ASSERT_FALSE(removed.ok());
        EXPECT_EQ(removed.error().kind(), EngineError::Kind::Corrupted) << removed.error().message();
        EXPECT_TRUE(freelist_pages(p).empty());
        EXPECT_EQ(p.header().freelist_count, 0u);
        EXPECT_EQ(page_of(p, 1), page1);
        EXPECT_EQ(leaf_ids(p, root), std::vector<uint64_t>{1}) << "the failed delete is undone whole";
    }
}

TEST(BTreeOverflow, FreedChainPagesAreZeroedOnTheFreelist) {
    Pager p = memory_pager();
    uint32_t root = new_tree(p);
    insert_ok(p, root, 1, payload(1024 + 3 * 4050, 1));
    insert_ok(p, root, 2, payload(10, 2));
    std::vector<uint32_t> chain = chain_pages(p, *overflow_of(p, root, 1));
    ASSERT_EQ(chain.size(), 3u);
    uint64_t frames = p.wal()->frame_count();
    auto removed = btree_delete(p, root, 1);
    ASSERT_TRUE(removed.ok() && *removed);
    // The leaf and the freed chain land in one commit.
    ASSERT_GT(p.wal()->frame_count(), frames);
    std::vector<uint32_t> logged;
    for (uint64_t i = frames; i < p.wal()->frame_count(); ++i) {
        logged.push_back(p.wal()->frames()[i].page_number);
        EXPECT_EQ(p.wal()->frames()[i].is_commit(), i + 1 == p.wal()->frame_count()) << i;
    }
    EXPECT_NE(std::find(logged.begin(), logged.end(), root), logged.end());

    std::vector<uint32_t> free = freelist_pages(p);
    std::sort(free.begin(), free.end());
    std::sort(chain.begin(), chain.end());
    EXPECT_EQ(free, chain);
    EXPECT_EQ(p.header().freelist_count, 3u);
    for (uint32_t page : chain) {
        Bytes img = page_of(p, page);
        // The trunk carries the other two page numbers; the rest stays zero.
        if (page == p.header().freelist_head) {
            EXPECT_TRUE(all_zero(img, 16));
        } else {
            EXPECT_TRUE(all_zero(img));
        }
    }
    EXPECT_EQ(leaf_ids(p, root), std::vector<uint64_t>{2});
}

TEST(BTreeInsert, SequentialRootSplitOffPageOne) {
    Pager p = memory_pager();
    uint32_t root = new_tree(p);
    ASSERT_EQ(root, 2u);
    // 100-byte payloads under row id 128 make 106-byte cells: 37 fit a page.
    for (uint64_t id = 1; id <= 37; ++id) insert_ok(p, root, id, payload(100, static_cast<uint32_t>(id)));
    EXPECT_EQ(header_of(p, root).num_cells, 37);
    Bytes full = page_of(p, root);

    insert_ok(p, root, 38, payload(100, 38));
    // N (page 3) was taken first and holds the new row alone; u (page 4) is the full root as it was.
    EXPECT_EQ(p.page_count(), 4u);
    EXPECT_EQ(leaf_ids(p, 3), std::vector<uint64_t>{38});
    EXPECT_EQ(page_of(p, 4), full);
    Bytes root_img = page_of(p, root);
    const uint8_t head[] = {0x01, 0x00, 0x01, 0x00, 0xD3, 0x0F, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0xD3, 0x0F};
    EXPECT_EQ(Bytes(root_img.begin(), root_img.begin() + 14), Bytes(head, head + 14));
    const uint8_t cell[] = {0x04, 0x00, 0x00, 0x00, 37};
    EXPECT_EQ(Bytes(root_img.begin() + 4051, root_img.begin() + 4056), Bytes(cell, cell + 5));
    EXPECT_TRUE(all_zero(Bytes(root_img.begin() + 14, root_img.begin() + 4051)));

    // Appends keep leaving full leaves behind: the parent gains one cell per new leaf.
    for (uint64_t id = 39; id <= 111; ++id) insert_ok(p, root, id, payload(100, static_cast<uint32_t>(id)));
    EXPECT_EQ(interior_cells(p, root), (std::vector<InteriorCell>{{37, 4}, {74, 3}}));
    EXPECT_EQ(header_of(p, root).right_child, 5u);
    EXPECT_EQ(leaf_ids(p, 3).size(), 37u);
    for (uint64_t id = 1; id <= 111; ++id) EXPECT_EQ(get_ok(p, root, id), payload(100, static_cast<uint32_t>(id)));
}

TEST(BTreeInsert, RootSplitOnPageOneKeepsTheFileHeader) {
    Pager p = memory_pager();
    init_page1_tree(p);
    // Page 1 has 100 bytes less: 36 cells of 106 bytes.
    for (uint64_t id = 1; id <= 36; ++id) insert_ok(p, 1, id, payload(100, static_cast<uint32_t>(id)));
    EXPECT_EQ(header_of(p, 1).num_cells, 36);
    insert_ok(p, 1, 37, payload(100, 37));

    // Page 1 takes no append path: the general split keeps 18 cells, moves 19 to N (page 2), and
    // the root split moves page 1's 18 cells to u (page 3) with their header at byte 0.
    Bytes page1 = page_of(p, 1);
    auto file_header = FileHeader::from_pager(p.header());
    EXPECT_TRUE(std::equal(file_header.begin(), file_header.end(), page1.begin()));
    PageHeader h = header_of(p, 1);
    EXPECT_EQ(h.page_type, PageType::TableInterior);
    EXPECT_EQ(h.right_child, 2u);
    EXPECT_EQ(interior_cells(p, 1), (std::vector<InteriorCell>{{18, 3}}));
    std::vector<uint64_t> low(18), high(19);
    for (uint64_t i = 0; i < 18; ++i) low[i] = i + 1;
    for (uint64_t i = 0; i < 19; ++i) high[i] = i + 19;
    EXPECT_EQ(leaf_ids(p, 3), low);
    EXPECT_EQ(leaf_ids(p, 2), high);
    Bytes u = page_of(p, 3);
    EXPECT_EQ(u[0], 0x02);
    EXPECT_EQ(load_u16_le(u.data() + 8), 4056 - 106);  // cell 0 directly below the tail

    // And the interior root on page 1 splits in turn, still without moving.
    uint64_t id = 38;
    auto first_child_type = [&] { return header_of(p, interior_cells(p, 1).at(0).child).page_type; };
    while (first_child_type() == PageType::TableLeaf) {
        for (int i = 0; i < 37; ++i, ++id) insert_ok(p, 1, id, payload(100, static_cast<uint32_t>(id)));
    }
    EXPECT_EQ(header_of(p, 1).page_type, PageType::TableInterior);
    EXPECT_EQ(interior_cells(p, 1).size(), 1u);
    std::map<uint64_t, Bytes> model;
    for (uint64_t k = 1; k < id; ++k) model[k] = payload(100, static_cast<uint32_t>(k));
    EXPECT_EQ(compare_with_model(p, 1, model), "");
}

// A page of row ids 2, 4, ..., 74 (37 cells of 106 bytes) under its own root.
uint32_t full_even_leaf(Pager& p) {
    uint32_t root = new_tree(p);
    for (uint64_t id = 2; id <= 74; id += 2) insert_ok(p, root, id, payload(100, static_cast<uint32_t>(id)));
    EXPECT_EQ(header_of(p, root).num_cells, 37);
    return root;
}

TEST(BTreeInsert, GeneralSplitKeepsTheLowerHalf) {
    Pager p = memory_pager();
    uint32_t root = full_even_leaf(p);
    insert_ok(p, root, 3, payload(100, 3));
    // 38 cells: 19 stay (2, 3, 4, 6, ..., 36), 19 move (38 ... 74); the separator is 36.
    EXPECT_EQ(interior_cells(p, root), (std::vector<InteriorCell>{{36, 4}}));
    EXPECT_EQ(header_of(p, root).right_child, 3u);
    std::vector<uint64_t> stay = {2, 3};
    for (uint64_t id = 4; id <= 36; id += 2) stay.push_back(id);
    std::vector<uint64_t> move;
    for (uint64_t id = 38; id <= 74; id += 2) move.push_back(id);
    EXPECT_EQ(leaf_ids(p, 4), stay);
    EXPECT_EQ(leaf_ids(p, 3), move);
    // Both halves were built compact.
    EXPECT_EQ(header_of(p, 3).content_start, 4056 - 19 * 106);
}

TEST(BTreeInsert, ChildSplitsHookIntoTheParent) {
    Pager p = memory_pager();
    uint32_t root = new_tree(p);
    for (uint64_t id = 2; id <= 160; id += 2) insert_ok(p, root, id, payload(100, static_cast<uint32_t>(id)));
    ASSERT_EQ(interior_cells(p, root), (std::vector<InteriorCell>{{74, 4}, {148, 3}}));
    ASSERT_EQ(header_of(p, root).right_child, 5u);

    // Under a cell (K, C): (S, C) directly followed by (K, N).
    insert_ok(p, root, 11, payload(100, 11));
    EXPECT_EQ(interior_cells(p, root), (std::vector<InteriorCell>{{36, 4}, {74, 6}, {148, 3}}));
    EXPECT_EQ(header_of(p, root).right_child, 5u);

    // Under the right child: (S, C) becomes the last cell and N the right child.
    for (uint64_t id = 162; id <= 222; id += 2) insert_ok(p, root, id, payload(100, static_cast<uint32_t>(id)));
    ASSERT_EQ(header_of(p, 5).num_cells, 37);
    insert_ok(p, root, 151, payload(100, 151));
    EXPECT_EQ(interior_cells(p, root), (std::vector<InteriorCell>{{36, 4}, {74, 6}, {148, 3}, {184, 5}}));
    EXPECT_EQ(header_of(p, root).right_child, 7u);
    EXPECT_EQ(leaf_ids(p, 5).front(), 150u);
    EXPECT_EQ(leaf_ids(p, 7).front(), 186u);
}

// Two full leaves of 106-byte cells under one root: row ids 2, 4, ..., 74 on page 4 and the
// `right` ids on page 3, the right child.
uint32_t two_full_leaves(Pager& p, uint64_t right_first) {
    uint32_t root = new_tree(p);
    for (uint64_t id = 2; id <= 74; id += 2) insert_ok(p, root, id, payload(100, static_cast<uint32_t>(id)));
    for (uint64_t i = 0; i < 37; ++i) insert_ok(p, root, right_first + 2 * i, payload(100, static_cast<uint32_t>(i)));
    EXPECT_EQ(interior_cells(p, root), (std::vector<InteriorCell>{{74, 4}}));
    EXPECT_EQ(header_of(p, root).right_child, 3u);
    EXPECT_EQ(header_of(p, 3).num_cells, 37);
    return root;
}

TEST(BTreeInsert, FullLeafHandsCellsToANeighbourWithRoom) {
    std::vector<uint64_t> removed;
    for (uint64_t id = 2; id <= 20; id += 2) removed.push_back(id);
    {
        // Left neighbour: page 3's smallest cells move to the end of page 4, and the separator
        // becomes page 4's new largest row id. The two pages end up within a cell of each other.
        Pager p = memory_pager();
        uint32_t root = two_full_leaves(p, 76);
        for (uint64_t id : removed) ASSERT_TRUE(*btree_delete(p, root, id));
        const uint32_t pages = p.page_count();
        insert_ok(p, root, 77, payload(100, 77));
        EXPECT_EQ(p.page_count(), pages);
        std::vector<uint64_t> left = leaf_ids(p, 4), right = leaf_ids(p, 3);
        EXPECT_EQ(left.size() + right.size(), 65u);
        EXPECT_LE(std::max(left.size(), right.size()) - std::min(left.size(), right.size()), 1u);
        EXPECT_EQ(left.front(), 22u);
        EXPECT_EQ(interior_cells(p, root), (std::vector<InteriorCell>{{left.back(), 4}}));
        EXPECT_LT(left.back(), right.front());
        EXPECT_EQ(check_tree_shape(p, root, false), "");
        EXPECT_EQ(get_ok(p, root, 77), payload(100, 77));
        EXPECT_EQ(get_ok(p, root, 76), payload(100, 0));
    }
    {
        // Right neighbour: page 4's largest cells go before page 3's, and page 4's separator
        // comes down to its new largest row id.
        Pager p = memory_pager();
        uint32_t root = two_full_leaves(p, 76);
        for (uint64_t id = 130; id <= 148; id += 2) ASSERT_TRUE(*btree_delete(p, root, id));
        const uint32_t pages = p.page_count();
        insert_ok(p, root, 3, payload(100, 3));
        EXPECT_EQ(p.page_count(), pages);
        std::vector<uint64_t> left = leaf_ids(p, 4), right = leaf_ids(p, 3);
        EXPECT_EQ(left.size() + right.size(), 65u);
        EXPECT_LE(std::max(left.size(), right.size()) - std::min(left.size(), right.size()), 1u);
        EXPECT_EQ(right.back(), 128u);
        EXPECT_EQ(interior_cells(p, root), (std::vector<InteriorCell>{{left.back(), 4}}));
        EXPECT_LT(left.back(), right.front());
        EXPECT_EQ(get_ok(p, root, 3), payload(100, 3));
        EXPECT_EQ(get_ok(p, root, 74), payload(100, 74));
    }
}

TEST(BTreeInsert, NeighbourWithRoomIsPassedOverWhereASplitWasDue) {
    std::vector<uint64_t> removed;
    for (uint64_t id = 2; id <= 20; id += 2) removed.push_back(id);
    struct Case {
        const char* what;
        uint64_t right_first;  // page 3's first row id
        uint64_t added;
        bool new_leaf_holds_only_it;
    };
    const Case cases[] = {
        // A row id above the full leaf's last still starts a leaf of its own.
        {"append", 76, 150, true},
        // Moving cells left would need a two-byte separator where the one-byte 74 is stored.
        {"separator length", 200, 201, false},
    };
    for (const Case& c : cases) {
        Pager p = memory_pager();
        uint32_t root = two_full_leaves(p, c.right_first);
        for (uint64_t id : removed) ASSERT_TRUE(*btree_delete(p, root, id));
        const uint32_t pages = p.page_count();
        insert_ok(p, root, c.added, payload(100, 1));
        EXPECT_EQ(p.page_count(), pages + 1) << c.what;
        EXPECT_EQ(leaf_ids(p, 4).size(), 27u) << c.what;
        EXPECT_EQ(leaf_ids(p, pages + 1) == std::vector<uint64_t>{c.added}, c.new_leaf_holds_only_it) << c.what;
        EXPECT_EQ(check_tree_shape(p, root, false), "") << c.what;
        EXPECT_EQ(get_ok(p, root, c.added), payload(100, 1)) << c.what;
    }
}

TEST(BTreeInsert, RandomKeysFillLeavesAndKeepExactSeparators) {
    struct Case {
        uint16_t page_size;
        size_t min_payload, payload_span;
    };
    const Case cases[] = {{4096, 60, 40}, {1024, 10, 30}, {4096, 100, 1100}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.page_size);
        TempDir dir;
        const std::string path = dir.file("fill.quorv");
        std::optional<Pager> p(*Pager::open(path, c.page_size, 16, std::nullopt));
        const uint32_t root = new_tree(*p);
        std::mt19937_64 rng(c.page_size + c.payload_span);
        std::map<uint64_t, Bytes> model, at_savepoint;
        auto put = [&](uint64_t id) {
            Bytes data = payload(c.min_payload + rng() % c.payload_span, static_cast<uint32_t>(rng()));
            insert_ok(*p, root, id, data);
            model[id] = std::move(data);
        };
        ASSERT_TRUE(p->begin().ok());
        for (int i = 0; i < 3000; ++i) {
            // Mostly new keys, some replacements of stored ones with a payload of another size.
            auto it = model.lower_bound(rng());
            put(i % 5 == 4 && it != model.end() ? it->first : rng());
            if (i == 1500) {
                ASSERT_TRUE(p->savepoint("sp").ok());
                at_savepoint = model;
            }
        }
        ASSERT_EQ(check_tree_shape(*p, root, true), "");
        ASSERT_EQ(compare_with_model(*p, root, model), "");
        ASSERT_TRUE(p->rollback_to_savepoint("sp").ok());
        ASSERT_EQ(compare_with_model(*p, root, at_savepoint), "");
        ASSERT_EQ(check_tree_shape(*p, root, true), "");
        model = at_savepoint;
        for (int i = 0; i < 1500; ++i) put(rng());
        ASSERT_TRUE(p->commit().ok());
        p.reset();
        p.emplace(*Pager::open(path, c.page_size, 16, std::nullopt));
        EXPECT_EQ(compare_with_model(*p, root, model), "");
        EXPECT_EQ(check_tree_shape(*p, root, true), "");
        LeafFill fill = leaf_fill(*p, root);
        // Splits alone leave these leaves about 66% full.
        EXPECT_GE(fill.fill, 0.72) << fill.leaves << " leaves";
    }
}

TEST(BTreeInsert, InteriorSplitSendsTheMiddleCellUp) {
    for (bool via_right : {false, true}) {
        Pager p = memory_pager();
        uint32_t page = new_tree(p);
        // 2k - 1 cells of equal size (keys 200, 210, ... all two-byte varints), k = 4.
        const int k = 4;
        Bytes img(4096, 0);
        ASSERT_TRUE(init_table_interior_page(img, page, 900).ok());
        for (int i = 0; i < 2 * k - 1; ++i) {
            ASSERT_TRUE(*insert_interior_cell(img, page, {uint64_t(200 + 10 * i), uint32_t(100 + i)}));
        }
        ChildDescent d = via_right ? ChildDescent{900, true, 2 * k - 1} : ChildDescent{102, false, 2};
        InteriorCell added = via_right ? InteriorCell{500, 900} : InteriorCell{215, 102};
        uint32_t n = 777;
        auto split = btree_insert_interior(p, page, img, added, d, n);
        ASSERT_TRUE(split.ok()) << split.error().message();
        std::vector<InteriorCell> all;
        for (int i = 0; i < 2 * k - 1; ++i) all.push_back({uint64_t(200 + 10 * i), uint32_t(100 + i)});
        if (via_right) {
            all.push_back(added);
        } else {
            all[2].child = n;
            all.insert(all.begin() + 2, added);
        }
        // Cell k goes up, k cells stay, k - 1 move.
        EXPECT_EQ(split->separator, all[k].key);
        EXPECT_EQ(interior_cells(p, page), std::vector<InteriorCell>(all.begin(), all.begin() + k));
        EXPECT_EQ(header_of(p, page).right_child, all[k].child);
        EXPECT_EQ(interior_cells(p, split->new_page), std::vector<InteriorCell>(all.begin() + k + 1, all.end()));
        EXPECT_EQ(header_of(p, split->new_page).right_child, via_right ? n : 900u);
    }
}

TEST(BTreeInsert, SplitsCutByBytesNotByCount) {
    Pager p = memory_pager();
    uint32_t root = new_tree(p);
    // 20 small cells and three of 1031 bytes: a cut by count (12 and 12) would put four large
    // cells, 4132 bytes, on one page.
    for (uint64_t id = 1; id <= 20; ++id) insert_ok(p, root, id, payload(30, static_cast<uint32_t>(id)));
    for (uint64_t id = 100; id <= 102; ++id) insert_ok(p, root, id, payload(1024, static_cast<uint32_t>(id)));
    insert_ok(p, root, 50, payload(1024, 50));
    std::vector<uint64_t> left;
    for (uint64_t id = 1; id <= 20; ++id) left.push_back(id);
    left.push_back(50);
    left.push_back(100);
    EXPECT_EQ(interior_cells(p, root), (std::vector<InteriorCell>{{100, 4}}));
    EXPECT_EQ(leaf_ids(p, 4), left);
    EXPECT_EQ(leaf_ids(p, 3), (std::vector<uint64_t>{101, 102}));
    for (uint64_t id : {1, 20, 50, 100, 101, 102}) EXPECT_FALSE(get_ok(p, root, id).empty());
}

TEST(BTreeInsert, ReplacementsFreeTheOldChain) {
    Pager p = memory_pager();
    uint32_t root = new_tree(p);
    insert_ok(p, root, 5, payload(3000, 1));
    uint32_t old_chain = *overflow_of(p, root, 5);
    // Fits in place: the cell is replaced, then the chain goes to the freelist.
    insert_ok(p, root, 5, payload(10, 2));
    EXPECT_EQ(get_ok(p, root, 5), payload(10, 2));
    EXPECT_EQ(freelist_pages(p), std::vector<uint32_t>{old_chain});
    EXPECT_FALSE(overflow_of(p, root, 5).has_value());

    // Does not fit: the old chain is freed and the split holds only the new cell of that row id.
    const uint32_t first_root = root;
    root = new_tree(p);
    insert_ok(p, root, 5, payload(3000, 3));
    for (uint64_t id = 6; id <= 30; ++id) insert_ok(p, root, id, payload(100, static_cast<uint32_t>(id)));
    ASSERT_EQ(header_of(p, root).page_type, PageType::TableLeaf);
    insert_ok(p, root, 5, payload(5000, 4));
    EXPECT_EQ(header_of(p, root).page_type, PageType::TableInterior);
    std::map<uint64_t, Bytes> model;
    model[5] = payload(5000, 4);
    for (uint64_t id = 6; id <= 30; ++id) model[id] = payload(100, static_cast<uint32_t>(id));
    EXPECT_EQ(compare_with_model(p, root, model), "");
    // Every page is in the tree or on the freelist, once.
    std::vector<uint32_t> pages = tree_pages(p, root);
    std::vector<uint32_t> free = freelist_pages(p);
    pages.insert(pages.end(), free.begin(), free.end());
    pages.push_back(1);
    pages.push_back(first_root);
    std::sort(pages.begin(), pages.end());
    std::vector<uint32_t> want(p.page_count());
    for (uint32_t i = 0; i < want.size(); ++i) want[i] = i + 1;
    EXPECT_EQ(pages, want);
}

TEST(BTreeInsert, ReplacingTheOnlyCellOfASmallPageRebuildsIt) {
    // On 1024-byte pages a large cell and its replacement do not fit together.
    Pager p = memory_pager(1024);
    uint32_t root = new_tree(p);
    size_t limit = btree_local_payload_limit(1024);
    insert_ok(p, root, 9, payload(limit, 1));
    insert_ok(p, root, 9, payload(limit, 2));
    EXPECT_EQ(header_of(p, root).page_type, PageType::TableLeaf);
    EXPECT_EQ(leaf_ids(p, root), std::vector<uint64_t>{9});
    EXPECT_EQ(get_ok(p, root, 9), payload(limit, 2));
}

TEST(BTreeInsert, LocalLimitFollowsThePageSize) {
    EXPECT_EQ(btree_local_payload_limit(4096), 1024u);
    EXPECT_EQ(btree_local_payload_limit(65536), 1024u);
    for (size_t size : {512u, 1024u, 2048u}) {
        size_t limit = btree_local_payload_limit(size);
        EXPECT_LT(limit, 1024u);
        // Two of the largest cells fit an empty page-1 leaf; one byte more and they would not.
        size_t room = size - 40 - 108;
        EXPECT_LE(2 * (leaf_cell_size(UINT64_MAX, limit) + 2), room);
        EXPECT_GT(2 * (leaf_cell_size(UINT64_MAX, limit + 1) + 2), room);
    }
}

TEST(BTreeLookup, AbsentRowIdsAreNoneAndOverflowPayloadsComeBackWhole) {
    Pager p = memory_pager();
    uint32_t root = new_tree(p);
    for (uint64_t id = 1; id <= 100; ++id) insert_ok(p, root, id, payload(100, static_cast<uint32_t>(id)));
    insert_ok(p, root, 500, payload(1124, 500));
    auto above = btree_get(p, root, UINT64_MAX);
    ASSERT_TRUE(above.ok());
    EXPECT_FALSE(above->has_value());
    auto gap = btree_get(p, root, 300);
    ASSERT_TRUE(gap.ok());
    EXPECT_FALSE(gap->has_value());
    Bytes got = get_ok(p, root, 500);
    EXPECT_EQ(got.size(), 1124u);
    EXPECT_EQ(got, payload(1124, 500));
    EXPECT_EQ(*btree_max_key(p, root), std::optional<uint64_t>(500));
}

// The reader that remembers its last leaf answers as a lookup from the root does, whether the
// keys come in order (mostly on the leaf it holds), backwards or at random, present or not.
TEST(BTreeLookup, PointReaderAgreesWithLookupsFromTheRoot) {
    Pager p = memory_pager();
    const uint32_t root = new_tree(p);
    std::mt19937_64 rng(5);
    for (uint64_t id = 3; id <= 6000; id += 3) {
        const size_t size = id % 97 == 0 ? 2500 : rng() % 150;  // some records with a chain
        insert_ok(p, root, id, payload(size, static_cast<uint32_t>(id)));
    }
    ASSERT_GT(tree_pages(p, root).size(), 20u);
    std::vector<uint64_t> keys;
    for (uint64_t k = 0; k <= 6010; ++k) keys.push_back(k);
    for (int64_t k = 6010; k > 0; k -= 7) keys.push_back(static_cast<uint64_t>(k));
    for (int i = 0; i < 3000; ++i) keys.push_back(rng() % 6100);
    keys.push_back(UINT64_MAX);
    BtreePointReader reader(p, root);
    // A second reader shows the leaf part only, and joins the chain for every other key.
    BtreePointReader local_reader(p, root);
    Bytes local;
    uint32_t overflow = 0;
    bool enough = false;
    const BtreePointReader::LocalPeek peek = [&](std::span<const uint8_t> bytes, uint32_t first) -> Result<bool> {
        local.assign(bytes.begin(), bytes.end());
        overflow = first;
        return enough;
    };
    for (uint64_t k : keys) {
        auto expected = btree_get(p, root, k);
        auto got = reader.get(k);
        ASSERT_TRUE(expected.ok() && got.ok()) << k;
        ASSERT_EQ(got->has_value(), expected->has_value()) << k;
        if (got->has_value()) {
            ASSERT_TRUE(std::equal((*got)->begin(), (*got)->end(), (*expected)->begin(), (*expected)->end())) << k;
        }

        enough = k % 2 == 0;
        auto peeked = local_reader.get_local(k, peek);
        ASSERT_TRUE(peeked.ok()) << k;
        ASSERT_EQ(peeked->has_value(), expected->has_value()) << k;
        if (!peeked->has_value()) continue;
        EXPECT_EQ(**peeked, enough);
        const Bytes& whole = **expected;
        ASSERT_LE(local.size(), whole.size()) << k;
        EXPECT_TRUE(std::equal(local.begin(), local.end(), whole.begin())) << k;
        EXPECT_EQ(overflow != 0, local.size() < whole.size()) << k;
        if (!enough) {
            auto joined = local_reader.join_chain();
            ASSERT_TRUE(joined.ok()) << k;
            EXPECT_TRUE(std::equal(joined->begin(), joined->end(), whole.begin(), whole.end())) << k;
        }
    }
}

// What a full walk handed over: each record's row id and payload, in order, then how it ended
// ("completed", "stopped" or the error's text). The visitor stops after `stop_after` records.
struct WalkSeen {
    std::vector<std::pair<uint64_t, Bytes>> records;
    std::string end;
    bool operator==(const WalkSeen&) const = default;
};

WalkSeen seen_by_walk(Pager& p, uint32_t root, bool by_leaf, size_t stop_after = SIZE_MAX,
                      WalkPages pages = WalkPages::Copied) {
    WalkSeen seen;
    auto visit = [&](uint64_t id, std::span<const uint8_t> bytes) -> Result<bool> {
        seen.records.emplace_back(id, Bytes(bytes.begin(), bytes.end()));
        return seen.records.size() < stop_after;
    };
    Result<WalkFlow> flow = by_leaf ? btree_walk_leaves(p, root, [&](LeafRecords& leaf) { return leaf.for_each(visit); })
                                    : btree_walk(p, root, visit, pages);
    seen.end = !flow.ok() ? flow.error().message() : *flow == WalkFlow::Completed ? "completed" : "stopped";
    return seen;
}

// The walk by leaves hands over the records of the walk by record, stops where it stops and
// fails where it fails (the damaged files of FlippedBytesGiveResultsOrCorruption too).
TEST(BTreeWalk, WalkByLeavesMatchesTheWalkByRecord) {
    Pager p = memory_pager();
    const uint32_t root = new_tree(p);
    std::mt19937_64 rng(5);
    for (uint64_t id = 1; id <= 3000; ++id) {
        insert_ok(p, root, id * 2, payload(id % 97 == 0 ? 2500 : rng() % 150, static_cast<uint32_t>(id)));
    }
    ASSERT_GT(tree_pages(p, root).size(), 20u);
    for (size_t stop_after : {size_t{1}, size_t{2}, size_t{97}, size_t{1500}, size_t{3000}, SIZE_MAX}) {
        const WalkSeen want = seen_by_walk(p, root, false, stop_after);
        EXPECT_EQ(want.end, stop_after <= 3000 ? "stopped" : "completed");
        EXPECT_TRUE(seen_by_walk(p, root, true, stop_after) == want) << stop_after;
    }
    const uint32_t empty = new_tree(p);
    EXPECT_TRUE(seen_by_walk(p, empty, true) == (WalkSeen{{}, "completed"}));

    // A damaged cell in the middle of a leaf: the records before it, then its error.
    const uint32_t small = new_tree(p);
    for (uint64_t id = 1; id <= 3; ++id) insert_ok(p, small, id, payload(5, static_cast<uint32_t>(id)));
    Bytes img = page_of(p, small);
    store_u16_le(img.data() + kLeafHeaderBytes + 2, 4096 - 20);  // cell 1
    ASSERT_TRUE(p.write_page(small, img).ok());
    const WalkSeen damaged = seen_by_walk(p, small, true);
    EXPECT_EQ(damaged.records.size(), 1u);
    EXPECT_EQ(damaged.end, "Database corrupted: Cell pointer 4076 lies outside the cell area");
    EXPECT_TRUE(damaged == seen_by_walk(p, small, false));
}

// A range walk visits exactly the records of the full walk within its bounds, in the same order,
// whatever the bounds fall on: absent keys, separators, the ends of the key space.
TEST(BTreeWalk, RangeWalksMatchTheFullWalkWithinTheirBounds) {
    Pager p = memory_pager();
    const uint32_t root = new_tree(p);
    std::mt19937_64 rng(9);
    std::vector<uint64_t> ids;
    for (uint64_t id = 3; id <= 6000; id += 3) ids.push_back(id);
    for (uint64_t id : {uint64_t{0}, UINT64_MAX - 1, UINT64_MAX}) ids.push_back(id);
    std::map<uint64_t, Bytes> stored;  // some records with a chain
    for (uint64_t id : ids) {
        stored[id] = payload(id % 89 == 0 ? 2500 : rng() % 150, static_cast<uint32_t>(id));
        insert_ok(p, root, id, stored[id]);
    }
    std::sort(ids.begin(), ids.end());
    ASSERT_GT(tree_pages(p, root).size(), 20u);
    std::vector<std::pair<uint64_t, uint64_t>> ranges = {{0, UINT64_MAX}, {0, 0}, {1, 2}, {3, 3}, {4, 5999},
                                                         {6001, UINT64_MAX - 2}, {UINT64_MAX, UINT64_MAX}, {10, 9}};
    for (int i = 0; i < 200; ++i) {
        const uint64_t a = rng() % 6100, b = a + rng() % 700;
        ranges.emplace_back(a, b);
    }
    for (const auto& [first, last] : ranges) {
        std::vector<uint64_t> want;
        for (uint64_t id : ids)
            if (id >= first && id <= last) want.push_back(id);
        std::vector<uint64_t> got;
        auto flow = btree_walk_range(p, root, first, last, [&](uint64_t id, std::span<const uint8_t> bytes) -> Result<bool> {
            EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), stored[id].begin(), stored[id].end())) << id;
            got.push_back(id);
            return true;
        });
        ASSERT_TRUE(flow.ok());
        EXPECT_EQ(*flow, WalkFlow::Completed);
        ASSERT_EQ(got, want) << first << ".." << last;
    }
    // A visitor that stops ends the walk there.
    std::vector<uint64_t> got;
    auto flow = btree_walk_range(p, root, 100, 5000, [&](uint64_t id, std::span<const uint8_t>) -> Result<bool> {
        got.push_back(id);
        return got.size() < 3;
    });
    ASSERT_TRUE(flow.ok());
    EXPECT_EQ(*flow, WalkFlow::Stopped);
    EXPECT_EQ(got, (std::vector<uint64_t>{102, 105, 108}));
}

// A walk reading pages in place hands over what a copying walk does while its own chain reads and
// a visitor reading elsewhere push the page it is on out of a small cache, and after a rollback
// put other images where the cache held the tree's pages.
TEST(BTreeWalk, InPlaceWalksSeeWhatCopyingWalksSee) {
    TempDir dir;
    std::optional<Pager> p(*Pager::open(dir.file("in_place.quorv"), 4096, 4, std::nullopt));
    const uint32_t root = new_tree(*p);
    const uint32_t other = new_tree(*p);
    std::mt19937_64 rng(17);
    for (uint64_t id = 1; id <= 1500; ++id) {
        insert_ok(*p, root, id, payload(id % 7 == 0 ? 9000 : rng() % 200, static_cast<uint32_t>(id)));
        insert_ok(*p, other, id, payload(rng() % 300, static_cast<uint32_t>(id + 7)));
    }
    ASSERT_GT(tree_pages(*p, root).size(), 40u);
    auto walk = [&](uint64_t first, uint64_t last, WalkPages pages, bool read_elsewhere) {
        std::vector<std::pair<uint64_t, Bytes>> seen;
        uint64_t probe = 1;
        auto flow = btree_walk_range(*p, root, first, last, [&](uint64_t id, std::span<const uint8_t> bytes) -> Result<bool> {
            seen.emplace_back(id, Bytes(bytes.begin(), bytes.end()));
            if (read_elsewhere) {
                for (int i = 0; i < 3; ++i, probe = probe * 7 % 1499 + 1) QV_TRY(btree_get(*p, other, probe));
            }
            return true;
        }, pages);
        EXPECT_TRUE(flow.ok());
        return seen;
    };
    for (const auto& [first, last] : std::vector<std::pair<uint64_t, uint64_t>>{{0, UINT64_MAX}, {1, 1}, {300, 900}, {1490, 2000}}) {
        const auto want = walk(first, last, WalkPages::Copied, false);
        EXPECT_EQ(want.size(), std::min<uint64_t>(last, 1500) - std::max<uint64_t>(first, 1) + 1);
        EXPECT_TRUE(walk(first, last, WalkPages::InPlace, false) == want) << first;
        EXPECT_TRUE(walk(first, last, WalkPages::InPlace, true) == want) << first;
    }
    // A rolled-back change leaves the cache with other images under the same page numbers.
    const auto before = walk(0, UINT64_MAX, WalkPages::Copied, false);
    ASSERT_TRUE(p->begin().ok());
    for (uint64_t id = 1; id <= 1500; id += 5) insert_ok(*p, root, id, payload(50, 3));
    ASSERT_TRUE(p->rollback().ok());
    EXPECT_TRUE(walk(0, UINT64_MAX, WalkPages::InPlace, true) == before);
}

// Removing a range's chosen records leaf by leaf leaves every page of the file, freed chains and
// the freelist included, as deleting the same records one by one does.
TEST(BTreeDelete, RangeRemovalLeavesThePagesOfOneByOneDeletes) {
    auto build = [](Pager& p) {
        const uint32_t root = new_tree(p);
        std::mt19937_64 rng(17);
        for (uint64_t id = 2; id <= 2400; id += 2) {
            Status st = btree_insert(p, root, id, payload(id % 97 == 0 ? 3000 : 20 + rng() % 120, static_cast<uint32_t>(id)));
            EXPECT_TRUE(st.ok());
        }
        for (uint64_t id : {uint64_t{0}, UINT64_MAX}) EXPECT_TRUE(btree_insert(p, root, id, payload(30, 7)).ok());
        return root;
    };
    struct Case {
        uint64_t first, last;
        uint64_t every;  // a record is chosen when its row id / 2 is a multiple of this
    };
    const Case cases[] = {{0, UINT64_MAX, 1}, {0, UINT64_MAX, 3}, {500, 1500, 1}, {501, 1499, 5},
                          {2390, UINT64_MAX, 1}, {7, 7, 1}, {8, 8, 1}, {1000, 999, 1}, {0, 0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{}..{} every {}", c.first, c.last, c.every));
        Pager batch = memory_pager(), single = memory_pager();
        const uint32_t root = build(batch);
        ASSERT_EQ(build(single), root);
        auto chosen = [&](uint64_t id) { return (id / 2) % c.every == 0; };
        // One transaction each, as a statement runs: the file header counts commits.
        ASSERT_TRUE(batch.begin().ok());
        ASSERT_TRUE(single.begin().ok());
        std::vector<uint64_t> offered, removed;
        auto n = btree_remove_range(batch, root, c.first, c.last,
                                    [&](uint64_t id, std::span<const uint8_t> bytes) -> Result<bool> {
                                        offered.push_back(id);
                                        EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), get_ok(single, root, id));
                                        return chosen(id);
                                    });
        ASSERT_TRUE(n.ok()) << n.error().message();
        std::vector<uint64_t> want_offered;
        const std::vector<LeafCell> cells = *btree_scan(single, root);
        for (const LeafCell& cell : cells) {
            if (cell.row_id >= c.first && cell.row_id <= c.last) want_offered.push_back(cell.row_id);
        }
        EXPECT_EQ(offered, want_offered);
        for (uint64_t id : want_offered) {
            if (chosen(id)) {
                ASSERT_TRUE(*btree_delete(single, root, id));
                removed.push_back(id);
            }
        }
        EXPECT_EQ(*n, removed.size());
        ASSERT_TRUE(batch.commit().ok());
        ASSERT_TRUE(single.commit().ok());
        ASSERT_EQ(batch.page_count(), single.page_count());
        for (uint32_t page = 1; page <= batch.page_count(); ++page) {
            ASSERT_EQ(page_of(batch, page), page_of(single, page)) << "page " << page;
        }
        EXPECT_EQ(check_tree_shape(batch, root, false), "");
    }
}

// One editor's run of edits (kept, removed, shrunk, grown past a split, given or losing a chain,
// absent) leaves every page as the same changes made by btree_get, btree_insert and btree_delete.
TEST(BTreeEdit, EditorRunLeavesThePagesOfReadsAndWrites) {
    auto build = [](Pager& p) {
        const uint32_t root = new_tree(p);
        for (uint64_t id = 3; id <= 6000; id += 3) {
            EXPECT_TRUE(btree_insert(p, root, id, payload(id % 101 == 0 ? 2000 : 40 + id % 90, static_cast<uint32_t>(id))).ok());
        }
        return root;
    };
    Pager edited = memory_pager(), plain = memory_pager();
    const uint32_t root = build(edited);
    ASSERT_EQ(build(plain), root);
    ASSERT_TRUE(edited.begin().ok());
    ASSERT_TRUE(plain.begin().ok());
    std::mt19937_64 rng(5);
    std::vector<uint64_t> keys;
    for (uint64_t id = 1; id <= 6100; id += 1 + rng() % 5) keys.push_back(id);
    BtreeRecordEditor editor(edited, root);
    for (uint64_t id : keys) {
        SCOPED_TRACE(id);
        RecordEdit change;
        switch (rng() % 6) {
            case 0: break;  // kept
            case 1: change.kind = RecordEdit::Kind::Remove; break;
            case 2: change = {RecordEdit::Kind::Replace, payload(10 + rng() % 30, static_cast<uint32_t>(rng()))}; break;
            case 3: change = {RecordEdit::Kind::Replace, payload(300 + rng() % 700, static_cast<uint32_t>(rng()))}; break;
            case 4: change = {RecordEdit::Kind::Replace, payload(1500 + rng() % 1500, static_cast<uint32_t>(rng()))}; break;
            default: change = {RecordEdit::Kind::Replace, payload(60 + rng() % 60, static_cast<uint32_t>(rng()))}; break;
        }
        auto stored = btree_get(plain, root, id);
        ASSERT_TRUE(stored.ok());
        bool called = false;
        auto r = editor.edit(id, [&](std::span<const uint8_t> bytes) -> Result<RecordEdit> {
            called = true;
            EXPECT_TRUE(stored->has_value() && Bytes(bytes.begin(), bytes.end()) == **stored);
            return change;
        });
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(*r, stored->has_value());
        EXPECT_EQ(called, stored->has_value());
        if (!stored->has_value()) continue;
        if (change.kind == RecordEdit::Kind::Remove) ASSERT_TRUE(*btree_delete(plain, root, id));
        if (change.kind == RecordEdit::Kind::Replace) insert_ok(plain, root, id, change.payload);
    }
    ASSERT_TRUE(edited.commit().ok());
    ASSERT_TRUE(plain.commit().ok());
    ASSERT_EQ(edited.page_count(), plain.page_count());
    for (uint32_t page = 1; page <= edited.page_count(); ++page) ASSERT_EQ(page_of(edited, page), page_of(plain, page)) << page;
}

// The size estimate lands near the true counts of a tree of three levels, fresh and after deletes
// at its front, back or middle (which leave empty leaves behind), also where they cover both the
// points a quarter and three quarters of the way through, emptied, and refilled; a tree of one
// page is counted exactly.
TEST(BTreeWalk, SizeEstimateHoldsAfterDeletes) {
    Pager p = memory_pager();
    const uint32_t small = new_tree(p);
    auto empty = btree_estimate_size(p, small, 2);
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->records, 0u);
    EXPECT_EQ(empty->pages, 1u);
    for (uint64_t id = 1; id <= 7; ++id) insert_ok(p, small, id, payload(40, static_cast<uint32_t>(id)));
    auto one_page = btree_estimate_size(p, small, 2);
    ASSERT_TRUE(one_page.ok());
    EXPECT_EQ(one_page->records, 7u);
    EXPECT_EQ(one_page->pages, 1u);

    // 20,000 rows of 300 bytes: about 13 a leaf, 1,500 leaves under a root of a few interior pages.
    constexpr uint64_t kRows = 20000;
    struct Case {
        const char* name;
        uint64_t delete_first, delete_last;  // row ids deleted, inclusive (none when first > last)
        uint64_t refill_first, refill_last;  // row ids inserted afterwards
    };
    const Case cases[] = {
        {"fresh", 1, 0, 1, 0},
        {"oldest tenth deleted", 1, 2000, 1, 0},
        {"oldest half deleted", 1, 10000, 1, 0},
        {"newest tenth deleted", 18001, kRows, 1, 0},
        {"newest half deleted", 10001, kRows, 1, 0},
        {"middle fifth deleted", 8001, 12000, 1, 0},
        {"middle three fifths deleted", 4001, 16000, 1, 0},
        {"newest four fifths deleted", 4001, kRows, 1, 0},
        {"oldest four fifths deleted", 1, 16000, 1, 0},
        {"oldest 95 % deleted", 1, 19000, 1, 0},
        {"every row deleted", 1, kRows, 1, 0},
        {"emptied, refilled with the same ids", 1, kRows, 1, kRows},
        {"emptied, refilled with as many new ids", 1, kRows, kRows + 1, 2 * kRows},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pager tp = memory_pager();
        const uint32_t root = new_tree(tp);
        for (uint64_t id = 1; id <= kRows; ++id) insert_ok(tp, root, id, payload(300, static_cast<uint32_t>(id)));
        for (uint64_t id = c.delete_first; id <= c.delete_last; ++id) {
            Result<bool> gone = btree_delete(tp, root, id);
            ASSERT_TRUE(gone.ok() && *gone);
        }
        for (uint64_t id = c.refill_first; id <= c.refill_last; ++id)
            insert_ok(tp, root, id, payload(300, static_cast<uint32_t>(id)));
        const uint64_t deleted = c.delete_last + 1 - c.delete_first;
        const uint64_t rows = kRows - deleted + (c.refill_last + 1 - c.refill_first);
        const uint64_t pages = tree_pages(tp, root).size();
        ASSERT_GT(pages, 1000u);
        auto est = btree_estimate_size(tp, root, 2);
        ASSERT_TRUE(est.ok()) << est.error().message();
        EXPECT_GE(est->records, rows * 2 / 3) << est->records << " of " << rows;
        EXPECT_LE(est->records, rows * 3 / 2) << est->records << " of " << rows;
        EXPECT_GE(est->pages, pages / 2) << est->pages << " of " << pages;
        EXPECT_LE(est->pages, pages * 2) << est->pages << " of " << pages;
    }
}

// Damaged interior pages make the size estimate fail, never loop or read out of bounds: child
// pointers leading back to the root, a page of another kind, a cell count beyond the page.
TEST(BTreeWalk, SizeEstimateRefusesDamagedTrees) {
    enum class Damage { ChildrenToRoot, PageKind, CellCount };
    for (Damage damage : {Damage::ChildrenToRoot, Damage::PageKind, Damage::CellCount}) {
        SCOPED_TRACE(static_cast<int>(damage));
        Pager p = memory_pager();
        const uint32_t root = new_tree(p);
        for (uint64_t id = 1; id <= 6000; ++id) insert_ok(p, root, id, payload(300, static_cast<uint32_t>(id)));
        std::vector<uint8_t> image = *p.read_page(root);
        const PageHeader h = *read_page_header(image, root);
        ASSERT_EQ(h.page_type, PageType::TableInterior);
        if (damage == Damage::ChildrenToRoot) {
            for (uint16_t i = 0; i < h.num_cells; ++i) {
                const size_t cell = image[kInteriorHeaderBytes + 2 * i] | size_t{image[kInteriorHeaderBytes + 2 * i + 1]} << 8;
                store_u32_le(image.data() + cell, root);
            }
            store_u32_le(image.data() + 8, root);
        } else if (damage == Damage::PageKind) {
            image[0] = 9;
        } else {
            image[2] = image[3] = 0xFF;
        }
        ASSERT_TRUE(p.write_page(root, image).ok());
        for (uint64_t descents : {1, 4, 8}) {
            auto est = btree_estimate_size(p, root, descents);
            ASSERT_FALSE(est.ok());
            EXPECT_EQ(est.error().kind(), EngineError::Kind::Corrupted) << est.error().message();
        }
    }
}

// An interior cell whose child pointer was zeroed is an error for the reader, as for a lookup
// from the root, even right after a lookup that found its row (nothing of it may be handed out).
TEST(BTreeLookup, PointReaderReportsAZeroedChildPointer) {
    Pager p = memory_pager();
    const uint32_t root = new_tree(p);
    for (uint64_t id = 1; id <= 600; ++id) insert_ok(p, root, id, payload(100, static_cast<uint32_t>(id)));
    std::vector<uint8_t> image = *p.read_page(root);
    const PageHeader h = *read_page_header(image, root);
    ASSERT_EQ(h.page_type, PageType::TableInterior);
    ASSERT_GE(h.num_cells, 2u);
    const InteriorCell first = *read_interior_cell(image, root, h, 0);
    const size_t cell = image[kInteriorHeaderBytes] | size_t{image[kInteriorHeaderBytes + 1]} << 8;
    for (size_t i = 0; i < 4; ++i) image[cell + i] = 0;
    ASSERT_TRUE(p.write_page(root, image).ok());

    const uint64_t under_first = first.key;        // routed through the zeroed pointer
    const uint64_t elsewhere = first.key + 1;      // under the next child, still sound
    EXPECT_FALSE(btree_get(p, root, under_first).ok());
    BtreePointReader reader(p, root);
    auto sound = reader.get(elsewhere);
    ASSERT_TRUE(sound.ok() && sound->has_value());
    EXPECT_FALSE(reader.get(under_first).ok());
    BtreePointReader fresh(p, root);
    EXPECT_FALSE(fresh.get(under_first).ok());
}

TEST(BTreeInsert, InsertNewNeverReplacesAndWritesNothingForATakenKey) {
    Pager p = memory_pager();
    uint32_t root = new_tree(p);
    // Enough rows for interior pages, so taken keys are found below the root too.
    for (uint64_t id = 1; id <= 300; id += 2) {
        auto r = btree_insert_new(p, root, id, payload(100, static_cast<uint32_t>(id)));
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_TRUE(*r);
    }
    auto big = btree_insert_new(p, root, 1000, payload(3000, 1000));  // an overflow chain
    ASSERT_TRUE(big.ok());
    EXPECT_TRUE(*big);
    const uint64_t frames = p.wal()->frame_count();
    const uint32_t pages = p.page_count();
    for (uint64_t id : {1u, 151u, 299u, 1000u}) {
        for (size_t size : {10u, 3000u}) {
            auto r = btree_insert_new(p, root, id, payload(size, 7));
            ASSERT_TRUE(r.ok());
            EXPECT_FALSE(*r) << "row id " << id;
        }
    }
    EXPECT_EQ(p.wal()->frame_count(), frames);
    EXPECT_EQ(p.page_count(), pages);
    EXPECT_EQ(get_ok(p, root, 151), payload(100, 151));
    EXPECT_EQ(get_ok(p, root, 1000), payload(3000, 1000));
    auto gap = btree_insert_new(p, root, 150, payload(3000, 150));
    ASSERT_TRUE(gap.ok());
    EXPECT_TRUE(*gap);
    EXPECT_EQ(get_ok(p, root, 150), payload(3000, 150));
}

TEST(BTreeDelete, AbsentRowWritesNothing) {
    Pager p = memory_pager();
    uint32_t root = new_tree(p);
    insert_ok(p, root, 1, payload(10, 1));
    uint64_t frames = p.wal()->frame_count();
    auto r = btree_delete(p, root, 2);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(*r);
    EXPECT_EQ(p.wal()->frame_count(), frames);
}

TEST(BTreeDelete, EmptiedLeavesStayInTheTree) {
    Pager p = memory_pager();
    uint32_t root = new_tree(p);
    for (uint64_t id = 1; id <= 80; ++id) insert_ok(p, root, id, payload(100, static_cast<uint32_t>(id)));
    std::vector<InteriorCell> before = interior_cells(p, root);
    ASSERT_EQ(before, (std::vector<InteriorCell>{{37, 4}, {74, 3}}));
    for (uint64_t id = 38; id <= 74; ++id) ASSERT_TRUE(*btree_delete(p, root, id));
    PageHeader leaf = header_of(p, 3);
    EXPECT_EQ(leaf.num_cells, 0);
    EXPECT_EQ(leaf.content_start, 4056);
    Bytes emptied = page_of(p, 3);
    EXPECT_TRUE(all_zero(Bytes(emptied.begin() + 8, emptied.begin() + 4056)));
    EXPECT_EQ(interior_cells(p, root), before);
    insert_ok(p, root, 50, payload(7, 50));
    EXPECT_EQ(leaf_ids(p, 3), std::vector<uint64_t>{50});

    // The largest key skips emptied leaves on the right.
    for (uint64_t id = 75; id <= 80; ++id) ASSERT_TRUE(*btree_delete(p, root, id));
    EXPECT_EQ(*btree_max_key(p, root), std::optional<uint64_t>(50));
    ASSERT_TRUE(*btree_delete(p, root, 50));
    EXPECT_EQ(*btree_max_key(p, root), std::optional<uint64_t>(37));
    for (uint64_t id = 1; id <= 37; ++id) ASSERT_TRUE(*btree_delete(p, root, id));
    EXPECT_EQ(*btree_max_key(p, root), std::nullopt);
    EXPECT_TRUE(btree_scan(p, root)->empty());
}

TEST(BTreeErrors, ForeignPagesAndMissingRightChild) {
    Pager p = memory_pager();
    uint32_t root = new_tree(p);
    Bytes img = page_of(p, root);
    img[0] = static_cast<uint8_t>(PageType::IndexLeaf);
    ASSERT_TRUE(p.write_page(root, img).ok());
    EXPECT_EQ(corrupt_text(btree_insert(p, root, 1, payload(5, 1)).error()),
              "Invalid page type for insertion: IndexLeaf");
    EXPECT_EQ(corrupt_text(btree_get(p, root, 1).error()),
              "Unexpected page type IndexLeaf encountered during BTree search");
    EXPECT_EQ(corrupt_text(btree_delete(p, root, 1).error()), "Invalid page type for deletion: IndexLeaf");
    EXPECT_EQ(corrupt_text(btree_scan(p, root).error()), "Invalid page type during scan: IndexLeaf");

    // An interior page whose right child is 0 names no page.
    uint32_t leaf = new_tree(p);
    insert_ok(p, leaf, 5, payload(5, 5));
    Bytes interior(4096, 0);
    ASSERT_TRUE(init_table_interior_page(interior, root, 0).ok());
    ASSERT_TRUE(*insert_interior_cell(interior, root, {10, leaf}));
    ASSERT_TRUE(p.write_page(root, interior).ok());
    EXPECT_EQ(corrupt_text(btree_get(p, root, 5).error()), "Interior node missing right_child");
    EXPECT_EQ(corrupt_text(btree_delete(p, root, 5).error()), "Interior node missing right_child");
    EXPECT_EQ(corrupt_text(btree_insert(p, root, 5, payload(1, 1)).error()), "Interior node missing right_child");

    auto missing = btree_get(p, 99, 1);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), EngineError::page_not_found(99));
}

// A leaf pointer into the reserved tail once read as a row 0 with an empty payload; every tree
// operation must report it as damage instead.
TEST(BTreeErrors, CellPointerIntoTheReservedTailIsCorruption) {
    Pager p = memory_pager();
    uint32_t root = new_tree(p);
    for (uint64_t id = 1; id <= 3; ++id) insert_ok(p, root, id, payload(5, static_cast<uint32_t>(id)));
    Bytes img = page_of(p, root);
    store_u16_le(img.data() + kLeafHeaderBytes + 2, 4096 - 20);  // cell 1
    ASSERT_TRUE(p.write_page(root, img).ok());
    const std::string text = "Cell pointer 4076 lies outside the cell area";
    EXPECT_EQ(corrupt_text(btree_scan(p, root).error()), text);
    EXPECT_EQ(corrupt_text(btree_get(p, root, 2).error()), text);
    EXPECT_EQ(corrupt_text(btree_delete(p, root, 3).error()), text);
}

TEST(BTreeErrors, PageLoopsEndWithCorruption) {
    Pager p = memory_pager();
    uint32_t root = new_tree(p);
    uint32_t other = new_tree(p);
    // root -> other -> root: every descent and walk must stop.
    Bytes a(4096, 0), b(4096, 0);
    ASSERT_TRUE(init_table_interior_page(a, root, other).ok());
    ASSERT_TRUE(init_table_interior_page(b, other, root).ok());
    ASSERT_TRUE(p.write_page(root, a).ok());
    ASSERT_TRUE(p.write_page(other, b).ok());
    EXPECT_EQ(btree_get(p, root, 1).error().kind(), EngineError::Kind::Corrupted);
    EXPECT_EQ(btree_delete(p, root, 1).error().kind(), EngineError::Kind::Corrupted);
    EXPECT_EQ(btree_insert(p, root, 1, payload(3, 1)).error().kind(), EngineError::Kind::Corrupted);
    EXPECT_EQ(btree_scan(p, root).error().kind(), EngineError::Kind::Corrupted);
    EXPECT_EQ(btree_max_key(p, root).error().kind(), EngineError::Kind::Corrupted);

    // A page reached many times over (every cell points at the same child) is not a loop by
    // depth, but the walk still stops after as many pages as the file holds.
    Pager q = memory_pager();
    std::vector<uint32_t> pages;
    for (int i = 0; i < 6; ++i) pages.push_back(new_tree(q));
    for (int level = 0; level + 1 < 6; ++level) {
        Bytes img(4096, 0);
        ASSERT_TRUE(init_table_interior_page(img, pages[level], pages[level + 1]).ok());
        for (uint64_t k = 0; k < 200; ++k) ASSERT_TRUE(*insert_interior_cell(img, pages[level], {k, pages[level + 1]}));
        ASSERT_TRUE(q.write_page(pages[level], img).ok());
    }
    EXPECT_EQ(btree_scan(q, pages[0]).error().kind(), EngineError::Kind::Corrupted);
}

// ---- damaged pages ----------------------------------------------------------------------------

// Random byte flips in the pages of a real database file: every operation afterwards either
// succeeds or reports the damage; none may crash, hang or read outside a page (the sanitizers
// watch the last).
TEST(BTreeDamage, FlippedBytesGiveResultsOrCorruption) {
    TempDir dir;
    const std::string base = dir.file("base.quorv");
    const std::string work = dir.file("work.quorv");
    constexpr uint16_t kPageSize = 1024;
    uint32_t roots[2] = {1, 0};
    uint32_t page_count = 0;
    {
        auto opened = Pager::open(base, kPageSize, 64, std::nullopt);
        ASSERT_TRUE(opened.ok()) << opened.error().message();
        Pager p = std::move(opened).value();
        init_page1_tree(p);
        roots[1] = new_tree(p);
        std::mt19937_64 rng(7);
        for (uint64_t id = 0; id < 400; ++id) {
            size_t size = id % 17 == 0 ? 1500 + rng() % 3000 : rng() % 120;
            uint64_t key = id % 5 == 0 ? rng() : id * 3;
            insert_ok(p, roots[id % 2], key, payload(size, static_cast<uint32_t>(id)));
        }
        for (uint64_t id = 0; id < 400; id += 7) ASSERT_TRUE(btree_delete(p, roots[id % 2], id * 3).ok());
        ASSERT_TRUE(p.checkpoint().ok());
        page_count = p.page_count();
    }
    std::ifstream in(base, std::ios::binary);
    const Bytes pristine((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(pristine.size(), size_t{page_count} * kPageSize);

    auto acceptable = [](const EngineError& e) {
        return e.kind() == EngineError::Kind::Corrupted || e.kind() == EngineError::Kind::PageNotFound;
    };
    std::mt19937_64 rng(11);
    for (int round = 0; round < 300; ++round) {
        Bytes damaged = pristine;
        int flips = 1 + static_cast<int>(rng() % 6);
        for (int f = 0; f < flips; ++f) {
            uint32_t page = 1 + static_cast<uint32_t>(rng() % page_count);
            size_t start = page == 1 ? kFileHeaderBytes : 0;
            // Half the flips land in the page header, where counts, offsets and children live.
            size_t span = rng() % 2 ? kInteriorHeaderBytes : kPageSize - start;
            size_t at = size_t{page - 1} * kPageSize + start + rng() % span;
            damaged[at] ^= static_cast<uint8_t>(1 + rng() % 255);
        }
        for (const std::string& beside : {platform::database_log_path(work), platform::database_lock_path(work)})
            std::remove(beside.c_str());
        {
            std::ofstream out(work, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(damaged.data()), static_cast<std::streamsize>(damaged.size()));
        }
        auto opened = Pager::open(work, kPageSize, 8, std::nullopt);
        ASSERT_TRUE(opened.ok()) << opened.error().message();
        Pager p = std::move(opened).value();
        auto check = [&](const char* what, const auto& r) {
            if (!r.ok()) {
                EXPECT_TRUE(acceptable(r.error())) << what << " round " << round << ": " << r.error().message();
            }
        };
        for (uint32_t root : roots) {
            EXPECT_TRUE(seen_by_walk(p, root, true) == seen_by_walk(p, root, false)) << "round " << round;
            EXPECT_TRUE(seen_by_walk(p, root, false, SIZE_MAX, WalkPages::InPlace) == seen_by_walk(p, root, false))
                << "round " << round;
            check("scan", btree_scan(p, root));
            check("max", btree_max_key(p, root));
            for (int i = 0; i < 4; ++i) check("get", btree_get(p, root, rng() % 1200));
            BtreePointReader reader(p, root);
            for (int i = 0; i < 8; ++i) check("reader", reader.get(i < 4 ? uint64_t(i) * 3 : rng() % 1200));
            for (int i = 0; i < 4; ++i) {
                size_t size = i == 0 ? 2000 : rng() % 300;
                check("insert", btree_insert(p, root, rng() % 1400, payload(size, static_cast<uint32_t>(i))));
            }
            for (int i = 0; i < 4; ++i) check("delete", btree_delete(p, root, (rng() % 400) * 3));
            check("rescan", btree_scan(p, root));
        }
    }
}

// ---- randomized model test ------------------------------------------------------------------

struct ModelCase {
    const char* name;
    bool file_backed;
    uint16_t page_size;
    uint64_t cache_pages;
    int ops;
    uint32_t seed;
};

class BTreeModel : public ::testing::TestWithParam<ModelCase> {};

size_t random_size(std::mt19937_64& rng) {
    uint64_t r = rng() % 100;
    if (r < 55) return rng() % 200;
    if (r < 80) return 900 + rng() % 300;  // around the local limit
    return rng() % 10001;
}

uint64_t random_id(std::mt19937_64& rng, uint64_t& next_seq) {
    uint64_t r = rng() % 100;
    if (r < 40) return next_seq++;
    if (r < 70) return rng() % 3000;
    if (r < 80) return (uint64_t{1} << 63) + rng() % 1000 - 500;  // both sides of the sign bit
    return rng();
}

TEST_P(BTreeModel, MatchesAnOrderedMap) {
    const ModelCase& mc = GetParam();
    TempDir dir;
    std::string path = dir.file("model.quorv");
    auto open = [&]() -> Pager {
        auto r = mc.file_backed ? Pager::open(path, mc.page_size, mc.cache_pages, std::nullopt)
                                : Pager::open_in_memory(mc.page_size, mc.cache_pages, std::nullopt);
        EXPECT_TRUE(r.ok()) << r.error().message();
        return std::move(r).value();
    };
    std::optional<Pager> pager(open());
    init_page1_tree(*pager);
    const uint32_t roots[2] = {1, new_tree(*pager)};
    std::map<uint64_t, Bytes> models[2];
    std::map<uint64_t, Bytes> at_begin[2], at_savepoint[2];
    bool savepoint_set = false;

    std::mt19937_64 rng(mc.seed);
    uint64_t next_seq = 1;
    auto verify = [&](const char* when, int op) {
        for (int t = 0; t < 2; ++t) {
            ASSERT_EQ(compare_with_model(*pager, roots[t], models[t]), "") << when << " after op " << op;
            ASSERT_EQ(check_tree_shape(*pager, roots[t], false), "") << when << " after op " << op;
        }
        std::vector<uint32_t> pages = freelist_pages(*pager);
        for (uint32_t root : roots) {
            std::vector<uint32_t> tp = tree_pages(*pager, root);
            pages.insert(pages.end(), tp.begin(), tp.end());
        }
        std::sort(pages.begin(), pages.end());
        std::vector<uint32_t> want(pager->page_count());
        for (uint32_t i = 0; i < want.size(); ++i) want[i] = i + 1;
        ASSERT_EQ(pages, want) << "page accounting " << when << " after op " << op;
    };

    for (int op = 0; op < mc.ops; ++op) {
        uint64_t dice = rng() % 1000;
        if (!pager->in_transaction()) {
            if (dice < 15) {
                ASSERT_TRUE(pager->begin().ok());
                for (int t = 0; t < 2; ++t) at_begin[t] = models[t];
                savepoint_set = false;
                continue;
            }
            if (dice < 20) {
                ASSERT_TRUE(pager->checkpoint().ok());
                continue;
            }
            if (dice < 25 && mc.file_backed) {
                pager.reset();
                pager.emplace(open());
                verify("reopen", op);
                continue;
            }
        } else {
            if (dice < 8) {
                ASSERT_TRUE(pager->commit().ok());
                continue;
            }
            if (dice < 14) {
                ASSERT_TRUE(pager->rollback().ok());
                for (int t = 0; t < 2; ++t) models[t] = at_begin[t];
                verify("rollback", op);
                continue;
            }
            if (dice < 20) {
                ASSERT_TRUE(pager->savepoint("sp").ok());
                for (int t = 0; t < 2; ++t) at_savepoint[t] = models[t];
                savepoint_set = true;
                continue;
            }
            if (dice < 25 && savepoint_set) {
                ASSERT_TRUE(pager->rollback_to_savepoint("sp").ok());
                for (int t = 0; t < 2; ++t) models[t] = at_savepoint[t];
                continue;
            }
        }
        int t = static_cast<int>(rng() % 2);
        std::map<uint64_t, Bytes>& model = models[t];
        uint64_t kind = rng() % 100;
        if (kind < 60 || model.empty()) {
            uint64_t id = random_id(rng, next_seq);
            Bytes data = payload(random_size(rng), static_cast<uint32_t>(rng()));
            Status st = btree_insert(*pager, roots[t], id, data);
            ASSERT_TRUE(st.ok()) << st.error().message() << " at op " << op;
            model[id] = std::move(data);
        } else if (kind < 75) {
            // Replace an existing record.
            auto it = model.lower_bound(rng());
            if (it == model.end()) it = model.begin();
            Bytes data = payload(random_size(rng), static_cast<uint32_t>(rng()));
            ASSERT_TRUE(btree_insert(*pager, roots[t], it->first, data).ok());
            it->second = std::move(data);
        } else if (kind < 95) {
            auto it = model.lower_bound(rng() % 2 ? rng() % 3000 : rng());
            if (it == model.end()) it = model.begin();
            auto removed = btree_delete(*pager, roots[t], it->first);
            ASSERT_TRUE(removed.ok() && *removed) << "delete " << it->first;
            model.erase(it);
        } else {
            uint64_t id = rng() % 3000;
            auto got = btree_get(*pager, roots[t], id);
            ASSERT_TRUE(got.ok());
            auto it = model.find(id);
            ASSERT_EQ(got->has_value(), it != model.end());
            if (it != model.end()) {
                ASSERT_EQ(**got, it->second);
            }
            auto removed = btree_delete(*pager, roots[t], id + 3000);  // never present
            ASSERT_TRUE(removed.ok() && !*removed);
        }
        if (op % 250 == 0) verify("op", op);
    }
    if (pager->in_transaction()) {
        ASSERT_TRUE(pager->commit().ok());
    }
    verify("end", mc.ops);
    if (mc.file_backed) {
        pager.reset();
        pager.emplace(open());
        verify("final reopen", mc.ops);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, BTreeModel,
                         ::testing::Values(ModelCase{"memory_4096", false, 4096, 0, 4000, 1},
                                           ModelCase{"file_4096_small_cache", true, 4096, 4, 3000, 2},
                                           ModelCase{"file_4096", true, 4096, 1024, 3000, 3},
                                           ModelCase{"memory_512", false, 512, 0, 2500, 4},
                                           ModelCase{"file_1024", true, 1024, 16, 2500, 5},
                                           ModelCase{"memory_2048", false, 2048, 0, 2500, 6}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvel
