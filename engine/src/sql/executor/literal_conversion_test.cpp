#include "sql/executor/literal_conversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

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
    const int64_t two53 = int64_t{1} << 53;
    const Case cases[] = {
        {"real 2.0 into integer", integer, Value::real(2.0), Value::integer(2)},
        {"real -0.0 into integer", integer, Value::real(-0.0), Value::integer(0)},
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
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.what;
        if (got) {
            EXPECT_EQ(got->kind(), c.want->kind()) << c.what;
            EXPECT_TRUE(got->partial_eq(*c.want)) << c.what;
        }
    }
}

// Operands are matched to their table: by qualifier in a join, a bare name only when one table
// has it; calls, LIKE and subqueries are left alone.
TEST(LiteralConversion, ConditionOperandsFindTheirTable) {
    TableDef a, b;
    a.name = "a";
    a.columns = {{"id", DataType::integer(), true, false}, {"x", DataType::real(), false, false}};
    b.name = "b";
    b.columns = {{"id", DataType::real(), false, false}, {"y", DataType::integer(), false, false}};
    const ConditionTable both[] = {{"a", &a}, {"b", &b}};

    auto converted = [&](std::string column, CompareOp op, std::span<const ConditionTable> tables) {
        Condition c = Condition::compare(std::move(column), op, Value::integer(2));
        convert_condition_literals(c, tables);
        return c.get_if<WhereCondition>()->value.kind();
    };
    EXPECT_EQ(converted("x", CompareOp::Equals, both), ValueKind::Real);
    EXPECT_EQ(converted("A.x", CompareOp::LessThan, both), ValueKind::Real);
    EXPECT_EQ(converted("b.id", CompareOp::NotEquals, both), ValueKind::Real);
    EXPECT_EQ(converted("a.id", CompareOp::Equals, both), ValueKind::Integer);
    EXPECT_EQ(converted("id", CompareOp::Equals, both), ValueKind::Integer);  // both tables have one
    EXPECT_EQ(converted("c.x", CompareOp::Equals, both), ValueKind::Integer);  // no such table
    EXPECT_EQ(converted("ABS(x)", CompareOp::Equals, both), ValueKind::Integer);
    EXPECT_EQ(converted("x", CompareOp::Like, both), ValueKind::Integer);
    // With one table, any qualifier names it, as rows of one table answer to any.
    EXPECT_EQ(converted("z.x", CompareOp::GreaterOrEqual, std::span<const ConditionTable>(both, 1)), ValueKind::Real);

    // Deep AND / OR chains and IN lists.
    Condition chain = Condition::compare("x", CompareOp::Equals, Value::integer(0));
    for (int i = 1; i < 100000; ++i)
        chain = Condition::and_of(std::move(chain), Condition::compare("x", CompareOp::Equals, Value::integer(i)));
    chain = Condition::or_of(std::move(chain), Condition(Condition::InList{"x", {Value::integer(1), Value::real(0.5)}, false}));
    convert_condition_literals(chain, both);
    const auto* list = chain.get_if<Condition::Or>()->right->get_if<Condition::InList>();
    EXPECT_TRUE(list->values[0].is_real());
    const Condition* leftmost = chain.get_if<Condition::Or>()->left.get();
    while (const auto* conj = leftmost->get_if<Condition::And>()) leftmost = conj->left.get();
    EXPECT_TRUE(leftmost->get_if<WhereCondition>()->value.is_real());
}

}  // namespace
}  // namespace quorvel
