#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sql/executor/expression.h"
#include "traits/row.h"

namespace quorvel {
namespace {

// A bound projection must give what resolving every item by name gives, on rows of the bound
// list (full or short) and on rows of any other list.
TEST(ProjectionBind, BoundRowsMatchRowsResolvedByName) {
    const std::vector<std::string> items = {"id", "name AS who", "score", "'lit'", "UPPER(name)", "missing",
                                            "doc.k", "ID"};
    const ColumnList shape = make_column_list({"id", "name", "score", "doc"});
    const ColumnList other = make_column_list({"doc", "score", "name", "id"});
    const std::vector<Row> rows = {
        Row(shape, {Value::integer(1), Value::text("ann"), Value::real(2.5), Value::text("{\"k\":3}")}),
        Row(shape, {Value::integer(2)}),  // short: later columns have no value
        Row(other, {Value::text("{\"k\":4}"), Value::real(1.0), Value::text("bo"), Value::integer(3)}),
    };
    const Projection by_name = Projection::prepare(items);
    Projection bound = Projection::prepare(items);
    bound.bind(shape);
    for (const Row& row : rows) {
        Result<Row> want = by_name.apply(row, nullptr);
        Result<Row> got = bound.apply(row, nullptr);
        ASSERT_EQ(want.ok(), got.ok());
        if (!want.ok()) continue;
        EXPECT_EQ(*got->columns, *want->columns);
        ASSERT_EQ(got->values.size(), want->values.size());
        for (size_t i = 0; i < got->values.size(); ++i)
            EXPECT_EQ(debug_value_ref(got->values[i]), debug_value_ref(want->values[i])) << items[i];
    }
}

// Applying to a row that may be taken over gives the same columns and values as applying to a
// kept row, for the items that hand the values over whole and for those that must pick.
TEST(ProjectionBind, TakenRowsMatchKeptRows) {
    const ColumnList shape = make_column_list({"id", "name", "score"});
    const std::vector<std::vector<std::string>> item_lists = {
        {"id", "name", "score"}, {"ID", "Name", "score"}, {"score", "name", "id"},
        {"id", "id", "score"},   {"id", "name"},          {"id", "name", "score", "'x'"},
        {"id", "name AS n", "score"}};
    const std::vector<Row> rows = {
        Row(shape, {Value::integer(1), Value::text("a long enough name to live on the heap"), Value::real(2.5)}),
        Row(shape, {Value::integer(2)}),
        Row(make_column_list({"score", "name", "id"}), {Value::real(1.0), Value::text("bo"), Value::integer(3)}),
    };
    for (const std::vector<std::string>& items : item_lists) {
        Projection projection = Projection::prepare(items);
        projection.bind(shape);
        for (const Row& row : rows) {
            Result<Row> kept = projection.apply(row, nullptr);
            Row copy = row;
            Result<Row> taken = projection.apply(std::move(copy), nullptr);
            ASSERT_TRUE(kept.ok() && taken.ok());
            EXPECT_EQ(*taken->columns, *kept->columns) << items[0];
            ASSERT_EQ(taken->values.size(), kept->values.size());
            for (size_t i = 0; i < kept->values.size(); ++i)
                EXPECT_EQ(debug_value_ref(taken->values[i]), debug_value_ref(kept->values[i])) << items[i];
        }
    }
}

}  // namespace
}  // namespace quorvel
