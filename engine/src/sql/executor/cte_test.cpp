/*
 * Checks project_rows and project_cte_rows. Each output row carries exactly the asked names, in
 * the asked order. A name is matched case-insensitively ("ID" finds "t.id"), and a name no column
 * has yields null. Empty input gives empty output.
 */
#include "sql/executor/cte.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(CteTest, ProjectRowsPicksAndOrdersByNameWithNullForMissing) {
    const ColumnList cols = make_column_list({"t.id", "Name", "score"});
    std::vector<Row> rows = {Row(cols, {Value::integer(1), Value::text("a"), Value::real(0.5)}),
                             Row(cols, {Value::integer(2), Value::text("b"), Value()})};
    const std::vector<std::string> names = {"score", "ID", "nope", "name"};
    const std::vector<Row> out = project_rows(rows, names);
    ASSERT_EQ(out.size(), 2u);
    for (const Row& r : out) EXPECT_EQ(r.column_names(), names);  // chosen, not renamed
    EXPECT_EQ(out[0].values, (std::vector<Value>{Value::real(0.5), Value::integer(1), Value(), Value::text("a")}));
    // A stored null for score comes back as a null, the same as the unmatched "nope".
    EXPECT_EQ(out[1].values, (std::vector<Value>{Value(), Value::integer(2), Value(), Value::text("b")}));
    EXPECT_EQ(project_cte_rows(rows, names)[1].values, out[1].values);
    EXPECT_TRUE(project_rows({}, names).empty());
}

}  // namespace
}  // namespace quorvel
