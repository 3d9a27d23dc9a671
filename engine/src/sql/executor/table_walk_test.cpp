// The B-tree walks: order, stopping, and what each leaf action does with a record.
#include "sql/executor/table_walk.h"

#include <gtest/gtest.h>

#include <string>

#include "btree/btree.h"
#include "btree/btree_testutil.h"
#include "btree/engine/temporal_record.h"
#include "sql/codec/row_codec.h"

namespace quorvel {
namespace {

using namespace btree_test;

// A failed encode is recorded as a non-fatal failure, and whatever was written is returned.
Bytes record_of(std::vector<Value> values) {
    Bytes out;
    EXPECT_TRUE(encode_row(values, out).ok());
    return out;
}

Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Because it is a void helper, a failed ASSERT here returns only from put, and the calling test
// goes on.
void put(Pager& p, uint32_t root, uint64_t id, const Bytes& data) {
    Status st = btree_insert(p, root, id, data);
    ASSERT_TRUE(st.ok()) << st.error().message();
}

// Rows (id, "name-id") under row ids 1..n, enough of them to span several leaves.
uint32_t numbered_table(Pager& p, int n) {
    uint32_t root = new_tree(p);
    for (int i = 1; i <= n; ++i) {
        put(p, root, static_cast<uint64_t>(i),
            record_of({Value::integer(i), Value::text("name-" + std::to_string(i) + std::string(60, 'x'))}));
    }
    return root;
}

// A first value that is not an integer shows as -1, so a Null id is still visible in the
// comparison; at(0) throws on a row with no values.
std::vector<int64_t> first_column(const std::vector<Row>& rows) {
    std::vector<int64_t> out;
    for (const Row& r : rows) out.push_back(r.values.at(0).is_integer() ? r.values[0].integer_value() : -1);
    return out;
}

TEST(BTreeWalk, EmptyTreeAndRecordOrder) {
    Pager p = memory_pager();
    uint32_t empty = new_tree(p);
    std::vector<LeafCell> cells;
    // An empty tree completes without calling the action.
    auto r = btree_collect_cells(p, empty, cells);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, WalkFlow::Completed);
    EXPECT_TRUE(cells.empty());

