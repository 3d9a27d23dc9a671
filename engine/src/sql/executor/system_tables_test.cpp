/*
 * Tests the system-table helpers against a fresh in-memory pager, with the catalog loaded from
 * that pager in SetUp. ensure_system_table creates a table once and afterwards returns the root
 * page of any table already listed under the same name, matched case-insensitively, whatever
 * columns either call gives. A rollback takes the table and its catalog record away again, and row
 * ids keep counting after a reload. table_fingerprint is shown to be a zlib CRC-32 over each row's
 * 8-byte little-endian id and payload in row-id order, so two tables holding the same rows match
 * however the rows were written.
 */
#include "sql/executor/system_tables.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "btree/btree.h"
#include "btree/btree_testutil.h"
#include "pager/pager.h"
#include "sql/catalog/catalog.h"

namespace quorvel {
namespace {

using btree_test::memory_pager;

// Views the string's characters as unsigned bytes without copying, so the span is valid only while
// `s` lives.
std::span<const uint8_t> bytes(const std::string& s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

class SystemTablesTest : public testing::Test {
protected:
    void SetUp() override {
        // The pager starts empty, so this loads a catalog with no tables, as the first test
        // checks.
        Result<Catalog> c = Catalog::load(pager);
        ASSERT_TRUE(c.ok());
        catalog = std::move(*c);
    }

    // On failure this records a non-fatal failure and returns 0, which is also what an empty table
    // fingerprints to.
    uint32_t fingerprint(std::string_view table) {
        Result<uint32_t> f = table_fingerprint(catalog, pager, table);
        EXPECT_TRUE(f.ok()) << f.error().message();
        return f.ok() ? *f : 0;
    }

    // Declared before `catalog`, so the pager exists by the time SetUp loads the catalog from it.
    Pager pager = memory_pager();
    Catalog catalog;
};

TEST_F(SystemTablesTest, EnsureCreatesOnceAndRegistersTheListedDefinition) {
    EXPECT_TRUE(catalog.all_tables().empty());
    Result<uint32_t> first = ensure_system_table(catalog, pager, kTimeTravelTable, time_travel_columns());
    ASSERT_TRUE(first.ok()) << first.error().message();
    // The second call passes other columns, yet it gets the same root page and no second table:
    // the definition listed first is kept.
    Result<uint32_t> second = ensure_system_table(catalog, pager, kTimeTravelTable, graph_record_columns());
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(catalog.all_tables().size(), 1u);
    // Only the one creation counts as a schema change; the second ensure leaves the counter alone.
    EXPECT_EQ(pager.header().schema_counter(), 1u);
    // A newly created table is a single empty leaf page.
    EXPECT_EQ(btree_test::header_of(pager, *first).page_type, PageType::TableLeaf);

    // The stored record, as a reopen reads it.
    Result<Catalog> reloaded = Catalog::load(pager);
    ASSERT_TRUE(reloaded.ok());
    const TableDef* t = reloaded->get_table("__sys_time_travel");
    ASSERT_NE(t, nullptr);
    // The record shows the time-travel columns (id as Integer primary key, payload as Blob) and
    // next_row_id 1, since no row id has been taken yet.
    EXPECT_EQ(t->serialize(),
              R"({"name":"__sys_time_travel","root_page":)" + std::to_string(*first) +
                  R"(,"columns":[{"name":"id","data_type":"Integer","primary_key":true,"not_null":false},)"
                  R"({"name":"payload","data_type":"Blob","primary_key":false,"not_null":false}],)"
                  R"("next_row_id":1,"system_versioning":false})");
    EXPECT_EQ(vector_snapshot_columns().size(), 3u);
    EXPECT_EQ(vector_snapshot_columns()[1].name, "table_name");
    EXPECT_EQ(graph_record_columns()[1].data_type, DataType::text());
}

TEST_F(SystemTablesTest, EnsureUsesATableMadeBeforehandWhateverItsColumns) {
    // A table made under an upper-case spelling with one Real column is found by the later call,
    // so the catalog matches names regardless of case, while is_system_table_name below accepts
    // only the exact spelling.
    Result<uint32_t> made = ensure_system_table(catalog, pager, "__SYS_GRAPH_NODES", {{"x", DataType::real(), false, false}});
    ASSERT_TRUE(made.ok());
    Result<uint32_t> used = ensure_system_table(catalog, pager, kGraphNodesTable, graph_record_columns());
    ASSERT_TRUE(used.ok());
    EXPECT_EQ(*used, *made);
    EXPECT_EQ(catalog.get_table(kGraphNodesTable)->columns.size(), 1u);
    EXPECT_FALSE(is_system_table_name("__SYS_GRAPH_NODES"));
    EXPECT_TRUE(is_system_table_name(kGraphNodesTable));
}

TEST_F(SystemTablesTest, RollbackRemovesTheTableAndItsRecord) {
    // Both the table's pages and its catalog record are written inside the transaction, so the
    // rollback undoes both.
    ASSERT_TRUE(pager.begin().ok());
    ASSERT_TRUE(ensure_system_table(catalog, pager, kGraphEdgesTable, graph_record_columns()).ok());
    ASSERT_TRUE(pager.rollback().ok());
    Result<Catalog> reloaded = Catalog::load(pager);
    ASSERT_TRUE(reloaded.ok());
    EXPECT_FALSE(reloaded->has_table(kGraphEdgesTable));
    // The tree at page 1 holds no record after the rollback.
    EXPECT_TRUE(btree_scan(pager, 1)->empty());
    EXPECT_EQ(pager.header().schema_counter(), 0u);
}

TEST_F(SystemTablesTest, TimeTravelRowIdsContinueAfterAReload) {
    Result<uint32_t> root = ensure_system_table(catalog, pager, kTimeTravelTable, time_travel_columns());
    ASSERT_TRUE(root.ok());
    for (int i = 0; i < 3; ++i) {
        // Takes ids 1, 2 and 3 and stores a row under each, so a catalog loaded fresh goes on at
        // 4.
        Result<uint64_t> id = catalog.take_row_id(kTimeTravelTable);
        ASSERT_TRUE(id.ok());
        ASSERT_TRUE(btree_insert(pager, *root, *id, bytes("{}")).ok());
    }
    Result<Catalog> reloaded = Catalog::load(pager);
    ASSERT_TRUE(reloaded.ok());
    EXPECT_EQ(*reloaded->take_row_id(kTimeTravelTable), 4u);
}

TEST_F(SystemTablesTest, FingerprintCoversEveryRowIdAndByteButNotTheWriteOrder) {
    // Two tables with the same columns; an empty table fingerprints to 0.
    const uint32_t a = *ensure_system_table(catalog, pager, "a", graph_record_columns());
    const uint32_t b = *ensure_system_table(catalog, pager, "b", graph_record_columns());
    EXPECT_EQ(fingerprint("a"), 0u);

    const std::vector<std::pair<uint64_t, std::string>> rows = {
        {1, "one"}, {2, std::string(3000, 'x')}, {0x0102030405060708, "eight"}};
    for (const auto& [id, payload] : rows) ASSERT_TRUE(btree_insert(pager, a, id, bytes(payload)).ok());
    // Table b gets the same rows in reverse order, and the upper-case "B" still finds it, so equal
    // fingerprints show that only row-id order counts.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) ASSERT_TRUE(btree_insert(pager, b, it->first, bytes(it->second)).ok());
    const uint32_t full = fingerprint("a");
    EXPECT_EQ(fingerprint("B"), full);

    // Row id as 8 little-endian bytes, then the payload, row after row.
    std::string fed;
    for (const auto& [id, payload] : rows) {
        // Shifting and truncating to a char yields byte i, lowest first: 0x0102030405060708 feeds
        // 08 07 06 05 04 03 02 01.
        for (int i = 0; i < 8; ++i) fed += static_cast<char>(id >> (8 * i));
        fed += payload;
    }
    // The fingerprint equals zlib's crc32, seeded with 0, over the whole concatenation.
    EXPECT_EQ(full, crc32(0, reinterpret_cast<const Bytef*>(fed.data()), static_cast<uInt>(fed.size())));

    std::string changed = rows[1].second;
    changed[2999] = 'y';  // a byte in the overflow chain
    // Inserting under the existing id 2 succeeds and changes the fingerprint; deleting it and
    // storing the original again restores it.
    ASSERT_TRUE(btree_insert(pager, a, 2, bytes(changed)).ok());
    EXPECT_NE(fingerprint("a"), full);
    ASSERT_TRUE(*btree_delete(pager, a, 2));
    ASSERT_TRUE(btree_insert(pager, a, 2, bytes(rows[1].second)).ok());
    EXPECT_EQ(fingerprint("a"), full);
    ASSERT_TRUE(*btree_delete(pager, a, 2));
    // The same bytes under id 3 change the result, because the row id is part of what is hashed.
    ASSERT_TRUE(btree_insert(pager, a, 3, bytes(rows[1].second)).ok());  // the same row under another id
    EXPECT_NE(fingerprint("a"), full);

    Result<uint32_t> missing = table_fingerprint(catalog, pager, "No_Such");
    ASSERT_FALSE(missing.ok());
    // The error quotes the table name as it was given.
    EXPECT_EQ(missing.error().message(), "Table 'No_Such' does not exist");
}

}  // namespace
}  // namespace quorvel
