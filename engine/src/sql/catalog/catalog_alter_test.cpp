/*
 * Exercises the catalog's ALTER operations on an in-memory pager. The fixture builds table "T"
 * with a primary key "id", a text column "a" and an integer column "b". It adds index "ia" on
 * "A.x" (naming the table "t"), index "ib" on "b", and a view "v". Refused operations must leave
 * the definition, the rows and the schema counter untouched. Successful ones must raise the
 * counter by exactly one, and their results must survive a fresh load from the same pager.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "btree/btree.h"
#include "btree/btree_testutil.h"
#include "pager/pager.h"
#include "sql/catalog/catalog.h"
#include "sql/codec/row_codec.h"

namespace quorvel {
namespace {

using btree_test::memory_pager;
using btree_test::new_tree;

// The last field, not_null, is always false here.
ColumnDef col(std::string name, DataType t = DataType::integer(), bool pk = false) {
    return ColumnDef{std::move(name), t, pk, false};
}

class AlterTest : public testing::Test {
protected:
    void SetUp() override {
        Result<Catalog> c = Catalog::load(pager);
        ASSERT_TRUE(c.ok());
        catalog = std::move(*c);
        TableDef t;
        t.name = "T";
        t.root_page = new_tree(pager);
        t.columns = {col("id", DataType::integer(), true), col("a", DataType::text()), col("b")};
        ASSERT_TRUE(catalog.create_table(pager, t).ok());
        // The table and column are written in a different case from their definitions, so the
        // ALTER code's matching must fold ASCII case.
        ASSERT_TRUE(catalog.create_index(pager, IndexDef{"ia", "t", "A.x", new_tree(pager), false}).ok());
        ASSERT_TRUE(catalog.create_index(pager, IndexDef{"ib", "T", "b", new_tree(pager), false}).ok());
        ASSERT_TRUE(catalog.create_view(pager, ViewDef{"v", "SELECT * FROM t"}).ok());
    }
    // The header's schema counter, used to check that each alter counts exactly once.
    uint32_t counter() const { return pager.header().schema_counter(); }
    // Inserts straight into the table's tree under the given row id, bypassing any catalog checks.
    void put_row(uint64_t id, std::vector<Value> values) {
        std::vector<uint8_t> rec;
        ASSERT_TRUE(encode_row(values, rec).ok());
        ASSERT_TRUE(btree_insert(pager, catalog.get_table("t")->root_page, id, rec).ok());
    }
    // Each row is rendered with debug_values, or as "undecodable"; table_name says which table's
    // tree is read.
    std::vector<std::string> rows() {
        std::vector<std::string> out;
        Result<std::vector<LeafCell>> cells = btree_scan(pager, catalog.get_table(table_name)->root_page);
        EXPECT_TRUE(cells.ok());
        for (const LeafCell& c : *cells) {
            std::vector<Value> v;
            out.push_back(decode_row(c.payload, nullptr, v).ok() ? debug_values(v) : "undecodable");
        }
        return out;
    }
    // What a reopen sees.
    Catalog reloaded() {
        // On a failed load the failure is recorded and an empty catalog is returned, so the
        // calling test still runs to its end.
        Result<Catalog> c = Catalog::load(pager);
        EXPECT_TRUE(c.ok());
        return c.ok() ? std::move(*c) : Catalog();
    }

    Pager pager = memory_pager();
    Catalog catalog;
    std::string table_name = "t";
};

struct Refusal {
    const char* what;
    std::function<Status(Catalog&, Pager&)> op;
    const char* message;
};

// The cases run in turn on one catalog, so a refusal that changed anything would also disturb the
// cases after it.
TEST_F(AlterTest, RefusalsChangeNothingAndLeaveTheCounter) {
    const Refusal cases[] = {
        {"add to missing", [](Catalog& c, Pager& p) { return c.add_column(p, "Nope", col("x")); }, "Table 'Nope' does not exist"},
        {"add existing", [](Catalog& c, Pager& p) { return c.add_column(p, "t", col("A")); },
         "SQL syntax error: Column 'A' already exists in table 't'"},
        {"rename to itself", [](Catalog& c, Pager& p) { return c.rename_table(p, "t", "t"); },
         "Table or view 't' already exists"},
        {"rename to view", [](Catalog& c, Pager& p) { return c.rename_table(p, "T", "V"); },
         "Table or view 'V' already exists"},
        {"rename reserved", [](Catalog& c, Pager& p) { return c.rename_table(p, "t", "__sys_memory"); },
         "Constraint violation: Table name '__sys_memory' is reserved"},
        {"rename view", [](Catalog& c, Pager& p) { return c.rename_table(p, "v", "w"); }, "Table 'v' does not exist"},
        {"column to own case", [](Catalog& c, Pager& p) { return c.rename_column(p, "t", "a", "A"); },
         "SQL syntax error: Column 'A' already exists in table 't'"},
        {"missing column", [](Catalog& c, Pager& p) { return c.rename_column(p, "t", "zz", "y"); }, "Column 'zz' does not exist"},
        {"drop missing", [](Catalog& c, Pager& p) { return c.drop_column(p, "t", "zz"); }, "Column 'zz' does not exist"},
        {"drop key", [](Catalog& c, Pager& p) { return c.drop_column(p, "t", "ID"); },
         "Constraint violation: Cannot drop PRIMARY KEY column 'ID' from table 't'"},
    };
    put_row(1, {Value::integer(1), Value::text("x"), Value::integer(2)});
    const uint32_t before = counter();
    const TableDef def = *catalog.get_table("t");
    for (const Refusal& c : cases) {
        Status s = c.op(catalog, pager);
        ASSERT_FALSE(s.ok()) << c.what;
        EXPECT_EQ(s.error().message(), c.message) << c.what;
        EXPECT_EQ(counter(), before) << c.what;
        ASSERT_NE(catalog.get_table("t"), nullptr);
        // The whole table definition is compared, not just its column count.
        EXPECT_EQ(*catalog.get_table("t"), def) << c.what;
    }
    EXPECT_EQ(rows(), std::vector<std::string>{R"([Integer(1), Text("x"), Integer(2)])"});
}

TEST_F(AlterTest, AddColumnAppendsAndOldRowsStayShort) {
    put_row(1, {Value::integer(1), Value::text("x"), Value::integer(2)});
    // The second column is accepted because "ä" and "Ä" differ only in a non-ASCII letter's case.
    ASSERT_TRUE(catalog.add_column(pager, "t", ColumnDef{"Ä", DataType::real(), false, true}).ok());
    ASSERT_TRUE(catalog.add_column(pager, "t", col("ä")).ok());  // differs in a non-ASCII letter's case
    Catalog c = reloaded();
    const TableDef* t = c.get_table("T");
    ASSERT_NE(t, nullptr);
    // The three original columns plus the two added ones.
    ASSERT_EQ(t->columns.size(), 5u);
    EXPECT_EQ(t->columns[3], (ColumnDef{"Ä", DataType::real(), false, true}));
    // The old row still holds three values, since adding a column does not rewrite rows.
    EXPECT_EQ(rows(), std::vector<std::string>{R"([Integer(1), Text("x"), Integer(2)])"});
}

TEST_F(AlterTest, RenameTableCarriesIndexesAndEachAlterCountsOnce) {
    uint32_t before = counter();
    ASSERT_TRUE(catalog.rename_table(pager, "t", "Uu").ok());
    EXPECT_EQ(counter(), before + 1);
    Catalog after_reopen = reloaded();
    // The in-memory catalog and the reloaded one must agree.
    for (const Catalog* c : {&catalog, &after_reopen}) {
        EXPECT_EQ(c->get_table("t"), nullptr);
        ASSERT_NE(c->get_table("UU"), nullptr);
        // Lookups ignore case, but the stored name keeps the spelling "Uu".
        EXPECT_EQ(c->get_table("uu")->name, "Uu");
        EXPECT_EQ(c->get_index("ia")->table, "Uu");
        EXPECT_EQ(c->get_index("ib")->table, "Uu");
        EXPECT_EQ(c->all_indexes().size(), 2u);
    }
}

TEST_F(AlterTest, RenameColumnKeepsValuesAndRewritesIndexColumnsWithTheirPath) {
    put_row(1, {Value::integer(1), Value::text("x"), Value::integer(2)});
    uint32_t before = counter();
    ASSERT_TRUE(catalog.rename_column(pager, "T", "a", "Doc").ok());
    EXPECT_EQ(counter(), before + 1);
    Catalog c = reloaded();
    EXPECT_EQ(c.get_table("t")->columns[1].name, "Doc");
    // The index column keeps its JSON path ".x" under the new column name.
    EXPECT_EQ(c.get_index("ia")->column, "Doc.x");
    EXPECT_EQ(c.get_index("ib")->column, "b");
    EXPECT_EQ(rows(), std::vector<std::string>{R"([Integer(1), Text("x"), Integer(2)])"});
}

TEST_F(AlterTest, DropColumnRewritesRowsShortOnesIncludedAndDropsItsIndexes) {
    put_row(1, {Value::integer(1), Value::text("x"), Value::integer(2)});
    // A two-column-short row: dropping "a" pads it before removing the slot.
    put_row(2, {Value::integer(2)});  // written before columns a and b existed
    // Raw bytes that do not decode as a row; drop_column must leave them alone.
    ASSERT_TRUE(btree_insert(pager, catalog.get_table("t")->root_page, 3, std::vector<uint8_t>{9, 9}).ok());
    uint32_t before = counter();
    ASSERT_TRUE(catalog.drop_column(pager, "t", "A").ok());
    EXPECT_EQ(counter(), before + 1);
    // Row 1 loses "x"; row 2 is padded to [2, Null, Null] and then loses slot 1; row 3 is
    // unchanged.
    EXPECT_EQ(rows(), (std::vector<std::string>{R"([Integer(1), Integer(2)])", "[Integer(2), Null]", "undecodable"}));
    Catalog c = reloaded();
    EXPECT_EQ(c.get_table("t")->columns.size(), 2u);
    EXPECT_EQ(c.get_index("ia"), nullptr);
    EXPECT_EQ(catalog.get_index("ia"), nullptr);
    ASSERT_NE(c.get_index("ib"), nullptr);

    // After "b" goes, only "id" remains, and it is refused by the primary-key check before the
    // one-column check is reached.
    ASSERT_TRUE(catalog.drop_column(pager, "t", "b").ok());
    Status last = catalog.drop_column(pager, "t", "id");
    ASSERT_FALSE(last.ok());
    EXPECT_EQ(last.error().message(), "Constraint violation: Cannot drop PRIMARY KEY column 'id' from table 't'");
}

TEST(AlterOnlyColumn, RefusedWithItsOwnText) {
    Pager pager = memory_pager();
    Result<Catalog> c = Catalog::load(pager);
    ASSERT_TRUE(c.ok());
    TableDef t;
    t.name = "one";
    t.root_page = new_tree(pager);
    t.columns = {col("x")};
    ASSERT_TRUE(c->create_table(pager, t).ok());
    // The error message repeats the column name as given, "X", not the stored "x".
    Status s = c->drop_column(pager, "one", "X");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "Constraint violation: Cannot drop column 'X': table must have at least one column");
}

}  // namespace
}  // namespace quorvel
