/*
 * Tests of the row-change functions. The fixture keeps an in-memory pager, a catalog loaded from
 * it, a vector-index map, the last history timestamp and a settable clock, and a RowChangeState
 * bound by reference to all of them. It calls execute_insert, execute_update and execute_delete
 * directly, then reads the results back by scanning the table tree, the index buckets, the history
 * table and the vector index. The last two tests run whole databases through SQL. Each compares
 * two ways of making the same change and expects identical RETURNING rows, stored rows and
 * buckets.
 */
#include "sql/executor/row_changes.h"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "btree/btree.h"
#include "btree/btree_testutil.h"
#include "sql/catalog/catalog.h"
#include "sql/codec/row_codec.h"
#include "sql/executor/hash_value.h"
#include "sql/executor/executor.h"
#include "sql/executor/system_tables.h"
#include "database/database.h"
#include "vector/hnsw/hnsw_index.h"

namespace quorvel {
namespace {

using btree_test::memory_pager;
using btree_test::new_tree;
using Names = std::optional<std::vector<std::string>>;

// The fixture gives each test its own pager, catalog and index map, so nothing carries over from
// one test to the next.
class RowChanges : public ::testing::Test {
protected:
    // The catalog must be loaded before any create or index call. A fatal assertion here stops the
    // test body from running.
    void SetUp() override {
        Result<Catalog> c = Catalog::load(pager);
        ASSERT_TRUE(c.ok());
        catalog = std::move(*c);
    }
    // Every table gets a fresh tree root. When versioned is true, its row changes also write rows
    // to the history table.
    void create(std::string name, std::vector<ColumnDef> columns, bool versioned = false) {
        TableDef t;
        t.name = std::move(name);
        t.root_page = new_tree(pager);
        t.columns = std::move(columns);
        t.system_versioning = versioned;
        ASSERT_TRUE(catalog.create_table(pager, t).ok());
    }
    // The indexed column may be a path into a column, as "doc.a" is in a later test. Each index
    // gets its own new tree.
    void index(std::string name, std::string table, std::string column) {
        ASSERT_TRUE(catalog.create_index(pager, IndexDef{std::move(name), std::move(table), std::move(column), new_tree(pager), false}).ok());
    }
    // By default there is no conflict action, no column list and no RETURNING list, so values must
    // cover every column in table order.
    Result<RowChangeResult> insert(std::string_view table, std::vector<Value> values, ConflictAction c = {},
                                   Names columns = std::nullopt, Names returning = std::nullopt) {
        return execute_insert(state, pager, table, columns, std::move(values), c, returning);
    }
    // A failed assertion ends only this helper, so the calling test goes on to its later checks.
    void insert_ok(std::string_view table, std::vector<Value> values, ConflictAction c = {}) {
        Result<RowChangeResult> r = insert(table, std::move(values), std::move(c));
        ASSERT_TRUE(r.ok()) << r.error().message();
    }
    // Success maps to "ok", so an expected message compared against a successful insert fails with
    // a readable difference.
    std::string error_of(const Result<RowChangeResult>& r) { return r.ok() ? "ok" : r.error().message(); }
    // "id: values" per stored row, in row-id order.
    std::vector<std::string> rows(std::string_view table) {
        std::vector<std::string> out;
        // The table is found by name in the catalog. The scan yields cells in row-id order, which
        // gives this helper its order.
        Result<std::vector<LeafCell>> cells = btree_scan(pager, catalog.get_table(table)->root_page);
        EXPECT_TRUE(cells.ok());
        for (const LeafCell& c : *cells) {
            std::vector<Value> v;
            EXPECT_TRUE(decode_row(c.payload, nullptr, v).ok());
            out.push_back(std::to_string(c.row_id) + ": " + debug_values(v));
        }
        return out;
    }
    // Returns each index cell's payload as raw text. The tests compare it as JSON of values and
    // their row ids.
    std::vector<std::string> buckets(std::string_view index_name) {
        std::vector<std::string> out;
        Result<std::vector<LeafCell>> cells = btree_scan(pager, catalog.get_index(index_name)->root_page);
        EXPECT_TRUE(cells.ok());
        for (const LeafCell& c : *cells) out.emplace_back(c.payload.begin(), c.payload.end());
        return out;
    }
    // The history table exists only after some versioned change, so an unversioned test gets an
    // empty list here.
    std::vector<std::string> history() {
        std::vector<std::string> out;
        const TableDef* t = catalog.get_table(kTimeTravelTable);
        if (t == nullptr) return out;
        Result<std::vector<LeafCell>> cells = btree_scan(pager, t->root_page);
        EXPECT_TRUE(cells.ok());
        for (const LeafCell& c : *cells) out.emplace_back(c.payload.begin(), c.payload.end());
        return out;
    }
    // Node ids still present in the index snapshot but tombstoned are left out, so a deleted or
    // replaced row no longer counts. A key with no index gives an empty list.
    std::vector<uint64_t> vector_ids(std::string_view key) {
        std::vector<uint64_t> ids;
        auto it = vectors.find(std::string(key));
        if (it == vectors.end()) return ids;
        for (const HnswNode& n : it->second->snapshot().nodes) {
            if (!it->second->tombstones().count(n.id)) ids.push_back(n.id);
        }
        return ids;
    }

