// Listing a tree's pages and giving a dropped tree's pages back to the freelist.
#include "btree/tree_pages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "btree/btree.h"
#include "btree/btree_testutil.h"
#include "btree/overflow.h"
#include "coding/fixed.h"

namespace quorvel {
namespace {

using namespace btree_test;

// Records of mixed sizes: every third has an overflow chain of one or two pages.
std::map<uint64_t, Bytes> fill_tree(Pager& p, uint32_t root, uint64_t count, uint32_t seed) {
    // Keeps every inserted payload by id, so callers can later compare the tree's contents against
    // it.
    std::map<uint64_t, Bytes> model;
    for (uint64_t id = 1; id <= count; ++id) {
        // Ids divisible by 3 get 2000 to 8999 bytes, for example id 3 gives 2000 + 2931 = 4931.
        // Other ids get 40 to 339 bytes, for example id 4 gives 44.
        const size_t size = id % 3 == 0 ? 2000 + (id * 977) % 7000 : 40 + id % 300;
        // Adding the id to the seed gives each record different bytes, and different seeds give
        // the two trees of a test different data.
        Bytes data = payload(size, seed + static_cast<uint32_t>(id));
        Status st = btree_insert(p, root, id, data);
        // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
        // returning void.
        EXPECT_TRUE(st.ok()) << st.error().message();
        model[id] = std::move(data);
    }
    return model;
}

// Drops order and duplicates, so page lists from different walks compare by content alone.
std::set<uint32_t> as_set(const std::vector<uint32_t>& v) { return {v.begin(), v.end()}; }

TEST(TreePages, ListsEveryPageOnceParentsFirst) {
    Pager p = memory_pager();
    const uint32_t root = new_tree(p);
    // 600 records are enough to split the root, which the next line requires before the order
    // checks mean anything.
    fill_tree(p, root, 600, 1);
    ASSERT_EQ(header_of(p, root).page_type, PageType::TableInterior);

    std::vector<TreePage> pages;
    ASSERT_TRUE(btree_tree_pages(p, root, pages).ok());
    std::vector<uint32_t> numbers;
    for (const TreePage& tp : pages) numbers.push_back(tp.page);
    // The listing must name exactly the pages the test helper finds in the tree.
    EXPECT_EQ(as_set(numbers), as_set(tree_pages(p, root)));
    // Equal sizes between the set and the vector mean no page was listed twice.
    EXPECT_EQ(as_set(numbers).size(), numbers.size());
    ASSERT_FALSE(pages.empty());
    EXPECT_EQ(pages[0].page, root);

    // Each page comes after the page that refers to it, and is of the kind that page says.
    std::map<uint32_t, size_t> position;
    // Index of each page in the listing, used to check that a parent is listed before its
    // children.
    for (size_t i = 0; i < pages.size(); ++i) position[pages[i].page] = i;
    for (const TreePage& tp : pages) {
        if (tp.kind == TreePageKind::Interior) {
            // Every child named by an interior cell, right child aside, must be listed later than
            // its parent.
            for (const InteriorCell& c : interior_cells(p, tp.page)) EXPECT_GT(position.at(c.child), position.at(tp.page));
        } else if (tp.kind == TreePageKind::Leaf) {
            EXPECT_EQ(header_of(p, tp.page).page_type, PageType::TableLeaf);
            Bytes img = page_of(p, tp.page);
            for (uint16_t i = 0; i < header_of(p, tp.page).num_cells; ++i) {
                LeafCell c = *read_leaf_cell(img, tp.page, i);
                // Cells whose payload fits on the leaf have no chain to check.
                if (!c.overflow_page) continue;
                // Every page of the chain must come after its leaf and be reported as an overflow
                // page, not as a leaf or interior page.
                for (uint32_t chain : chain_pages(p, *c.overflow_page)) {
                    EXPECT_GT(position.at(chain), position.at(tp.page));
                    EXPECT_EQ(pages[position.at(chain)].kind, TreePageKind::Overflow);
                }
            }
        }
    }
}

TEST(TreePages, ReleaseFreesAllButTheEmptiedRootAndTheSpaceIsReused) {
    Pager p = memory_pager();
    // Page 1's tree is made first, so the trees made next land on later pages and page 1 can be
    // checked unchanged at the end.
    init_page1_tree(p);
    // A second tree, filled before the one released, shows that release touches only the tree it
    // is given.
    const uint32_t kept = new_tree(p);
    const std::map<uint64_t, Bytes> kept_model = fill_tree(p, kept, 150, 7);
    const uint32_t root = new_tree(p);
    const std::map<uint64_t, Bytes> model = fill_tree(p, root, 600, 1);
    // Recorded before the release: these pages, less the root, must end up exactly on the
    // freelist.
    const std::vector<uint32_t> before = tree_pages(p, root);
    // Saved so the refill below can be shown not to grow the file.
    const uint32_t page_count = p.page_count();

    ASSERT_TRUE(btree_release_tree(p, root).ok());
    std::set<uint32_t> expected_free = as_set(before);
    // The root stays in use as the tree's now empty leaf, so it is the one page not freed.
    expected_free.erase(root);
    EXPECT_EQ(as_set(freelist_pages(p)), expected_free);
    EXPECT_EQ(p.header().freelist_count, expected_free.size());
    // The root is rewritten as an empty table leaf, so the tree stays usable under the same root
    // number.
    EXPECT_EQ(header_of(p, root).page_type, PageType::TableLeaf);
    EXPECT_EQ(header_of(p, root).num_cells, 0);
    EXPECT_EQ(compare_with_model(p, kept, kept_model), "");

    // The same records again fit in the pages given back, handed out lowest first.
    for (const auto& [id, data] : model) ASSERT_TRUE(btree_insert(p, root, id, data).ok());
    // An unchanged page count means every page the refill needed came from the freelist.
    EXPECT_EQ(p.page_count(), page_count);
    EXPECT_EQ(compare_with_model(p, root, model), "");
    EXPECT_EQ(compare_with_model(p, kept, kept_model), "");
    EXPECT_EQ(check_tree_shape(p, root, true), "");

    // Roots that name no tree of their own are left alone.
    const Bytes page1 = page_of(p, 1);
    // Page 0, page 1 and a page past the end each return ok and change nothing; page 1's bytes are
    // checked just below.
    for (uint32_t none : {0u, 1u, p.page_count() + 1}) ASSERT_TRUE(btree_release_tree(p, none).ok());
    EXPECT_EQ(page_of(p, 1), page1);
}

// A tree far larger than the page cache, released in a transaction on a file: rolled back it is
// whole again, committed its pages stay free across a reopen.
TEST(TreePages, ReleaseOfATreeLargerThanTheCacheRollsBackAndCommits) {
    TempDir dir;
    const std::string path = dir.file("big.quorv");
    uint32_t root = 0;
    std::map<uint64_t, Bytes> model;
    std::vector<uint32_t> pages;
    {
        auto opened = Pager::open(path, 4096, 16, std::nullopt);
        ASSERT_TRUE(opened.ok()) << opened.error().message();
        Pager p = std::move(opened).value();
        init_page1_tree(p);
        ASSERT_TRUE(p.begin().ok());
        root = new_tree(p);
        // About a third of the 3000 records carry long payloads, so the tree needs over 1500
        // pages, far more than the cache holds.
        model = fill_tree(p, root, 3000, 3);
        ASSERT_TRUE(p.commit().ok());
        pages = tree_pages(p, root);
        ASSERT_GT(pages.size(), 1500u);
        // Kept to show the rollback below restores the header exactly, freelist count included.
        const FileHeader header = p.header();

        ASSERT_TRUE(p.begin().ok());
        ASSERT_TRUE(btree_release_tree(p, root).ok());
        // Inside the transaction every page but the root is already counted as free.
        EXPECT_EQ(p.header().freelist_count, pages.size() - 1);
        ASSERT_TRUE(p.rollback().ok());
        EXPECT_EQ(p.header(), header);
        // After the rollback every record reads back as inserted, even though the release touched
        // more pages than the cache holds.
        EXPECT_EQ(compare_with_model(p, root, model), "");

        ASSERT_TRUE(p.begin().ok());
        ASSERT_TRUE(btree_release_tree(p, root).ok());
        ASSERT_TRUE(p.commit().ok());
    }
    auto reopened = Pager::open(path, 4096, 16, std::nullopt);
    ASSERT_TRUE(reopened.ok()) << reopened.error().message();
    Pager p = std::move(reopened).value();
    std::set<uint32_t> expected_free = as_set(pages);
    expected_free.erase(root);
    EXPECT_EQ(as_set(freelist_pages(p)), expected_free);
    // The committed release left the root as an empty leaf.
    EXPECT_EQ(leaf_ids(p, root), std::vector<uint64_t>{});
}

// The interior cell `index` of a page (num_cells for the right child) made to point at `child`.
void point_child(Pager& p, uint32_t page, uint16_t index, uint32_t child) {
    Bytes img = page_of(p, page);
    const PageHeader h = *read_page_header(img, page);
    // An index equal to num_cells names the right child, stored as a little-endian u32 eight bytes
    // into the page header.
    if (index == h.num_cells) {
        store_u32_le(img.data() + page_header_offset(page) + 8, child);
    } else {
        // For an ordinary cell, the child pointer is the first four bytes of the cell.
        store_u32_le(img.data() + *cell_offset(img, page, index), child);
    }
    // Written through the pager, so the walk and release under test read the damaged image.
    ASSERT_TRUE(p.write_page(page, img).ok());
}

// The first leaf cell of the tree holding an overflow chain: its leaf and index.
std::pair<uint32_t, uint16_t> first_chained_cell(Pager& p, uint32_t root, uint16_t skip = 0) {
    for (uint32_t page : tree_pages(p, root)) {
        Bytes img = page_of(p, page);
        Result<PageHeader> h = read_page_header(img, page);
        if (!h.ok() || h->page_type != PageType::TableLeaf) continue;
        for (uint16_t i = 0; i < h->num_cells; ++i) {
            // The post-decrement lets `skip` chained cells pass first: skip 0 returns the first
            // chained cell, skip 1 the second.
            if (read_leaf_cell(img, page, i)->overflow_page && skip-- == 0) return {page, i};
        }
    }
    // ADD_FAILURE rather than ASSERT, since this function returns a value; {0, 0} is only a
    // placeholder after the failure.
    ADD_FAILURE() << "no chained cell";
    return {0, 0};
}

TEST(TreePages, DamagedTreesAreRefusedAndReleaseFreesNothing) {
    struct Case {
        const char* name;
        std::function<void(Pager&, uint32_t root)> damage;
    };
    // Each case breaks one thing a real tree never has: a cycle, page 1, an out-of-range page, a
    // shared child, or a wrong page type.
    const Case cases[] = {
        {"child loops to the root", [](Pager& p, uint32_t root) { point_child(p, root, 0, root); }},
        {"right child is page 1",
         [](Pager& p, uint32_t root) { point_child(p, root, header_of(p, root).num_cells, 1); }},
        {"child past the last page", [](Pager& p, uint32_t root) { point_child(p, root, 1, p.page_count() + 5); }},
        {"two cells share a child",
         [](Pager& p, uint32_t root) { point_child(p, root, 1, interior_cells(p, root)[0].child); }},
        {"chain loops back to its start",
         [](Pager& p, uint32_t root) {
             auto [leaf, index] = first_chained_cell(p, root);
             const uint32_t first = *read_leaf_cell(page_of(p, leaf), leaf, index)->overflow_page;
             const uint32_t last = chain_pages(p, first).back();
             Bytes img = page_of(p, last);
             // The first four bytes of an overflow page hold the next page; pointing the last page
             // back at the first closes the chain into a loop.
             store_u32_le(img.data(), first);
             ASSERT_TRUE(p.write_page(last, img).ok());
         }},
        {"chain runs into another record's chain",
         [](Pager& p, uint32_t root) {
             auto [leaf_a, a] = first_chained_cell(p, root, 0);
             auto [leaf_b, b] = first_chained_cell(p, root, 1);
             const uint32_t other = *read_leaf_cell(page_of(p, leaf_b), leaf_b, b)->overflow_page;
             const uint32_t last = chain_pages(p, *read_leaf_cell(page_of(p, leaf_a), leaf_a, a)->overflow_page).back();
             Bytes img = page_of(p, last);
             // The first record's chain now continues into the second record's chain, so those
             // pages would be reached twice.
             store_u32_le(img.data(), other);
             ASSERT_TRUE(p.write_page(last, img).ok());
         }},
        {"leaf of another type",
         [](Pager& p, uint32_t root) {
             const uint32_t leaf = interior_cells(p, root)[0].child;
             Bytes img = page_of(p, leaf);
             // The page type is the first byte of this page; an index leaf does not belong in a
             // table tree.
             img[0] = static_cast<uint8_t>(PageType::IndexLeaf);
             ASSERT_TRUE(p.write_page(leaf, img).ok());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh pager for each case, so damage from one case never carries into the next.
        Pager p = memory_pager();
        init_page1_tree(p);
        const uint32_t kept = new_tree(p);
        const std::map<uint64_t, Bytes> kept_model = fill_tree(p, kept, 100, 9);
        const uint32_t root = new_tree(p);
        fill_tree(p, root, 300, 5);
        ASSERT_EQ(header_of(p, root).page_type, PageType::TableInterior);
        // Cases use cell 0 and cell 1 of the root, so at least two cells are needed.
        ASSERT_GE(interior_cells(p, root).size(), 2u);
        c.damage(p, root);

        std::vector<TreePage> pages;
        Status walked = btree_tree_pages(p, root, pages);
        ASSERT_FALSE(walked.ok());
        corrupt_text(walked.error());

        const uint32_t page_count = p.page_count();
        // Release still succeeds on a damaged tree, but it frees nothing. The freelist stays
        // empty, the file keeps its size, the root is emptied, and the kept tree is untouched.
        Status released = btree_release_tree(p, root);
        ASSERT_TRUE(released.ok()) << released.error().message();
        EXPECT_EQ(p.header().freelist_count, 0u);
        EXPECT_EQ(p.page_count(), page_count);
        EXPECT_EQ(header_of(p, root).num_cells, 0);
        EXPECT_EQ(compare_with_model(p, kept, kept_model), "");
    }
}

}  // namespace
}  // namespace quorvel
