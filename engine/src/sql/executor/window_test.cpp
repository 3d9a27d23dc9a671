/*
 * Checks eval_window_functions, which evaluates select-list items on a vector of rows in place and
 * stores each result as a column of every row. Each test builds rows with make_rows, runs items
 * through run or a direct call, and reads the stored column back in list order with column.
 * Table-driven tests reuse one set of rows under one alias, so each case relies on its result
 * replacing the previous case's column of that name.
 */
#include "sql/executor/window.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

// Rows with columns (name, values...) built from a table of values.
std::vector<Row> make_rows(const std::vector<std::string>& names, const std::vector<std::vector<Value>>& table) {
    std::vector<Row> rows;
    const ColumnList cols = make_column_list(names);
    for (const auto& values : table) rows.emplace_back(cols, values);
    return rows;
}

// The values the rows hold under `name`, Null for a row without it.
std::vector<Value> column(const std::vector<Row>& rows, const std::string& name) {
    std::vector<Value> out;
    for (const Row& r : rows) {
        const Value* v = r.get(name);
        out.push_back(v ? *v : Value());
    }
    return out;
}

std::vector<Value> ints(std::initializer_list<int64_t> xs) {
    std::vector<Value> out;
    for (int64_t x : xs) out.push_back(Value::integer(x));
    return out;
}

// Runs a single item and reads back its alias column; EXPECT rather than ASSERT lets the value
// comparison still report when evaluation fails.
std::vector<Value> run(std::vector<Row>& rows, const std::string& item, const std::string& name) {
    EXPECT_TRUE(eval_window_functions(rows, std::vector<std::string>{item}).ok());
    return column(rows, name);
}