    Pager pager = memory_pager();
    Catalog catalog;
    VectorIndexMap vectors;
    // Shared with the state as the last history timestamp handed out, so later changes in one test
    // see earlier ones.
    uint64_t last_ts = 0;
    // The clock the state reads. Tests change it to fix or move the time of a change.
    uint64_t now = 1000;
    // The references bind to the members declared above, so those must come first. vector_changes
    // and plans stay null, so every statement plans its table afresh.
    RowChangeState state{catalog, vectors, last_ts, false, nullptr, [this] { return now; }};
};

ColumnDef col(std::string name, DataType t, bool pk = false, bool not_null = false) {
    return ColumnDef{std::move(name), t, pk, not_null};
}

TEST_F(RowChanges, InsertRowIdRules) {
    create("t", {col("id", DataType::integer(), true), col("name", DataType::text())});
    insert_ok("t", {Value::null(), Value::text("a")});        // key filled from next_row_id
    insert_ok("t", {Value::integer(10), Value::text("b")});   // next_row_id 11
    insert_ok("t", {Value::integer(5), Value::text("c")});    // stays 11
    insert_ok("t", {Value::null(), Value::text("d")});        // 11
    insert_ok("t", {Value::text("7"), Value::text("e")});     // converted key names the row id
    // REAL 8.0 converts to INTEGER 8, which becomes row id 8 and leaves next_row_id at 12.
    insert_ok("t", {Value::real(8.0), Value::text("f")});
    // Text "5" converts to key 5, which row "c" already holds.
    EXPECT_EQ(error_of(insert("t", {Value::text("5"), Value::text("g")})),
              "Constraint violation: UNIQUE constraint failed: t.id (key 5 already exists)");
    // Rows come back in row-id order, not insertion order. The Null key of "d" took 11, the next
    // id after key 10.
    EXPECT_EQ(rows("t"), (std::vector<std::string>{
                             R"(1: [Integer(1), Text("a")])", R"(5: [Integer(5), Text("c")])",
                             R"(7: [Integer(7), Text("e")])", R"(8: [Integer(8), Text("f")])",
                             R"(10: [Integer(10), Text("b")])", R"(11: [Integer(11), Text("d")])"}));
    // Key -1 is row id 2^64 - 1: automatic ids then stop rather than wrap onto stored rows.
    insert_ok("t", {Value::integer(-1), Value::text("z")});
    // After row id 2^64 - 1 is stored, a Null key cannot be given a new automatic id.
    EXPECT_EQ(error_of(insert("t", {Value::null(), Value::text("y")})),
              "Constraint violation: Row id space of table 't' is exhausted");
    // An explicit free key is still accepted after automatic ids have run out.
    insert_ok("t", {Value::integer(12), Value::text("x")});
    // The message reports the key as its unsigned row id.
    EXPECT_EQ(error_of(insert("t", {Value::integer(-1), Value::text("w")})),
              "Constraint violation: UNIQUE constraint failed: t.id (key 18446744073709551615 already exists)");
}

// A multi-row INSERT plans its table once; its rows, postings (plain column and a path inside
// one), vectors and RETURNING rows are those of the same rows inserted one by one.
TEST_F(RowChanges, MultiRowInsertMatchesOneRowInserts) {
    // Two identical tables: "one" is filled by single-row inserts and "many" by one multi-row
    // insert.
    for (const char* name : {"one", "many"}) {
        create(name, {col("id", DataType::integer(), true), col("tag", DataType::text()), col("doc", DataType::text()),
                      col("v", DataType::vector(2))});
        index(std::string(name) + "_tag", name, "tag");
        index(std::string(name) + "_path", name, "doc.a");
    }
    auto row = [](Value id, const char* tag, const char* doc, Value v) {
        return std::vector<Value>{std::move(id), Value::text(tag), Value::text(doc), std::move(v)};
    };
    // Trace: key 3, then Null takes 4, then "9" gives 9, then the second key 3 is ignored, then
    // Null takes 10. Four rows are stored.
    const std::vector<std::vector<Value>> given = {
        row(Value::integer(3), "red", R"({"a":1})", Value::vector({1, 0})),
        row(Value::null(), "red", R"({"a":2})", Value::null()),
        row(Value::text("9"), "blue", "not json", Value::vector({0, 1})),
        row(Value::integer(3), "green", R"({"a":1})", Value::null()),  // ignored: key 3 is taken
        row(Value::null(), "blue", R"({"a":"x"})", Value::null()),
    };
    const Names returning = std::vector<std::string>{"id", "tag"};
    RowChangeResult one_by_one;
    for (const std::vector<Value>& values : given) {
        Result<RowChangeResult> r = execute_insert(state, pager, "one", std::nullopt, values, ConflictAction::ignore(), returning);
        ASSERT_TRUE(r.ok()) << r.error().message();
        one_by_one.count += r->count;
        for (Row& returned : r->rows) one_by_one.rows.push_back(std::move(returned));
    }
    Result<RowChangeResult> many =
        execute_insert_rows(state, pager, "MANY", std::nullopt, given, ConflictAction::ignore(), returning);
    ASSERT_TRUE(many.ok()) << many.error().message();
    EXPECT_EQ(many->count, 4u);
    EXPECT_EQ(many->count, one_by_one.count);
    ASSERT_EQ(many->rows.size(), one_by_one.rows.size());
    for (size_t i = 0; i < many->rows.size(); ++i) EXPECT_EQ(debug_values(many->rows[i].values), debug_values(one_by_one.rows[i].values));
    EXPECT_EQ(rows("many"), rows("one"));
    EXPECT_EQ(rows("many").size(), 4u);
    EXPECT_EQ(buckets("many_tag"), buckets("one_tag"));
    EXPECT_EQ(buckets("many_path"), buckets("one_path"));
    // Three path postings come from the kept rows' "a" values 1, 2 and "x". The "not json" row and
    // the ignored row add none.
    EXPECT_EQ(buckets("many_path").size(), 3u);
    // Only rows 3 and 9 carried vectors, so both indexes should hold the same two ids.
    EXPECT_EQ(vector_ids("many"), vector_ids("one"));

    // The first failing row ends the statement with its own message.
    const std::vector<std::vector<Value>> failing = {row(Value::integer(20), "ok", "", Value::null()),
                                                     row(Value::integer(20), "again", "", Value::null())};
    EXPECT_EQ(error_of(execute_insert_rows(state, pager, "many", std::nullopt, failing, {}, std::nullopt)),
              "Constraint violation: UNIQUE constraint failed: many.id (key 20 already exists)");
    // An unknown table fails before any row is tried.
    EXPECT_EQ(error_of(execute_insert_rows(state, pager, "nope", std::nullopt, failing, {}, std::nullopt)),
              "Table 'nope' does not exist");
}

TEST_F(RowChanges, InsertTextKeyAndColumnListAndRefusals) {
    // The table is created as "Docs" and reached below as "docs".
    create("Docs", {col("k", DataType::text(), true), col("score", DataType::real()), col("n", DataType::integer(), false, true)});
    insert_ok("docs", {Value::text("a"), Value::integer(1), Value::integer(0)});
    insert_ok("docs", {Value::text("a"), Value::null(), Value::integer(0)});  // TEXT keys are not unique
    // The list names n twice, in two cases. The later value wins, so n is 2 and score is 3. Column
    // k is not listed and so starts as Null.
    Result<RowChangeResult> listed = insert("docs", {Value::integer(1), Value::integer(2), Value::integer(3)}, {},
                                           std::vector<std::string>{"N", "n", "SCORE"}, std::vector<std::string>{"*"});
    ASSERT_TRUE(listed.ok()) << listed.error().message();
    ASSERT_EQ(listed->rows.size(), 1u);
    // With "*", RETURNING gives every column in table order, whatever order the column list used.
    EXPECT_EQ(listed->rows[0].column_names(), (std::vector<std::string>{"k", "score", "n"}));
    // A Null key is filled from the row id, then converted to the key column's type.
    EXPECT_EQ(debug_values(listed->rows[0].values), R"([Text("3"), Real(3.0), Integer(2)])");
    // The row stored from the column list is the third, which is why its key became "3".
    EXPECT_EQ(rows("Docs").size(), 3u);

    struct Case {
        std::vector<Value> values;
        Names columns;
        const char* message;
    };
    const Case cases[] = {
        {{Value::text("a")}, std::nullopt, "SQL syntax error: INSERT requires 3 values, got 1"},
        {{Value::text("a")}, std::vector<std::string>{"k", "n"}, "SQL syntax error: Column count does not match value count in INSERT"},
        {{Value::text("a")}, std::vector<std::string>{"x"}, "Database corrupted: Unknown column: x"},
        {{Value::text("a"), Value::text("abc"), Value::null()}, std::nullopt, "Constraint violation: docs.score: Cannot convert text 'abc' to REAL"},
        {{Value::text("a"), Value::real(1), Value::null()}, std::nullopt, "Constraint violation: NOT NULL constraint failed: docs.n"},
        // Every conversion comes before the first NOT NULL test.
        {{Value::blob({1}), Value::real(1), Value::null()}, std::nullopt, "Constraint violation: docs.k: Invalid value Blob([1]) for TEXT column"},
    };
    // Each case is refused, and the row count checked after shows none of them stored anything.
    for (const Case& c : cases) EXPECT_EQ(error_of(insert("docs", c.values, {}, c.columns)), c.message);
    EXPECT_EQ(error_of(insert("nope", {})), "Table 'nope' does not exist");
    EXPECT_EQ(rows("Docs").size(), 3u);
}

TEST_F(RowChanges, ConflictActionsKeepPostingsVectorsAndHistoryInStep) {
    // The last argument makes the table versioned, so each change below also writes history.
    create("t", {col("id", DataType::integer(), true), col("tag", DataType::text()), col("v", DataType::vector(2))}, true);
    // The index is declared on "T" yet covers "t", because table names resolve without regard to
    // case.
    index("by_tag", "T", "tag");
    insert_ok("t", {Value::integer(1), Value::text("red"), Value::vector({1, 0})});
    EXPECT_EQ(buckets("by_tag"), std::vector<std::string>{R"({"entries":[{"value":{"Text":"red"},"row_ids":[1]}]})"});

    // With ignore, a taken key gives a count of zero and no RETURNING row.
    Result<RowChangeResult> ignored = insert("t", {Value::integer(1), Value::text("x"), Value::null()}, ConflictAction::ignore(),
                                            std::nullopt, std::vector<std::string>{"*"});
    ASSERT_TRUE(ignored.ok());
    EXPECT_EQ(ignored->count, 0u);
    EXPECT_TRUE(ignored->rows.empty());

    // REPLACE keeps row id 1. The posting moves from red to blue, and the Null vector removes id 1
    // from the vector index.
    insert_ok("t", {Value::integer(1), Value::text("blue"), Value::null()}, ConflictAction::replace());
    EXPECT_EQ(buckets("by_tag"), std::vector<std::string>{R"({"entries":[{"value":{"Text":"blue"},"row_ids":[1]}]})"});
    EXPECT_TRUE(vector_ids("t").empty());

    // DO UPDATE keeps the old row but the assignments; a new Integer key moves it.
    Result<RowChangeResult> moved = insert("t", {Value::integer(1), Value::text("ignored"), Value::null()},
                                          ConflictAction::do_update({{"nosuch", Value::integer(1)}, {"ID", Value::text("4")},
                                                                     {"v", Value::text("[0, 1]")}}),
                                          std::nullopt, std::vector<std::string>{"*"});
    ASSERT_TRUE(moved.ok()) << moved.error().message();
    EXPECT_EQ(debug_values(moved->rows[0].values), R"([Integer(4), Text("blue"), Vector([0.0, 1.0])])");
    EXPECT_EQ(rows("t"), std::vector<std::string>{R"(4: [Integer(4), Text("blue"), Vector([0.0, 1.0])])"});
    EXPECT_EQ(buckets("by_tag"), std::vector<std::string>{R"({"entries":[{"value":{"Text":"blue"},"row_ids":[4]}]})"});
    EXPECT_EQ(vector_ids("t"), std::vector<uint64_t>{4});
    // Moving the row to key 4 raises next_row_id to 5.
    EXPECT_EQ(catalog.get_table("t")->next_row_id, 5u);

    // One reading per change: REPLACE and DO UPDATE close and open at the same second.
    const std::vector<std::string> h = history();
    ASSERT_EQ(h.size(), 3u);
    EXPECT_NE(h[0].find(R"("row_id":1,"valid_from":1000,"valid_to":1001,)"), std::string::npos) << h[0];
    EXPECT_NE(h[1].find(R"("row_id":1,"valid_from":1001,"valid_to":1002,)"), std::string::npos) << h[1];
    EXPECT_NE(h[2].find(R"("row_id":4,"valid_from":1002,"valid_to":18446744073709551615,)"), std::string::npos) << h[2];

    insert_ok("t", {Value::integer(2), Value::text("g"), Value::null()});
    // DO UPDATE to a key another row already holds fails with the UNIQUE message.
    EXPECT_EQ(error_of(insert("t", {Value::integer(2), Value::null(), Value::null()}, ConflictAction::do_update({{"id", Value::integer(4)}}))),
              "Constraint violation: UNIQUE constraint failed: t.id (key 4 already exists)");
}

TEST_F(RowChanges, UpdateMovesKeysAndChecksSetNamesFirst) {
    create("t", {col("id", DataType::integer(), true), col("tag", DataType::text()), col("v", DataType::vector(2))});
    index("by_tag", "t", "tag");
    // An unknown SET column fails while the table is still empty, before any row is read.
    EXPECT_EQ(error_of(execute_update(state, pager, "t", {{"zz", Value::integer(1)}}, nullptr, std::nullopt)),
              "Database corrupted: Unknown column in SET: zz");
    insert_ok("t", {Value::integer(1), Value::text("a"), Value::vector({1, 0})});
    insert_ok("t", {Value::integer(2), Value::text("b"), Value::null()});

    // A null condition updates every row, and both rows land in one "c" posting.
    Result<RowChangeResult> all = execute_update(state, pager, "t", {{"tag", Value::text("c")}}, nullptr, std::vector<std::string>{"*"});
    ASSERT_TRUE(all.ok()) << all.error().message();
    EXPECT_EQ(all->count, 2u);
    EXPECT_EQ(buckets("by_tag"), std::vector<std::string>{R"({"entries":[{"value":{"Text":"c"},"row_ids":[1,2]}]})"});

    // Both rows to key 7: the first moves, the second collides.
    EXPECT_EQ(error_of(execute_update(state, pager, "t", {{"id", Value::integer(7)}, {"v", Value::null()}}, nullptr, std::nullopt)),
              "Constraint violation: UNIQUE constraint failed: t.id (key 7 already exists)");
    EXPECT_EQ(rows("t"), (std::vector<std::string>{R"(2: [Integer(2), Text("c"), Null])", R"(7: [Integer(7), Text("c"), Null])"}));
    EXPECT_TRUE(vector_ids("t").empty());  // a non-vector left in the column removes the old id
    EXPECT_EQ(catalog.get_table("t")->next_row_id, 8u);
    EXPECT_EQ(buckets("by_tag"), std::vector<std::string>{R"({"entries":[{"value":{"Text":"c"},"row_ids":[2,7]}]})"});
    // The text converts to a 3-component vector, which the column's 2 dimensions refuse.
    EXPECT_EQ(error_of(execute_update(state, pager, "t", {{"v", Value::text("[1,2,3]")}}, nullptr, std::nullopt)),
              "Vector dimension mismatch: expected 2 dimensions, got 3");
}

TEST_F(RowChanges, VersionedUpdateAndDeleteCloseAtOneReading) {
    create("t", {col("id", DataType::integer(), true), col("x", DataType::integer())}, true);
    insert_ok("t", {Value::integer(1), Value::integer(1)});
    ASSERT_TRUE(execute_update(state, pager, "t", {{"x", Value::integer(2)}}, nullptr, std::nullopt).ok());
    // After this, the delete still closes at 1002, above the update's 1001, so history times do
    // not go back with the clock.
    now = 10;  // clock set back
    Result<RowChangeResult> d = execute_delete(state, pager, "t", nullptr, std::vector<std::string>{"*"});
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->count, 1u);
    EXPECT_EQ(debug_values(d->rows[0].values), "[Integer(1), Integer(2)]");
    // Encodes a row and joins its bytes with commas, the form the history payload takes in its
    // JSON.
    auto bytes = [](std::vector<Value> v) {
        std::vector<uint8_t> rec;
        EXPECT_TRUE(encode_row(v, rec).ok());
        std::string s;
        for (uint8_t b : rec) s += (s.empty() ? "" : ",") + std::to_string(b);
        return s;
    };
    // The update closed version one, and the delete closed version two, with no open version left
    // behind.
    EXPECT_EQ(history(), (std::vector<std::string>{
                             R"({"id":1,"table_name":"t","row_id":1,"valid_from":1000,"valid_to":1001,"payload":[)" +
                                 bytes({Value::integer(1), Value::integer(1)}) + "]}",
                             R"({"id":2,"table_name":"t","row_id":1,"valid_from":1001,"valid_to":1002,"payload":[)" +
                                 bytes({Value::integer(1), Value::integer(2)}) + "]}",
                         }));
    EXPECT_TRUE(rows("t").empty());
}

TEST_F(RowChanges, DeleteEmptiesBucketsAndVectorIndex) {
    create("t", {col("id", DataType::integer(), true), col("tag", DataType::text()), col("v", DataType::vector(2))});
    index("by_tag", "t", "tag");
    // Null keys take ids 1, 2 and 3. Only the first two rows have vectors, which is why the index
    // holds 1 and 2.
    insert_ok("t", {Value::null(), Value::text("a"), Value::vector({1, 0})});
    insert_ok("t", {Value::null(), Value::text("a"), Value::vector({0, 1})});
    insert_ok("t", {Value::null(), Value::null(), Value::null()});
    EXPECT_EQ(vector_ids("t"), (std::vector<uint64_t>{1, 2}));
    Result<RowChangeResult> d = execute_delete(state, pager, "t", nullptr, std::nullopt);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->count, 3u);
    EXPECT_TRUE(buckets("by_tag").empty());
    EXPECT_TRUE(vector_ids("t").empty());
    // The table is not versioned and the state does not version all tables, so a delete leaves no
    // history.
    EXPECT_TRUE(history().empty());
}

