/*
 * Exercises schema statements (CREATE INDEX, DROP TABLE, ALTER TABLE) through the executor over an
 * in-memory pager, checking the catalog, the in-memory vector indexes and the raw b-tree payloads
 * those statements leave. Each statement is parsed and run inside a statement savepoint, as the
 * fixture's helpers do. The history tests write a stored version with a timestamp ahead of the
 * clock, then build a fresh executor on the same pager before the next change.
 */
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "btree/btree.h"
#include "btree/btree_testutil.h"
#include "btree/engine/temporal_record.h"
#include "sql/executor/executor.h"
#include "sql/executor/row_history.h"
#include "sql/executor/system_tables.h"
#include "sql/parser/parser.h"
#include "vector/hnsw/hnsw_index.h"

namespace quorvel {
namespace {

class SchemaStatements : public ::testing::Test {
protected:
    // A parse failure is recorded as a non-fatal test failure and its error is returned, so
    // callers such as FailedFillLeavesNoIndex can still inspect a failed result.
    Result<uint64_t> run(std::string_view sql) {
        Result<Statement> s = parse_sql(sql);
        EXPECT_TRUE(s.ok()) << sql;
        if (!s.ok()) return s.error();
        return run_in_statement_savepoint(executor, pager, std::move(*s));
    }
    // ASSERT_TRUE inside a void helper returns only from the helper, so the calling test keeps
    // running after a failed statement.
    void ok(std::string_view sql) {
        Result<uint64_t> r = run(sql);
        ASSERT_TRUE(r.ok()) << sql << ": " << r.error().message();
    }
    // Returns every leaf payload under `root` as text, in the order btree_scan yields the cells.
    std::vector<std::string> payloads(uint32_t root) {
        std::vector<std::string> out;
        Result<std::vector<LeafCell>> cells = btree_scan(pager, root);
        EXPECT_TRUE(cells.ok());
        for (const LeafCell& c : *cells) out.emplace_back(c.payload.begin(), c.payload.end());
        return out;
    }

    // Declared before `executor`, so it is constructed first: members initialise in declaration
    // order, and the executor is created over it.
    Pager pager = btree_test::memory_pager();
    Executor executor = std::move(Executor::create(pager).value());
};

TEST_F(SchemaStatements, CreateIndexFillsFromStoredRowsSkippingNulls) {
    ok("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, doc TEXT)");
    // Row 2 has a NULL name, row 4 a NULL doc, and row 3's doc has no `k`, so each index must skip
    // some rows.
    ok(R"(INSERT INTO t VALUES (1, 'a', '{"k":5}'), (2, NULL, '{"k":5}'), (3, 'a', '{"j":1}'), (4, 'b', NULL))");
    ok("CREATE INDEX by_name ON t (name)");
    ok("CREATE INDEX by_k ON t (doc.k)");
    std::vector<std::string> names = payloads(executor.catalog.get_index("by_name")->root_page);
    // Sorted so the comparison does not depend on the order the index's cells are scanned in; row
    // 2, with its NULL name, appears in no entry.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{R"({"entries":[{"value":{"Text":"a"},"row_ids":[1,3]}]})",
                                               R"({"entries":[{"value":{"Text":"b"},"row_ids":[4]}]})"}));
    // Only rows 1 and 2 carry doc.k = 5; row 3 lacks the key and row 4's doc is NULL.
    EXPECT_EQ(payloads(executor.catalog.get_index("by_k")->root_page),
              std::vector<std::string>{R"({"entries":[{"value":{"Integer":5},"row_ids":[1,2]}]})"});
}

TEST_F(SchemaStatements, FailedFillLeavesNoIndex) {
    ok("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)");
    ok("INSERT INTO t VALUES (1, 'a')");
    // These bytes go straight into the table's b-tree under row id 2, past the executor, so
    // filling the index fails when it decodes that row.
    const std::vector<uint8_t> damaged{9, 9};
    ASSERT_TRUE(btree_insert(pager, executor.catalog.get_table("t")->root_page, 2, damaged).ok());
    Result<uint64_t> r = run("CREATE INDEX by_name ON t (name)");
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(executor.catalog.has_index("by_name"));
    EXPECT_TRUE(executor.catalog.all_indexes().empty());
}