    // Row ids in unsigned order across a tree of several levels.
    uint32_t root = new_tree(p);
    std::map<uint64_t, Bytes> model;
    for (uint64_t i = 0; i < 600; ++i) {
        // Odd i get the top bit set, so half the ids lie above 2^63 and the order checked is
        // unsigned. Since 7919 mod 1000 is 919 and shares no factor with 1000, the low parts are
        // distinct for i < 1000; i = 1 gives 2^63 + 919.
        uint64_t id = (i % 2 ? uint64_t{1} << 63 : 0) + i * 7919 % 1000;
        model[id] = payload(50 + i % 300, static_cast<uint32_t>(i));
        put(p, root, id, model[id]);
    }
    // The root has split into an interior page, so the walk crosses levels.
    ASSERT_EQ(header_of(p, root).page_type, PageType::TableInterior);
    // compare_with_model returns an empty string when the tree matches the map.
    EXPECT_EQ(compare_with_model(p, root, model), "");
}

TEST(BTreeWalk, InteriorRootWithoutRightChildWalksItsCellsOnly) {
    Pager p = memory_pager();
    // The root is built by hand as an interior page with a single cell pointing at `left` and a
    // right child of 0.
    uint32_t left = new_tree(p), right = new_tree(p), root = new_tree(p);
    put(p, left, 1, {1});
    put(p, right, 9, {9});
    Bytes img(4096, 0);
    // With right child 0, only the cell's child is walked, giving row 1 alone.
    ASSERT_TRUE(init_table_interior_page(img, root, 0).ok());
    ASSERT_TRUE(*insert_interior_cell(img, root, {5, left}));
    ASSERT_TRUE(p.write_page(root, img).ok());
    std::vector<LeafCell> cells;
    ASSERT_TRUE(btree_collect_cells(p, root, cells).ok());
    ASSERT_EQ(cells.size(), 1u);
    EXPECT_EQ(cells[0].row_id, 1u);

    // Once the header names `right` as the right child, it is walked after the cells, so row 9
    // comes second.
    PageHeader h = *read_page_header(img, root);
    h.right_child = right;
    ASSERT_TRUE(write_page_header(img, root, h).ok());
    ASSERT_TRUE(p.write_page(root, img).ok());
    cells.clear();
    ASSERT_TRUE(btree_collect_cells(p, root, cells).ok());
    ASSERT_EQ(cells.size(), 2u);
    EXPECT_EQ(cells[1].row_id, 9u);
}

TEST(BTreeWalk, FilteredRowsStopAtTheLimit) {
    Pager p = memory_pager();
    uint32_t root = numbered_table(p, 10);
    ColumnList cols = make_column_list({"id", "name"});
    struct Case {
        std::optional<uint64_t> limit;
        bool odd_only;
        std::vector<int64_t> ids;
        WalkFlow flow;
    };
    // The limit is checked after a row is appended: limit 0 still yields row 1, and limit 10 on
    // exactly ten rows reports Stopped because the tenth row reaches it, while 11 lets the walk
    // complete.
    const Case cases[] = {
        {3, false, {1, 2, 3}, WalkFlow::Stopped},
        {0, false, {1}, WalkFlow::Stopped},
        {std::nullopt, true, {1, 3, 5, 7, 9}, WalkFlow::Completed},
        {2, true, {1, 3}, WalkFlow::Stopped},
        {10, false, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, WalkFlow::Stopped},
        {11, false, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, WalkFlow::Completed},
    };
    for (const Case& c : cases) {
        ScanRowsFilteredContext ctx;
        ctx.columns = cols;
        ctx.limit = c.limit;
        if (c.odd_only) ctx.condition = [](const Row& r) { return r.values[0].integer_value() % 2 == 1; };
        auto r = btree_scan_rows_filtered(p, root, ctx);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(*r, c.flow);
        EXPECT_EQ(first_column(ctx.out), c.ids);
    }
}

TEST(BTreeWalk, RowsShareTheColumnListAndHonourTheMask) {
    Pager p = memory_pager();
    uint32_t root = numbered_table(p, 120);
    // The column list names three columns but each record holds two values.
    ColumnList cols = make_column_list({"id", "name", "added"});
    ScanRowsContext all;
    all.columns = cols;
    ASSERT_TRUE(btree_scan_rows(p, root, all).ok());
    ASSERT_EQ(all.out.size(), 120u);
    for (const Row& r : all.out) {
        // Every row points at the one shared ColumnList rather than a copy.
        EXPECT_EQ(r.columns.get(), cols.get());
        ASSERT_EQ(r.values.size(), 3u);  // padded with Null for the added column
        EXPECT_TRUE(r.values[2].is_null());
    }
    // Index 41 is row id 42, since ids start at 1 and the walk runs in id order.
    EXPECT_EQ(all.out[41].values[1].text_value(), "name-42" + std::string(60, 'x'));

    ScanRowsContext masked;
    masked.columns = cols;
    // A mask shorter than the column list: id is left out and decodes as Null, while name is
    // decoded.
    masked.mask = std::vector<bool>{false, true};
    ASSERT_TRUE(btree_scan_rows(p, root, masked).ok());
    EXPECT_TRUE(masked.out[0].values[0].is_null());
    EXPECT_TRUE(masked.out[0].values[1].is_text());
}

TEST(BTreeWalk, KeyedRowsNeedAnIntegerKey) {
    Pager p = memory_pager();
    uint32_t root = new_tree(p);
    // Only integer keys qualify: 10 and -4. The Null key, the text "11" (not converted) and the
    // record with no second value are all dropped.
    put(p, root, 1, record_of({Value::text("a"), Value::integer(10)}));
    put(p, root, 2, record_of({Value::text("b"), Value::null()}));
    put(p, root, 3, record_of({Value::text("c"), Value::text("11")}));
    put(p, root, 4, record_of({Value::text("d"), Value::integer(-4)}));
    put(p, root, 5, record_of({Value::text("e")}));  // too short: no value at the key position
    ScanRowsKeyedContext ctx;
    ctx.columns = make_column_list({"name", "k"});
    ctx.mask = {true, true};
    ctx.key_position = 1;
    auto r = btree_scan_rows_keyed(p, root, ctx);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(ctx.out.size(), 2u);
    EXPECT_EQ(ctx.out[0].first, 10);
    EXPECT_EQ(ctx.out[0].second.values[0].text_value(), "a");
    EXPECT_EQ(ctx.out[1].first, -4);

    // A masked-out key column reads Null, so nothing qualifies.
    ctx.out.clear();
    ctx.mask = {true, false};
    ASSERT_TRUE(btree_scan_rows_keyed(p, root, ctx).ok());
    EXPECT_TRUE(ctx.out.empty());
}

// Builds a history record whose payload is a JSON array of the row record's byte values; id,
// row_id and operation are fixed.
std::string history_json(const std::string& table, uint64_t from, uint64_t to, const Bytes& row) {
    std::string bytes;
    for (size_t i = 0; i < row.size(); ++i) bytes += (i ? "," : "") + std::to_string(row[i]);
    return "{\"id\":1,\"row_id\":1,\"operation\":\"update\",\"payload\":[" + bytes + "],\"table_name\":\"" + table +
           "\",\"valid_from\":" + std::to_string(from) + ",\"valid_to\":" + std::to_string(to) + "}";
}

TEST(BTreeWalk, TemporalRowsCurrentAtTheTime) {
    Pager p = memory_pager();
    uint32_t root = new_tree(p);
    // Row 3's table only shares a prefix with "orders", and rows 4 and 5 never appear at any time,
    // so matching needs the exact name and a readable history record.
    put(p, root, 1, text_bytes(history_json("Orders", 100, 200, record_of({Value::integer(1)}))));
    put(p, root, 2, text_bytes(history_json("orders", 200, 300, record_of({Value::integer(2)}))));
    put(p, root, 3, text_bytes(history_json("orders2", 0, 1000, record_of({Value::integer(3)}))));
    put(p, root, 4, text_bytes("not json at all"));
    put(p, root, 5, text_bytes("{\"table_name\":\"orders\",\"valid_from\":0}"));
    put(p, root, 6, text_bytes(history_json("ORDERS", 150, 250, record_of({Value::integer(6)}))));
    struct Case {
        uint64_t t;
        std::vector<int64_t> ids;
    };
    // At 200, version 1 has ended and version 2 has begun; at 300 nothing is current, since
    // version 6 ended at 250.
    const Case cases[] = {{99, {}}, {100, {1}}, {199, {1, 6}}, {200, {2, 6}}, {250, {2}}, {300, {}}};
    for (const Case& c : cases) {
        ScanTemporalContext ctx;
        ctx.table_name = "orders";
        ctx.time = c.t;
        ctx.columns = make_column_list({"id", "extra"});
        ASSERT_TRUE(btree_scan_temporal_rows(p, root, ctx).ok());
        EXPECT_EQ(first_column(ctx.out), c.ids) << "t = " << c.t;
        // Each row is padded to the two listed columns, though its record holds one value.
        for (const Row& r : ctx.out) EXPECT_EQ(r.values.size(), 2u);
    }

    // A matching version whose row record is damaged ends the walk.
    put(p, root, 7, text_bytes(history_json("orders", 0, 1000, Bytes{1, 8})));
    ScanTemporalContext ctx;
    ctx.table_name = "orders";
    ctx.time = 120;
    ctx.columns = make_column_list({"id"});
    auto r = btree_scan_temporal_rows(p, root, ctx);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Database corrupted: Unexpected EOF decoding varint");
    EXPECT_EQ(first_column(ctx.out), std::vector<int64_t>{1});
}

TEST(BTreeWalk, TemporalRowsMatchTheTableByFullLowerCase) {
    Pager p = memory_pager();
    uint32_t root = new_tree(p);
    // Full lower case folds both capitalised forms to one name but does not strip the umlaut, so
    // "arger" stays a different table.
    put(p, root, 1, text_bytes(history_json("Ärger", 0, 10, record_of({Value::integer(1)}))));
    put(p, root, 2, text_bytes(history_json("ärger", 0, 10, record_of({Value::integer(2)}))));
    put(p, root, 3, text_bytes(history_json("arger", 0, 10, record_of({Value::integer(3)}))));
    ScanTemporalContext ctx;
    ctx.table_name = "ÄRGER";
    ctx.time = 5;
    ctx.columns = make_column_list({"id"});
    ASSERT_TRUE(btree_scan_temporal_rows(p, root, ctx).ok());
    EXPECT_EQ(first_column(ctx.out), (std::vector<int64_t>{1, 2}));
}

TEST(BTreeWalk, LongRecordsReachEveryActionWhole) {
    Pager p = memory_pager();
    uint32_t root = new_tree(p);
    // The blob is sized so that the encoded record comes to exactly 3000 bytes.
    Bytes blob = payload(2994, 3);
    Bytes record = record_of({Value::integer(7), Value::blob(blob)});
    ASSERT_EQ(record.size(), 3000u);  // count, two tags, 1-byte integer, 2-byte length, blob
    put(p, root, 1, record_of({Value::integer(1)}));
    put(p, root, 2, record);

    std::vector<LeafCell> cells;
    // The collected cell holds the whole record with its overflow chain already joined, so it has
    // no overflow page of its own.
    ASSERT_TRUE(btree_collect_cells(p, root, cells).ok());
    EXPECT_EQ(cells[1].payload, record);
    EXPECT_FALSE(cells[1].overflow_page.has_value());

    ScanRowsContext rows;
    rows.columns = make_column_list({"id", "data"});
    ASSERT_TRUE(btree_scan_rows(p, root, rows).ok());
    EXPECT_EQ(rows.out[1].values[1].blob_value(), blob);

    std::vector<Bytes> seen;
    auto agg = btree_scan_aggregate(p, root, [&](std::span<const uint8_t> bytes) -> Result<bool> {
        seen.emplace_back(bytes.begin(), bytes.end());
        return true;
    });
    ASSERT_TRUE(agg.ok());
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1], record);

    std::vector<std::pair<uint64_t, size_t>> loaded;
    auto mem = btree_scan_memory_entries(p, root, [&](uint64_t id, std::span<const uint8_t> bytes) -> Result<bool> {
        loaded.emplace_back(id, bytes.size());
        return true;
    });
    ASSERT_TRUE(mem.ok());
    // Each record arrives at full length, 3000 bytes for the long one, together with its row id.
    EXPECT_EQ(loaded, (std::vector<std::pair<uint64_t, size_t>>{{1, 2}, {2, 3000}}));
}