TEST_F(RowChanges, NonFiniteVectorIsRefusedAndNeverIndexed) {
    create("t", {col("id", DataType::integer(), true), col("v", DataType::vector(2))});
    index("by_v", "t", "v");
    // The text parses to a vector with a NaN component. The insert is refused, and no posting
    // reaches the index on v.
    EXPECT_EQ(error_of(insert("t", {Value::null(), Value::text("[1, nan]")})), "Constraint violation: Vector components must be finite");
    EXPECT_TRUE(buckets("by_v").empty());
}

TEST_F(RowChanges, RebuildingTheVectorIndexTakesTheStoredRows) {
    // Created as "T" but reached as "t". Row 2 has a Null vector.
    create("T", {col("id", DataType::integer(), true), col("v", DataType::vector(2))});
    insert_ok("t", {Value::null(), Value::vector({1, 0})});
    insert_ok("t", {Value::null(), Value::null()});
    insert_ok("t", {Value::null(), Value::vector({0, 1})});
    // Dropping the map forces rebuild_vector_index to read every id back from the stored rows.
    vectors.clear();
    ASSERT_TRUE(rebuild_vector_index(catalog, vectors, pager, "t").ok());
    // Row 2 has no vector and is passed over, leaving ids 1 and 3.
    EXPECT_EQ(vector_ids("t"), (std::vector<uint64_t>{1, 3}));
}

