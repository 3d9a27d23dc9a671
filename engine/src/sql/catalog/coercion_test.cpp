/*
 * Checks the column-type conversion through its three entry points. Tables of accepted inputs give
 * the stored value each must become, and tables of refused inputs give the exact error text each
 * must produce. Another test checks value_fits_column against what the conversion actually
 * returns. Each test builds its own columns with col, so the tests share no state and can run in
 * any order.
 */
#include "sql/catalog/coercion.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

// Every test column is named c. The refusal texts asserted below never include the column name, so
// it does not affect them.
ColumnDef col(DataType t) { return ColumnDef{"c", t, false, false}; }

// One conversion expected to succeed: `in`, stored in a column of `type`, must come back as `out`.
struct Accepted {
    DataType type;
    Value in;
    Value out;
};

TEST(Coercion, ConvertsOrPassesByColumnType) {
    const double inf = std::numeric_limits<double>::infinity();
    // Worked edges: -0.0 becomes integer 0. The real 9223372036854775808.0 is 2^63, one past
    // INT64_MAX, and is still accepted as INT64_MAX, while 1e19 is refused in RefusalTexts.
    // 9007199254740993 is 2^53+1, so in REAL it lands on the nearest double, 9007199254740992.
    // Text "1e999" and vector component 1e40 overflow to infinity rather than being refused.
    const Accepted cases[] = {
        {DataType::integer(), Value::real(3.0), Value::integer(3)},
        {DataType::integer(), Value::real(-0.0), Value::integer(0)},
        {DataType::integer(), Value::real(9223372036854775808.0), Value::integer(INT64_MAX)},
        {DataType::integer(), Value::real(-9223372036854775808.0), Value::integer(INT64_MIN)},
        {DataType::integer(), Value::text("42"), Value::integer(42)},
        {DataType::integer(), Value::text("+7"), Value::integer(7)},
        {DataType::integer(), Value::text("-9223372036854775808"), Value::integer(INT64_MIN)},
        {DataType::integer(), Value::text("9223372036854775807"), Value::integer(INT64_MAX)},
        {DataType::real(), Value::text("42"), Value::real(42.0)},
        {DataType::real(), Value::text(".5e1"), Value::real(5.0)},
        {DataType::real(), Value::text("1e999"), Value::real(inf)},
        {DataType::real(), Value::text("-Infinity"), Value::real(-inf)},
        {DataType::real(), Value::integer(9007199254740993), Value::real(9007199254740992.0)},
        {DataType::text(), Value::real(0.1), Value::text("0.1")},
        {DataType::text(), Value::real(2.0), Value::text("2")},
        {DataType::text(), Value::real(1e20), Value::text("100000000000000000000")},
        {DataType::text(), Value::real(1e-7), Value::text("0.0000001")},
        {DataType::text(), Value::real(-0.0), Value::text("-0")},
        {DataType::text(), Value::integer(-7), Value::text("-7")},
        {DataType::text(), Value::integer(INT64_MIN), Value::text("-9223372036854775808")},
        {DataType::blob(), Value::blob({1, 2}), Value::blob({1, 2})},
        {DataType::vector(3), Value::text(" [1, 2.5 ,3] "), Value::vector({1.0f, 2.5f, 3.0f})},
        {DataType::vector(2), Value::text("[1e40,-0.1]"), Value::vector({std::numeric_limits<float>::infinity(), -0.1f})},
        {DataType::vector(2), Value::vector({1, 2}), Value::vector({1, 2})},
    };
    // ok() is asserted before the error or value is read. Kind is compared as well as the
    // rendering, so a result that prints the same but has another kind still fails.
    for (const Accepted& c : cases) {
        Result<Value> r = coerce_value_to_column(col(c.type), c.in);
        ASSERT_TRUE(r.ok()) << debug_value_ref(c.in) << ": " << r.error().message();
        EXPECT_EQ(r->kind(), c.out.kind()) << debug_value_ref(c.in);
        EXPECT_EQ(debug_value_ref(*r), debug_value_ref(c.out)) << debug_value_ref(c.in);
    }
    // Null is accepted by every type, including VECTOR(3), without any length check.
    for (DataType t : {DataType::integer(), DataType::real(), DataType::text(), DataType::blob(), DataType::vector(3)}) {
        Result<Value> r = coerce_value_to_column(col(t), Value::null());
        ASSERT_TRUE(r.ok());
        EXPECT_TRUE(r->is_null());
    }
    // NaN is checked with std::isnan rather than through the table. The mixed-case "nAn" shows the
    // text is accepted regardless of letter case.
    Result<Value> nan = coerce_value_to_column(col(DataType::real()), Value::text("nAn"));
    ASSERT_TRUE(nan.ok());
    EXPECT_TRUE(std::isnan(nan->real_value()));
}

// One hundred characters is long enough that the text lives in a heap buffer rather than inside
// the string object. An unchanged data pointer therefore shows the value was moved through, not
// copied.
TEST(Coercion, PassedThroughValuesKeepTheirBuffers) {
    std::string long_text(100, 'x');
    Value v = Value::text(long_text);
    const char* data = v.text_value().data();
    Result<Value> r = coerce_value_to_column(col(DataType::text()), std::move(v));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->text_value().data(), data);
}

