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

}  // namespace
}  // namespace quorvel