// Each row's values, or a failure.
std::vector<std::string> row_lines(const Result<std::vector<Row>>& rows) {
    std::vector<std::string> out;
    EXPECT_TRUE(rows.ok()) << rows.error().message();
    if (rows.ok())
        for (const Row& r : *rows) out.push_back(debug_values(r.values));
    return out;
}

// The stored buckets of an index, in key order.
std::vector<std::string> stored_buckets(const Database& db, const char* index) {
    std::vector<std::string> out;
    db.with_locked_state([&](Pager& pager, Executor& e) {
        Result<std::vector<LeafCell>> cells = btree_scan(pager, e.catalog.get_index(index)->root_page);
        EXPECT_TRUE(cells.ok());
        for (const LeafCell& c : *cells) out.emplace_back(c.payload.begin(), c.payload.end());
    });
    return out;
}

// A range DELETE takes a leaf's rows out while its walk stands on the leaf, and a DELETE by keys
// stays on the last leaf while its keys do. Both must end as the same rows deleted one at a time:
// the same RETURNING rows in order, the same rows left and the same index buckets, over many
// leaves and rows with overflow chains.
TEST(RowChangesByLeaf, RangeDeleteEndsAsDeletesByKey) {
    // Builds the same 600 rows on every call. Every 50th body is 3000 characters, long enough to
    // need overflow chains. Tags cycle g0 to g6 by id % 7.
    auto open = [] {
        Result<Database> db = Database::open_in_memory();
        EXPECT_TRUE(db.ok());
        EXPECT_TRUE(db->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, tag TEXT, body TEXT)").ok());
        EXPECT_TRUE(db->execute("CREATE INDEX t_tag ON t (tag)").ok());
        for (int id = 1; id <= 600; ++id) {
            const std::string body(id % 50 == 0 ? 3000 : 20 + id % 30, static_cast<char>('a' + id % 26));
            const std::string sql = fmt::format("INSERT INTO t VALUES ({}, 'g{}', '{}')", id, id % 7, body);
            EXPECT_TRUE(db->execute(sql).ok()) << sql;
        }
        return std::move(*db);
    };
    Database by_range = open(), by_key = open();
    const std::vector<std::string> returned =
        row_lines(by_range.query("DELETE FROM t WHERE id BETWEEN 37 AND 540 AND tag <> 'g3' RETURNING id, tag"));
    std::vector<std::string> one_by_one;
    for (int id = 37; id <= 540; ++id) {
        // Skips exactly the rows the range condition refuses by tag, so both databases delete the
        // same rows.
        if (id % 7 == 3) continue;
        for (std::string& line : row_lines(by_key.query(fmt::format("DELETE FROM t WHERE id = {} RETURNING id, tag", id))))
            one_by_one.push_back(std::move(line));
    }
    ASSERT_EQ(returned.size(), 432u);
    EXPECT_EQ(returned, one_by_one);
    EXPECT_EQ(row_lines(by_range.query("SELECT * FROM t")), row_lines(by_key.query("SELECT * FROM t")));
    EXPECT_EQ(stored_buckets(by_range, "t_tag"), stored_buckets(by_key, "t_tag"));
    // The same keys as one IN list, many on each leaf, with keys that are absent.
    Database by_list = open();
    // Keys 0 and 9999 do not exist, so the list mixes absent keys with present ones.
    std::string list = "0, 9999";
    for (int id = 37; id <= 540; ++id) list += fmt::format(", {}", id);
    EXPECT_EQ(row_lines(by_list.query(fmt::format("DELETE FROM t WHERE id IN ({}) AND tag <> 'g3' RETURNING id, tag", list))),
              returned);
    EXPECT_EQ(row_lines(by_list.query("SELECT * FROM t")), row_lines(by_key.query("SELECT * FROM t")));
    EXPECT_EQ(stored_buckets(by_list, "t_tag"), stored_buckets(by_key, "t_tag"));
}