// The shortcut callers take holds exactly where the conversion would hand the value back as it is.
TEST(Coercion, FitsExactlyWhereConversionIsTheIdentity) {
    // The grid mixes kinds with VECTOR(2) values of the right and wrong length and a vector-shaped
    // text. This gives pass-through, conversion and refusal cases for every type.
    const DataType types[] = {DataType::integer(), DataType::real(), DataType::text(), DataType::blob(), DataType::vector(2)};
    const Value values[] = {Value::null(),     Value::integer(5),   Value::real(5.0),         Value::text("5"),
                            Value::text("[1,2]"), Value::blob({5}), Value::vector({1, 2}), Value::vector({1, 2, 3})};
    for (const DataType& t : types) {
        for (const Value& v : values) {
            Result<Value> r = coerce_value_to_column(col(t), v);
            // Identity means the conversion succeeded with the same kind and the same rendering.
            // value_fits_column must agree with it in each of the 40 type–value pairs.
            const bool identity = r.ok() && r->kind() == v.kind() && debug_value_ref(*r) == debug_value_ref(v);
            EXPECT_EQ(value_fits_column(col(t), v), identity) << debug_value_ref(v);
        }
    }
}

// One input expected to fail, with the full error message it must produce.
struct Refused {
    DataType type;
    Value in;
    const char* message;
};

TEST(Coercion, RefusalTexts) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A leading space is refused for INTEGER and REAL, and "42.0" is refused for INTEGER. Text one
    // past INT64_MAX is refused even though the real 2^63 is accepted. A well-formed vector text
    // of the wrong length gives a dimension mismatch, while a malformed one gives Constraint
    // quoting the rendered value.
    const Refused cases[] = {
        {DataType::integer(), Value::real(3.5), "Constraint violation: Cannot store floating-point 3.5 in INTEGER column without truncation"},
        {DataType::integer(), Value::real(nan), "Constraint violation: Cannot store floating-point NaN in INTEGER column without truncation"},
        {DataType::integer(), Value::real(1e19), "Constraint violation: Cannot store floating-point 10000000000000000000 in INTEGER column without truncation"},
        {DataType::integer(), Value::text("42.0"), "Constraint violation: Cannot convert text '42.0' to INTEGER"},
        {DataType::integer(), Value::text(" 42"), "Constraint violation: Cannot convert text ' 42' to INTEGER"},
        {DataType::integer(), Value::text(""), "Constraint violation: Cannot convert text '' to INTEGER"},
        {DataType::integer(), Value::text("-"), "Constraint violation: Cannot convert text '-' to INTEGER"},
        {DataType::integer(), Value::text("9223372036854775808"), "Constraint violation: Cannot convert text '9223372036854775808' to INTEGER"},
        {DataType::integer(), Value::blob({1}), "Constraint violation: Invalid value Blob([1]) for INTEGER column"},
        {DataType::integer(), Value::vector({0.5f}), "Constraint violation: Invalid value Vector([0.5]) for INTEGER column"},
        {DataType::real(), Value::text(" 42"), "Constraint violation: Cannot convert text ' 42' to REAL"},
        {DataType::real(), Value::text("a\"b"), "Constraint violation: Cannot convert text 'a\"b' to REAL"},
        {DataType::real(), Value::blob({}), "Constraint violation: Invalid value Blob([]) for REAL column"},
        {DataType::text(), Value::blob({1, 2, 3}), "Constraint violation: Invalid value Blob([1, 2, 3]) for TEXT column"},
        {DataType::blob(), Value::text("ab"), "Constraint violation: Invalid value Text(\"ab\") for BLOB column"},
        {DataType::blob(), Value::integer(5), "Constraint violation: Invalid value Integer(5) for BLOB column"},
        {DataType::vector(3), Value::integer(7), "Constraint violation: Expected VECTOR(3), got Integer(7)"},
        {DataType::vector(3), Value::text("[1,2,]"), "Constraint violation: Expected VECTOR(3), got Text(\"[1,2,]\")"},
        {DataType::vector(3), Value::text(" []"), "Constraint violation: Expected VECTOR(3), got Text(\" []\")"},
        {DataType::vector(3), Value::text("1,2,3"), "Constraint violation: Expected VECTOR(3), got Text(\"1,2,3\")"},
        {DataType::vector(3), Value::text("[1,x\",3]"), "Constraint violation: Expected VECTOR(3), got Text(\"[1,x\",3]\")"},
        {DataType::vector(3), Value::text("[1,2]"), "Vector dimension mismatch: expected 3 dimensions, got 2"},
        {DataType::vector(3), Value::vector({1, 2, 3, 4}), "Vector dimension mismatch: expected 3 dimensions, got 4"},
    };
    // ASSERT_FALSE stops the case before error() is read on a success.
    for (const Refused& c : cases) {
        Result<Value> r = coerce_value_to_column(col(c.type), c.in);
        ASSERT_FALSE(r.ok()) << c.message;
        EXPECT_EQ(r.error().message(), c.message);
    }
}

// The table and column names go after the "Constraint violation: " prefix, not before it. A
// dimension mismatch must come back equal to the error passed in.
TEST(Coercion, QualifyingNamesOnlyConstraintTexts) {
    ColumnDef score{"score", DataType::real(), false, false};
    EngineError e = coerce_value_to_column(score, Value::text("abc")).error();
    EXPECT_EQ(qualify_constraint_error("docs", score, e).message(),
              "Constraint violation: docs.score: Cannot convert text 'abc' to REAL");
    EngineError mismatch = EngineError::vector_dimension_mismatch(3, 2);
    EXPECT_EQ(qualify_constraint_error("docs", score, mismatch), mismatch);
}

}  // namespace
}  // namespace quorvel