TEST(BTreeWalk, FailuresEndTheWalkAndKeepWhatCameBefore) {
    Pager p = memory_pager();
    uint32_t root = new_tree(p);
    put(p, root, 1, record_of({Value::integer(1)}));
    // Row 2 fails to decode, so the scan keeps row 1 and never reaches row 3.
    put(p, root, 2, Bytes{1, 0x0B});  // tag 11
    put(p, root, 3, record_of({Value::integer(3)}));

    ScanRowsContext rows;
    rows.columns = make_column_list({"id"});
    auto r = btree_scan_rows(p, root, rows);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Database corrupted: Unknown type tag in record header: 0xb");
    EXPECT_EQ(first_column(rows.out), std::vector<int64_t>{1});

    int calls = 0;
    // The callback's error ends the walk after two calls, and text() reads its message without the
    // corruption prefix that message() adds.
    auto mem = btree_scan_memory_entries(p, root, [&](uint64_t id, std::span<const uint8_t>) -> Result<bool> {
        ++calls;
        if (id == 2) return EngineError::corrupted("Memory record key 2 does not match payload ID 9");
        return true;
    });
    ASSERT_FALSE(mem.ok());
    EXPECT_EQ(mem.error().text(), "Memory record key 2 does not match payload ID 9");
    EXPECT_EQ(calls, 2);

    // A callback that asks to stop ends every level at once.
    calls = 0;
    // The first false stops the walk at once, so it reports Stopped after one call.
    auto agg = btree_scan_aggregate(p, root, [&](std::span<const uint8_t>) -> Result<bool> {
        ++calls;
        return false;
    });
    ASSERT_TRUE(agg.ok());
    EXPECT_EQ(*agg, WalkFlow::Stopped);
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace quorvel
