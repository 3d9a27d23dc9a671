/*
 * Runs SELECT statements end to end through Database::query over an in-memory database and
 * compares the answers, rendered as name=value lines, with expected text. The fixture writes
 * tables, views and history versions straight through the pager, the catalog and the B-tree under
 * with_locked_state, each in its own begin and commit. That way a test chooses the stored row ids
 * and can leave rows that disagree with their keys or indexes. Tests cover sources, scans with
 * WHERE, GROUP BY, ORDER BY and LIMIT, joins, primary-key and index lookups, aggregates, AS OF
 * reads and the refusal of non-queries. Joins and ordered slices are checked against a nested loop
 * or the full sort over the same rows.
 */
#include "sql/executor/select.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

#include "btree/btree.h"
#include "btree/page.h"
#include "database/database.h"
#include "pager/pager.h"
#include "sql/catalog/catalog.h"
#include "sql/codec/row_codec.h"
#include "sql/executor/executor.h"
#include "sql/executor/row_history.h"

namespace quorvel {
namespace {

// Tables written straight through the catalog and the B-tree, rows under the given row ids.
class SelectTest : public ::testing::Test {
protected:
    // Opens a new in-memory database. The join test calls this again each round, and emplace
    // replaces the previous database, so tables a and b can be made afresh.
    void SetUp() override {
        Result<Database> opened = Database::open_in_memory();
        ASSERT_TRUE(opened.ok());
        db_.emplace(std::move(*opened));
    }

    // Builds a table by hand. A fresh root page is allocated, zeroed to the page size and set up
    // as a table leaf, and the definition is registered with that root. Each row is then encoded
    // and inserted under its given row id, which need not equal its key value. All of it is one
    // pager transaction, committed at the end.
    void add_table(const std::string& name, std::vector<ColumnDef> columns,
                   std::vector<std::pair<uint64_t, std::vector<Value>>> rows) {
        Status s = db_->with_locked_state([&](Pager& pager, Executor& e) -> Status {
            QV_TRY(pager.begin());
            QV_ASSIGN_OR_RETURN(uint32_t root, pager.allocate_page());
            std::vector<uint8_t> page(pager.page_size(), 0);
            QV_TRY(init_table_leaf_page(page, root));
            QV_TRY(pager.write_page(root, page));
            TableDef def;
            def.name = name;
            def.columns = columns;
            def.root_page = root;
            QV_TRY(e.catalog.create_table(pager, def));
            for (auto& [id, values] : rows) {
                std::vector<uint8_t> record;
                QV_TRY(encode_row(values, record));
                QV_TRY(btree_insert(pager, root, id, record));
            }
            return pager.commit();
        });
        ASSERT_TRUE(s.ok()) << s.error().message();
    }

    // Sets the catalog entry's system_versioning flag in place, with no pager transaction.
    void mark_versioned(const std::string& name) {
        db_->with_locked_state([&](Pager&, Executor& e) { e.catalog.get_table_mut(name)->system_versioning = true; });
    }

    // One version of a row, as the history writers store it.
    void add_version(const std::string& table, uint64_t row_id, std::vector<Value> values, uint64_t from,
                     uint64_t to = TemporalRecord::kOpen) {
        // Encodes the values and appends them as one version of row_id with the given from and to
        // times; the default to of kOpen leaves the version current. The table name goes through
        // as written, and the tests pass it in mixed cases.
        Status s = db_->with_locked_state([&](Pager& pager, Executor& e) -> Status {
            QV_TRY(pager.begin());
            std::vector<uint8_t> record;
            QV_TRY(encode_row(values, record));
            QV_TRY(append_temporal_record(e.catalog, pager, table, row_id, record, from, to));
            return pager.commit();
        });
        ASSERT_TRUE(s.ok()) << s.error().message();
    }

    void add_view(const std::string& name, const std::string& sql) {
        // Stores only the view's name and SQL text; the query is not checked here, only when the
        // view is read.
        Status s = db_->with_locked_state([&](Pager& pager, Executor& e) -> Status {
            QV_TRY(pager.begin());
            ViewDef v;
            v.name = name;
            v.query_sql = sql;
            QV_TRY(e.catalog.create_view(pager, v));
            return pager.commit();
        });
        ASSERT_TRUE(s.ok()) << s.error().message();
    }

    // Rows as lines of "name=value" joined by ", "; or the error message.
    std::string query(const std::string& sql) {
        Result<std::vector<Row>> rows = db_->query(sql);
        // A failed query becomes a single "error: " text with no trailing newline.
        if (!rows.ok()) return "error: " + rows.error().message();
        std::string out;
        for (const Row& r : *rows) {
            for (size_t i = 0; i < r.values.size(); ++i) {
                if (i) out += ", ";
                // display_value gives plain text such as NULL, 1 or a, without the kind that the
                // stage tests show.
                out += r.column_names().at(i) + "=" + display_value(r.values[i]);
            }
            out += "\n";
        }
        return out;
    }

