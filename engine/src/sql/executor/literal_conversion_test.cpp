/*
 * Tests literal conversion at three depths: single values through exact_column_value, condition
 * trees through convert_condition_literals (column resolution across two tables, deep chains, IN
 * lists), and whole statements run against a real in-memory database. The last test holds one
 * predicate fixed and checks that the stored table, a view, a CTE and a FROM subquery, each plain,
 * joined and grouped, with and without indexes, select the same ids below 100, and that UPDATE and
 * DELETE touch exactly the rows the table's own SELECT returned. Each UPDATE and DELETE runs
 * between BEGIN and ROLLBACK, so every case starts from the same rows.
 */
#include "sql/executor/literal_conversion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "database/database.h"
#include "sql/catalog/catalog.h"

namespace quorvel {
namespace {

TEST(LiteralConversion, OnlyExactNumberConversions) {
    const ColumnDef integer{"i", DataType::integer(), false, false};
    const ColumnDef real{"r", DataType::real(), false, false};
    const ColumnDef text{"t", DataType::text(), false, false};
    struct Case {
        const char* what;
        const ColumnDef& column;
        Value value;
        std::optional<Value> want;
    };
    // 9007199254740992; every integer up to it in magnitude has an exact double.
    const int64_t two53 = int64_t{1} << 53;
    const Case cases[] = {
        {"real 2.0 into integer", integer, Value::real(2.0), Value::integer(2)},
        {"real -0.0 keeps its sign", integer, Value::real(-0.0), std::nullopt},
        {"2^63 is no integer", integer, Value::real(9223372036854775808.0), std::nullopt},
        {"-2^63 into integer", integer, Value::real(-9223372036854775808.0), Value::integer(std::numeric_limits<int64_t>::min())},
        {"fraction", integer, Value::real(2.5), std::nullopt},
        {"nan", integer, Value::real(std::nan("")), std::nullopt},
        {"infinity", integer, Value::real(std::numeric_limits<double>::infinity()), std::nullopt},
        {"past the range", integer, Value::real(1e19), std::nullopt},
        {"integer into real", real, Value::integer(2), Value::real(2.0)},
        {"2^53 into real", real, Value::integer(two53), Value::real(9007199254740992.0)},
        {"2^53 + 1 rounds", real, Value::integer(two53 + 1), std::nullopt},
        {"int64 max rounds", real, Value::integer(std::numeric_limits<int64_t>::max()), std::nullopt},
        {"int64 min is exact", real, Value::integer(std::numeric_limits<int64_t>::min()), Value::real(-9223372036854775808.0)},
        {"same kind", real, Value::real(2.0), std::nullopt},
        {"null", integer, Value::null(), std::nullopt},
        {"text into integer", integer, Value::text("2"), std::nullopt},
        {"number into text", text, Value::integer(2), std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<Value> got = exact_column_value(c.column, c.value);
        // Asserting presence first keeps the dereference of `want` below from touching an empty
        // optional.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.what;
        if (got) {
            // The kind is checked on its own because the conversion's whole effect is the kind;
            // partial_eq then checks the value.
            EXPECT_EQ(got->kind(), c.want->kind()) << c.what;
            EXPECT_TRUE(got->partial_eq(*c.want)) << c.what;
        }
    }
}

// Operands are matched to their table: by qualifier in a join, a bare name only when one table
// has it; calls, LIKE and subqueries are left alone.
TEST(LiteralConversion, ConditionOperandsFindTheirTable) {
    // Table a has an INTEGER id and a REAL x, b a REAL id and an INTEGER y, so a bare "id" names
    // two tables and a bare "x" only a.
    TableDef a, b;
    a.name = "a";
    a.columns = {{"id", DataType::integer(), true, false}, {"x", DataType::real(), false, false}};
    b.name = "b";
    b.columns = {{"id", DataType::real(), false, false}, {"y", DataType::integer(), false, false}};
    const ConditionTable both[] = {{"a", &a}, {"b", &b}};

    // Builds `column op 2` with an Integer 2 and returns the kind it ends with: Real means a REAL
    // column was found, Integer means the value was left alone or the column is INTEGER.
    auto converted = [&](std::string column, CompareOp op, std::span<const ConditionTable> tables) {
        Condition c = Condition::compare(std::move(column), op, Value::integer(2));
        convert_condition_literals(c, tables);
        return c.get_if<WhereCondition>()->value.kind();
    };
    EXPECT_EQ(converted("x", CompareOp::Equals, both), ValueKind::Real);
    // The qualifier "A" finds table a regardless of case.
    EXPECT_EQ(converted("A.x", CompareOp::LessThan, both), ValueKind::Real);
    EXPECT_EQ(converted("b.id", CompareOp::NotEquals, both), ValueKind::Real);
    // a.id is INTEGER, so the Integer 2 already has the column's kind.
    EXPECT_EQ(converted("a.id", CompareOp::Equals, both), ValueKind::Integer);
    EXPECT_EQ(converted("id", CompareOp::Equals, both), ValueKind::Integer);  // both tables have one
    EXPECT_EQ(converted("c.x", CompareOp::Equals, both), ValueKind::Integer);  // no such table
    // A function call is no column name, so nothing is looked up.
    EXPECT_EQ(converted("ABS(x)", CompareOp::Equals, both), ValueKind::Integer);
    // LIKE is not among the six comparison operators that convert.
    EXPECT_EQ(converted("x", CompareOp::Like, both), ValueKind::Integer);
    // With one table, any qualifier names it, as rows of one table answer to any.
    EXPECT_EQ(converted("z.x", CompareOp::GreaterOrEqual, std::span<const ConditionTable>(both, 1)), ValueKind::Real);

    // Deep AND / OR chains and IN lists.
    Condition chain = Condition::compare("x", CompareOp::Equals, Value::integer(0));
    // A left-deep chain of 100000 ANDs; a recursive walk would nest once per level, so this checks
    // that the walk is iterative.
    for (int i = 1; i < 100000; ++i)
        chain = Condition::and_of(std::move(chain), Condition::compare("x", CompareOp::Equals, Value::integer(i)));
    // Against REAL x, Integer 1 becomes Real 1.0; Real 0.5 is already of the column's kind.
    chain = Condition::or_of(std::move(chain), Condition(Condition::InList{"x", {Value::integer(1), Value::real(0.5)}, false}));
    convert_condition_literals(chain, both);
    const auto* list = chain.get_if<Condition::Or>()->right->get_if<Condition::InList>();
    EXPECT_TRUE(list->values[0].is_real());
    // The leftmost leaf is the first `x = 0`, at the bottom of the chain; its Integer 0 turning
    // Real shows the walk reached every level.
    const Condition* leftmost = chain.get_if<Condition::Or>()->left.get();
    while (const auto* conj = leftmost->get_if<Condition::And>()) leftmost = conj->left.get();
    EXPECT_TRUE(leftmost->get_if<WhereCondition>()->value.is_real());
}

// One predicate, every row source: the stored table (scanned, then through its primary key and
// its indexes), a view of it, a CTE and a FROM subquery, each also joined and grouped, and the
// table's UPDATE and DELETE, all select the same rows.
TEST(LiteralConversion, EveryRowSourceSelectsTheSameRows) {
    Result<Database> opened = Database::open_in_memory();
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    const Database& db = *opened;
    // Returns the affected-row count, or 0 after recording a failure with the SQL text.
    auto run = [&](const std::string& sql) {
        Result<uint64_t> r = db.execute(sql);
        EXPECT_TRUE(r.ok()) << sql << "\n" << r.error().message();
        return r.ok() ? *r : 0;
    };
    // The ids of a query's rows, in id order.
    auto ids = [&](const std::string& sql) {
        std::vector<int64_t> out;
        Result<std::vector<Row>> rows = db.query(sql);
        EXPECT_TRUE(rows.ok()) << sql << "\n" << rows.error().message();
        if (rows.ok())
            for (const Row& row : *rows) {
                // A row with no first column, or a non-integer one, is recorded as -1 so it shows
                // up as a mismatch instead of vanishing.
                const int64_t* id = row.values.empty() ? nullptr : row.values[0].if_integer();
                out.push_back(id ? *id : -1);
            }
        // Sorted so row order, which differs between scans, index paths, joins and grouping, never
        // affects the comparison.
        std::sort(out.begin(), out.end());
        return out;
    };
    // Rows 100 and up only make the index paths worth taking.
    auto below_100 = [](std::vector<int64_t> all) {
        all.erase(std::remove_if(all.begin(), all.end(), [](int64_t id) { return id >= 100; }), all.end());
        return all;
    };

    run("CREATE TABLE p (id INTEGER PRIMARY KEY, price REAL, qty INTEGER, note TEXT)");
    // 2^53 = 9007199254740992, 2^63 = 9223372036854775808; 'NaN' and '-inf' are stored as Reals.
    run("INSERT INTO p VALUES (1, 2, 2, 'a'), (2, 2.5, 3, 'b'), (3, -0.0, 0, 'c'), (4, 0.0, -1, 'd'), "
        "(5, 'NaN', 9223372036854775807, 'e'), (6, 9007199254740992, 9007199254740993, 'f'), "
        "(7, 9223372036854775808.0, -9223372036854775808, 'g'), (8, NULL, NULL, 'h'), "
        "(9, '-inf', 9007199254740992, 'i')");
    // Rows 100 to 299, e.g. (100, 1100.5, 1100, 'z'): the first entry has no leading comma, and
    // prices end in .5, so no case's literal matches one exactly.
    std::string filler = "INSERT INTO p VALUES ";
    for (int i = 100; i < 300; ++i)
        filler += fmt::format("{}({}, {}.5, {}, 'z')", i == 100 ? "" : ", ", i, 1000 + i, 1000 + i);
    run(filler);
    run("CREATE VIEW v AS SELECT * FROM p");
    // k holds 1 to 9, so the JOIN on id keeps only p's low rows and drops every filler row.
    run("CREATE TABLE k (kid INTEGER)");
    run("INSERT INTO k VALUES (1), (2), (3), (4), (5), (6), (7), (8), (9)");

    struct Case {
        const char* where;
        std::vector<int64_t> want;  // the ids below 100
    };
    // Worked cases: `qty = 2.0` becomes Integer 2 and matches row 1; `price = 9007199254740993`
    // stays Integer, since 2^53 + 1 has no exact double, and by value differs from row 6's 2^53,
    // so nothing matches; `qty = 9223372036854775808.0` stays Real, as 2^63 exceeds int64, and row
    // 5's maximum lies below it.
    const Case cases[] = {
        // A REAL column against Integers and Reals.
        {"price = 2", {1}},
        {"price <> 2", {2, 3, 4, 5, 6, 7, 9}},
        {"price IN (2, 3)", {1}},
        {"price NOT IN (2)", {2, 3, 4, 5, 6, 7, 9}},
        {"price < 2", {3, 4, 9}},
        {"price >= 2", {1, 2, 5, 6, 7}},  // NaN orders above every number
        {"price BETWEEN 0 AND 2", {1, 4}},  // -0.0 orders below 0, as below 0.0
        {"price = 0", {3, 4}},
        {"price < 0", {3, 9}},
        {"price = -0.0", {3, 4}},
        {"price > -0.0", {1, 2, 4, 5, 6, 7}},
        {"price IN (0)", {4}},
        {"price = 2.5", {2}},
        {"price = 9007199254740992", {6}},
        {"price = 9007199254740993", {}},
        {"price < 9007199254740993", {1, 2, 3, 4, 6, 9}},
        {"price = 9223372036854775807", {}},
        {"price > 9223372036854775807", {5, 7}},
        {"price >= 9223372036854775808.0", {5, 7}},
        // An INTEGER column against Reals: integral, fractional, signed zero, 2^53 and 2^63 edges.
        {"qty = 2.0", {1}},
        {"qty <> 2.0", {2, 3, 4, 5, 6, 7, 9}},
        {"qty = 2.5", {}},
        {"qty <> 2.5", {1, 2, 3, 4, 5, 6, 7, 9}},
        {"qty < 2.5", {1, 3, 4, 7}},
        {"qty > 2.5", {2, 5, 6, 9}},
        {"qty IN (2.0, 3)", {1, 2}},
        {"qty NOT IN (2.0, 3)", {3, 4, 5, 6, 7, 9}},
        {"qty IN (2.5)", {}},
        {"qty BETWEEN -1.0 AND 2.0", {1, 3, 4}},
        {"qty = -0.0", {3}},
        {"qty > -0.0", {1, 2, 3, 5, 6, 9}},  // 0 stands for +0.0, above -0.0
        {"qty IN (-0.0)", {}},
        {"qty = 9007199254740992.0", {9}},
        {"qty > 9007199254740992.0", {5, 6}},
        {"qty = 9007199254740993", {6}},
        {"qty = 9223372036854775808.0", {}},
        {"qty < 9223372036854775808.0", {1, 2, 3, 4, 5, 6, 7, 9}},
        {"qty >= 9223372036854775808.0", {}},
        {"qty IN (9223372036854775808.0)", {}},
        {"qty NOT IN (9223372036854775808.0)", {1, 2, 3, 4, 5, 6, 7, 9}},
        {"qty = -9223372036854775808.0", {7}},
        {"qty < -9223372036854775808.0", {}},
        // The primary key: lookups, lists and ranges with Real bounds.
        {"id = 2.0", {2}},
        {"id = 2.5", {}},
        {"id IN (1.0, 3, 4.5)", {1, 3}},
        {"id > 6.5", {7, 8, 9}},
        {"id BETWEEN 2.5 AND 4.0", {3, 4}},
        {"id <= 9223372036854775808.0", {1, 2, 3, 4, 5, 6, 7, 8, 9}},
        // Mixed trees, and texts, which meet no number.
        {"price = 2 OR qty = 3.0", {1, 2}},
        {"price = 2.0 AND qty = 2.0", {1}},
        {"qty = '2' OR price = '2'", {}},
    };
    // (WITH clause, FROM source, the name its columns are qualified with)
    const std::string sources[][3] = {
        {"", "p", "p"},
        {"", "v", "v"},
        {"WITH c AS (SELECT * FROM p) ", "c", "c"},
        {"", "(SELECT * FROM p) AS s", "s"},
    };
    // The first pass has only scans and primary-key lookups; the second adds indexes on price and
    // qty. They are created outside any transaction, so the ROLLBACKs below keep them.
    for (const bool indexed : {false, true}) {
        if (indexed) {
            run("CREATE INDEX p_price ON p (price)");
            run("CREATE INDEX p_qty ON p (qty)");
        }
        for (const Case& c : cases) {
            if (indexed) run("ANALYZE");  // a rollback forgets the statistics
            // The full id list, filler included, is kept to check UPDATE and DELETE against.
            const std::vector<int64_t> table = ids(fmt::format("SELECT id FROM p WHERE {}", c.where));
            EXPECT_EQ(below_100(table), c.want) << c.where << (indexed ? " (indexed)" : "");
            // Each source is read plain, joined with k, and grouped with the predicate in HAVING;
            // grouping by price and qty as well as id lets HAVING name those columns.
            for (const auto& [with, source, name] : sources) {
                const std::string forms[] = {
                    fmt::format("{}SELECT id FROM {} WHERE {}", with, source, c.where),
                    fmt::format("{}SELECT {}.id FROM {} JOIN k ON {}.id = k.kid WHERE {}", with, name, source, name,
                                c.where),
                    fmt::format("{}SELECT id FROM {} GROUP BY id, price, qty HAVING {}", with, source, c.where),
                };
                for (const std::string& sql : forms) EXPECT_EQ(below_100(ids(sql)), c.want) << sql;
            }
            // UPDATE changes those rows, DELETE removes them.
            run("BEGIN");
            run(fmt::format("UPDATE p SET note = 'hit' WHERE {}", c.where));
            // Compared with the full list, not only ids below 100: no row carries 'hit' before
            // this UPDATE, so every marked row came from the predicate.
            EXPECT_EQ(ids("SELECT id FROM p WHERE note = 'hit'"), table) << "UPDATE ... WHERE " << c.where;
            // DELETE's count must equal the rows the stored table's SELECT returned.
            EXPECT_EQ(run(fmt::format("DELETE FROM p WHERE {}", c.where)), table.size()) << "DELETE ... WHERE " << c.where;
            EXPECT_EQ(ids("SELECT id FROM p WHERE note = 'hit'"), std::vector<int64_t>()) << "DELETE ... WHERE " << c.where;
            // Restores the updated and deleted rows, so the next case sees all of them.
            run("ROLLBACK");
        }
    }
}

}  // namespace
}  // namespace quorvel
