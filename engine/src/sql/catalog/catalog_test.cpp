/*
 * Exercises the catalog, whose tree on page 1 holds one JSON record per table, view or index. Most
 * tests share a fixture that opens an in-memory pager and loads a catalog from it. Helpers build
 * definitions whose root pages are fresh trees, scan page 1 to read the stored records back, and
 * reload the catalog from the pager. Together the tests pin down name folding, record keys, the
 * schema counter kept in the file header, what a load keeps or skips, row id allocation, a file
 * reopen and the exact JSON forms.
 */
#include "sql/catalog/catalog.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "btree/btree.h"
#include "btree/btree_testutil.h"
#include "coding/fixed.h"
#include "pager/pager.h"
#include "platform/temp_dir.h"
#include "sql/catalog/catalog_testutil.h"

namespace quorvel {
namespace {

using btree_test::memory_pager;
using btree_test::new_tree;

// Views the string's bytes in place without copying, so the span is valid only while s is alive
// and unchanged; the tests pass it straight to btree_insert.
std::span<const uint8_t> bytes(const std::string& s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Each call allocates a new tree for root_page, so no two definitions share a root. The default
// column is an integer id with primary_key set and not_null clear, following the ColumnDef field
// order of name, type, primary key, not null.
TableDef table(Pager& pager, std::string name, std::vector<ColumnDef> columns = {{"id", DataType::integer(), true, false}}) {
    TableDef t;
    t.name = std::move(name);
    t.root_page = new_tree(pager);
    t.columns = std::move(columns);
    return t;
}

ViewDef view(std::string name) { return ViewDef{std::move(name), "SELECT * FROM t"}; }

// Also allocates a fresh tree; the trailing false is the unique flag, so these indexes are
// non-unique and by default cover column id of table t.
IndexDef index(Pager& pager, std::string name, std::string table = "t", std::string column = "id") {
    return IndexDef{std::move(name), std::move(table), std::move(column), new_tree(pager), false};
}

// The catalog tree's records: key and JSON text.
std::vector<std::pair<uint64_t, std::string>> records(Pager& pager) {
    // Page 1 is the catalog tree's root; the tests expect the records in ascending key order.
    Result<std::vector<LeafCell>> cells = btree_scan(pager, 1);
    EXPECT_TRUE(cells.ok());
    std::vector<std::pair<uint64_t, std::string>> out;
    // The EXPECT above has already recorded a failed scan; returning an empty list lets the
    // calling test carry on to its own checks instead of dereferencing an error.
    if (!cells.ok()) return out;
    for (const LeafCell& c : *cells) out.emplace_back(c.row_id, std::string(c.payload.begin(), c.payload.end()));
    return out;
}

std::vector<uint64_t> record_keys(Pager& pager) {
    std::vector<uint64_t> keys;
    for (const auto& [k, json] : records(pager)) keys.push_back(k);
    return keys;
}

// gtest evaluates the streamed message only when the expectation fails, so c.error() is never read
// on success. On failure an empty Catalog is returned so the test keeps running and reports its
// later mismatches too.
Catalog loaded(Pager& pager) {
    Result<Catalog> c = Catalog::load(pager);
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? std::move(c).value() : Catalog();
}

// Members are initialised in declaration order, so pager must stay above catalog: the catalog is
// loaded from the pager, and on a fresh pager that first load formats page 1.
class CatalogTest : public testing::Test {
protected:
    Pager pager = memory_pager();
    Catalog catalog = loaded(pager);

    // The schema counter lives in the pager's file header. The tests below show it rising by one
    // for every create, drop and rewrite, including a drop or rewrite whose record is missing from
    // the tree, but not for a refused create or a drop of an unknown name.
    uint32_t counter() const { return pager.header().schema_counter(); }
};

// Page 1 starts with the file header, so the tree's own page header begins at byte 100, and its
// first byte is the page type. An empty catalog hands out record key 1 first and has not yet moved
// the schema counter.
TEST_F(CatalogTest, FirstLoadFormatsPageOneAsAnEmptyLeaf) {
    const std::vector<uint8_t> page1 = btree_test::page_of(pager, 1);
    EXPECT_EQ(page1[100], 2);  // table leaf
    EXPECT_EQ(btree_test::header_of(pager, 1).num_cells, 0);
    EXPECT_EQ(btree_test::header_of(pager, 1).content_start, 4096 - 40);
    EXPECT_TRUE(catalog.all_tables().empty());
    EXPECT_EQ(catalog.next_record_id(), 1u);
    EXPECT_EQ(counter(), 0u);
}

TEST_F(CatalogTest, NamesAreFoundUnderAnyLetterCaseAndKeepTheirSpelling) {
    ASSERT_TRUE(catalog.create_table(pager, table(pager, "Orders")).ok());
    // Table look-ups fold case, and get_table and get_table_mut return the same stored definition,
    // not copies.
    for (const char* n : {"ORDERS", "orders", "Orders", "oRdErS"}) {
        const TableDef* t = catalog.get_table(n);
        ASSERT_NE(t, nullptr) << n;
        EXPECT_EQ(t->name, "Orders");
        EXPECT_TRUE(catalog.has_table(n));
        EXPECT_EQ(catalog.get_table_mut(n), t);
    }
    // Non-ASCII letters fold too, a word-final capital sigma to the final form.
    ASSERT_TRUE(catalog.create_table(pager, table(pager, "Äpfel")).ok());
    ASSERT_TRUE(catalog.create_table(pager, table(pager, "ΟΔΟΣ")).ok());
    EXPECT_EQ(catalog.get_table("äPFEL")->name, "Äpfel");
    // ΟΔΟΣ folds to a small form ending in the final sigma, so both the all-small and the
    // mixed-case spellings find it.
    EXPECT_EQ(catalog.get_table("οδος")->name, "ΟΔΟΣ");
    EXPECT_EQ(catalog.get_table("Οδος")->name, "ΟΔΟΣ");
    EXPECT_EQ(catalog.get_table("οδοσ"), nullptr);  // a non-final small sigma is another name

    // The refusal names the table as passed.
    Status dup = catalog.create_table(pager, table(pager, "orders"));
    ASSERT_FALSE(dup.ok());
    EXPECT_EQ(dup.error().kind(), EngineError::Kind::TableExists);
    EXPECT_EQ(dup.error().message(), "Table 'orders' already exists");
    // The duplicate check folds names the same way look-ups do, so a non-ASCII spelling that
    // differs only in case is refused too.
    EXPECT_EQ(catalog.create_table(pager, table(pager, "äPFEL")).error().message(), "Table 'äPFEL' already exists");

    // Columns and index look-ups fold ASCII only.
    TableDef t = table(pager, "cols", {{"id", DataType::integer(), true, false}, {"Name", DataType::text(), false, false},
                                       {"Ä", DataType::text(), false, false}});
    EXPECT_EQ(t.column_index("ID"), 0u);
    EXPECT_EQ(t.column_index("name"), 1u);
    EXPECT_EQ(t.column_index("Ä"), 2u);
    EXPECT_EQ(t.column_index("ä"), std::nullopt);
    // A default TableDef has no columns, so every column look-up misses.
    EXPECT_EQ(TableDef{}.column_index("id"), std::nullopt);
    ASSERT_TRUE(catalog.create_index(pager, index(pager, "ix", "orders", "customer")).ok());
    // The look-up matches on the table and column names stored in the index definition, with their
    // case folded.
    ASSERT_NE(catalog.find_index_on_column("ORDERS", "CUSTOMER"), nullptr);
    EXPECT_EQ(catalog.find_index_on_column("ORDERS", "CUSTOMER")->name, "ix");
    // orders has no index on id, so the answer is null rather than the table's other index.
    EXPECT_EQ(catalog.find_index_on_column("orders", "id"), nullptr);
}

TEST_F(CatalogTest, TablesViewsAndIndexesAreSeparateNameSpaces) {
    ASSERT_TRUE(catalog.create_view(pager, view("Shared")).ok());
    ASSERT_TRUE(catalog.create_table(pager, table(pager, "SHARED")).ok());  // a table may take a view's name
    ASSERT_TRUE(catalog.create_index(pager, index(pager, "shared")).ok());  // an index any other's

    // An empty message marks a create that must succeed. The aggregate initialiser runs the
    // creates in order, so view v exists before V is refused. A view may not take a table's name,
    // though a table may take a view's.
    struct Refusal {
        Status status;
        const char* message;
    } refusals[] = {
        {catalog.create_view(pager, view("shared")), "Table with name 'shared' already exists"},
        {catalog.create_view(pager, view("v")), ""},
        {catalog.create_view(pager, view("V")), "View 'V' already exists"},
        {catalog.create_index(pager, index(pager, "SHARED")), "Index 'SHARED' already exists"},
    };
    for (const Refusal& r : refusals) {
        if (*r.message == '\0') {
            EXPECT_TRUE(r.status.ok());
            continue;
        }
        ASSERT_FALSE(r.status.ok()) << r.message;
        // Every refusal here carries kind TableExists, whichever name space clashes; only the
        // message tells them apart.
        EXPECT_EQ(r.status.error().kind(), EngineError::Kind::TableExists);
        EXPECT_EQ(r.status.error().message(), r.message);
    }
}

TEST_F(CatalogTest, ReservedEngineTableNamesAreRefusedAndAdvanceNothing) {
    // Saved so the end of the loop can show that refused creates spend no record key, unlike a
    // create that fails in storage further down.
    const uint64_t next = catalog.next_record_id();
    for (const char* name : {"__sys_memory", "__SYS_MEMORY", "__sys_graph_nodes", "__Sys_Time_Travel",
                             "__sys_vector_snapshots"}) {
        // Reserved names are matched without regard to case. Each refusal is a Constraint error
        // that leaves the record key, the schema counter and the catalog tree untouched.
        Status s = catalog.create_table(pager, table(pager, name));
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().kind(), EngineError::Kind::Constraint);
        EXPECT_EQ(s.error().message(), std::string("Constraint violation: Table name '") + name + "' is reserved");
    }
    EXPECT_EQ(catalog.next_record_id(), next);
    EXPECT_EQ(counter(), 0u);
    EXPECT_TRUE(records(pager).empty());
    // A file may still hold one; the load takes it like any table.
    catalog_test::store_table_record(pager, catalog, table(pager, "__sys_memory"));
    // The fresh load rebuilds the catalog from the tree, so the record written behind the fixture
    // catalog's back is seen.
    EXPECT_TRUE(loaded(pager).has_table("__sys_memory"));
    // Other "__sys_" names are ordinary; the engine's own go through create_engine_table only.
    EXPECT_TRUE(catalog.create_table(pager, table(pager, "__sys_mine")).ok());
    // create_engine_table refuses a __sys_ name that is not one of the engine's with an Internal
    // error, and accepts one that is.
    EXPECT_EQ(catalog.create_engine_table(pager, table(pager, "__sys_mine2")).error().kind(), EngineError::Kind::Internal);
    EXPECT_TRUE(catalog.create_engine_table(pager, table(pager, "__sys_graph_adj")).ok());
}

TEST_F(CatalogTest, RecordKeysFollowCreationOrderAndEveryChangeCounts) {
    ASSERT_TRUE(catalog.create_table(pager, table(pager, "t")).ok());
    ASSERT_TRUE(catalog.create_view(pager, view("v")).ok());
    ASSERT_TRUE(catalog.create_index(pager, index(pager, "ix")).ok());
    // Keys are handed out one per create, in order, and each create moves the counter by one.
    EXPECT_EQ(record_keys(pager), (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_EQ(counter(), 3u);

    ASSERT_TRUE(*catalog.drop_view(pager, "V"));
    ASSERT_TRUE(catalog.create_view(pager, view("w")).ok());
    // The freed key 2 is not reused, so w takes 4. The counter reads 5: three creates, one drop
    // and one more create.
    EXPECT_EQ(record_keys(pager), (std::vector<uint64_t>{1, 3, 4}));
    EXPECT_EQ(counter(), 5u);

    // A refused create changes nothing.
    ASSERT_FALSE(catalog.create_view(pager, view("W")).ok());
    // The refused W spent no key.
    EXPECT_EQ(catalog.next_record_id(), 5u);
    EXPECT_EQ(counter(), 5u);

    // A drop of an unknown name touches neither the tree nor the header.
    const std::vector<uint8_t> page1 = btree_test::page_of(pager, 1);
    // Pointers to the three drop members let one loop check them alike; each returns ok holding
    // false for an unknown name.
    for (auto drop : {&Catalog::drop_table, &Catalog::drop_view, &Catalog::drop_index}) {
        Result<bool> r = (catalog.*drop)(pager, "nothing");
        ASSERT_TRUE(r.ok());
        EXPECT_FALSE(*r);
    }
    // Page 1 is byte-identical, so not even the file header stored on it was rewritten.
    EXPECT_EQ(btree_test::page_of(pager, 1), page1);
    EXPECT_EQ(counter(), 5u);

    // A drop whose record is already gone from the tree still counts and rewrites the header.
    ASSERT_TRUE(*btree_delete(pager, 1, 3));
    // drop_index goes by the in-memory definition, so it still reports true, and the counter moves
    // to 6.
    ASSERT_TRUE(*catalog.drop_index(pager, "IX"));
    EXPECT_FALSE(catalog.has_index("ix"));
    EXPECT_EQ(counter(), 6u);
    EXPECT_EQ(record_keys(pager), (std::vector<uint64_t>{1, 4}));
    // The header on page 1 is the pager's, schema counter included.
    const auto header = FileHeader::from_pager(pager.header());
    const std::vector<uint8_t> now = btree_test::page_of(pager, 1);
    EXPECT_TRUE(std::equal(header.begin(), header.end(), now.begin()));
    // The counter is stored in the header as a little-endian 32-bit value at byte 28 of page 1.
    EXPECT_EQ(load_u32_le(now.data() + 28), 6u);
}

TEST_F(CatalogTest, CreateThatFailsInStorageStillSpendsItsKey) {
    ASSERT_TRUE(catalog.create_table(pager, table(pager, "a")).ok());
    // Make page 1 unreadable as a tree so that the record insert fails.
    std::vector<uint8_t> good = btree_test::page_of(pager, 1);
    std::vector<uint8_t> bad = good;
    // 0x09 is not a page type the tree code reads, so the next record insert on page 1 fails.
    bad[100] = 0x09;
    ASSERT_TRUE(pager.write_page(1, bad).ok());
    Status failed = catalog.create_table(pager, table(pager, "b"));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "Database corrupted: Unknown page type: 0x9");
    // The failed insert also leaves the table out of memory.
    EXPECT_FALSE(catalog.has_table("b"));
    ASSERT_TRUE(pager.write_page(1, good).ok());
    ASSERT_TRUE(catalog.create_table(pager, table(pager, "c")).ok());
    // Key 2 went to the failed create and is lost, so c takes key 3.
    EXPECT_EQ(record_keys(pager), (std::vector<uint64_t>{1, 3}));
}

TEST_F(CatalogTest, LoadSkipsUnreadableRecordsAndLaterRecordsReplaceEarlierOnes) {
    auto put = [&](uint64_t key, const std::string& json) { ASSERT_TRUE(btree_insert(pager, 1, key, bytes(json)).ok()); };
    const uint32_t root1 = new_tree(pager), root2 = new_tree(pager);
    // Records 1 and 3 name the same table in different case, and records 4 and 5 the same view.
    // Records 2 and 6 cannot be read as definitions.
    put(1, R"({"name":"T","root_page":)" + std::to_string(root1) + R"(,"columns":[],"next_row_id":1})");
    put(2, "not json");
    put(3, R"({"name":"t","root_page":)" + std::to_string(root2) + R"(,"columns":[],"next_row_id":1})");
    put(4, R"({"name":"v","query_sql":"SELECT 1"})");
    put(5, R"({"name":"v","query_sql":"SELECT 2"})");
    put(6, R"(["x"])");
    Catalog c = loaded(pager);
    // Where names clash, the record with the later key wins: t has root2, and v has the second
    // query.
    ASSERT_NE(c.get_table("t"), nullptr);
    EXPECT_EQ(c.get_table("t")->root_page, root2);
    EXPECT_EQ(c.get_view("v")->query_sql, "SELECT 2");
    EXPECT_EQ(c.next_record_id(), 6u);  // the skipped record at 6 does not count
    // The next create takes the skipped key and replaces the record.
    ASSERT_TRUE(c.create_view(pager, view("w")).ok());
    EXPECT_EQ(records(pager).back(), (std::pair<uint64_t, std::string>{6, R"({"name":"w","query_sql":"SELECT * FROM t"})"}));
    // A drop deletes the first matching record only, the one the load did not keep.
    ASSERT_TRUE(*c.drop_table(pager, "t"));
    // Key 1, the earlier T, is deleted while key 3 stays, so a reload still finds the table with
    // root2.
    EXPECT_EQ(record_keys(pager), (std::vector<uint64_t>{2, 3, 4, 5, 6}));
    EXPECT_EQ(loaded(pager).get_table("T")->root_page, root2);
}

TEST_F(CatalogTest, RewriteKeepsTheKeyDropsUnknownKeysAndCounts) {
    const uint32_t root = new_tree(pager);
    // Record 1 is a view and record 2 the table, so the table's record is the second one scanned.
    ASSERT_TRUE(btree_insert(pager, 1, 1, bytes(R"({"name":"V","query_sql":"x"})")).ok());
    // The table record carries an owner field that the definition does not model.
    ASSERT_TRUE(btree_insert(pager, 1, 2,
                             bytes(R"({"name":"T","root_page":)" + std::to_string(root) +
                                   R"(,"columns":[],"next_row_id":1,"owner":"someone"})"))
                    .ok());
    Catalog c = loaded(pager);
    // A copy, so the change reaches the catalog only through rewrite_table.
    TableDef changed = *c.get_table("t");
    changed.columns.push_back(ColumnDef{"added", DataType::vector(2), false, true});
    const uint32_t before = counter();
    ASSERT_TRUE(c.rewrite_table(pager, "t", changed).ok());
    EXPECT_EQ(counter(), before + 1);
    // The rewritten record keeps key 2 and holds exactly the new definition's serialization, so
    // the unknown owner field is gone.
    EXPECT_EQ(records(pager)[1], (std::pair<uint64_t, std::string>{2, changed.serialize()}));
    // No matching record: nothing written to the tree, the counter still moves.
    const auto all = records(pager);
    ASSERT_TRUE(c.rewrite_table(pager, "nothing", changed).ok());
    EXPECT_EQ(records(pager), all);
    EXPECT_EQ(counter(), before + 2);
}

TEST_F(CatalogTest, DamagedPageOneFailsTheLoadAndKeepsItsBytes) {
    ASSERT_TRUE(catalog.create_table(pager, table(pager, "t")).ok());
    std::vector<uint8_t> page1 = btree_test::page_of(pager, 1);
    // 0x0C is not a page type the tree code reads.
    page1[100] = 0x0C;
    ASSERT_TRUE(pager.write_page(1, page1).ok());
    // As stored: a write of page 1 stamps the header's commit sequence.
    const std::vector<uint8_t> stored = btree_test::page_of(pager, 1);
    Result<Catalog> c = Catalog::load(pager);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message(), "Database corrupted: Unknown page type: 0xc");
    // The failed load leaves page 1 as stored; it does not reformat it the way it formats an empty
    // file's first page.
    EXPECT_EQ(btree_test::page_of(pager, 1), stored);
}

TEST_F(CatalogTest, LongDefinitionOverflowsItsCellAndLoads) {
    std::vector<ColumnDef> columns;
    // Sixty long column names push the JSON past 2048 bytes, half of the 4096-byte page, which the
    // next line asserts.
    for (int i = 0; i < 60; ++i) columns.push_back({"column_number_" + std::to_string(i), DataType::text(), false, i % 2 == 0});
    TableDef wide = table(pager, "wide", columns);
    ASSERT_GT(wide.serialize().size(), 2048u);
    ASSERT_TRUE(catalog.create_table(pager, wide).ok());
    // The reloaded definition equals the original field for field, so the record survives its
    // overflow.
    EXPECT_EQ(*loaded(pager).get_table("WIDE"), wide);
}

TEST_F(CatalogTest, StatisticsStayInMemoryUntilTheNextLoad) {
    ASSERT_TRUE(catalog.create_table(pager, table(pager, "t")).ok());
    TableStats stats;
    stats.table_name = "T";
    stats.row_count = 5;
    // Statistics are kept in memory under the folded name, so stats set under T are found under t.
    catalog.set_table_stats("T", stats);
    ASSERT_TRUE(*catalog.drop_table(pager, "t"));
    // Dropping and recreating t does not clear its statistics.
    ASSERT_TRUE(catalog.create_table(pager, table(pager, "t")).ok());
    ASSERT_NE(catalog.table_stats("t"), nullptr);
    EXPECT_EQ(*catalog.table_stats("t"), stats);
    // Statistics are never written to the tree, so a fresh load has none.
    EXPECT_EQ(loaded(pager).table_stats("t"), nullptr);
}

TEST_F(CatalogTest, RowIdsContinuePastTheLargestStoredRow) {
    TableDef t = table(pager, "T");
    const uint32_t root = t.root_page;
    ASSERT_TRUE(catalog.create_table(pager, t).ok());
    EXPECT_EQ(*catalog.take_row_id("t"), 1u);
    EXPECT_EQ(*catalog.take_row_id("t"), 2u);
    // Rows stored past what the record says (its value is that of its last write).
    ASSERT_TRUE(btree_insert(pager, root, 41, bytes("x")).ok());
    ASSERT_TRUE(pager.begin().ok());
    ASSERT_TRUE(btree_insert(pager, root, 99, bytes("y")).ok());
    // A load inside the open transaction sees row 99 and sets next_row_id to 100, one past the
    // largest stored row.
    Catalog during = loaded(pager);
    EXPECT_EQ(during.get_table("t")->next_row_id, 100u);
    ASSERT_TRUE(pager.rollback().ok());
    Catalog after = loaded(pager);
    // After the rollback only row 41 remains, so the next id is 42. The load takes the larger of
    // the record's value and the largest stored row id plus one.
    EXPECT_EQ(*after.take_row_id("T"), 42u);
    // A record already ahead of the rows keeps its value.
    TableDef ahead = *after.get_table("t");
    ahead.next_row_id = 500;
    ASSERT_TRUE(after.rewrite_table(pager, "t", ahead).ok());
    EXPECT_EQ(loaded(pager).get_table("t")->next_row_id, 500u);

    Result<uint64_t> missing = after.take_row_id("Nope");
    ASSERT_FALSE(missing.ok());
    // The error names the table as passed.
    EXPECT_EQ(missing.error().message(), "Table 'Nope' does not exist");
}

TEST_F(CatalogTest, RowIdSpaceRunsOutInsteadOfWrapping) {
    TableDef t = table(pager, "Full");
    const uint32_t root = t.root_page;
    t.next_row_id = UINT64_MAX - 1;
    ASSERT_TRUE(catalog.create_table(pager, t).ok());
    // The last two ids, UINT64_MAX - 1 and UINT64_MAX itself, are still handed out.
    EXPECT_EQ(*catalog.take_row_id("full"), UINT64_MAX - 1);
    EXPECT_EQ(*catalog.take_row_id("full"), UINT64_MAX);
    // Once the ids are exhausted, every further take fails the same way, and the counter does not
    // wrap to 0.
    for (int i = 0; i < 2; ++i) {
        Result<uint64_t> r = catalog.take_row_id("FULL");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), EngineError::Kind::Constraint);
        EXPECT_EQ(r.error().message(), "Constraint violation: Row id space of table 'FULL' is exhausted");
    }
    // The same after a load finds the last row id stored, whatever the record holds.
    ASSERT_TRUE(btree_insert(pager, root, UINT64_MAX, bytes("z")).ok());
    Catalog again = loaded(pager);
    // A stored row at UINT64_MAX leaves no id after it, so the reloaded table is exhausted at
    // once.
    EXPECT_FALSE(again.take_row_id("Full").ok());
}