// An UPDATE by one key rewrites the row on the leaf its read reached; an IN list of two keys (one
// absent) takes the general way. Both must end alike: the same RETURNING rows, rows and buckets,
// whether the row keeps its id, moves, grows past its leaf's room or keeps its indexed value.
TEST(RowChangesByLeaf, UpdateByOneKeyEndsAsTheGeneralWay) {
    auto open = [] {
        Result<Database> db = Database::open_in_memory();
        EXPECT_TRUE(db.ok());
        EXPECT_TRUE(db->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, tag TEXT, body TEXT)").ok());
        EXPECT_TRUE(db->execute("CREATE INDEX t_tag ON t (tag)").ok());
        for (int id = 1; id <= 400; ++id) {
            // Bodies are short, so most rows share leaves and a grown body must find room
            // elsewhere.
            EXPECT_TRUE(db->execute(fmt::format("INSERT INTO t VALUES ({}, 'g{}', 'b{}')", id, id % 5, id)).ok());
        }
        return std::move(*db);
    };
    Database one_key = open(), general = open();
    for (int id = 3; id <= 400; id += 7) {
        std::string set;
        // id % 4 picks the change. 0 changes the indexed tag. 1 grows the body to as many as 1600
        // characters, or clears it. 2 moves the key by 1000. 3 writes a body of similar size.
        switch (id % 4) {
            case 0: set = fmt::format("tag = 'h{}'", id % 3); break;
            case 1: set = fmt::format("body = '{}'", std::string(static_cast<size_t>(id % 5) * 400, 'x')); break;
            case 2: set = fmt::format("id = {}", id + 1000); break;
            default: set = "body = 'same size'"; break;
        }
        const std::vector<std::string> returned =
            row_lines(one_key.query(fmt::format("UPDATE t SET {} WHERE id = {} RETURNING *", set, id)));
        ASSERT_EQ(returned.size(), 1u);
        EXPECT_EQ(returned,
                  row_lines(general.query(fmt::format("UPDATE t SET {} WHERE id IN ({}, 99999) RETURNING *", set, id))));
    }
    EXPECT_EQ(row_lines(one_key.query("SELECT * FROM t")), row_lines(general.query("SELECT * FROM t")));
    EXPECT_EQ(stored_buckets(one_key, "t_tag"), stored_buckets(general, "t_tag"));
    // A condition that refuses the key's row changes nothing.
    Result<uint64_t> none = one_key.execute("UPDATE t SET tag = 'z' WHERE id = 4 AND tag = 'nope'");
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(*none, 0u);
}

}  // namespace
}  // namespace quorvel
