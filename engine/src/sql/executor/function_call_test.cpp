/*
 * Checks the function-call layer of the expression evaluator. It covers the exact bit patterns of
 * the vector-distance sentinels, argument splitting, unsigned parsing, registry name normalisation
 * and sharing, and the lookup order of registry, built-ins and fixed prefixes. It ends with the
 * nesting limit. Most cases go through eval_expression_text, so they also show how an unresolved
 * call falls back to plain text.
 */
#include "sql/executor/function_call.h"

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sql/executor/expression.h"
#include "sql/udf/function_registry.h"

namespace quorvel {
namespace {

// Float bits through memcpy, so the sentinels are compared as exact patterns and not by float
// equality.
uint32_t bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

TEST(VectorDistance, SentinelsBitForBit) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // 3e38 squared overflows a float, so big drives the overflow paths of both distances.
    std::vector<float> a2{1, 2}, a3{1, 2, 3}, big{3e38f, -3e38f}, zero{0, 0}, with_nan{nan, 0}, with_inf{inf, 0};
    EXPECT_EQ(bits(vector_l2_distance(a2, a3)), 0x5F7FFFFFu);  // lengths differ
    EXPECT_EQ(bits(vector_l2_distance(big, zero)), 0x7F7FFFFFu);  // the sum overflows
    EXPECT_EQ(bits(vector_l2_distance(with_nan, zero)), 0x7F7FFFFFu);
    EXPECT_EQ(bits(vector_l2_distance(with_inf, zero)), 0x7F7FFFFFu);
    // Each pair reaches one early exit of the cosine distance: different lengths, empty, a zero
    // vector, NaN, infinity, and a squared norm that overflows.
    for (const auto& [a, b] : std::vector<std::pair<std::vector<float>, std::vector<float>>>{
             {a2, a3}, {{}, {}}, {zero, a2}, {with_nan, a2}, {with_inf, a2}, {big, a2}}) {
        EXPECT_EQ(bits(vector_cosine_distance(a, b)), bits(1.0f));
    }
    // Rounding can push the cosine past 1; the distance stays within [0, 2].
    std::vector<float> v{0.1f, 0.2f, 0.3f}, w{-0.1f, -0.2f, -0.3f};
    // A vector with itself can round to a cosine just above 1. The clamp keeps the distance from
    // going negative.
    EXPECT_GE(vector_cosine_distance(v, v), 0.0f);
    // Opposite vectors give a cosine near -1, so the distance is near its upper bound of 2.
    EXPECT_LE(vector_cosine_distance(v, w), 2.0f);
}

TEST(SplitArguments, RespectsQuotesBracketsAndParentheses) {
    const struct {
        const char* text;
        std::vector<std::string_view> want;
    } cases[] = {
        {"'a,b'", {"'a,b'"}},
        {"[1, 2], 3", {"[1, 2]", "3"}},
        {"G(1, 2)", {"G(1, 2)"}},
        {"G(1, 2), H([3, 4], ')')", {"G(1, 2)", "H([3, 4], ')')"}},
        {"\"it's, here\", x", {"\"it's, here\"", "x"}},
        {" a ,  , b ", {"a", "", "b"}},
        {"", {""}},
        {"]], x", {"]]", "x"}},  // depth never below zero
    };
    // The streamed text names the failing case.
    for (const auto& c : cases) EXPECT_EQ(split_arguments(c.text), c.want) << c.text;
}

TEST(ParseU64Text, DigitsWithOptionalPlus) {
    EXPECT_EQ(parse_u64_text("0"), 0u);
    EXPECT_EQ(parse_u64_text("+42"), 42u);
    EXPECT_EQ(parse_u64_text("18446744073709551615"), UINT64_MAX);
    // Leading or trailing spaces, quotes, exponents, hex, signs other than plus, and one past
    // UINT64_MAX are all rejected.
    for (const char* bad : {"", "+", "-", "-1", "18446744073709551616", " 1", "1 ", "'3'", "1e3", "0x10"}) {
        EXPECT_FALSE(parse_u64_text(bad).has_value()) << bad;
    }
}

TEST(FunctionRegistry, NamesAreTrimmedAndUpperCased) {
    FunctionRegistry r = FunctionRegistry::with_builtins();
    std::vector<Value> args{Value::text("ab")};
    // All four spellings reach the same built-in, which shows that lookup trims and upper-cases
    // the name.
    for (const char* name : {"UPPER", "upper", "Upper", "  upper\t"}) {
        auto v = r.call(name, args);
        ASSERT_TRUE(v.has_value()) << name;
        EXPECT_EQ(debug_value_ref(**v), "Text(\"AB\")") << name;
    }
    EXPECT_FALSE(r.call("NO_SUCH_FUNCTION", args).has_value());
    // Registering a name again replaces its function; copies of the handle share the table.
    FunctionRegistry copy = r;
    // The registration goes through the copy, yet the call on the original sees it, so both
    // handles refer to the same table.
    copy.register_function(" upper ", [](std::span<const Value>) -> Result<Value> { return Value::integer(7); });
    EXPECT_EQ(debug_value_ref(**r.call("UPPER", args)), "Integer(7)");
    // The process-wide built-ins are untouched and built once.
    EXPECT_EQ(debug_value_ref(**FunctionRegistry::builtins().call("UPPER", args)), "Text(\"AB\")");
    // Two calls return the same address, so the built-ins are a single shared instance.
    EXPECT_EQ(&FunctionRegistry::builtins(), &FunctionRegistry::builtins());
}

TEST(FunctionCall, RegistryComesBeforeBuiltinsAndItsErrorsPassUnchanged) {
    FunctionRegistry r;  // empty: everything it lacks comes from the built-ins
    r.register_function("UPPER", [](std::span<const Value> a) -> Result<Value> {
        return Value::text("mine:" + std::to_string(a.size()));
    });
    r.register_function("FAILS", [](std::span<const Value>) -> Result<Value> {
        return EngineError::table_not_found("from the function");
    });
    Row row({"name"}, {Value::text("Ann")});
    auto eval = [&](const char* text, const FunctionRegistry* reg) {
        Result<Value> v = eval_expression_text(row, text, reg);
        return v.ok() ? debug_value_ref(*v) : "error: " + v.error().message();
    };
    // The registry's UPPER wins over the built-in and receives both arguments, giving "mine:2".
    EXPECT_EQ(eval("UPPER(name, 1)", &r), "Text(\"mine:2\")");
    EXPECT_EQ(eval("UPPER(name, 1)", nullptr), "Text(\"ANN\")");
    // LOWER is missing from the registry, so the built-in answers.
    EXPECT_EQ(eval("LOWER(name)", &r), "Text(\"ann\")");
    EXPECT_EQ(eval("fails()", &r), "error: Table 'from the function' does not exist");
    // Without the registry, FAILS is unknown, and the whole text comes back as a text value.
    EXPECT_EQ(eval("fails()", nullptr), "Text(\"fails()\")");
    // Registered names do not shadow the vector and Qiv prefixes.
    r.register_function("VECTOR_L2", [](std::span<const Value>) -> Result<Value> { return Value::integer(1); });
    // The prefix match wins over the registered VECTOR_L2, and the distance between [0] and [2] is
    // 2.
    EXPECT_EQ(eval("VECTOR_L2([0], [2])", &r), "Real(2.0)");
    // The space breaks the prefix match, so the call is generic and the registered function
    // answers.
    EXPECT_EQ(eval("VECTOR_L2 ([0], [2])", &r), "Integer(1)");
}

TEST(FunctionCall, DeepNestingFailsInsteadOfExhaustingTheStack) {
    auto nested = [](int depth) {
        std::string s;
        for (int i = 0; i < depth; ++i) s += "ABS(";
        s += "-1";
        for (int i = 0; i < depth; ++i) s += ")";
        return s;
    };
    Row row;
    // One hundred levels stay within the limit, and ABS(-1) at the core gives 1.
    Result<Value> shallow = eval_expression_text(row, nested(100), nullptr);
    ASSERT_TRUE(shallow.ok());
    EXPECT_EQ(debug_value_ref(*shallow), "Integer(1)");
    // Five thousand levels exceed the limit and must end in the syntax error rather than deep
    // recursion.
    Result<Value> deep = eval_expression_text(row, nested(5000), nullptr);
    ASSERT_FALSE(deep.ok());
    EXPECT_EQ(deep.error().message(), "SQL syntax error: Expression nested too deeply");
}

}  // namespace
}  // namespace quorvel