    // Held in an optional so SetUp can open it after construction and replace it later.
    std::optional<Database> db_;
};

// The third argument marks the primary key; the fourth ColumnDef field is always false here.
ColumnDef col(const char* name, DataType t, bool pk = false) { return ColumnDef{name, t, pk, false}; }

TEST_F(SelectTest, SourcesWithoutFromTableViewAndMissing) {
    add_table("t", {col("id", DataType::integer(), true), col("name", DataType::text())},
              {{1, {Value::integer(1), Value::text("a")}}, {2, {Value::integer(2), Value::text("b")}}});
    // Without FROM, a literal item is named by its text, and a name with no source reads NULL.
    EXPECT_EQ(query("SELECT 1, x"), "1=1, x=NULL\n");
    EXPECT_EQ(query("SELECT * FROM t"), "id=1, name=a\nid=2, name=b\n");
    EXPECT_EQ(query("SELECT * FROM nope"), "error: Table 'nope' does not exist");

    add_view("v", "SELECT name FROM t ORDER BY id DESC");
    EXPECT_EQ(query("SELECT * FROM v WHERE name = 'a'"), "name=a\n");
    // The view name matches whatever the case. The view's own ORDER BY id DESC gives b then a, so
    // OFFSET 1 leaves a.
    EXPECT_EQ(query("SELECT name FROM V LIMIT 1 OFFSET 1"), "name=a\n");
    // A view naming itself is stored, and reading it stops at a nesting limit with a syntax error.
    add_view("loop", "SELECT * FROM loop");
    EXPECT_EQ(query("SELECT * FROM loop"), "error: SQL syntax error: View 'loop' is nested too deeply");
}

TEST_F(SelectTest, ScanWhereGroupOrderAndLimit) {
    add_table("t", {col("id", DataType::integer(), true), col("dept", DataType::text()), col("x", DataType::integer())},
              {{1, {Value::integer(1), Value::text("a"), Value::integer(5)}},
               {2, {Value::integer(2), Value::text("b"), Value::integer(3)}},
               {3, {Value::integer(3), Value::text("a"), Value::null()}},
               {4, {Value::integer(4), Value::text("c"), Value::integer(1)}}});
    // Worked: x > 2 keeps ids 1 (x 5) and 2 (x 3); OFFSET 1 skips id 1, and LIMIT 1 gives id 2.
    EXPECT_EQ(query("SELECT id FROM t WHERE x > 2 LIMIT 1 OFFSET 1"), "id=2\n");
    // id < 4 keeps rows 1 to 3 with x values 5, 3 and Null: COUNT(*) is 3, COUNT(x) is 2, and SUM
    // is 5 + 3 = 8 under its alias.
    EXPECT_EQ(query("SELECT COUNT(*), COUNT(x), SUM(x) AS s FROM t WHERE id < 4"),
              "COUNT(*)=3, COUNT(x)=2, s=8\n");
    // HAVING finds the count by its alias: a has 2 rows, b and c have one each.
    EXPECT_EQ(query("SELECT dept, COUNT(*) AS n FROM t GROUP BY dept HAVING n > 1"), "dept=a, n=2\n");
    // Descending puts 5 and 3 ahead of 1 and the Null, so LIMIT 2 gives ids 1 and 2.
    EXPECT_EQ(query("SELECT id FROM t ORDER BY x DESC LIMIT 2"), "id=1\nid=2\n");
    EXPECT_EQ(query("SELECT DISTINCT dept FROM t ORDER BY dept DESC"), "dept=c\ndept=b\ndept=a\n");
}

TEST_F(SelectTest, JoinsOnEitherSideWithWhereOnTheJoinedTable) {
    add_table("a", {col("id", DataType::integer(), true), col("y", DataType::integer())},
              {{1, {Value::integer(1), Value::integer(5)}}, {2, {Value::integer(2), Value::integer(6)}}});
    add_table("b", {col("aid", DataType::integer()), col("y", DataType::integer())},
              {{1, {Value::integer(2), Value::integer(5)}}, {2, {Value::integer(2), Value::integer(7)}},
               {3, {Value::integer(9), Value::integer(8)}}});
    // Only a.id 2 meets b.aid 2, which two b rows hold; b.aid 9 meets nothing, and an inner join
    // drops it.
    EXPECT_EQ(query("SELECT * FROM a JOIN b ON a.id = b.aid"),
              "a.id=2, a.y=6, b.aid=2, b.y=5\na.id=2, a.y=6, b.aid=2, b.y=7\n");
    EXPECT_EQ(query("SELECT a.id, b.y FROM a JOIN b ON b.aid = a.id WHERE b.y = 7"), "a.id=2, b.y=7\n");
    EXPECT_EQ(query("SELECT a.id, b.aid FROM a LEFT JOIN b ON a.id = b.aid LIMIT 1"), "a.id=1, b.aid=NULL\n");
    // Worked FULL order: a's rows come first, in order: (1, NULL) unmatched, then (2, 2) twice.
    // b's unmatched (NULL, 9) comes last, so OFFSET 3 leaves only that row.
    EXPECT_EQ(query("SELECT a.id, b.aid FROM a FULL JOIN b ON a.id = b.aid OFFSET 3"), "a.id=NULL, b.aid=9\n");
    // A RIGHT join keeps all three b rows, matched or not.
    EXPECT_EQ(query("SELECT COUNT(*) FROM a RIGHT JOIN b ON a.id = b.aid"), "COUNT(*)=3\n");
    EXPECT_EQ(query("SELECT * FROM a JOIN zz ON a.id = zz.x"), "error: Table 'zz' does not exist");

    // A view's rows join in the FROM table's place, under "{view}.{col}", and group like a table's.
    add_view("va", "SELECT id, y FROM a");
    EXPECT_EQ(query("SELECT va.id, b.y FROM va JOIN b ON va.id = b.aid"), "va.id=2, b.y=5\nva.id=2, b.y=7\n");
    // va.id 1 has no b row, yet its padded row counts 1.
    EXPECT_EQ(query("SELECT va.id, COUNT(*) FROM va LEFT JOIN b ON va.id = b.aid GROUP BY va.id"),
              "va.id=1, COUNT(*)=1\nva.id=2, COUNT(*)=2\n");
}

TEST_F(SelectTest, PrimaryKeyLookupAgreesWithTheScan) {
    // Row 3 is stored under row id 3 with key 30: the lookup must not return it for id = 3.
    add_table("t", {col("id", DataType::integer(), true), col("x", DataType::text())},
              {{1, {Value::integer(1), Value::text("a")}}, {2, {Value::integer(2), Value::text("b")}},
               {3, {Value::integer(30), Value::text("c")}}});
    struct Case {
        const char* sql;
        const char* expected;
    };
    // ID matches id whatever the case, and t.id is the same column qualified. A Text '2' meets no
    // Integer key. COUNT(*) over a missing key answers 0, not an empty result.
    const Case cases[] = {
        {"SELECT x FROM t WHERE id = 2", "x=b\n"},
        {"SELECT * FROM t WHERE ID = 2", "id=2, x=b\n"},
        {"SELECT x FROM t WHERE id = 7", ""},
        {"SELECT x FROM t WHERE id = 3", ""},
        {"SELECT x FROM t WHERE id = 30", ""},  // the lookup reads row id 30 only
        {"SELECT x FROM t WHERE id = 2 LIMIT 0", ""},
        {"SELECT x FROM t WHERE id = 2 OFFSET 1", ""},
        {"SELECT x FROM t WHERE t.id = 2", "x=b\n"},
        {"SELECT x FROM t WHERE id = '2'", ""},
        {"SELECT COUNT(*) FROM t WHERE id = 2", "COUNT(*)=1\n"},
        {"SELECT COUNT(*) FROM t WHERE id = 9", "COUNT(*)=0\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(query(c.sql), c.expected) << c.sql;
}

TEST_F(SelectTest, IndexPathAfterAnalyzeReturnsTheBucketsRowsThatStillMatch) {
    std::vector<std::pair<uint64_t, std::vector<Value>>> rows;
    for (int64_t i = 1; i <= 100; ++i) {
        // Rows 7 and 50 share the name dup; row 3 has score 0.0 and row 4 has -0.0, so the score
        // column holds zeros of both signs.
        const std::string name = i == 7 || i == 50 ? "dup" : "n" + std::to_string(i);
        const double score = i == 3 ? 0.0 : i == 4 ? -0.0 : static_cast<double>(i);
        rows.push_back({static_cast<uint64_t>(i), {Value::integer(i), Value::text(name), Value::real(score)}});
    }
    add_table("t", {col("id", DataType::integer(), true), col("name", DataType::text()), col("score", DataType::real())},
              rows);
    ASSERT_TRUE(db_->execute("CREATE INDEX t_name ON t (name)").ok());
    ASSERT_TRUE(db_->execute("CREATE INDEX t_score ON t (score)").ok());
    // Rewrites a stored row (or removes it) behind the indexes' back.
    auto store = [&](uint64_t id, std::optional<std::vector<Value>> values) {
        Status st = db_->with_locked_state([&](Pager& pager, Executor& e) -> Status {
            const uint32_t root = e.catalog.get_table("t")->root_page;
            QV_TRY(pager.begin());
            if (values) {
                std::vector<uint8_t> record;
                QV_TRY(encode_row(*values, record));
                QV_TRY(btree_insert(pager, root, id, record));
            } else {
                // The removed flag from btree_delete is ignored; the row only has to be gone.
                QV_ASSIGN_OR_RETURN(bool removed, btree_delete(pager, root, id));
                (void)removed;
            }
            return pager.commit();
        });
        ASSERT_TRUE(st.ok()) << st.error().message();
    };
    // Row 60 takes the name without a posting: only a scan finds it, which tells the paths apart.
    store(60, std::vector<Value>{Value::integer(60), Value::text("dup"), Value::real(60)});

    // Without statistics the cost test keeps the scan.
    EXPECT_EQ(query("SELECT id FROM t WHERE name = 'dup'"), "id=7\nid=50\nid=60\n");
    // ANALYZE gathers the statistics the cost test needs, so the equality queries below may take
    // an index.
    ASSERT_TRUE(db_->execute("ANALYZE").ok());
    struct Case {
        const char* sql;
        const char* expected;
    };
    // Through the index, dup gives rows 7 and 50, and LIMIT, OFFSET and DISTINCT act on those two
    // rows: LIMIT 1 keeps 7, and OFFSET 1 keeps 50.
    const Case analysed[] = {
        {"SELECT id FROM t WHERE name = 'dup'", "id=7\nid=50\n"},
        {"SELECT * FROM t WHERE NAME = 'n5'", "id=5, name=n5, score=5\n"},
        {"SELECT id FROM t WHERE name = 'dup' LIMIT 1", "id=7\n"},
        {"SELECT id FROM t WHERE name = 'dup' LIMIT 0", ""},
        {"SELECT id FROM t WHERE name = 'dup' OFFSET 1", "id=50\n"},
        {"SELECT DISTINCT name FROM t WHERE name = 'dup'", "name=dup\n"},
        {"SELECT id FROM t WHERE name = 'none'", ""},
        {"SELECT id FROM t WHERE score = 5.0", "id=5\n"},
        {"SELECT id FROM t WHERE score = 5", "id=5\n"},  // the Integer takes the REAL column's type
        // What keeps the scan: a qualified name, an aggregate, ORDER BY, AND, a signed zero.
        {"SELECT id FROM t WHERE t.name = 'dup'", "id=7\nid=50\nid=60\n"},
        {"SELECT COUNT(*) FROM t WHERE name = 'dup'", "COUNT(*)=3\n"},
        {"SELECT id FROM t WHERE name = 'dup' ORDER BY id DESC", "id=60\nid=50\nid=7\n"},
        {"SELECT id FROM t WHERE name = 'dup' AND id > 0", "id=7\nid=50\nid=60\n"},
        {"SELECT id FROM t WHERE score = 0.0", "id=3\nid=4\n"},
        {"SELECT id FROM t WHERE score = -0.0", "id=3\nid=4\n"},
    };
    for (const Case& c : analysed) EXPECT_EQ(query(c.sql), c.expected) << c.sql;
    // EXPLAIN reports which index the name lookup uses.
    EXPECT_NE(query("EXPLAIN SELECT id FROM t WHERE name = 'dup'").find("USING INDEX t_name"), std::string::npos);

    // A posting whose row changed or went returns nothing.
    store(50, std::vector<Value>{Value::integer(50), Value::text("moved"), Value::real(50)});
    store(7, std::nullopt);
    // Row 60 still has no posting, so the empty answer shows that the index, not a scan, answered.
    // The posting for 50 finds the name moved, and the posting for 7 finds no row.
    EXPECT_EQ(query("SELECT id FROM t WHERE name = 'dup'"), "");
}

TEST_F(SelectTest, AggregateScanAndGatheredRowsAgreeItemForItem) {
    // Values of every kind in one column, written straight to the B-tree.
    add_table("m", {col("id", DataType::integer(), true), col("x", DataType::integer()), col("s", DataType::text())},
              {{1, {Value::integer(100), Value::integer(5), Value::text("b")}},
               {2, {Value::integer(2), Value::real(1.5), Value::null()}},
               {3, {Value::integer(3), Value::null(), Value::text("a")}},
               {4, {Value::integer(4), Value::text("zz"), Value::integer(7)}},
               {5, {Value::integer(5), Value::real(std::nan("")), Value::real(-2.5)}},
               {6, {Value::integer(6), Value::integer(INT64_MAX), Value::blob({1, 2})}}});
    add_table("empty", {col("x", DataType::integer())}, {});
    // Items of every sort: counts of star, a column and constants; sums and averages of a mixed
    // column and of a Text column; a missing column, a scalar function, a plain column, an alias,
    // and MAX over the key.
    const std::string items =
        "COUNT(*), COUNT(x), COUNT(1), COUNT(-1), SUM(x), SUM(1), AVG(x), AVG(1), MIN(x), MAX(x), "
        "MIN(s), MAX(s), SUM(s), AVG(s), COUNT(nocolumn), SUM(nocolumn), UPPER(s), x, COUNT(*) AS n, MAX(id)";
    // Three filters, the last matching no row, over a mixed table and an empty one: six
    // statements, each compared three ways.
    for (const char* where : {"", " WHERE id > 2", " WHERE id > 99"}) {
        for (const char* table : {"m", "empty"}) {
            const std::string base = "SELECT " + items + " FROM " + table + where;
            const std::string scanned = query(base);
            // ORDER BY makes the statement gather its rows first; LIMIT 0 does not cut the one row.
            EXPECT_EQ(query(base + " ORDER BY id"), scanned) << base;
            EXPECT_EQ(query(base + " LIMIT 0 OFFSET 3"), scanned) << base;
            // No item may fail, whatever the kinds in x and s.
            EXPECT_EQ(scanned.find("error"), std::string::npos) << scanned;
        }
    }
    EXPECT_EQ(query("SELECT COUNT(*), COUNT(x), SUM(x), AVG(x), MIN(x), MAX(x) FROM empty"),
              "COUNT(*)=0, COUNT(x)=0, SUM(x)=NULL, AVG(x)=NULL, MIN(x)=NULL, MAX(x)=NULL\n");
    // Worked: row 1's id is 100, so id < 5 keeps rows 2 to 4, and COUNT(1) and SUM(1) give 3. x
    // holds 1.5, Null and "zz", so COUNT(x) is 2. s holds Null, Text a and Integer 7; MIN(s) and
    // MAX(s) both give 7, and the plain column s is NULL.
    EXPECT_EQ(query("SELECT COUNT(1), SUM(1), COUNT(x), MIN(s), MAX(s), s FROM m WHERE id < 5"),
              "COUNT(1)=3, SUM(1)=3, COUNT(x)=2, MIN(s)=7, MAX(s)=7, s=NULL\n");
}

TEST_F(SelectTest, OrderByWithLimitKeepsTheFullSortsFirstRows) {
    // Column k: Integers with ties and Nulls; column m: Integers and Reals mixed (the full sort
    // decides); column s: Texts.
    std::mt19937_64 rng(7);
    std::vector<std::pair<uint64_t, std::vector<Value>>> rows;
    for (int64_t i = 1; i <= 300; ++i) {
        // k is Null one time in six, else 0 to 19, so ties are common.
        Value k = rng() % 6 == 0 ? Value::null() : Value::integer(static_cast<int64_t>(rng() % 20));
        // m mixes Integers 0 to 9 with Reals ending in .5.
        Value m = rng() % 2 ? Value::integer(static_cast<int64_t>(rng() % 10)) : Value::real(static_cast<double>(rng() % 10) + 0.5);
        Value t = Value::text(std::string(1, static_cast<char>('a' + rng() % 8)));
        // Column r: Reals only, with ties, zeros of both signs, NaN and infinities.
        const double reals[] = {-0.0, 0.0, std::nan(""), 1.5, -2.25, HUGE_VAL, -HUGE_VAL, 1.5};
        // r is Null one time in nine; 1.5 appears twice in reals, so it is drawn twice as often as
        // the other values.
        Value r = rng() % 9 == 0 ? Value::null() : Value::real(reals[rng() % 8]);
        rows.push_back({static_cast<uint64_t>(i), {Value::integer(i), k, m, t, r}});
    }
    add_table("o", {col("id", DataType::integer(), true), col("k", DataType::integer()), col("m", DataType::real()),
                    col("s", DataType::text()), col("r", DataType::real())},
              rows);
    // Splits the query text into lines, dropping any text after the last newline. An error, which
    // has no newline, therefore gives no lines, and the empty checks catch it.
    auto lines_of = [&](const std::string& sql) {
        std::vector<std::string> out;
        std::string text = query(sql), line;
        for (char c : text) {
            if (c == '\n') {
                out.push_back(line);
                line.clear();
            } else {
                line += c;
            }
        }
        return out;
    };
    // GROUP BY over the table groups while reading; over a view of it, after gathering: the same
    // groups, values and HAVING either way.
    add_view("ov", "SELECT * FROM o");
    for (const char* tail : {" GROUP BY k", " WHERE id > 40 GROUP BY k", " GROUP BY s, k HAVING COUNT(*) > 2",
                             " GROUP BY m ORDER BY m DESC", " GROUP BY nocolumn"}) {
        const std::string items = "SELECT k, COUNT(*), COUNT(m), SUM(m), AVG(k), MIN(s), MAX(m), s, id, UPPER(s) FROM ";
        // The same statement over the table and over the view must give the same text, and that
        // text must be neither empty nor an error.
        const std::string grouped = query(items + "o" + tail);
        EXPECT_EQ(grouped, query(items + "ov" + tail)) << tail;
        EXPECT_FALSE(grouped.empty() || grouped.starts_with("error")) << tail << grouped;
    }

    for (const char* column : {"k", "m", "s", "r", "nocolumn"}) {
        for (const char* direction : {"", " DESC"}) {
            for (const char* where : {"", " WHERE id > 40"}) {
                // For ORDER BY nocolumn the statement selects k, since there is no column of that
                // name to show.
                const std::string base = std::string("SELECT id, ") + (std::string(column) == "nocolumn" ? "k" : column) +
                                         " FROM o" + where + " ORDER BY " + column + direction;
                const std::vector<std::string> all = lines_of(base);
                ASSERT_FALSE(all.empty()) << base;
                // Worked slices: with id > 40, 260 rows remain, so OFFSET 280 must give none; over
                // all 300 rows, LIMIT 50 OFFSET 280 gives the last 20. LIMIT 0 gives none at any
                // offset.
                for (auto [limit, offset] : {std::pair<size_t, size_t>{10, 0}, {7, 5}, {0, 3}, {50, 280}}) {
                    const std::string sql = base + " LIMIT " + std::to_string(limit) + " OFFSET " + std::to_string(offset);
                    std::vector<std::string> want;
                    // The wanted rows are the slice of the unlimited answer starting at offset, at
                    // most limit rows long.
                    for (size_t i = offset; i < all.size() && i < offset + limit; ++i) want.push_back(all[i]);
                    EXPECT_EQ(lines_of(sql), want) << sql;
                }
            }
        }
    }
}

TEST_F(SelectTest, AsOfReadsTheVersionsVisibleAtThatTime) {
    add_table("plain", {col("id", DataType::integer(), true)}, {});
    // The error names the table as the statement wrote it.
    EXPECT_EQ(query("SELECT * FROM Plain AS OF TIMESTAMP 5"),
              "error: SQL syntax error: Table 'Plain' does not have SYSTEM_VERSIONING enabled. Enable with PRAGMA "
              "time_travel = ON or CREATE TABLE ... WITH (SYSTEM_VERSIONING = TRUE)");

    // A table name with a non-ASCII capital. The reads below find it by lower and upper case too,
    // so the name lookup folds case beyond ASCII.
    add_table("Ärger", {col("id", DataType::integer(), true), col("x", DataType::text()), col("late", DataType::integer())},
              {});
    mark_versioned("Ärger");
    EXPECT_EQ(query("SELECT * FROM ärger AS OF TIMESTAMP 10"), "");  // no history table yet
    // Row 1 inserted at 10 and updated at 20; row 2 inserted at 15, deleted at 30; the versions
    // were written before the column "late" was added.
    add_version("ärger", 1, {Value::integer(1), Value::text("a")}, 10, 20);
    add_version("ÄRGER", 1, {Value::integer(1), Value::text("b")}, 20);
    add_version("Ärger", 2, {Value::integer(2), Value::text("c")}, 15, 30);
    // A version for a name with no table is accepted too.
    add_version("other", 1, {Value::integer(1), Value::text("z")}, 0);
    struct Case {
        const char* sql;
        const char* expected;
    };
    // Versions hold from their from time up to, but not including, their to time. At 19, row 1's
    // [10, 20) and row 2's [15, 30) are both seen. At 20, row 1 has moved to b, and at 30 row 2 is
    // gone.
    const Case cases[] = {
        {"SELECT x FROM ärger AS OF TIMESTAMP 9", ""},
        {"SELECT x FROM ärger AS OF TIMESTAMP 10", "x=a\n"},
        {"SELECT x FROM ärger AS OF TIMESTAMP 19", "x=a\nx=c\n"},
        {"SELECT x FROM ärger AS OF TIMESTAMP 20", "x=b\nx=c\n"},
        {"SELECT x FROM ärger AS OF TIMESTAMP 29", "x=b\nx=c\n"},
        {"SELECT x FROM ärger AS OF TIMESTAMP 30", "x=b\n"},
        {"SELECT * FROM ÄRGER AS OF TIMESTAMP 15 WHERE x = 'c'", "id=2, x=c, late=NULL\n"},
        {"SELECT x FROM ärger AS OF TIMESTAMP 20 ORDER BY x DESC", "x=c\nx=b\n"},
        {"SELECT x FROM ärger AS OF TIMESTAMP 20 WHERE id = 2", "x=c\n"},
        // Any history written lets an unversioned table be read: it has none.
        {"SELECT * FROM plain AS OF TIMESTAMP 5", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(query(c.sql), c.expected) << c.sql;

    // The joined table is read at the same time.
    add_table("side", {col("id", DataType::integer(), true), col("v", DataType::text())}, {});
    add_version("side", 1, {Value::integer(1), Value::text("old")}, 0, 20);
    add_version("side", 1, {Value::integer(1), Value::text("new")}, 20);
    add_version("side", 2, {Value::integer(2), Value::text("two")}, 0);
    // At 19, side row 1 is still old and side row 2 is two, so each ärger row meets the side
    // version of that time.
    EXPECT_EQ(query("SELECT ärger.x, side.v FROM ärger JOIN side ON ärger.id = side.id AS OF TIMESTAMP 19"),
              "ärger.x=a, side.v=old\närger.x=c, side.v=two\n");
    // At 20, row 1 is b on one side and new on the other; row 2's pair (c, two) fails the WHERE.
    EXPECT_EQ(query("SELECT * FROM ärger LEFT JOIN side ON ärger.id = side.id AS OF TIMESTAMP 20 WHERE side.v = 'new'"),
              "ärger.id=1, ärger.x=b, ärger.late=NULL, side.id=1, side.v=new\n");
}

TEST_F(SelectTest, NonQueryKindsAreRefusedOnTheQueryPath) {
    // No table t exists, yet the answer is the refusal naming the statement kind.
    std::string got = query("DROP TABLE t");
    EXPECT_TRUE(got.starts_with("error: SQL syntax error: Non-query statement DropTable")) << got;
    EXPECT_TRUE(got.ends_with(" passed to query()")) << got;
}

// Random small tables joined through the query path by every method it has (key join from either
// side, projected and whole Integer hash joins, Value hash join, WHERE before and after the join,
// OFFSET and LIMIT), each compared with a plain nested loop over the same rows in the promised
// order.
TEST_F(SelectTest, EveryJoinMethodAgreesWithANestedLoop) {
    // Fixed seed, so each of the 120 rounds draws the same tables on every run.
    std::mt19937_64 rng(20261212);
    // Join keys of mixed kinds: Null, Reals 0 to 3, -0.0 or NaN, one-character Texts, and Integers
    // 0 to 4 in three draws of seven.
    auto random_key = [&]() -> Value {
        switch (rng() % 7) {
            case 0: return Value::null();
            case 1: return Value::real(static_cast<double>(rng() % 4));
            case 2: return Value::real(rng() % 2 ? -0.0 : std::nan(""));
            case 3: return Value::text(std::string(1, static_cast<char>('0' + rng() % 4)));
            default: return Value::integer(static_cast<int64_t>(rng() % 5));
        }
    };
    // Payload: Null one time in five, else an Integer from 0 to 4.
    auto small = [&]() { return rng() % 5 == 0 ? Value::null() : Value::integer(static_cast<int64_t>(rng() % 5)); };
    struct Side {
        std::vector<std::vector<Value>> rows;  // id, k, payload
    };
    auto line = [](const std::vector<Value>& values) {
        std::string out;
        for (size_t i = 0; i < values.size(); ++i) out += (i ? " | " : "") + display_value(values[i]);
        return out + "\n";
    };
    // The join keywords and the JoinType each one names, at matching positions.
    const char* type_names[] = {"", "LEFT ", "RIGHT ", "FULL "};
    const JoinType types[] = {JoinType::Inner, JoinType::Left, JoinType::Right, JoinType::Full};

    for (int round = 0; round < 120; ++round) {
        SetUp();
        Side a, b;
        // Each side has 0 to 6 rows, so empty tables are joined too.
        const size_t na = rng() % 7, nb = rng() % 7;
        // Half the rounds start both key columns with Integers, so the Integer join is chosen.
        const bool integers_first = round % 2 == 0;
        // Row ids start at 1 and equal the id column, which the key joins rely on.
        for (size_t i = 0; i < na; ++i)
            a.rows.push_back({Value::integer(static_cast<int64_t>(i + 1)),
                              integers_first && i == 0 ? Value::integer(1) : random_key(), small()});
        for (size_t i = 0; i < nb; ++i)
            b.rows.push_back({Value::integer(static_cast<int64_t>(i + 1)),
                              integers_first && i == 0 ? Value::integer(1) : random_key(), small()});
        auto stored = [](const Side& side) {
            std::vector<std::pair<uint64_t, std::vector<Value>>> rows;
            for (const auto& r : side.rows) rows.push_back({static_cast<uint64_t>(r[0].integer_value()), r});
            return rows;
        };
        add_table("a", {col("id", DataType::integer(), true), col("k", DataType::integer()), col("x", DataType::integer())},
                  stored(a));
        add_table("b", {col("id", DataType::integer(), true), col("k", DataType::integer()), col("y", DataType::integer())},
                  stored(b));
        // Told that b is large, a join through b's primary key reads b by key.
        if (round % 2 == 1) {
            // Only the catalog's statistics for b change; the stored rows stay few.
            db_->with_locked_state([](Pager&, Executor& e) {
                TableStats large;
                large.table_name = "b";
                large.row_count = 1000000;
                large.page_count = 10000;
                e.catalog.set_table_stats("b", large);
            });
        }

        // The Integer method's match: both keys are Integers of equal value, so Real 1.0 never
        // meets Integer 1 under it.
        auto integer_match = [](const Value& l, const Value& r) {
            return l.is_integer() && r.is_integer() && l.integer_value() == r.integer_value();
        };
        // `=`: Null and NaN meet nothing.
        auto value_match = [](const Value& l, const Value& r) { return !l.is_null() && !r.is_null() && l.partial_eq(r); };
        // The oracle: left rows (filtered first when WHERE runs before the join), joined in left
        // order, unmatched right rows last; `cols` picks the output values from (left, right).
        auto nested = [&](JoinType type, size_t lk, size_t rk, const std::function<bool(const std::vector<Value>&)>& early,
                          const std::function<bool(const std::vector<Value>&, const std::vector<Value>&)>& late,
                          const std::function<std::vector<Value>(const std::vector<Value>&, const std::vector<Value>&)>& cols,
                          std::optional<uint64_t> limit, uint64_t offset) {
            std::vector<std::vector<Value>> left;
            for (const auto& r : a.rows)
                if (!early || early(r)) left.push_back(r);
            const std::vector<Value> no_row(3);
            // Mirrors which method the engine picks: INNER or LEFT, both sides non-empty, and the
            // first kept left row and the first b row keyed by Integers. The early filter can
            // change which left row is first, and so which method applies.
            const bool integer_method = (type == JoinType::Inner || type == JoinType::Left) && !left.empty() &&
                                        !b.rows.empty() && left.front()[lk].is_integer() && b.rows.front()[rk].is_integer();
            // Unary plus turns each capture-free lambda into a function pointer, so both arms of
            // the conditional have one type.
            auto match = integer_method ? +integer_match : +value_match;
            std::vector<std::vector<Value>> out;
            std::vector<bool> matched(b.rows.size(), false);
            auto emit = [&](const std::vector<Value>& l, const std::vector<Value>& r) {
                if (!late || late(l, r)) out.push_back(cols(l, r));
            };
            for (const auto& l : left) {
                bool any = false;
                for (size_t j = 0; j < b.rows.size(); ++j) {
                    if (!match(l[lk], b.rows[j][rk])) continue;
                    // Marks b row j as met, for the unmatched pass of RIGHT and FULL joins.
                    any = matched[j] = true;
                    emit(l, b.rows[j]);
                }
                // For LEFT and FULL, a left row that met nothing is padded with three default
                // values, and the late WHERE still judges the padded row.
                if (!any && (type == JoinType::Left || type == JoinType::Full)) emit(l, no_row);
            }
            if (type == JoinType::Right || type == JoinType::Full)
                for (size_t j = 0; j < b.rows.size(); ++j)
                    if (!matched[j]) emit(no_row, b.rows[j]);
            std::string text;
            // OFFSET and LIMIT cut the joined, filtered rows last; with offset 1 and limit 2 over
            // four rows, out[1] and out[2] are kept.
            for (size_t i = offset; i < out.size() && (!limit || i - offset < *limit); ++i) text += line(out[i]);
            return text;
        };
        auto xy = [](const std::vector<Value>& l, const std::vector<Value>& r) { return std::vector<Value>{l[2], r[2]}; };
        auto all = [](const std::vector<Value>& l, const std::vector<Value>& r) {
            std::vector<Value> v = l;
            v.insert(v.end(), r.begin(), r.end());
            return v;
        };
        // Renders the engine's answer in the oracle's format, values only, so the two texts
        // compare directly.
        auto rows_of = [&](const std::string& sql) {
            Result<std::vector<Row>> rows = db_->query(sql);
            if (!rows.ok()) return "error: " + rows.error().message();
            std::string text;
            for (const Row& r : *rows) text += line(r.values);
            return text;
        };
        // LIMIT is absent in half the statements, else 0 to 3; OFFSET 0 to 2 is always written.
        const std::optional<uint64_t> limit = rng() % 2 ? std::optional<uint64_t>(rng() % 4) : std::nullopt;
        const uint64_t offset = rng() % 3;
        const std::string cut = (limit ? " LIMIT " + std::to_string(*limit) : std::string()) + " OFFSET " +
                                std::to_string(offset);
        auto x_above_1 = [](const std::vector<Value>& l) { return l[2].is_integer() && l[2].integer_value() > 1; };

        // Key joins: through a's primary key the rows come in b's order, through b's in a's.
        std::string want;
        // Through a's primary key the b rows lead, each paired with the a row whose id equals its
        // k; a Real k such as 1.0 pairs with nothing here.
        for (const auto& r : b.rows)
            for (const auto& l : a.rows)
                if (integer_match(l[0], r[1])) want += line({l[2], r[2]});
        EXPECT_EQ(rows_of("SELECT a.x, b.y FROM a JOIN b ON a.id = b.k"), want) << "round " << round;
        // Through b's primary key the order is a's, which the oracle gives by using b's id as the
        // right key.
        EXPECT_EQ(rows_of("SELECT x, y FROM a JOIN b ON a.k = b.id"),
                  nested(JoinType::Inner, 1, 0, nullptr, nullptr, xy, std::nullopt, 0))
            << "round " << round;

        for (size_t t = 0; t < 4; ++t) {
            const std::string join = std::string(" FROM a ") + type_names[t] + "JOIN b ON a.k = b.k";
            const std::string where = "round " + std::to_string(round) + " " + type_names[t];
            EXPECT_EQ(rows_of("SELECT a.x, b.y" + join + cut), nested(types[t], 1, 1, nullptr, nullptr, xy, limit, offset))
                << where;
            EXPECT_EQ(rows_of("SELECT *" + join + cut), nested(types[t], 1, 1, nullptr, nullptr, all, limit, offset))
                << where;
            // A WHERE on the FROM table runs before INNER and LEFT joins, after RIGHT and FULL ones.
            const bool early = types[t] == JoinType::Inner || types[t] == JoinType::Left;
            // For INNER and LEFT, the oracle filters the left rows first. It then applies the same
            // test to every joined row, which for RIGHT and FULL drops padded rows whose a.x is
            // Null.
            EXPECT_EQ(rows_of("SELECT a.x, b.y" + join + " WHERE a.x > 1" + cut),
                      nested(types[t], 1, 1, early ? std::function<bool(const std::vector<Value>&)>(x_above_1) : nullptr,
                             [&](const std::vector<Value>& l, const std::vector<Value>&) { return x_above_1(l); }, xy,
                             limit, offset))
                << where;
            // A WHERE on the joined table runs as its rows are read for INNER and RIGHT joins, after
            // LEFT and FULL ones; either way the answer is the one the whole joined rows give, the
            // method still picked by the first joined row whether WHERE keeps it or not.
            using Late = std::function<bool(const std::vector<Value>&, const std::vector<Value>&)>;
            auto y_above_1 = [](const std::vector<Value>& r) { return r[2].is_integer() && r[2].integer_value() > 1; };
            const std::vector<std::pair<std::string, Late>> late_forms = {
                {" WHERE b.y > 1", [&](const auto&, const auto& r) { return y_above_1(r); }},
                {" WHERE y > 1 AND b.k IS NOT NULL",
                 [&](const auto&, const auto& r) { return y_above_1(r) && !r[1].is_null(); }},
                {" WHERE b.y > 1 AND a.x > 1", [&](const auto& l, const auto& r) { return y_above_1(r) && x_above_1(l); }},
                {" WHERE b.y IS NULL", [](const auto&, const auto& r) { return r[2].is_null(); }},
                {" WHERE b.y > 1 OR a.x > 1", [&](const auto& l, const auto& r) { return y_above_1(r) || x_above_1(l); }},
                {" WHERE b.id IN (1, 3, 4) AND (b.y > 1 OR b.y IS NULL)",
                 [&](const auto&, const auto& r) {
                     const bool in = r[0].is_integer() && (r[0].integer_value() == 1 || r[0].integer_value() == 3 ||
                                                           r[0].integer_value() == 4);
                     return in && (y_above_1(r) || r[2].is_null());
                 }},
                // A part no padded row passes makes LEFT an INNER join and FULL a RIGHT one; one a
                // padded row passes (IS NULL, OR with such a branch) keeps them as written.
                {" WHERE b.y BETWEEN 1 AND 3 AND (b.y = 2 OR a.x > 1)",
                 [&](const auto& l, const auto& r) {
                     const bool between = r[2].is_integer() && r[2].integer_value() >= 1 && r[2].integer_value() <= 3;
                     return between && ((r[2].is_integer() && r[2].integer_value() == 2) || x_above_1(l));
                 }},
                {" WHERE (b.y = 1 OR b.y = 3) AND a.x IS NOT NULL",
                 [](const auto& l, const auto& r) {
                     return r[2].is_integer() && (r[2].integer_value() == 1 || r[2].integer_value() == 3) &&
                            !l[2].is_null();
                 }},
                {" WHERE b.y NOT IN (1, 2)",
                 [](const auto&, const auto& r) {
                     return r[2].is_integer() && r[2].integer_value() != 1 && r[2].integer_value() != 2;
                 }},
                {" WHERE (b.y > 1 OR b.y IS NULL) AND b.id <> 2",
                 [&](const auto&, const auto& r) {
                     return (y_above_1(r) || r[2].is_null()) && r[0].is_integer() && r[0].integer_value() != 2;
                 }},
                {" WHERE (b.y > 1 OR b.k IS NULL) AND (b.y < 4 OR a.x > 1)",
                 [&](const auto& l, const auto& r) {
                     const bool below_4 = r[2].is_integer() && r[2].integer_value() < 4;
                     return (y_above_1(r) || r[1].is_null()) && (below_4 || x_above_1(l));
                 }},
            };
            // Each form is checked with both the two-column output and the star output.
            for (const auto& [text, late] : late_forms) {
                EXPECT_EQ(rows_of("SELECT a.x, b.y" + join + text + cut), nested(types[t], 1, 1, nullptr, late, xy, limit, offset))
                    << where << text;
                EXPECT_EQ(rows_of("SELECT *" + join + text + cut), nested(types[t], 1, 1, nullptr, late, all, limit, offset))
                    << where << text;
                // Through b's primary key the stages take b's records read by key when b is large
                // beside a, else its rows held.
                if (types[t] == JoinType::Inner) {
                    EXPECT_EQ(rows_of("SELECT * FROM a JOIN b ON a.k = b.id" + text + cut),
                              nested(types[t], 1, 0, nullptr, late, all, limit, offset))
                        << where << text;
                }
            }
        }
    }
}

}  // namespace
}  // namespace quorvel
