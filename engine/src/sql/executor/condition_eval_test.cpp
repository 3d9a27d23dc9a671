/*
 * Tests for condition evaluation: eval_comparison on pairs of values, IN lists inside a
 * ResolvedCondition, and resolve_subqueries, which turns a parsed Condition into a
 * ResolvedCondition by running each subquery through a SubqueryRunner. Once resolved, a condition
 * is decided per row with eval_condition or eval, with no further subquery runs. The cases cover
 * NaN and signed zero, Integer against Real by exact value, chains of 200000 operands, subquery
 * order and error propagation, and binding a condition to one column list while still deciding
 * rows as name lookup does.
 */
#include "sql/executor/condition_eval.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sql/executor/subquery.h"
#include "sql/parser/parser.h"

namespace quorvel {
namespace {

Condition leaf(const char* column, CompareOp op, Value v) { return Condition::compare(column, op, std::move(v)); }

// A runner that fails on any call, so a successful resolve_subqueries with it shows that no
// subquery was run.
Result<std::vector<Row>> no_subqueries(const Statement&) { return EngineError::internal("no subquery expected"); }

TEST(EvalComparison, NanAndSignedZero) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Equality treats NaN as unequal to itself, so <> is true for NaN against NaN, the plain
    // negation of =.
    EXPECT_FALSE(eval_comparison(Value::real(nan), CompareOp::Equals, Value::real(nan)));
    EXPECT_TRUE(eval_comparison(Value::real(nan), CompareOp::NotEquals, Value::real(nan)));
    EXPECT_TRUE(eval_comparison(Value::real(-0.0), CompareOp::Equals, Value::real(0.0)));
    // Ordering follows the total order: -0.0 sorts below 0.0, a NaN above infinity.
    EXPECT_TRUE(eval_comparison(Value::real(-0.0), CompareOp::LessThan, Value::real(0.0)));
    // NaN sorts above every Integer, even INT64_MAX, because it sits above infinity in the total
    // order.
    EXPECT_TRUE(eval_comparison(Value::real(nan), CompareOp::GreaterThan, Value::integer(INT64_MAX)));
    // Values of unrelated kinds are never ordered; vectors of one length compare equal.
    EXPECT_FALSE(eval_comparison(Value::blob({1}), CompareOp::GreaterOrEqual, Value::integer(1)));
    EXPECT_TRUE(eval_comparison(Value::vector({1, 2}), CompareOp::GreaterOrEqual, Value::vector({9, 9})));
}

// An Integer and a Real meet as the same number, exactly: no rounding past 2^53, and 2^63 is
// above every Integer. The orderings put the Integer 0 at +0.0, as among Reals.
TEST(EvalComparison, IntegerAndRealMeetByExactValue) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const int64_t p53 = int64_t{1} << 53;
    // Each case lists the operators that hold in the order of `ops`, because the loop joins the
    // names in that order and compares the whole string.
    const struct {
        Value left, right;
        const char* holds;  // the operators that hold, of = <> < <= > >=
    } cases[] = {
        {Value::integer(2), Value::real(2.0), "= <= >="},
        {Value::real(2.0), Value::integer(2), "= <= >="},
        {Value::integer(2), Value::real(2.5), "<> < <="},
        {Value::real(-2.5), Value::integer(-2), "<> < <="},
        {Value::integer(0), Value::real(-0.0), "= > >="},
        {Value::real(-0.0), Value::integer(0), "= < <="},
        {Value::integer(p53 + 1), Value::real(static_cast<double>(p53)), "<> > >="},
        {Value::integer(INT64_MAX), Value::real(9223372036854775808.0), "<> < <="},
        {Value::integer(INT64_MIN), Value::real(-9223372036854775808.0), "= <= >="},
        {Value::integer(5), Value::real(nan), "<> < <="},
        {Value::real(nan), Value::integer(5), "<> > >="},
        {Value::integer(5), Value::text("5"), "<>"},  // unrelated kinds, as before
    };
    // Worked case: Integer 2^53+1 = 9007199254740993 against Real 9007199254740992 gives "<> >
    // >=". Converting the Integer to double would round it down and report "=".
    const std::pair<const char*, CompareOp> ops[] = {
        {"=", CompareOp::Equals},        {"<>", CompareOp::NotEquals},       {"<", CompareOp::LessThan},
        {"<=", CompareOp::LessOrEqual}, {">", CompareOp::GreaterThan}, {">=", CompareOp::GreaterOrEqual},
    };
    for (const auto& c : cases) {
        std::string holds;
        for (const auto& [name, op] : ops)
            if (eval_comparison(c.left, op, c.right)) holds += (holds.empty() ? "" : " ") + std::string(name);
        // Both values are printed, so a failing case can be told apart in the loop.
        EXPECT_EQ(holds, c.holds) << debug_value_ref(c.left) << " vs " << debug_value_ref(c.right);
    }
}