TEST(WindowTest, RankingWithTiesAndKinds) {
    auto rows = make_rows({"v"}, {{Value::integer(20)}, {Value::integer(10)}, {Value::integer(10)}});
    struct Case {
        const char* item;
        std::vector<Value> expected;  // in list order: 20, 10, 10
    };
    // Sorted ascending, the two 10s come before 20, so ROW_NUMBER gives them 1 and 2 in list order
    // and 20 gets 3. RANK gives both 10s rank 1 and skips to 3, while DENSE_RANK continues with 2.
    const Case cases[] = {
        {"ROW_NUMBER() OVER (ORDER BY v ASC) AS r", ints({3, 1, 2})},
        {"RANK() OVER (ORDER BY v ASC) AS r", ints({3, 1, 1})},
        {"DENSE_RANK() OVER (ORDER BY v ASC) AS r", ints({2, 1, 1})},
        {"RANK() OVER () AS r", ints({1, 2, 3})},  // without ORDER BY, as ROW_NUMBER
        {"DENSE_RANK() OVER () AS r", ints({1, 2, 3})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        EXPECT_EQ(run(rows, c.item, "r"), c.expected);
    }

    // Integer 1 and Real 1.0 sort as equal yet start a new rank; equal ones keep list order.
    auto mixed = make_rows({"v"}, {{Value::integer(1)}, {Value::real(1.0)}, {Value::integer(1)}});
    // Both neighbouring pairs differ in kind, so no two rows tie and the ranks run 1, 2, 3.
    EXPECT_EQ(run(mixed, "RANK() OVER (ORDER BY v ASC) AS r", "r"), ints({1, 2, 3}));
    EXPECT_EQ(run(mixed, "DENSE_RANK() OVER (ORDER BY v) AS d", "d"), ints({1, 2, 3}));
}

TEST(WindowTest, NtileBuckets) {
    struct Case {
        const char* item;
        size_t rows;
        std::vector<Value> expected;
    };
    // Every expectation equals i * n / rows + 1 in integer division for zero-based row i. Ten rows
    // into 3 give buckets of 4, 3 and 3, and two rows into 5 give 0 + 1 = 1 and 5 / 2 + 1 = 3.
    const Case cases[] = {
        {"NTILE(3) OVER () AS t", 10, ints({1, 1, 1, 1, 2, 2, 2, 3, 3, 3})},
        {"NTILE(5) OVER () AS t", 2, ints({1, 3})},
        {"NTILE(0) OVER () AS t", 3, ints({1, 1, 1})},
        {"NTILE(-2) OVER () AS t", 3, ints({1, 1, 1})},  // unreadable count is 1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        std::vector<std::vector<Value>> table(c.rows, std::vector<Value>{Value::integer(0)});
        auto rows = make_rows({"x"}, table);
        EXPECT_EQ(run(rows, c.item, "t"), c.expected);
    }
}

TEST(WindowTest, LagAndLeadOffsets) {
    auto rows = make_rows({"g", "x"}, {{Value::text("a"), Value::integer(1)},
                                       {Value::text("a"), Value::integer(2)},
                                       {Value::text("b"), Value::integer(3)},
                                       {Value::text("a"), Value::integer(4)}});
    const Value n;
    struct Case {
        const char* item;
        std::vector<Value> expected;
    };
    // Partition a holds rows 0, 1 and 3 (x 1, 2, 4), and partition b holds row 2 alone. So plain
    // LAG gives row 3 the 2 from row 1, offset 0 returns the row's own value, and -1 behaves as
    // the default. LEAD by 2 over all rows reaches rows 2 and 3.
    const Case cases[] = {
        {"LAG(x) OVER (PARTITION BY g) AS w", {n, Value::integer(1), n, Value::integer(2)}},
        {"LAG(x, 0) OVER (PARTITION BY g) AS w", ints({1, 2, 3, 4})},
        {"LAG(x, -1) OVER (PARTITION BY g) AS w", {n, Value::integer(1), n, Value::integer(2)}},
        {"LEAD(x, 2) OVER () AS w", {Value::integer(3), Value::integer(4), n, n}},
        {"LEAD(x, 18446744073709551615) OVER () AS w", {n, n, n, n}},
        {"LEAD(nope, 1) OVER () AS w", {n, n, n, n}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        EXPECT_EQ(run(rows, c.item, "w"), c.expected);
    }
}

TEST(WindowTest, AggregatesCoverTheWholePartitionWhateverTheFrame) {
    auto rows = make_rows({"g", "x"}, {{Value::text("a"), Value::integer(1)},
                                       {Value::text("a"), Value::integer(2)},
                                       {Value::text("a"), Value::integer(3)},
                                       {Value::text("b"), Value::real(0.5)},
                                       {Value::text("b"), Value()}});
    const Value n;
    struct Case {
        const char* item;
        std::vector<Value> expected;
    };
    // Partition a sums to 6 and b to 0.5, since its Null is skipped, and the frame clause changes
    // nothing. With a Real present, the total over all rows is Real 6.5. An unknown column sums
    // and counts to 0 but gives Null for AVG and MAX. COUNT(*) counts the Null row while COUNT(x)
    // does not.
    const Case cases[] = {
        {"SUM(x) OVER (PARTITION BY g ORDER BY x ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW) AS w",
         {Value::integer(6), Value::integer(6), Value::integer(6), Value::real(0.5), Value::real(0.5)}},
        {"SUM(x) OVER () AS w", std::vector<Value>(5, Value::real(6.5))},
        {"SUM(nope) OVER () AS w", ints({0, 0, 0, 0, 0})},
        {"AVG(x) OVER (PARTITION BY g) AS w",
         {Value::real(2.0), Value::real(2.0), Value::real(2.0), Value::real(0.5), Value::real(0.5)}},
        {"AVG(nope) OVER () AS w", {n, n, n, n, n}},
        {"MIN(x) OVER (PARTITION BY g) AS w",
         {Value::integer(1), Value::integer(1), Value::integer(1), Value::real(0.5), Value::real(0.5)}},
        {"MAX(nope) OVER () AS w", {n, n, n, n, n}},
        {"COUNT(*) OVER () AS w", ints({5, 5, 5, 5, 5})},
        {"COUNT(x) OVER (PARTITION BY g) AS w", ints({3, 3, 3, 1, 1})},
        {"COUNT(nope) OVER () AS w", ints({0, 0, 0, 0, 0})},
        {"FOO(x) OVER () AS w", {n, n, n, n, n}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        EXPECT_EQ(run(rows, c.item, "w"), c.expected);
    }
}

TEST(WindowTest, SumOfIntegersWrapsOnOverflow) {
    auto rows = make_rows({"x"}, {{Value::integer(INT64_MAX)}, {Value::integer(1)}});
    // INT64_MAX plus 1 wraps to INT64_MIN instead of failing, and both rows get that sum.
    EXPECT_EQ(run(rows, "SUM(x) OVER () AS s", "s"), std::vector<Value>(2, Value::integer(INT64_MIN)));
}

TEST(WindowTest, PartitionKeysCompareKindAndBits) {
    const double nan1 = std::nan("1");
    const double nan2 = -std::nan("2");
    struct Case {
        const char* name;
        std::vector<Value> keys;
        std::vector<Value> expected;  // ROW_NUMBER per partition
    };
    const Case cases[] = {
        {"Integer 1 and Real 1.0 apart", {Value::integer(1), Value::real(1.0), Value::integer(1)}, ints({1, 1, 2})},
        {"0.0 and -0.0 apart", {Value::real(0.0), Value::real(-0.0), Value::real(0.0)}, ints({1, 1, 2})},
        {"NaNs together", {Value::real(nan1), Value::real(nan2), Value::real(nan1)}, ints({1, 2, 3})},
    };
    // Rows 0 and 2 share a key in every case, so ROW_NUMBER gives 1, 1, 2 when the middle key
    // stands apart. It gives 1, 2, 3 when all keys fall together, as the two NaNs of opposite sign
    // do.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<Value>> table;
        for (const Value& k : c.keys) table.push_back({k});
        auto rows = make_rows({"k"}, table);
        EXPECT_EQ(run(rows, "ROW_NUMBER() OVER (PARTITION BY k) AS r", "r"), c.expected);
    }
    // A partition column no row has, or frame words read as one, make one partition.
    auto rows = make_rows({"a"}, {{Value::integer(1)}, {Value::integer(2)}});
    EXPECT_EQ(run(rows, "ROW_NUMBER() OVER (PARTITION BY nope) AS r", "r"), ints({1, 2}));
    EXPECT_EQ(run(rows, "ROW_NUMBER() OVER (PARTITION BY a ROWS UNBOUNDED PRECEDING) AS r", "r"), ints({1, 2}));
}

TEST(WindowTest, NullsFirstAscendingLastDescendingTiesInListOrder) {
    auto rows = make_rows({"id", "salary"}, {{Value::integer(1), Value::integer(5)},
                                             {Value::integer(2), Value()},
                                             {Value::integer(3), Value::integer(5)},
                                             {Value::integer(4), Value::integer(9)}});
    // Ascending, the Null gets 1, then the 5s of ids 1 and 3 in list order, then 9. Descending, 9
    // comes first and the Null last, with the keywords written in lower case.
    EXPECT_EQ(run(rows, "ROW_NUMBER() OVER (ORDER BY salary ASC) AS r", "r"), ints({2, 1, 3, 4}));
    EXPECT_EQ(run(rows, "ROW_NUMBER() OVER (order by salary desc) AS r", "r"), ints({2, 4, 3, 1}));
    EXPECT_EQ(column(rows, "id"), ints({1, 2, 3, 4}));  // rows never move
}

TEST(WindowTest, NamesAliasReplacementAndLaterItemsReadEarlierOnes) {
    auto rows = make_rows({"id", "x"}, {{Value::integer(7), Value::integer(10)}, {Value::integer(8), Value::integer(20)}});
    const std::vector<std::string> items = {"x", "ROW_NUMBER() OVER () AS id", "ROW_NUMBER() OVER (ORDER BY x DESC) AS rn",
                                            "LAG(rn, 1) OVER (ORDER BY rn ASC) AS prev"};
    // Items run in list order on the same rows: the plain column x adds nothing, and later items
    // read columns that earlier ones stored.
    ASSERT_TRUE(eval_window_functions(rows, items).ok());
    EXPECT_EQ(column(rows, "id"), ints({1, 2}));  // the alias replaced the column
    EXPECT_EQ(column(rows, "rn"), ints({2, 1}));
    // Ordered by rn, row 1 comes first with no predecessor and row 0 reads 1 from it. In the
    // names, the replaced id keeps its place, and each item appends its expression, the whole
    // item, then its alias if that name is new.
    EXPECT_EQ(column(rows, "prev"), (std::vector<Value>{Value::integer(1), Value()}));
    // Stored under the expression, the whole item and the alias.
    EXPECT_EQ(rows[0].column_names(),
              (std::vector<std::string>{"id", "x", "ROW_NUMBER() OVER ()", "ROW_NUMBER() OVER () AS id",
                                        "ROW_NUMBER() OVER (ORDER BY x DESC)", "ROW_NUMBER() OVER (ORDER BY x DESC) AS rn",
                                        "rn", "LAG(rn, 1) OVER (ORDER BY rn ASC)",
                                        "LAG(rn, 1) OVER (ORDER BY rn ASC) AS prev", "prev"}));
}

TEST(WindowTest, UnreadableItemsAndEmptyRowsAreSkipped) {
    std::vector<Row> none;
    EXPECT_TRUE(eval_window_functions(none, std::vector<std::string>{"ROW_NUMBER() OVER () AS r"}).ok());
    EXPECT_TRUE(none.empty());

    auto rows = make_rows({"x"}, {{Value::integer(1)}});
    // These lack the parentheses after the function or after OVER, or join OVER to another word,
    // so none is read as a window item and no column is added.
    const std::vector<std::string> items = {"x", "ROW_NUMBER OVER () AS a", "ROW_NUMBER() OVER x AS b",
                                            "ROW_NUMBER() OVERX () AS c"};
    ASSERT_TRUE(eval_window_functions(rows, items).ok());
    EXPECT_EQ(rows[0].column_names(), std::vector<std::string>{"x"});
}

}  // namespace
}  // namespace quorvel