TEST_F(SchemaStatements, DropTableTakesIndexesVectorIndexAndOpenVersionsWithIt) {
    // The name's non-ASCII capital is later written in lower and in upper case, so lookups must
    // match beyond ASCII case.
    ok("CREATE TABLE Ärger (id INTEGER PRIMARY KEY, v VECTOR(2)) WITH (system_versioning = on)");
    ok("CREATE INDEX by_v ON ärger (id)");
    ok("INSERT INTO ärger VALUES (1, '[1,0]'), (2, NULL)");
    ASSERT_EQ(executor.vector_indexes.count("ärger"), 1u);
    // Row 2's NULL vector is left out of the vector index, so it holds only row 1.
    EXPECT_EQ(executor.vector_indexes.at("ärger")->size(), 1u);
    ok("DROP TABLE ÄRGER");
    EXPECT_FALSE(executor.catalog.has_table("ärger"));
    EXPECT_TRUE(executor.catalog.all_indexes().empty());
    EXPECT_EQ(executor.vector_indexes.count("ärger"), 0u);
    // One history record per inserted row.
    const std::vector<std::string> h = payloads(executor.catalog.get_table(kTimeTravelTable)->root_page);
    ASSERT_EQ(h.size(), 2u);
    auto valid_to = [](const std::string& json) {
        Result<TemporalRecord> rec = TemporalRecord::from_json(std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
        EXPECT_TRUE(rec.ok()) << json;
        return rec.ok() ? rec->valid_to : 0;
    };
    // Both versions closed, at one reading.
    EXPECT_NE(valid_to(h[0]), TemporalRecord::kOpen);
    EXPECT_EQ(valid_to(h[0]), valid_to(h[1]));
}

TEST_F(SchemaStatements, DropTableAsFirstChangeAfterReopenWithClockSetBackEndsNoVersionBeforeItBegan) {
    ok("CREATE TABLE t (id INTEGER PRIMARY KEY) WITH (system_versioning = on)");
    // A version written while the clock read a day ahead of where it reads now.
    const uint64_t ahead = history_clock_seconds() + 86400;
    ASSERT_TRUE(append_temporal_record(executor.catalog, pager, "t", 1, std::vector<uint8_t>{1}, ahead).ok());
    Result<Executor> reopened = Executor::create(pager);
    ASSERT_TRUE(reopened.ok()) << reopened.error().message();
    executor = std::move(*reopened);
    // A freshly created executor starts with no remembered timestamp, so DROP must take its
    // closing time from the stored history.
    ASSERT_EQ(executor.last_history_timestamp, 0u);
    ok("DROP TABLE t");
    const std::vector<std::string> h = payloads(executor.catalog.get_table(kTimeTravelTable)->root_page);
    ASSERT_EQ(h.size(), 1u);
    Result<TemporalRecord> rec = TemporalRecord::from_json(std::span(reinterpret_cast<const uint8_t*>(h[0].data()), h[0].size()));
    ASSERT_TRUE(rec.ok()) << h[0];
    EXPECT_EQ(rec->valid_from, ahead);
    // The version closes one second after the latest stored timestamp rather than at the earlier
    // clock reading, so it never ends before it began.
    EXPECT_EQ(rec->valid_to, ahead + 1);
}

TEST_F(SchemaStatements, UpdateAsFirstChangeAfterReopenWithClockSetBackReadsAfterTheStoredHistory) {
    ok("CREATE TABLE t (id INTEGER PRIMARY KEY, x INTEGER) WITH (system_versioning = on)");
    ok("INSERT INTO t VALUES (1, 1)");
    const uint64_t ahead = history_clock_seconds() + 86400;
    ASSERT_TRUE(append_temporal_record(executor.catalog, pager, "t", 2, std::vector<uint8_t>{1}, ahead).ok());
    executor = std::move(Executor::create(pager).value());
    ok("UPDATE t SET x = 2 WHERE id = 1");
    const std::vector<std::string> h = payloads(executor.catalog.get_table(kTimeTravelTable)->root_page);
    // Row 1's original version, the appended record for row 2, and the version the UPDATE opens.
    ASSERT_EQ(h.size(), 3u);
    Result<TemporalRecord> closed = TemporalRecord::from_json(std::span(reinterpret_cast<const uint8_t*>(h[0].data()), h[0].size()));
    Result<TemporalRecord> opened = TemporalRecord::from_json(std::span(reinterpret_cast<const uint8_t*>(h[2].data()), h[2].size()));
    ASSERT_TRUE(closed.ok() && opened.ok());
    // The old version closes and the new one opens at the same instant, one past the stored
    // `ahead`.
    EXPECT_EQ(closed->valid_to, ahead + 1);
    EXPECT_EQ(opened->valid_from, ahead + 1);
    EXPECT_TRUE(opened->is_open());
}

TEST_F(SchemaStatements, RenameCarriesTheVectorIndexAndDropColumnRebuildsIt) {
    ok("CREATE TABLE t (id INTEGER PRIMARY KEY, v VECTOR(2), w VECTOR(3))");
    ok("INSERT INTO t VALUES (1, '[1,0]', '[1,0,0]'), (2, NULL, '[0,1,0]')");
    ok("ALTER TABLE t RENAME TO u");
    EXPECT_EQ(executor.vector_indexes.count("t"), 0u);
    ASSERT_EQ(executor.vector_indexes.count("u"), 1u);
    // Of the two vector columns, the index follows `v`, the first, with 2 dimensions.
    EXPECT_EQ(executor.vector_indexes.at("u")->dimensions(), 2u);
    ok("ALTER TABLE u DROP COLUMN v");
    ASSERT_EQ(executor.vector_indexes.count("u"), 1u);
    EXPECT_EQ(executor.vector_indexes.at("u")->dimensions(), 3u);
    // After `v` is dropped, the index is rebuilt over `w` (3 dimensions), and both rows are in it
    // because `w` is non-NULL in each.
    EXPECT_EQ(executor.vector_indexes.at("u")->size(), 2u);
}

}  // namespace
}  // namespace quorvel
