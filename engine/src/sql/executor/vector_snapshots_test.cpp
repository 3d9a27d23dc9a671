// Vector-index snapshots through a database file, and the exact search a table without an index
// gets.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "btree/btree.h"
#include "btree/walk.h"
#include "database/database.h"
#include "platform/temp_dir.h"
#include "sql/executor/system_tables.h"
#include "sql/executor/vector_search.h"
#include "vector/hnsw/hnsw_index.h"
#include "vector/hnsw/snapshot_json.h"

namespace quorvel {
namespace {

// Opens or creates the database file at `path`; it uses EXPECT rather than ASSERT because gtest's
// ASSERT macros work only in functions returning void.
Database open_file(const std::string& path) {
    Result<Database> db = Database::open(path);
    EXPECT_TRUE(db.ok()) << db.error().message();
    return std::move(*db);
}

// A failing ASSERT here returns only from this helper, so the calling test goes on with a failure
// recorded and the statement text in the message.
void run(const Database& db, const std::string& sql) {
    Result<uint64_t> r = db.execute(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().message();
}

// Gives the first column of each result row as display text, in result order. A failed query
// records a failure and yields an empty list, so any comparison against expected ids fails too.
std::vector<std::string> ids(const Database& db, const std::string& sql) {
    Result<std::vector<Row>> rows = db.query(sql);
    EXPECT_TRUE(rows.ok()) << sql << ": " << rows.error().message();
    std::vector<std::string> out;
    if (rows.ok())
        for (const Row& r : *rows) out.push_back(display_value(r.values.at(0)));
    return out;
}

// Reads the raw bytes of `table`'s record straight from the snapshot system table's B-tree under
// vector_snapshot_key. Gives nullopt when that system table does not exist yet, when the read
// fails, or when no record is stored.
std::optional<std::string> stored_record(Pager& p, Executor& e, std::string_view table) {
    const TableDef* def = e.catalog.get_table(kVectorSnapshotsTable);
    if (!def) return std::nullopt;
    Result<std::optional<std::vector<uint8_t>>> got = btree_get(p, def->root_page, vector_snapshot_key(table));
    if (!got.ok() || !*got) return std::nullopt;
    return std::string((*got)->begin(), (*got)->end());
}

// A table with no VECTOR column has nothing to snapshot. After a commit the catalog still has no
// snapshot table, and the header's snapshot-root word stays 0.
TEST(VectorSnapshots, NoVectorTableMeansNoSnapshotTableAndNoHeaderWord) {
    platform::TempDir dir;
    const Database db = open_file(dir.file("plain.quorv"));
    run(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER)");
    run(db, "BEGIN");
    run(db, "INSERT INTO t (n) VALUES (1)");
    run(db, "COMMIT");
    db.with_locked_state([](Pager& p, Executor& e) {
        EXPECT_FALSE(e.catalog.has_table(kVectorSnapshotsTable));
        EXPECT_EQ(p.header().vector_snapshot_root(), 0u);
    });
}

TEST(VectorSnapshots, CommitWritesOnlyChangedIndexesAndReopenRestoresThem) {
    platform::TempDir dir;
    const std::string path = dir.file("snap.quorv");
    HnswSnapshot saved;
    {
        const Database db = open_file(path);
        run(db, "CREATE TABLE Docs (id INTEGER PRIMARY KEY, v VECTOR(3))");
        run(db, "CREATE TABLE other (id INTEGER PRIMARY KEY, w VECTOR(2))");
        run(db, "BEGIN");
        // Row id i+1 gets [i%7, i%5, 1]; for example, row 35 (i = 34) gets [6,4,1]. Deleting row 7
        // makes the committed index include a removal as well.
        for (int i = 0; i < 40; ++i)
            run(db, "INSERT INTO docs (v) VALUES ('[" + std::to_string(i % 7) + "," + std::to_string(i % 5) + ",1]')");
        run(db, "DELETE FROM docs WHERE id = 7");
        run(db, "COMMIT");
        db.with_locked_state([&](Pager& p, Executor& e) {
            const TableDef* def = e.catalog.get_table(kVectorSnapshotsTable);
            ASSERT_NE(def, nullptr);
            // Committing created the snapshot table, put its root page into the header and emptied
            // the set of changed tables.
            EXPECT_EQ(p.header().vector_snapshot_root(), def->root_page);
            EXPECT_TRUE(e.vector_changes.empty());
            // Asking with "DOCS" still finds the record, so the key does not depend on the name's
            // case, while the record itself names the table "docs".
            std::optional<std::string> text = stored_record(p, e, "DOCS");
            ASSERT_TRUE(text.has_value());
            Result<VectorSnapshotRecord> record = read_vector_snapshot_record(*text);
            ASSERT_TRUE(record.ok()) << record.error().message();
            EXPECT_EQ(record->table_name, "docs");
            saved = e.vector_indexes.at("docs")->snapshot();
            EXPECT_EQ(record->snapshot, saved);
            // The stored fingerprint is what loading compares against the table as it now stands;
            // a mismatch leads to a rebuild.
            EXPECT_EQ(record->table_fingerprint, *table_fingerprint(e.catalog, p, "docs"));
        });

        // A commit that reaches only "other" leaves the record of docs as it was.
        std::string before;
        db.with_locked_state([&](Pager& p, Executor& e) { before = *stored_record(p, e, "docs"); });
        run(db, "BEGIN");
        run(db, "INSERT INTO other (w) VALUES ('[1,2]')");
        db.with_locked_state([&](Pager&, Executor& e) {
            // Inside the open transaction, vector_changes names only the table whose index changed
            // since the last commit.
            EXPECT_EQ(e.vector_changes, (std::set<std::string>{"other"}));
        });
        run(db, "COMMIT");
        db.with_locked_state([&](Pager& p, Executor& e) { EXPECT_EQ(*stored_record(p, e, "docs"), before); });
    }
    // Reopening loads docs from its stored snapshot, so the index equals the saved one exactly.
    const Database db = open_file(path);
    db.with_locked_state([&](Pager&, Executor& e) {
        ASSERT_EQ(e.vector_indexes.count("docs"), 1u);
        EXPECT_EQ(e.vector_indexes.at("docs")->snapshot(), saved);
        EXPECT_TRUE(e.vector_changes.empty()) << "restored indexes count as unchanged";
    });
    // [6,4,1] is row 35's vector and no other row points the same way (ties would make the answer
    // depend on the clock-seeded graph).
    EXPECT_EQ(ids(db, "SELECT id FROM docs ORDER BY v <-> [6, 4, 1] LIMIT 1"), std::vector<std::string>{"35"});
}

// The stale snapshot stays in the file when a statement commits on its own; loading then has to
// see through it.
TEST(VectorSnapshots, LoadRebuildsOnChangedRowsOtherDimensionsAndUnreadableRecords) {
    platform::TempDir dir;
    const Database db = open_file(dir.file("stale.quorv"));
    // Every table starts as VECTOR(2); a, c and d get one row each, while b stays empty.
    run(db, "CREATE TABLE a (id INTEGER PRIMARY KEY, v VECTOR(2))");
    run(db, "CREATE TABLE b (id INTEGER PRIMARY KEY, v VECTOR(2))");
    run(db, "CREATE TABLE c (id INTEGER PRIMARY KEY, v VECTOR(2))");
    run(db, "CREATE TABLE d (id INTEGER PRIMARY KEY, v VECTOR(2))");
    run(db, "BEGIN");
    run(db, "INSERT INTO a (v) VALUES ('[1,0]')");
    run(db, "INSERT INTO c (v) VALUES ('[1,0]')");
    run(db, "INSERT INTO d (v) VALUES ('[1,0]')");
    run(db, "COMMIT");

    run(db, "INSERT INTO a (v) VALUES ('[0,1]')");  // rows changed since the save
    run(db, "DROP TABLE b");                          // empty both times: same fingerprint
    run(db, "CREATE TABLE b (id INTEGER PRIMARY KEY, v VECTOR(3))");
    db.with_locked_state([&](Pager& p, Executor& e) {
        // Writes two records by hand into the snapshot table: text that is not JSON under c's key,
        // and for d a record holding the current snapshot but no fingerprint.
        const uint32_t root = e.catalog.get_table(kVectorSnapshotsTable)->root_page;
        const std::string garbage = "{not json";
        ASSERT_TRUE(btree_insert(p, root, vector_snapshot_key("c"),
                                 std::span(reinterpret_cast<const uint8_t*>(garbage.data()), garbage.size()))
                        .ok());
        VectorSnapshotRecord unfingerprinted{"d", e.vector_indexes.at("d")->snapshot(), std::nullopt};
        const std::string text = vector_snapshot_record_to_json(unfingerprinted);
        ASSERT_TRUE(btree_insert(p, root, vector_snapshot_key("d"),
                                 std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()))
                        .ok());

        // Runs the load step again on the live executor. Each table is rebuilt for a different
        // reason and counts as changed: a's rebuild sees both rows, b's takes three dimensions,
        // and c's gets its single row back from the table.
        ASSERT_TRUE(load_vector_indexes(e, p).ok());
        EXPECT_EQ(e.vector_changes, (std::set<std::string>{"a", "b", "c", "d"}));
        EXPECT_EQ(e.vector_indexes.at("a")->size(), 2u);
        EXPECT_EQ(e.vector_indexes.at("b")->dimensions(), 3u);
        EXPECT_EQ(e.vector_indexes.at("c")->size(), 1u);
    });
    // A three-component vector goes into b's rebuilt index, and the search on a finds row 2, which
    // the stale snapshot lacked.
    run(db, "INSERT INTO b (v) VALUES ('[1,2,3]')");
    EXPECT_EQ(ids(db, "SELECT id FROM a ORDER BY v <-> [0, 1] LIMIT 1"), std::vector<std::string>{"2"});
}

// ROLLBACK restores both the in-memory index and the header word to their state at the last
// commit, and it leaves no table marked as changed.
TEST(VectorSnapshots, RollbackBringsBackTheCommittedIndexAndHeaderWord) {
    platform::TempDir dir;
    const Database db = open_file(dir.file("rollback.quorv"));
    run(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, v VECTOR(2))");
    run(db, "BEGIN");
    run(db, "INSERT INTO t (v) VALUES ('[1,0]')");
    run(db, "COMMIT");
    HnswSnapshot committed;
    uint32_t root = 0;
    db.with_locked_state([&](Pager& p, Executor& e) {
        committed = e.vector_indexes.at("t")->snapshot();
        root = p.header().vector_snapshot_root();
    });
    run(db, "BEGIN");
    run(db, "INSERT INTO t (v) VALUES ('[0,1]')");
    run(db, "ROLLBACK");
    db.with_locked_state([&](Pager& p, Executor& e) {
        EXPECT_EQ(e.vector_indexes.at("t")->snapshot(), committed);
        EXPECT_EQ(p.header().vector_snapshot_root(), root);
        EXPECT_TRUE(e.vector_changes.empty());
    });
}

// With a dropped, b is the only VECTOR column left. Row 1's b is [0,0,1] and row 2's is [1,0,0],
// and the nearest row is right both before and after reopening.
TEST(VectorSnapshots, DroppingTheIndexedColumnMovesTheIndexAndTheFileReopens) {
    platform::TempDir dir;
    const std::string path = dir.file("drop.quorv");
    {
        const Database db = open_file(path);
        run(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, a VECTOR(2), b VECTOR(3))");
        run(db, "INSERT INTO t (a, b) VALUES ('[1,0]', '[0,0,1]'), ('[0,1]', '[1,0,0]')");
        run(db, "ALTER TABLE t DROP COLUMN a");
        EXPECT_EQ(ids(db, "SELECT id FROM t ORDER BY b <-> [1, 0, 0] LIMIT 1"), std::vector<std::string>{"2"});
    }
    const Database db = open_file(path);
    EXPECT_EQ(ids(db, "SELECT id FROM t ORDER BY b <-> [0, 0, 1] LIMIT 1"), std::vector<std::string>{"1"});
}

// A table with a VECTOR column but no index in the map is measured row by row.
TEST(VectorSearchExact, OrdersByDistanceKeepsTiesInRowOrderAndSkipsNullVectors) {
    Result<Database> db = Database::open_in_memory();
    ASSERT_TRUE(db.ok());
    run(*db, "CREATE TABLE t (id INTEGER PRIMARY KEY, v VECTOR(2))");
    // Ids 1 to 5 get [0,1], [1,0], NULL, [0,2] and [1,1]. Row 3's NULL vector yields no hit, so id
    // 3 is absent from every result.
    run(*db, "INSERT INTO t (v) VALUES ('[0,1]'), ('[1,0]'), (NULL), ('[0,2]'), ('[1,1]')");
    db->with_locked_state([](Pager&, Executor& e) { e.vector_indexes.clear(); });
    EXPECT_EQ(ids(*db, "SELECT id FROM t ORDER BY v <-> [0, 1]"), (std::vector<std::string>{"1", "4", "5", "2"}));
    // The filter removes row 1 before ranking, and LIMIT 2 then keeps the nearest two of the rows
    // that remain.
    EXPECT_EQ(ids(*db, "SELECT id FROM t WHERE id > 1 ORDER BY v <-> [0, 1] LIMIT 2"),
              (std::vector<std::string>{"4", "5"}));
    // No length or finiteness check here: every row is at distance 1.0, so row order stands.
    EXPECT_EQ(ids(*db, "SELECT id FROM t ORDER BY v <-> '[NaN, 1]'"), (std::vector<std::string>{"1", "2", "4", "5"}));
    // A query with three components against two-component rows raises no error; every row ties, so
    // row order decides again.
    EXPECT_EQ(ids(*db, "SELECT id FROM t ORDER BY v <-> [0, 1, 0]"), (std::vector<std::string>{"1", "2", "4", "5"}));
    EXPECT_TRUE(ids(*db, "SELECT id FROM t ORDER BY v <-> [0, 1] LIMIT 0").empty());
}

// A hit's selected columns are read from its leaf cell: the overflow pages that hold the rest of
// a long vector are read only for a column that lies there (here proved by damaging them).
TEST(VectorSearchHits, SelectedColumnsBeforeTheVectorNeedNoOverflowPage) {
    Result<Database> db = Database::open_in_memory();
    ASSERT_TRUE(db.ok());
    // VECTOR(1500) makes each row too long for its leaf cell; note sits before the vector and tail
    // after it.
    run(*db, "CREATE TABLE t (id INTEGER PRIMARY KEY, note TEXT, v VECTOR(1500), tail TEXT)");
    // Row k points along axis k; the query is nearest row 2, then row 1.
    auto vector_text = [](std::vector<std::pair<size_t, int>> set) {
        std::vector<int> components(1500, 0);
        for (auto [axis, x] : set) components[axis] = x;
        std::string v = "[";
        for (size_t i = 0; i < components.size(); ++i) v += (i ? "," : "") + std::to_string(components[i]);
        return v + "]";
    };
    for (size_t id = 1; id <= 3; ++id) {
        run(*db, "INSERT INTO t VALUES (" + std::to_string(id) + ", 'note" + std::to_string(id) + "', " +
                     vector_text({{id, 1}}) + ", 'tail" + std::to_string(id) + "')");
    }
    // This is the shared suffix of the queries below; LIMIT 2 leaves row 3 out.
    const std::string near_two = "ORDER BY v <-> " + vector_text({{1, 1}, {2, 2}}) + " LIMIT 2";
    EXPECT_EQ(ids(*db, "SELECT tail FROM t " + near_two), (std::vector<std::string>{"tail2", "tail1"}));
    // Before the damage, SELECT * reads the whole vector through the overflow chain: row 2 comes
    // first with 1500 components, and component 2 equals 1.
    Result<std::vector<Row>> whole = db->query("SELECT * FROM t " + near_two);
    ASSERT_TRUE(whole.ok()) << whole.error().message();
    ASSERT_EQ(whole->size(), 2u);
    ASSERT_TRUE(whole->at(0).values.at(2).is_vector());
    EXPECT_EQ(whole->at(0).values.at(2).vector_value().size(), 1500u);
    EXPECT_EQ(whole->at(0).values.at(2).vector_value().at(2), 1.0f);
    EXPECT_EQ(display_value(whole->at(0).values.at(3)), "tail2");

    // Damage row 2's overflow chain.
    db->with_locked_state([](Pager& p, Executor& e) {
        const TableDef* def = e.catalog.get_table("t");
        ASSERT_NE(def, nullptr);
        // get_local passes row 2's leaf-cell bytes and its first overflow page number to the
        // callback, which keeps only the page number.
        BtreePointReader reader(p, def->root_page);
        uint32_t overflow = 0;
        auto found = reader.get_local(2, [&](std::span<const uint8_t>, uint32_t first) -> Result<bool> {
            overflow = first;
            return true;
        });
        ASSERT_TRUE(found.ok() && found->has_value());
        ASSERT_NE(overflow, 0u);
        // Overwrites that overflow page with one repeated byte inside its own pager transaction,
        // so every later read of the page sees the damaged content.
        ASSERT_TRUE(p.begin().ok());
        ASSERT_TRUE(p.write_page(overflow, std::vector<uint8_t>(p.page_size(), 0xEE)).ok());
        ASSERT_TRUE(p.commit().ok());
    });
    // id and note still come back because they are read from the leaf cell. tail and * need the
    // damaged overflow page, so those queries fail.
    EXPECT_EQ(ids(*db, "SELECT id FROM t " + near_two), (std::vector<std::string>{"2", "1"}));
    EXPECT_EQ(ids(*db, "SELECT note FROM t " + near_two), (std::vector<std::string>{"note2", "note1"}));
    EXPECT_FALSE(db->query("SELECT tail FROM t " + near_two).ok());
    EXPECT_FALSE(db->query("SELECT * FROM t " + near_two).ok());
}

}  // namespace
}  // namespace quorvel
