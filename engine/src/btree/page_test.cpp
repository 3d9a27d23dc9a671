#include "btree/page.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <span>
#include <vector>

#include "btree/btree_testutil.h"
#include "coding/fixed.h"

namespace quorvel {
namespace {

using btree_test::corrupt_text;

using Bytes = std::vector<uint8_t>;

Bytes payload_of(size_t n, uint8_t seed = 1) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

Bytes leaf_page(uint32_t page_number, size_t size = 4096) {
    Bytes page(size, 0);
    EXPECT_TRUE(init_table_leaf_page(page, page_number).ok());
    return page;
}

TEST(PageLayout, InitialisedLeafBytes) {
    Bytes page = leaf_page(2);
    Bytes expected(4096, 0);
    const uint8_t head[] = {0x02, 0x00, 0x00, 0x00, 0xD8, 0x0F, 0x00, 0x00};
    std::memcpy(expected.data(), head, sizeof head);
    EXPECT_EQ(page, expected);

    // Page 1 keeps its header at byte 100 and nothing before it is touched.
    Bytes p1(4096, 0xAB);
    ASSERT_TRUE(init_table_leaf_page(p1, 1).ok());
    EXPECT_EQ(p1[99], 0xAB);
    EXPECT_EQ(Bytes(p1.begin() + 100, p1.begin() + 108), Bytes(head, head + 8));
    EXPECT_EQ(p1[108], 0xAB);

    Bytes interior(4096, 0);
    ASSERT_TRUE(init_table_interior_page(interior, 3, 0x01020304).ok());
    const uint8_t ihead[] = {0x01, 0, 0, 0, 0xD8, 0x0F, 0, 0, 0x04, 0x03, 0x02, 0x01};
    EXPECT_EQ(Bytes(interior.begin(), interior.begin() + 12), Bytes(ihead, ihead + 12));
    auto h = read_page_header(interior, 3);
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h->right_child, 0x01020304u);
}

TEST(PageLayout, MalformedHeadersGiveTheirMessages) {
    struct Case {
        Bytes bytes;
        const char* text;
    };
    const Case cases[] = {
        {Bytes{2, 0, 0, 0, 0, 0, 0}, "Page header slice too short (<8 bytes)"},
        {Bytes{0, 0, 0, 0, 0, 0, 0, 0}, "Unknown page type: 0x0"},
        {Bytes{8, 0, 0, 0, 0, 0, 0, 0}, "Unknown page type: 0x8"},
        {Bytes{0xFF, 0, 0, 0, 0, 0, 0, 0}, "Unknown page type: 0xff"},
        {Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "Interior page header too short (<12 bytes)"},
        {Bytes{3, 0, 0, 0, 0, 0, 0, 0}, "Interior page header too short (<12 bytes)"},
    };
    for (const Case& c : cases) {
        auto r = parse_page_header(c.bytes);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(corrupt_text(r.error()), c.text);
    }
    // Leaf kinds never read a right child, even when the bytes are there.
    auto leaf = parse_page_header(Bytes{4, 9, 3, 0, 0x10, 0, 7, 0, 1, 1, 1, 1});
    ASSERT_TRUE(leaf.ok());
    EXPECT_EQ(leaf->page_type, PageType::IndexLeaf);
    EXPECT_EQ(leaf->flags, 9);
    EXPECT_EQ(leaf->num_cells, 3);
    EXPECT_EQ(leaf->content_start, 0x10);
    EXPECT_EQ(leaf->fragmented, 7);
    EXPECT_FALSE(leaf->right_child.has_value());

    Bytes p1(107, 0);
    EXPECT_EQ(corrupt_text(read_page_header(p1, 1).error()), "Page buffer too small for header");
    EXPECT_TRUE(read_page_header(Bytes(8, 2), 2).ok());
    Bytes small(10, 0);
    PageHeader ih;
    ih.page_type = PageType::TableInterior;
    EXPECT_EQ(corrupt_text(write_page_header(small, 2, ih).error()), "Page buffer too small to write header");
}

TEST(PageLayout, PointersOutsideTheCellAreaAreCorruption) {
    Bytes page = leaf_page(2);
    ASSERT_TRUE(insert_leaf_cell(page, 2, 5, payload_of(3), std::nullopt).ok());
    auto off = cell_offset(page, 2, 0);
    ASSERT_TRUE(off.ok());
    EXPECT_EQ(*off, 4056 - leaf_cell_size(5, 3));
    EXPECT_EQ(corrupt_text(cell_offset(page, 2, 1).error()), "Cell index 1 out of range (num_cells: 1)");

    Bytes bad = page;
    store_u16_le(bad.data() + 8, 4096);
    EXPECT_EQ(corrupt_text(read_leaf_cell(bad, 2, 0).error()), "Cell pointer points past end of page");
    EXPECT_EQ(corrupt_text(find_leaf_cell(bad, 2, 1).error()), "Cell pointer points past end of page");

    // A pointer into the reserved tail, the header or the pointer array is no cell: every reader
    // refuses it rather than decoding whatever bytes lie there.
    for (uint16_t ptr : {4056, 4060, 4095, 0, 9}) {
        Bytes p = page;
        store_u16_le(p.data() + 8, ptr);
        const std::string text = fmt::format("Cell pointer {} lies outside the cell area", ptr);
        PageHeader h = *read_page_header(p, 2);
        EXPECT_EQ(corrupt_text(read_leaf_cell(p, 2, 0).error()), text);
        EXPECT_EQ(corrupt_text(find_leaf_cell(p, 2, 1).error()), text);
        EXPECT_EQ(corrupt_text(read_leaf_cell_ref(p, 2, h, 0).error()), text);
        EXPECT_EQ(corrupt_text(defragment_leaf_page(p, 2).error()), text);
    }

    // A pointer to the last usable byte: the length varint is there but the row id is not.
    store_u16_le(bad.data() + 8, 4055);
    bad[4055] = 3;
    bad[4056] = 1;  // tail bytes never complete a cell
    EXPECT_EQ(corrupt_text(find_leaf_cell(bad, 2, 1).error()), "Truncated cell row_id");
    EXPECT_EQ(corrupt_text(read_leaf_cell(bad, 2, 0).error()), "Unexpected EOF decoding varint");

    // A payload length that runs into the tail.
    bad[4055] = 0;
    store_u16_le(bad.data() + 8, 4053);
    bad[4053] = 5;
    bad[4054] = 1;
    EXPECT_EQ(corrupt_text(read_leaf_cell(bad, 2, 0).error()), "Truncated cell payload or overflow pointer");

    // A cell count whose pointer array would run off the page.
    Bytes huge = leaf_page(2, 512);
    store_u16_le(huge.data() + 2, 0xFFFF);
    EXPECT_EQ(corrupt_text(cell_offset(huge, 2, 300).error()), "Cell pointer array extends past end of page");

    Bytes interior(4096, 0);
    ASSERT_TRUE(init_table_interior_page(interior, 2, 9).ok());
    store_u16_le(interior.data() + 2, 1);
    store_u16_le(interior.data() + 12, 4053);
    EXPECT_EQ(corrupt_text(read_interior_cell(interior, 2, 0).error()), "Interior cell slice too short (<4 bytes)");
    PageHeader ih = *read_page_header(interior, 2);
    uint32_t child = 0;
    EXPECT_FALSE(CellArea(interior, 2, ih).interior_child(0, child));
    EXPECT_EQ(corrupt_text(find_interior_child_index(interior, 2, ih, 1).error()),
              "Interior cell slice too short (<4 bytes)");
    store_u16_le(interior.data() + 12, 4070);
    EXPECT_EQ(corrupt_text(read_interior_cell(interior, 2, 0).error()), "Cell pointer 4070 lies outside the cell area");
    EXPECT_FALSE(CellArea(interior, 2, ih).interior_child(0, child));
    EXPECT_EQ(corrupt_text(find_interior_child_index(interior, 2, ih, 1).error()),
              "Cell pointer 4070 lies outside the cell area");
}

// A damaged cell met halfway through a search (not the last one, which is probed first) fails
// the search with that cell's own message.
TEST(PageLayout, SearchesNameADamagedCellMetOnTheWay) {
    Bytes leaf = leaf_page(2);
    for (uint64_t id = 10; id <= 80; id += 10) ASSERT_TRUE(*insert_leaf_cell(leaf, 2, id, payload_of(3), std::nullopt));
    Bytes interior(4096, 0);
    ASSERT_TRUE(init_table_interior_page(interior, 2, 99).ok());
    for (uint64_t key = 10; key <= 80; key += 10) ASSERT_TRUE(*insert_interior_cell(interior, 2, {key, 1}));
    // Searches for 35 probe the last cell, then cell 4 of the leaf (key 50) or cell 3 of the
    // interior page (key 40).
    const uint16_t leaf_probe = 4, interior_probe = 3;
    for (uint16_t ptr : {uint16_t{4090}, uint16_t{5}}) {
        Bytes l = leaf;
        store_u16_le(l.data() + 8 + 2 * leaf_probe, ptr);
        PageHeader lh = *read_page_header(l, 2);
        EXPECT_EQ(corrupt_text(find_leaf_cell(l, 2, lh, 35).error()),
                  corrupt_text(read_leaf_row_id(l, 2, lh, leaf_probe).error()));
        EXPECT_TRUE(find_leaf_cell(l, 2, lh, 90).ok());  // the damaged cell lies off this search

        Bytes i = interior;
        store_u16_le(i.data() + 12 + 2 * interior_probe, ptr);
        PageHeader ih = *read_page_header(i, 2);
        EXPECT_EQ(corrupt_text(find_interior_child_index(i, 2, ih, 35).error()),
                  corrupt_text(read_interior_cell(i, 2, ih, interior_probe).error()));
        EXPECT_EQ(*find_interior_child_index(i, 2, ih, 90), 8);
    }
    // A row id varint running into the tail.
    Bytes l = leaf;
    store_u16_le(l.data() + 8 + 2 * leaf_probe, 4055);
    l[4055] = 3;
    PageHeader lh = *read_page_header(l, 2);
    EXPECT_EQ(corrupt_text(find_leaf_cell(l, 2, lh, 35).error()), "Truncated cell row_id");
}

TEST(PageLayout, FirstCellBytesBelowTheTail) {
    Bytes page = leaf_page(2);
    Bytes payload = {0xAA, 0xBB, 0xCC};
    auto placed = insert_leaf_cell(page, 2, 300, payload, 0x11223344u);
    ASSERT_TRUE(placed.ok() && *placed);
    // Cell: len 3, row id 300 (0x82 0x2C), the payload, the overflow page; 10 bytes ending at 4056.
    const uint8_t cell[] = {0x03, 0x82, 0x2C, 0xAA, 0xBB, 0xCC, 0x44, 0x33, 0x22, 0x11};
    EXPECT_EQ(Bytes(page.begin() + 4046, page.begin() + 4056), Bytes(cell, cell + 10));
    const uint8_t head[] = {0x02, 0x00, 0x01, 0x00, 0xCE, 0x0F, 0x00, 0x00, 0xCE, 0x0F};
    EXPECT_EQ(Bytes(page.begin(), page.begin() + 10), Bytes(head, head + 10));
    EXPECT_TRUE(std::all_of(page.begin() + 4056, page.end(), [](uint8_t b) { return b == 0; }));

    auto c = read_leaf_cell(page, 2, 0);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(*c, (LeafCell{300, payload, 0x11223344u}));
    EXPECT_EQ(encode_cell(*c), Bytes(cell, cell + 10));

    // Page 1: pointers start at 108 and still count from byte 0.
    Bytes p1 = leaf_page(1);
    ASSERT_TRUE(insert_leaf_cell(p1, 1, 300, payload, std::nullopt).ok());
    EXPECT_EQ(load_u16_le(p1.data() + 108), 4046);
    auto c1 = read_leaf_cell(p1, 1, 0);
    ASSERT_TRUE(c1.ok());
    EXPECT_FALSE(c1->overflow_page.has_value());
}

TEST(PageLayout, UnsignedRowIdOrderAndSearch) {
    Bytes page = leaf_page(2);
    const uint64_t ids[] = {uint64_t{1} << 63, 0, UINT64_MAX, (uint64_t{1} << 63) - 1, 128, 127};
    for (uint64_t id : ids) ASSERT_TRUE(*insert_leaf_cell(page, 2, id, payload_of(4), std::nullopt));
    const uint64_t sorted[] = {0, 127, 128, (uint64_t{1} << 63) - 1, uint64_t{1} << 63, UINT64_MAX};
    for (uint16_t i = 0; i < 6; ++i) {
        EXPECT_EQ(read_leaf_cell(page, 2, i)->row_id, sorted[i]);
        auto f = find_leaf_cell(page, 2, sorted[i]);
        ASSERT_TRUE(f.ok());
        EXPECT_TRUE(f->found);
        EXPECT_EQ(f->index, i);
    }
    EXPECT_EQ(find_leaf_cell(page, 2, 126)->index, 1);
    EXPECT_FALSE(find_leaf_cell(page, 2, 126)->found);
    EXPECT_EQ(find_leaf_cell(page, 2, (uint64_t{1} << 63) + 1)->index, 5);

    Bytes empty = leaf_page(2);
    auto f = find_leaf_cell(empty, 2, 42);
    ASSERT_TRUE(f.ok());
    EXPECT_FALSE(f->found);
    EXPECT_EQ(f->index, 0);
}

TEST(PageLayout, KeyReaderAgreesWithTheVarintReader) {
    // Canonical encodings at every length boundary, nine-byte forms of small numbers (never
    // written, still read), runs of continuation bytes and short inputs.
    std::vector<Bytes> inputs;
    for (int bits = 0; bits <= 64; ++bits) {
        for (uint64_t delta : {0, 1, 2}) {
            uint64_t v = (bits == 64 ? 0 : (uint64_t{1} << bits)) - delta;
            Bytes b(kMaxVarintLen + 3, 0x5A);
            encode_varint(v, b.data());
            inputs.push_back(b);
        }
    }
    inputs.push_back(Bytes{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x05});
    inputs.push_back(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    inputs.push_back(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF});
    inputs.push_back(Bytes{0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00});
    for (const Bytes& full : inputs) {
        for (size_t avail = 0; avail <= full.size(); ++avail) {
            uint64_t want = 0, got = 0;
            const size_t n_want = read_varint(full.data(), avail, want);
            const size_t n_got = CellArea::read_key(full.data(), avail, got);
            ASSERT_EQ(n_got, n_want) << fmt::format("{:02x}", fmt::join(full, " ")) << " avail " << avail;
            if (n_want != 0 && n_want != kVarintUnterminated) {
                ASSERT_EQ(got, want) << fmt::format("{:02x}", fmt::join(full, " "));
            }
        }
    }
}

TEST(PageLayout, ReplaceLeavesDeadSpaceAndNeedsRoomForTheWholeCell) {
    Bytes page = leaf_page(2);
    for (uint64_t id = 1; id <= 3; ++id) ASSERT_TRUE(*insert_leaf_cell(page, 2, id, payload_of(100), std::nullopt));
    PageHeader before = *read_page_header(page, 2);
    uint16_t old_ptr = *cell_offset(page, 2, 1);
    Bytes old_bytes(page.begin() + old_ptr, page.begin() + old_ptr + leaf_cell_size(2, 100));

    Bytes replacement = payload_of(50, 9);
    ASSERT_TRUE(*insert_leaf_cell(page, 2, 2, replacement, std::nullopt));
    PageHeader after = *read_page_header(page, 2);
    EXPECT_EQ(after.num_cells, 3);
    EXPECT_EQ(after.content_start, before.content_start - leaf_cell_size(2, 50));
    EXPECT_EQ(read_leaf_cell(page, 2, 1)->payload, replacement);
    EXPECT_EQ(Bytes(page.begin() + old_ptr, page.begin() + old_ptr + old_bytes.size()), old_bytes);

    // Fill the gap exactly, then a replacement of a cell with itself still needs its whole size + 2.
    size_t free_space = page_free_space(page, 2, after);
    size_t local = 0;
    while (leaf_cell_size(4, local + 1) + 2 <= free_space) ++local;
    ASSERT_EQ(leaf_cell_size(4, local) + 2, free_space);
    ASSERT_TRUE(*insert_leaf_cell(page, 2, 4, payload_of(local), std::nullopt));
    EXPECT_EQ(page_free_space(page, 2, *read_page_header(page, 2)), 0u);
    Bytes snapshot = page;
    auto r = insert_leaf_cell(page, 2, 1, payload_of(1), std::nullopt);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(*r);
    EXPECT_EQ(page, snapshot);

    // Removing any cell defragments and so reclaims the dead space.
    ASSERT_TRUE(*remove_leaf_cell(page, 2, 4));
    EXPECT_EQ(page_free_space(page, 2, *read_page_header(page, 2)),
              4056 - 8 - 3 * 2 - 2 * leaf_cell_size(1, 100) - leaf_cell_size(2, 50));
    EXPECT_TRUE(*insert_leaf_cell(page, 2, 1, payload_of(1), std::nullopt));
}

TEST(PageLayout, RemovalRepacksTheLeafOrLeavesItUntouched) {
    Bytes page = leaf_page(2);
    for (uint64_t id = 10; id <= 50; id += 10) {
        ASSERT_TRUE(*insert_leaf_cell(page, 2, id, payload_of(id, static_cast<uint8_t>(id)), std::nullopt));
    }
    Bytes snapshot = page;
    auto missing = remove_leaf_cell(page, 2, 25);
    ASSERT_TRUE(missing.ok());
    EXPECT_FALSE(*missing);
    EXPECT_EQ(page, snapshot);

    ASSERT_TRUE(*remove_leaf_cell(page, 2, 30));
    // Compact: cell 0 directly below the tail, each next one directly below the one before.
    size_t top = 4056;
    const uint64_t left[] = {10, 20, 40, 50};
    for (uint16_t i = 0; i < 4; ++i) {
        top -= leaf_cell_size(left[i], left[i]);
        EXPECT_EQ(*cell_offset(page, 2, i), top);
        EXPECT_EQ(*read_leaf_cell(page, 2, i), (LeafCell{left[i], payload_of(left[i], static_cast<uint8_t>(left[i])), {}}));
    }
    EXPECT_EQ(read_page_header(page, 2)->content_start, top);
    size_t array_end = 8 + 4 * 2;
    EXPECT_TRUE(std::all_of(page.begin() + array_end, page.begin() + top, [](uint8_t b) { return b == 0; }));

    for (uint64_t id : left) ASSERT_TRUE(*remove_leaf_cell(page, 2, id));
    EXPECT_EQ(page, leaf_page(2));

    // A damaged cell stops the defragmentation before a byte changes.
    Bytes damaged = leaf_page(2);
    ASSERT_TRUE(*insert_leaf_cell(damaged, 2, 1, payload_of(10), std::nullopt));
    ASSERT_TRUE(*insert_leaf_cell(damaged, 2, 2, payload_of(10), std::nullopt));
    damaged[*cell_offset(damaged, 2, 0)] = 0x7F;  // length 127 runs over the tail
    Bytes before = damaged;
    EXPECT_EQ(corrupt_text(defragment_leaf_page(damaged, 2).error()), "Truncated cell payload or overflow pointer");
    EXPECT_EQ(damaged, before);
    // So does removing another cell: the page is edited in place in the cache, so a removal that
    // fails must not leave its pointer gone.
    EXPECT_EQ(corrupt_text(remove_leaf_cell(damaged, 2, 2).error()), "Truncated cell payload or overflow pointer");
    EXPECT_EQ(damaged, before);
}

// Removal as it was done before packed leaves had their short path: drop the pointer, then
// defragment the whole leaf; on an error the page is left as it was.
Result<bool> remove_by_defragmenting(Bytes& page, uint32_t page_number, uint64_t row_id) {
    QV_ASSIGN_OR_RETURN(PageHeader h, read_page_header(page, page_number));
    QV_ASSIGN_OR_RETURN(CellSearch at, find_leaf_cell(page, page_number, h, row_id));
    if (!at.found) return false;
    const Bytes before = page;
    uint8_t* slot = page.data() + page_header_offset(page_number) + page_header_length(h.page_type) + 2 * at.index;
    std::memmove(slot, slot + 2, 2 * size_t(h.num_cells - at.index - 1));
    h.num_cells--;
    QV_TRY(write_page_header(page, page_number, h));
    Status packed = defragment_leaf_page(page, page_number);
    if (!packed.ok()) {
        page = before;
        return std::move(packed).error();
    }
    return true;
}

std::string outcome_text(const Result<bool>& r) {
    return r.ok() ? (*r ? "removed" : "absent") : "error: " + r.error().message();
}

// Removing cells from random leaves gives, byte for byte and error for error, what removing them
// by defragmenting the whole leaf gives: leaves filled in random or ascending order, with and
// without overflow pointers, on page 1 and other pages, with stray bytes in the free space, and
// with one random byte damaged.
TEST(PageLayout, RemovalMatchesRemovalByDefragmenting) {
    const char* env = std::getenv("QUORVEL_PAGE_REMOVAL_LEAVES");
    const uint64_t leaves = env != nullptr ? std::strtoull(env, nullptr, 10) : 120;
    std::mt19937_64 rng(36);
    auto below = [&](uint64_t n) { return static_cast<size_t>(rng() % n); };
    const size_t sizes[] = {512, 4096, 65536};
    uint64_t removed_total = 0;
    for (uint64_t leaf = 0; leaf < leaves; ++leaf) {
        const uint32_t page_number = below(4) == 0 ? 1 : 2;
        const size_t page_size = sizes[below(16) == 0 ? 2 : below(2)];
        const bool overflow = below(2) == 0;
        const bool ascending = below(2) == 0;
        const bool stray = below(4) == 0;
        const bool damaged = below(5) == 0;
        // Large pages take large cells, which keeps their cell count (and the test's time) small.
        const size_t max_local = page_size > 4096 || below(3) == 0 ? kMaxLocalPayload : 40;
        SCOPED_TRACE(fmt::format("leaf {} page {} size {} overflow {} ascending {} stray {} damaged {}", leaf,
                                 page_number, page_size, overflow, ascending, stray, damaged));
        Bytes page(page_size, page_number == 1 ? 0xAB : 0);
        ASSERT_TRUE(init_table_leaf_page(page, page_number).ok());
        std::vector<uint64_t> ids;
        uint64_t next = below(1000);
        for (size_t failures = 0; failures < 3;) {
            const uint64_t id = ascending ? (next += 1 + below(uint64_t{1} << (7 * below(9)))) : rng() >> below(64);
            const Bytes local = payload_of(below(max_local + 1), static_cast<uint8_t>(rng()));
            const std::optional<uint32_t> chain = overflow && below(2) == 0 ? std::optional<uint32_t>(1 + below(1000)) : std::nullopt;
            auto placed = insert_leaf_cell(page, page_number, id, local, chain);
            ASSERT_TRUE(placed.ok());
            if (*placed) ids.push_back(id); else ++failures;
        }
        PageHeader h = *read_page_header(page, page_number);
        if (stray) {
            const size_t array_end = page_header_offset(page_number) + kLeafHeaderBytes + 2 * size_t{h.num_cells};
            for (size_t i = array_end; i < h.content_start; ++i) page[i] = static_cast<uint8_t>(rng() | 1);
            h.flags = 0x5A;
            h.fragmented = 7;
            ASSERT_TRUE(write_page_header(page, page_number, h).ok());
        }
        if (damaged) page[page_header_offset(page_number) + below(page_size - page_header_offset(page_number))] ^= 1 + below(255);
        while (!ids.empty()) {
            const size_t pick = below(ids.size() + 1);
            const uint64_t id = pick < ids.size() ? ids[pick] : rng();
            Bytes expected = page;
            const Result<bool> want = remove_by_defragmenting(expected, page_number, id);
            const Result<bool> got = remove_leaf_cell(page, page_number, id);
            ASSERT_EQ(outcome_text(got), outcome_text(want)) << "row id " << id;
            ASSERT_EQ(page, expected) << "row id " << id;
            if (!got.ok()) break;
            if (pick < ids.size()) ids.erase(ids.begin() + static_cast<ptrdiff_t>(pick));
            if (*got) ++removed_total;
        }
    }
    EXPECT_GT(removed_total, leaves);
}

TEST(PageLayout, InteriorCellsKeepKeyOrder) {
    Bytes page(4096, 0);
    ASSERT_TRUE(init_table_interior_page(page, 2, 99).ok());
    ASSERT_TRUE(*insert_interior_cell(page, 2, {50, 5}));
    ASSERT_TRUE(*insert_interior_cell(page, 2, {10, 1}));
    ASSERT_TRUE(*insert_interior_cell(page, 2, {50, 6}));  // equal key goes after its twin
    ASSERT_TRUE(*insert_interior_cell(page, 2, {UINT64_MAX, 7}));
    const InteriorCell expected[] = {{10, 1}, {50, 5}, {50, 6}, {UINT64_MAX, 7}};
    for (uint16_t i = 0; i < 4; ++i) EXPECT_EQ(*read_interior_cell(page, 2, i), expected[i]);
    // The unchecked-result reader of the descents gives the same children.
    const CellArea area(page, 2, *read_page_header(page, 2));
    for (uint16_t i = 0; i < 4; ++i) {
        uint32_t child = 0;
        EXPECT_TRUE(area.interior_child(i, child));
        EXPECT_EQ(child, expected[i].child);
    }
    // Cells are 4 bytes of child plus the key's varint: 5 bytes each, 13 for the largest key.
    EXPECT_EQ(read_page_header(page, 2)->content_start, 4056 - 5 - 5 - 5 - 13);
    PageHeader h = *read_page_header(page, 2);
    EXPECT_EQ(*find_interior_child_index(page, 2, h, 0), 0);
    EXPECT_EQ(*find_interior_child_index(page, 2, h, 10), 0);
    EXPECT_EQ(*find_interior_child_index(page, 2, h, 11), 1);
    EXPECT_EQ(*find_interior_child_index(page, 2, h, 51), 3);

    // A full interior page reports the cell as not placed and stays as it was.
    Bytes small(512, 0);
    ASSERT_TRUE(init_table_interior_page(small, 2, 1).ok());
    uint64_t key = 0;
    while (*insert_interior_cell(small, 2, {key, 3})) ++key;
    EXPECT_EQ(read_page_header(small, 2)->num_cells, (512 - 40 - 12) / 7);
}

// Appending cells in row-id order and inserting at a place already searched give the same bytes
// as inserting each cell on its own.
TEST(PageLayout, AppendedAndPreSearchedCellsLandAsSingleInserts) {
    const uint32_t pages[] = {1, 2};
    for (uint32_t number : pages) {
        Bytes one_by_one = leaf_page(number, 1024);
        std::vector<Bytes> payloads;
        for (uint8_t k = 0; k < 40; ++k) payloads.push_back(payload_of(k % 7 * 9, k));
        std::vector<LeafCellRef> cells;
        for (size_t k = 0; k < payloads.size(); ++k) {
            LeafCellRef c;
            c.row_id = 1000 + k * 3;
            c.local = payloads[k];
            c.overflow_page = k % 5 == 0 ? static_cast<uint32_t>(k + 7) : 0;
            cells.push_back(c);
        }
        size_t fitted = 0;
        for (const LeafCellRef& c : cells) {
            std::optional<uint32_t> overflow;
            if (c.overflow_page != 0) overflow = c.overflow_page;
            if (!*insert_leaf_cell(one_by_one, number, c.row_id, c.local, overflow)) break;
            ++fitted;
        }
        ASSERT_LT(fitted, cells.size());  // the page filled up on the way

        // Two cells first, so the append also starts after cells already there.
        Bytes appended = leaf_page(number, 1024);
        ASSERT_EQ(*append_leaf_cells(appended, number, std::span<const LeafCellRef>(cells).first(2)), 2u);
        EXPECT_EQ(*append_leaf_cells(appended, number, std::span<const LeafCellRef>(cells).subspan(2)), fitted - 2);
        EXPECT_EQ(appended, one_by_one);
        // A row id not above the page's last one stops the append before anything is written.
        EXPECT_EQ(*append_leaf_cells(appended, number, std::span<const LeafCellRef>(cells).first(1)), 0u);
        EXPECT_EQ(appended, one_by_one);

        // Pre-searched inserts, out of order and replacing, match plain ones.
        Bytes plain = leaf_page(number, 1024);
        Bytes searched = leaf_page(number, 1024);
        const uint64_t ids[] = {50, 10, 30, 10, 70, 30};
        for (size_t k = 0; k < 6; ++k) {
            ASSERT_TRUE(*insert_leaf_cell(plain, number, ids[k], payloads[k], std::nullopt));
            CellSearch at = *find_leaf_cell(searched, number, ids[k]);
            ASSERT_TRUE(*insert_leaf_cell_at(searched, number, ids[k], payloads[k], std::nullopt, at));
        }
        EXPECT_EQ(searched, plain);
    }
}

TEST(PageLayout, DamagedContentStartIsRefused) {
    Bytes page = leaf_page(2, 512);
    store_u16_le(page.data() + 4, 0xF000);
    auto r = insert_leaf_cell(page, 2, 1, payload_of(10), std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), EngineError::Kind::Corrupted);
    // A stored 0 reads as the end of the usable area.
    Bytes zero = leaf_page(2, 512);
    store_u16_le(zero.data() + 4, 0);
    ASSERT_TRUE(*insert_leaf_cell(zero, 2, 1, payload_of(10), std::nullopt));
    EXPECT_EQ(*cell_offset(zero, 2, 0), 472 - leaf_cell_size(1, 10));
}

}  // namespace
}  // namespace quorvel