// Definitions come back unchanged from the file; a name dropped under another case stays dropped.
TEST(CatalogFileTest, DefinitionsSurviveAReopen) {
    platform::TempDir dir;
    const std::string path = dir.file("c.quorv");
    std::vector<TableDef> tables;
    std::vector<ViewDef> views;
    std::vector<IndexDef> indexes;
    {
        // The inner scope closes this pager before the file is opened again below, so the second
        // open reads what this one committed.
        Result<Pager> pager = Pager::open(path, 4096, 0, std::nullopt);
        ASSERT_TRUE(pager.ok()) << pager.error().message();
        Catalog c = loaded(*pager);
        ASSERT_TRUE(pager->begin().ok());
        // Column names with non-ASCII letters, quotes and a tab, a vector column and system
        // versioning make every field take part in the JSON round trip.
        tables.push_back(table(*pager, "Orders", {{"id", DataType::integer(), true, true},
                                                  {"emb", DataType::vector(3), false, false},
                                                  {"ΟΝΟΜΑ \"q\"\t", DataType::text(), false, false}}));
        tables.back().system_versioning = true;
        tables.push_back(table(*pager, "ΟΔΟΣ"));
        tables.push_back(table(*pager, "Birne"));
        views.push_back(ViewDef{"Vue", "SELECT id FROM Orders WHERE id > 1"});
        views.push_back(ViewDef{"Äpfel", "SELECT 1"});
        indexes.push_back(index(*pager, "ix_Orders", "Orders", "id"));
        for (const TableDef& t : tables) ASSERT_TRUE(c.create_table(*pager, t).ok());
        for (const ViewDef& v : views) ASSERT_TRUE(c.create_view(*pager, v).ok());
        for (const IndexDef& i : indexes) ASSERT_TRUE(c.create_index(*pager, i).ok());
        // The view is dropped under another spelling before the commit.
        ASSERT_TRUE(*c.drop_view(*pager, "äpfel"));
        ASSERT_TRUE(pager->commit().ok());
    }
    Result<Pager> pager = Pager::open(path, 4096, 0, std::nullopt);
    ASSERT_TRUE(pager.ok()) << pager.error().message();
    Catalog c = loaded(*pager);
    for (const TableDef& t : tables) {
        ASSERT_NE(c.get_table(t.name), nullptr) << t.name;
        // Whole definitions compare equal, root pages and column flags included.
        EXPECT_EQ(*c.get_table(t.name), t);
    }
    EXPECT_EQ(*c.get_table("οδος"), tables[1]);
    EXPECT_EQ(*c.get_view("VUE"), views[0]);
    EXPECT_FALSE(c.has_view("ÄPFEL"));
    EXPECT_TRUE(c.has_table("BIRNE"));
    EXPECT_EQ(*c.get_index("IX_orders"), indexes[0]);
    EXPECT_EQ(c.all_tables().size(), 3u);
    EXPECT_EQ(c.all_indexes().size(), 1u);
    // The six creates took keys 1 to 6, and the drop removed key 5, so the next key is one past 6.
    // The counter counts the six creates plus the drop, also 7.
    EXPECT_EQ(c.next_record_id(), 7u);
    EXPECT_EQ(pager->header().schema_counter(), 7u);
}