// The expectations show that membership follows the ordering rather than =. NaN finds NaN, and
// -0.0 misses Integer 0. Same-length vectors match, and a blob needs identical bytes.
TEST(ResolvedCondition, InListsMatchLikeCompareValuesAcrossIntegerAndReal) {
    const int64_t p53 = int64_t{1} << 53;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        Value operand;
        std::vector<Value> list;
        bool found;
    } cases[] = {
        {Value::integer(p53), {Value::real(static_cast<double>(p53))}, true},
        {Value::integer(p53 + 1), {Value::real(static_cast<double>(p53))}, false},  // by exact value
        {Value::real(static_cast<double>(p53)), {Value::integer(7), Value::integer(p53 + 1), Value::integer(-3)}, false},
        {Value::real(static_cast<double>(p53)), {Value::integer(7), Value::integer(p53), Value::integer(-3)}, true},
        {Value::integer(INT64_MAX), {Value::real(9223372036854775808.0)}, false},
        {Value::integer(p53 + 1), {Value::integer(p53), Value::integer(p53 + 2)}, false},
        {Value::real(-0.0), {Value::integer(0)}, false},
        {Value::real(0.0), {Value::integer(5), Value::integer(0)}, true},
        {Value::real(nan), {Value::real(1.0), Value::real(nan)}, true},
        {Value::text("b"), {Value::text("c"), Value::text("a"), Value::text("b")}, true},
        {Value::text("b"), {Value::text("ba"), Value::integer(1)}, false},
        {Value::blob({2}), {Value::blob({1}), Value::blob({2, 0})}, false},
        {Value::vector({5, 5}), {Value::vector({1}), Value::vector({1, 2})}, true},
    };
    for (const auto& c : cases) {
        Row row({"x"}, {c.operand});
        for (bool negated : {false, true}) {
            ResolvedCondition cond;
            cond.add_in_list("x", c.list, negated);
            // Each list is checked as both IN and NOT IN. The expectation c.found != negated means
            // NOT IN must be the exact complement, with NaN and mixed kinds included.
            EXPECT_EQ(eval_condition(row, cond, nullptr), c.found != negated)
                << debug_value_ref(c.operand) << (negated ? " NOT IN " : " IN ") << debug_values(c.list);
        }
    }
}

// Chains as long as a generated statement can make must not recurse once per operand.
TEST(ResolvedCondition, LongAndOrChainsResolveAndEvaluateIteratively) {
    // Deep enough that recursing once per operand would risk overflowing the stack.
    const int n = 200000;
    Row row({"id", "name"}, {Value::integer(1), Value::text("Ann")});
    // Left-deep, as the parser builds them: AND of n true leaves, OR of n false leaves.
    Condition all_true = leaf("id", CompareOp::Equals, Value::integer(1));
    Condition none_true = leaf("id", CompareOp::Equals, Value::integer(2));
    for (int i = 1; i < n; ++i) {
        // "Ann" must match LIKE 'a%' for the AND chain to come out true, so LIKE here matches
        // regardless of case.
        all_true = Condition::and_of(std::move(all_true), leaf("name", CompareOp::Like, Value::text("a%")));
        // id is 1, so id > i fails for every i from 1 upward, and every OR operand is false.
        none_true = Condition::or_of(std::move(none_true), leaf("id", CompareOp::GreaterThan, Value::integer(i)));
    }
    // Right-deep as well: OR(false, OR(false, ... OR(false, true))).
    Condition right_deep = leaf("id", CompareOp::IsNotNull, Value::null());
    for (int i = 1; i < n; ++i) {
        // name = 'Bob' is false for "Ann", so only the innermost IS NOT NULL leaf is true.
        // Evaluation must reach the deepest node.
        right_deep = Condition::or_of(leaf("name", CompareOp::Equals, Value::text("Bob")), std::move(right_deep));
    }
    const struct {
        const Condition* c;
        bool want;
    } cases[] = {{&all_true, true}, {&none_true, false}, {&right_deep, true}};
    for (const auto& c : cases) {
        Result<ResolvedCondition> r = resolve_subqueries(*c.c, no_subqueries);
        ASSERT_TRUE(r.ok()) << r.error().message();
        // With n = 200000: 200000 leaves, 199999 joins and one constant make 400000 nodes.
        EXPECT_EQ(r->node_count(), 2u * n);  // n leaves, n - 1 joins and the unused initial constant
        EXPECT_EQ(eval_condition(row, *r, nullptr), c.want);
        // A copy of the resolved tree must decide the row the same way as the original.
        ResolvedCondition copy = *r;
        EXPECT_EQ(eval_condition(row, copy, nullptr), c.want);
    }
}

