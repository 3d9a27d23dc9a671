#include "sql/executor/select.h"

#include <gtest/gtest.h>

#include "btree/btree.h"
#include "btree/page.h"
#include "database.h"
#include "pager/pager.h"
#include "sql/catalog/catalog.h"
#include "sql/codec/row_codec.h"
#include "sql/executor/executor.h"

namespace quorvel {
namespace {

// Tables written straight through the catalog and the B-tree, rows under the given row ids.
class SelectTest : public ::testing::Test {
protected:
    void SetUp() override {
        Result<Database> opened = Database::open_in_memory();
        ASSERT_TRUE(opened.ok());
        db_.emplace(std::move(*opened));
    }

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

    void add_view(const std::string& name, const std::string& sql) {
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
        if (!rows.ok()) return "error: " + rows.error().message();
        std::string out;
        for (const Row& r : *rows) {
            for (size_t i = 0; i < r.values.size(); ++i) {
                if (i) out += ", ";
                out += r.column_names().at(i) + "=" + display_value(r.values[i]);
            }
            out += "\n";
        }
        return out;
    }

    std::optional<Database> db_;
};

ColumnDef col(const char* name, DataType t, bool pk = false) { return ColumnDef{name, t, pk, false}; }

TEST_F(SelectTest, SourcesWithoutFromTableViewAndMissing) {
    add_table("t", {col("id", DataType::integer(), true), col("name", DataType::text())},
              {{1, {Value::integer(1), Value::text("a")}}, {2, {Value::integer(2), Value::text("b")}}});
    EXPECT_EQ(query("SELECT 1, x"), "1=1, x=NULL\n");
    EXPECT_EQ(query("SELECT * FROM t"), "id=1, name=a\nid=2, name=b\n");
    EXPECT_EQ(query("SELECT * FROM nope"), "error: Table 'nope' does not exist");

    add_view("v", "SELECT name FROM t ORDER BY id DESC");
    EXPECT_EQ(query("SELECT * FROM v WHERE name = 'a'"), "name=a\n");
    EXPECT_EQ(query("SELECT name FROM V LIMIT 1 OFFSET 1"), "name=a\n");
    add_view("loop", "SELECT * FROM loop");
    EXPECT_EQ(query("SELECT * FROM loop"), "error: SQL syntax error: View 'loop' is nested too deeply");
}

TEST_F(SelectTest, ScanWhereGroupOrderAndLimit) {
    add_table("t", {col("id", DataType::integer(), true), col("dept", DataType::text()), col("x", DataType::integer())},
              {{1, {Value::integer(1), Value::text("a"), Value::integer(5)}},
               {2, {Value::integer(2), Value::text("b"), Value::integer(3)}},
               {3, {Value::integer(3), Value::text("a"), Value::null()}},
               {4, {Value::integer(4), Value::text("c"), Value::integer(1)}}});
    EXPECT_EQ(query("SELECT id FROM t WHERE x > 2 LIMIT 1 OFFSET 1"), "id=2\n");
    EXPECT_EQ(query("SELECT COUNT(*), COUNT(x), SUM(x) AS s FROM t WHERE id < 4"),
              "COUNT(*)=3, COUNT(x)=2, s=8\n");
    EXPECT_EQ(query("SELECT dept, COUNT(*) AS n FROM t GROUP BY dept HAVING n > 1"), "dept=a, n=2\n");
    EXPECT_EQ(query("SELECT id FROM t ORDER BY x DESC LIMIT 2"), "id=1\nid=2\n");
    EXPECT_EQ(query("SELECT DISTINCT dept FROM t ORDER BY dept DESC"), "dept=c\ndept=b\ndept=a\n");
}

TEST_F(SelectTest, JoinsOnEitherSideWithWhereOnTheJoinedTable) {
    add_table("a", {col("id", DataType::integer(), true), col("y", DataType::integer())},
              {{1, {Value::integer(1), Value::integer(5)}}, {2, {Value::integer(2), Value::integer(6)}}});
    add_table("b", {col("aid", DataType::integer()), col("y", DataType::integer())},
              {{1, {Value::integer(2), Value::integer(5)}}, {2, {Value::integer(2), Value::integer(7)}},
               {3, {Value::integer(9), Value::integer(8)}}});
    EXPECT_EQ(query("SELECT * FROM a JOIN b ON a.id = b.aid"),
              "a.id=2, a.y=6, b.aid=2, b.y=5\na.id=2, a.y=6, b.aid=2, b.y=7\n");
    EXPECT_EQ(query("SELECT a.id, b.y FROM a JOIN b ON b.aid = a.id WHERE b.y = 7"), "a.id=2, b.y=7\n");
    EXPECT_EQ(query("SELECT a.id, b.aid FROM a LEFT JOIN b ON a.id = b.aid LIMIT 1"), "a.id=1, b.aid=NULL\n");
    EXPECT_EQ(query("SELECT a.id, b.aid FROM a FULL JOIN b ON a.id = b.aid OFFSET 3"), "a.id=NULL, b.aid=9\n");
    EXPECT_EQ(query("SELECT COUNT(*) FROM a RIGHT JOIN b ON a.id = b.aid"), "COUNT(*)=3\n");
    EXPECT_EQ(query("SELECT * FROM a JOIN zz ON a.id = zz.x"), "error: Table 'zz' does not exist");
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

TEST_F(SelectTest, NonQueryKindsAreRefusedOnTheQueryPath) {
    std::string got = query("DROP TABLE t");
    EXPECT_TRUE(got.starts_with("error: SQL syntax error: Non-query statement DropTable")) << got;
    EXPECT_TRUE(got.ends_with(" passed to query()")) << got;
}

}  // namespace
}  // namespace quorvel