TEST(CatalogJsonTest, FormsAreByteExact) {
    TableDef t;
    // The name mixes a quote, a backslash, a control byte, a tab and a non-ASCII letter to cover
    // each escaping rule.
    t.name = "Or\"d\\e\x01rs\t\u00e9";
    t.root_page = 4294967295u;
    t.columns = {{"id", DataType::integer(), true, true},
                 {"r", DataType::real(), false, false},
                 {"s", DataType::text(), false, true},
                 {"b", DataType::blob(), false, false},
                 {"v", DataType::vector(3), false, false}};
    // Both the root page and the row id are written at their type's maximum, in full digits.
    t.next_row_id = UINT64_MAX;
    t.system_versioning = true;
    EXPECT_EQ(t.serialize(),
              R"({"name":"Or\"d\\e\u0001rs\t)" "\u00e9" R"(","root_page":4294967295,"columns":[)"
              R"({"name":"id","data_type":"Integer","primary_key":true,"not_null":true},)"
              R"({"name":"r","data_type":"Real","primary_key":false,"not_null":false},)"
              R"({"name":"s","data_type":"Text","primary_key":false,"not_null":true},)"
              R"({"name":"b","data_type":"Blob","primary_key":false,"not_null":false},)"
              R"({"name":"v","data_type":{"Vector":3},"primary_key":false,"not_null":false}],)"
              R"("next_row_id":18446744073709551615,"system_versioning":true})");
    EXPECT_EQ(ViewDef({"v\n", "SELECT \"a\" FROM t\r"}).serialize(), R"({"name":"v\n","query_sql":"SELECT \"a\" FROM t\r"})");
    // Backspace and form feed also take their short escapes.
    EXPECT_EQ(IndexDef({"ix", "t", "c\b\f", 0, true}).serialize(),
              R"({"name":"ix","table":"t","column":"c\b\f","root_page":0,"unique":true})");
    EXPECT_EQ(serialize(DataType::vector(0)), R"({"Vector":0})");
    // Written twice, the same bytes; read back, the same definition.
    EXPECT_EQ(t.serialize(), TableDef(t).serialize());
    // Deserializing the written form yields an equal definition.
    EXPECT_EQ(*TableDef::deserialize(t.serialize()), t);
}

}  // namespace
}  // namespace quorvel