TEST(ResolveSubqueries, EverySubqueryRunsOnceLeftToRightAndTheFirstErrorWins) {
    Result<Statement> s = parse_sql(
        "SELECT * FROM outer_t WHERE (x = 1 OR x IN (SELECT a FROM first)) AND "
        "(EXISTS (SELECT a FROM second) OR NOT EXISTS (SELECT a FROM third))");
    ASSERT_TRUE(s.ok()) << s.error().message();
    // The statement is a SELECT with a WHERE clause, so the variant access and the dereference
    // both succeed here.
    const Condition& where = *std::get<Statement::Select>(s->node).where_clause;
    std::vector<std::string> order;
    SubqueryRunner runner = [&order](const Statement& q) -> Result<std::vector<Row>> {
        const std::string& table = std::get<Statement::Select>(q.node).table;
        order.push_back(table);
        // "second" gives no rows, so EXISTS is false. "third" gives three rows, so NOT EXISTS is
        // false too, which makes the AND false for every x.
        if (table == "second") return std::vector<Row>{};
        // The list mixes 7, a row with no values and a Null. Whatever IN makes of them, the AND
        // above still fails.
        return std::vector<Row>{Row({"a"}, {Value::integer(7)}), Row({"a"}, {}), Row({"a"}, {Value::null()})};
    };
    Result<ResolvedCondition> r = resolve_subqueries(where, runner);
    ASSERT_TRUE(r.ok()) << r.error().message();
    // All three subqueries run once, in written order, even where an OR could have been decided
    // without running them.
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "third"}));
    // Resolved once, the tree is evaluated for any number of rows without running anything.
    for (int i = 0; i < 1000; ++i) {
        Row row({"x"}, {Value::integer(i % 10)});
        EXPECT_EQ(eval_condition(row, *r, nullptr), false);  // NOT EXISTS over rows is false
    }
    // The 1000 evaluations added no runs: every subquery result was fixed at resolve time.
    EXPECT_EQ(order.size(), 3u);

    order.clear();
    SubqueryRunner failing = [&order](const Statement& q) -> Result<std::vector<Row>> {
        const std::string& table = std::get<Statement::Select>(q.node).table;
        order.push_back(table);
        // Only "first" succeeds. The failure on "second" stops resolution, so "third" is never
        // run.
        if (table != "first") return EngineError::table_not_found(table);
        return std::vector<Row>{};
    };
    Result<ResolvedCondition> failed = resolve_subqueries(where, failing);
    ASSERT_FALSE(failed.ok());
    // The error returned is the runner's own error for the first subquery that failed, passed
    // through unchanged.
    EXPECT_EQ(failed.error().message(), "Table 'second' does not exist");
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
}

}  // namespace
}  // namespace quorvel

namespace quorvel {
namespace {

// A bound condition must decide every row as the unbound one does: full and short rows of the
// bound list, rows of another list, names matched by case or by the part after the last '.',
// and with exact names preferred.
TEST(ResolvedCondition, BoundConditionsDecideRowsAsByName) {
    // Each lookup name reaches a column here in its own way. "id" matches both "q.id", by the part
    // after the last '.', and "ID", by case. "TAG" matches "tag" by case, and "missing" matches
    // nothing.
    const ColumnList shape = make_column_list({"q.id", "tag", "ID", "score"});
    // Row 1 lacks "ID" and "score". Row 2 has the same names in another order, so binding to
    // `shape` must not assume a row's positions.
    const std::vector<Row> rows = {
        Row(shape, {Value::integer(1), Value::text("a"), Value::integer(7), Value::real(2.5)}),
        Row(shape, {Value::integer(7), Value::text("b")}),  // short
        Row(make_column_list({"score", "ID", "tag", "q.id"}),
            {Value::real(2.5), Value::integer(1), Value::text("a"), Value::integer(7)}),
    };
    const std::vector<WhereCondition> leaves = {
        {"id", CompareOp::Equals, Value::integer(7)},     {"ID", CompareOp::Equals, Value::integer(7)},
        {"q.id", CompareOp::Equals, Value::integer(1)},   {"TAG", CompareOp::Equals, Value::text("a")},
        {"score", CompareOp::GreaterThan, Value::real(1)}, {"missing", CompareOp::IsNull, Value::null()},
    };
    for (bool exact : {false, true}) {
        for (const WhereCondition& w : leaves) {
            ResolvedCondition plain;
            // An AND of a leaf and a one-value IN list on the same column, so both node kinds are
            // checked after binding.
            plain.add_and(plain.add_leaf(w), plain.add_in_list(w.column, {w.value}, false));
            // Set before the copy, so the bound and unbound trees share the same name preference.
            if (exact) plain.prefer_exact_names();
            // The copy is bound, and `plain` stays unbound to serve as the by-name reference each
            // row is checked against.
            ResolvedCondition bound = plain;
            bound.bind(shape);
            for (size_t i = 0; i < rows.size(); ++i) {
                EXPECT_EQ(bound.eval(rows[i], nullptr), plain.eval(rows[i], nullptr))
                    << w.column << " row " << i << (exact ? " exact" : "");
            }
        }
    }
}

}  // namespace
}  // namespace quorvel
