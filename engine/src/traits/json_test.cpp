/*
 * Tests the engine's JSON text forms: how Values, rows and bare numbers are written, how
 * Value::deserialize_text reads the tagged form back, how parse_json and json_to_value map plain
 * JSON onto Values, how json_extract follows dotted paths, and that the readers bound nesting and
 * survive random bytes. Small helpers wrap each writer so that a case compares one string, and the
 * Value cases use debug_value_ref for readable expectations. The comma-locale case depends on
 * CommaDecimalLocale changing LC_NUMERIC only for its own scope.
 */
#include "traits/json.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "traits/locale_testutil.h"
#include "traits/number_format.h"

namespace quorvel {
namespace {

// Writes through a JsonWriter into a fresh string, so each case sees exactly one value's text.
std::string to_json(const Value& v) {
    std::string out;
    JsonWriter w(out);
    v.serialize(w);
    return out;
}

std::string f64_json(double x) {
    std::string s;
    append_json_f64(s, x);
    return s;
}

std::string f32_json(float x) {
    std::string s;
    append_json_f32(s, x);
    return s;
}

// "none" stands for an empty result from json_extract, so a missed path cannot be confused with
// any value's debug text.
std::string extracted(std::string_view text, std::string_view path) {
    auto v = json_extract(text, path);
    return v ? debug_value_ref(*v) : "none";
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInfinity = std::numeric_limits<double>::infinity();

// Each row carries its own column names, and each value is a one-key object tagged by its kind,
// except Null, which is the bare string "Null". Rows built from one shared ColumnList still repeat
// the columns in every row.
TEST(Json, ResultSet) {
    std::vector<Row> rows;
    rows.emplace_back(std::vector<std::string>{"id", "name"},
                      std::vector<Value>{Value::integer(1), Value::text("ab")});
    EXPECT_EQ(rows_to_json(rows), R"([{"columns":["id","name"],"values":[{"Integer":1},{"Text":"ab"}]}])");
    EXPECT_EQ(rows_to_json({}), "[]");

    ColumnList shared = make_column_list({"v"});
    rows.assign({Row(shared, {Value()}), Row(shared, {Value::blob({0, 255})})});
    EXPECT_EQ(rows_to_json(rows),
              R"([{"columns":["v"],"values":["Null"]},{"columns":["v"],"values":[{"Blob":[0,255]}]}])");
}

// Checks json_string_length against the writer for each of the 256 byte values and then for their
// concatenation. The empty string measures 2, the two quotes alone.
TEST(Json, StringLengthCountsWhatTheWriterWritesForEveryByte) {
    std::string all;
    for (int c = 0; c < 256; ++c) {
        std::string one(1, static_cast<char>(c));
        std::string written;
        append_json_string(written, one);
        EXPECT_EQ(json_string_length(one), written.size()) << "byte " << c;
        all += one;
    }
    std::string written;
    append_json_string(written, all);
    EXPECT_EQ(json_string_length(all), written.size());
    EXPECT_EQ(json_string_length(""), 2u);
}

TEST(Json, ValueForms) {
    struct Case {
        Value v;
        std::string json;
    };
    const Case cases[] = {
        {Value(), R"("Null")"},
        {Value::integer(-9223372036854775807LL - 1), R"({"Integer":-9223372036854775808})"},
        {Value::real(1.0), R"({"Real":1.0})"},
        {Value::real(kNaN), R"({"Real":null})"},
        {Value::real(-kInfinity), R"({"Real":null})"},
        {Value::text("line\nquote\"back\\tab\t\x01\x1f\x7f\xC3\xA9\b\f\r"),
         R"({"Text":"line\nquote\"back\\tab\t\u0001\u001f)" "\x7f\xC3\xA9" R"(\b\f\r"})"},
        {Value::blob({0, 255}), R"({"Blob":[0,255]})"},
        {Value::blob({}), R"({"Blob":[]})"},
        {Value::vector({0.1f, std::numeric_limits<float>::infinity(), -2.0f}), R"({"Vector":[0.1,null,-2.0]})"},
        {Value::vector({}), R"({"Vector":[]})"},
    };
    for (const Case& c : cases) EXPECT_EQ(to_json(c.v), c.json) << debug_value_ref(c.v);
}

// Plain notation covers 1e-5 up to below 1e16: 9999999999999998.0 stays plain while 1e16 switches
// to exponent form, and 0.00001 is plain while 0.000001 becomes 1e-6. Exponents carry no plus sign
// or padding, and zero keeps its sign.
TEST(Json, DoubleNumberForms) {
    struct Case {
        double x;
        const char* want;
    };
    const Case cases[] = {
        {1.0, "1.0"},
        {100.0, "100.0"},
        {0.00001, "0.00001"},
        {1234567.5, "1234567.5"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {1e16, "1e16"},
        {9999999999999998.0, "9999999999999998.0"},
        {1.5e-7, "1.5e-7"},
        {0.000001, "1e-6"},
        {0.0000099999, "9.9999e-6"},
        {123456789012345680.0, "1.2345678901234568e17"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {5e-324, "5e-324"},
        {-1e100, "-1e100"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {kNaN, "null"},
        {kInfinity, "null"},
    };
    for (const Case& c : cases) EXPECT_EQ(f64_json(c.x), c.want);
}

// The float range is 1e-6 up to below 1e13: 1e12f stays plain with all its zeros, while 1e13f
// becomes 1e13. 0.1f prints as 0.1, not as the digits of the same value held in a double.
TEST(Json, FloatNumberFormsUseTheFloatsOwnDigits) {
    struct Case {
        float x;
        const char* want;
    };
    const Case cases[] = {
        {0.1f, "0.1"},
        {0.3f, "0.3"},
        {1.0f, "1.0"},
        {16777216.0f, "16777216.0"},
        {1e12f, "1000000000000.0"},
        {1e13f, "1e13"},
        {0.000001f, "0.000001"},
        {1e-7f, "1e-7"},
        {3.4028235e38f, "3.4028235e38"},
        {1e-45f, "1e-45"},
        {-0.0f, "-0.0"},
        {std::nanf(""), "null"},
    };
    for (const Case& c : cases) EXPECT_EQ(f32_json(c.x), c.want);
}

// The fixed seed makes all 20000 cases repeatable, and i % 6 cycles through Null, Integer, Real,
// Text, Blob and Vector. Integers are shifted right by a random amount to cover small and large
// magnitudes. Reals and floats come from random bit patterns, with non-finite ones replaced
// because they are written as null and cannot come back. Text takes a random suffix of a string
// holding a quote, a backslash, a control byte and a multibyte sequence.
TEST(Json, DeserializeRoundTripsEveryKind) {
    std::mt19937_64 rng(5);
    for (int i = 0; i < 20000; ++i) {
        Value v;
        switch (i % 6) {
            case 0: break;
            case 1: v = Value::integer(static_cast<int64_t>(rng()) >> (rng() % 64)); break;
            case 2: {
                uint64_t bits = rng();
                double d;
                std::memcpy(&d, &bits, 8);
                if (!std::isfinite(d)) d = 0.5;
                v = Value::real(d);
                break;
            }
            case 3: v = Value::text(std::string("a\"\\\n\x01\xE2\x82\xAC").substr(rng() % 5)); break;
            case 4: v = Value::blob({static_cast<uint8_t>(rng()), 0, 255}); break;
            default: {
                Value::Vector f(rng() % 8);
                for (float& x : f) {
                    uint32_t bits = static_cast<uint32_t>(rng());
                    std::memcpy(&x, &bits, 4);
                    if (!std::isfinite(x)) x = -1.25f;
                }
                v = Value::vector(std::move(f));
            }
        }
        std::string text = to_json(v);
        auto back = Value::deserialize_text(text);
        ASSERT_TRUE(back.ok()) << text << ": " << back.error().message();
        ASSERT_TRUE(value_key_eq(*back, v)) << text;
    }
}

// The shortest digits of these floats read as a double that lies exactly halfway between two
// floats; a plain double-to-float cast picks the wrong one.
void expect_midpoint_floats_read_back() {
    // The two patterns differ only in the sign bit, so one magnitude is checked in both signs, and
    // the expected text takes its sign from the top bit.
    for (uint32_t bits : {363742205u, 2511225853u}) {
        float f;
        std::memcpy(&f, &bits, 4);
        std::string text = to_json(Value::vector({f, 1.0f}));
        EXPECT_EQ(text, bits < 0x80000000u ? R"({"Vector":[7.038531e-26,1.0]})" : R"({"Vector":[-7.038531e-26,1.0]})");
        auto back = Value::deserialize_text(text);
        ASSERT_TRUE(back.ok());
        uint32_t got;
        // Comparing bit patterns rather than float values demands exactly the original float,
        // including the sign of its bits.
        std::memcpy(&got, &back->vector_value()[0], 4);
        EXPECT_EQ(got, bits);
    }
}

TEST(Json, VectorComponentsThatReadAsAFloatMidpoint) { expect_midpoint_floats_read_back(); }

// Repeats the midpoint check with LC_NUMERIC set to a decimal-comma locale, or skips where none
// could be set up; passing shows the vector reader ignores the locale's decimal point.
TEST(Json, VectorComponentsIgnoreTheHostsNumericLocale) {
    CommaDecimalLocale comma;
    if (!comma.active()) GTEST_SKIP() << "no locale with a decimal comma";
    expect_midpoint_floats_read_back();
}

// read turns any failure into "error", so accepted and refused inputs share one table. Refused
// inputs include Real null, lowercase tags, objects with zero or two keys, bare numbers, trailing
// text, integers past int64 or written with a fraction, blob bytes outside 0..255, and 1e400,
// which overflows a double. Null is accepted both as "Null" and as {"Null":null}, and Real accepts
// the integer literal 5.
TEST(Json, DeserializeAcceptsAndRefuses) {
    auto read = [](std::string_view text) {
        auto v = Value::deserialize_text(text);
        return v.ok() ? debug_value_ref(*v) : "error";
    };
    struct Case {
        const char* json;
        const char* want;
    };
    const Case cases[] = {
        {R"( "Null" )", "Null"},
        {R"({"Null":null})", "Null"},
        {R"({ "Integer" : 9223372036854775807 })", "Integer(9223372036854775807)"},
        {R"({"Integer":-9223372036854775808})", "Integer(-9223372036854775808)"},
        {R"({"Real":5})", "Real(5.0)"},
        // Components beyond the float range overflow to infinity of their sign.
        {R"({"Vector":[1e300,-1e300,3.4028235677973366e38]})", "Vector([inf, -inf, inf])"},
        {R"({"Real":-1.5e3})", "Real(-1500.0)"},
        {R"({"Vector":[1,0.5,-2]})", "Vector([1.0, 0.5, -2.0])"},
        {R"({"Blob":[0,255]})", "Blob([0, 255])"},
        {R"({"Text":"\u00e9\n"})", "Text(\"\xC3\xA9\\n\")"},
        {R"({"Real":null})", "error"},
        {R"({"Vector":[1,null]})", "error"},
        {R"("Integer")", "error"},
        {R"("Foo")", "error"},
        {R"("null")", "error"},
        {R"({"Integer":9223372036854775808})", "error"},
        {R"({"Integer":1.0})", "error"},
        {R"({"Integer":"1"})", "error"},
        {R"({"Blob":[256]})", "error"},
        {R"({"Blob":[-1]})", "error"},
        {R"({"Blob":[1.0]})", "error"},
        {R"({"Text":1})", "error"},
        {R"({"integer":1})", "error"},
        {R"({})", "error"},
        {R"({"Integer":1,"Real":2})", "error"},
        {R"(5)", "error"},
        {R"(null)", "error"},
        {R"({"Integer":1} x)", "error"},
        {R"({"Real":1e400})", "error"},
        {"", "error"},
    };
    for (const Case& c : cases) EXPECT_EQ(read(c.json), c.want) << c.json;
    // A refusal carries the Serialization kind, and variant names match case-sensitively.
    EXPECT_EQ(Value::deserialize_text(R"("Foo")").error().kind(), EngineError::Kind::Serialization);
    EXPECT_TRUE(value_variant_from_str("Vector").ok());
    EXPECT_FALSE(value_variant_from_str("vector").ok());
}

// Booleans become Integer 1 and 0. Integers beyond int64 on either side fall back to Real, and
// 18446744073709551616 rounds to the same double as 2^64 - 1. Arrays and objects become Text of
// compact JSON with object keys sorted; the duplicate key "z" keeps its last value, 4.
TEST(Json, ToValue) {
    struct Case {
        const char* json;
        const char* want;
    };
    const Case cases[] = {
        {"null", "Null"},
        {"true", "Integer(1)"},
        {"false", "Integer(0)"},
        {"-12", "Integer(-12)"},
        {"9223372036854775807", "Integer(9223372036854775807)"},
        {"9223372036854775808", "Real(9.223372036854776e18)"},
        {"18446744073709551615", "Real(1.8446744073709552e19)"},
        {"18446744073709551616", "Real(1.8446744073709552e19)"},
        {"-9223372036854775809", "Real(-9.223372036854776e18)"},
        {"1.5", "Real(1.5)"},
        {"1e2", "Real(100.0)"},
        {"\"s\"", "Text(\"s\")"},
        {R"([1, 2.0, "x", null, {"b": true}])", R"(Text("[1,2.0,\"x\",null,{\"b\":true}]"))"},
        {R"({"z": 1, "b": {"y": 2, "a": 3}, "z": 4})", R"(Text("{\"b\":{\"a\":3,\"y\":2},\"z\":4}"))"},
    };
    for (const Case& c : cases) {
        auto j = parse_json(c.json);
        ASSERT_TRUE(j.ok()) << c.json;
        EXPECT_EQ(debug_value_ref(json_to_value(*j)), c.want) << c.json;
    }
}

// The table fixes these path rules: a leading $ and surrounding quotes (single, or single inside
// double) are dropped, and empty segments from repeated dots are skipped. On an array a segment is
// an index that may carry one plus sign and leading zeros, but no minus, second plus, trailing
// letters or overflow; brackets are not index syntax. Keys match case-sensitively. A path ending
// at a container yields its compact text with sorted keys, and an empty path selects the whole
// document.
TEST(Json, ExtractPaths) {
    const char* doc = R"({"a":[10,20,30],"m":{"z":1,"b":2},"t":true,"f":1.5,"big":18446744073709551615,"":5})";
    struct Case {
        const char* path;
        const char* want;
    };
    const Case cases[] = {
        {"$.a.1", "Integer(20)"},
        {"$.a.3", "none"},
        {"$.a.-1", "none"},
        {"$.a.+1", "Integer(20)"},
        {"$.a.++1", "none"},
        {"$.a.01", "Integer(20)"},
        {"$.a.1x", "none"},
        {"$.a.18446744073709551616", "none"},
        {"$.a", "Text(\"[10,20,30]\")"},
        {"$..a", "Text(\"[10,20,30]\")"},
        {"a.0", "Integer(10)"},
        {"'$.a.2'", "Integer(30)"},
        {"\"'$.a.2'\"", "Integer(30)"},
        {"$$..a..0..", "Integer(10)"},
        {"$.a[0]", "none"},
        {"$.m", "Text(\"{\\\"b\\\":2,\\\"z\\\":1}\")"},
        {"$.m.b", "Integer(2)"},
        {"$.M.b", "none"},
        {"$.t", "Integer(1)"},
        {"$.f", "Real(1.5)"},
        {"$.big", "Real(1.8446744073709552e19)"},
        {"$.t.x", "none"},
        {"$.missing", "none"},
        {"", "Text(\"{\\\"\\\":5,\\\"a\\\":[10,20,30],\\\"big\\\":18446744073709551615,\\\"f\\\":1.5,\\\"m\\\":{\\\"b\\\":2,\\\"z\\\":1},\\\"t\\\":true}\")"},
    };
    for (const Case& c : cases) EXPECT_EQ(extracted(doc, c.path), c.want) << c.path;

    // "$" and "" both name the root. Malformed or truncated text gives none, a bare array is
    // indexed without any $, and a scalar root extracts as itself.
    EXPECT_EQ(extracted(doc, "$"), extracted(doc, ""));
    EXPECT_EQ(extracted("not json", "$"), "none");
    EXPECT_EQ(extracted("{\"a\":1", "$.a"), "none");
    EXPECT_EQ(extracted("[1,2]", "1"), "Integer(2)");
    EXPECT_EQ(extracted("\"s\"", "$"), "Text(\"s\")");
}

// Exactly kMaxJsonDepth levels parse, and one more fails with a Serialization error. The
// million-bracket and deeply nested object inputs show that extraction and deserialization refuse
// such depth with an error instead of running out of stack.
TEST(Json, NestingIsBounded) {
    auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(parse_json(nested(kMaxJsonDepth)).ok());
    auto deep = parse_json(nested(kMaxJsonDepth + 1));
    ASSERT_FALSE(deep.ok());
    EXPECT_EQ(deep.error().kind(), EngineError::Kind::Serialization);
    // Far deeper than any stack could take recursively.
    std::string hostile = std::string(1000000, '[');
    EXPECT_EQ(extracted(hostile, "$"), "none");
    EXPECT_FALSE(Value::deserialize_text(nested(100000)).ok());
    std::string objects;
    for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
    EXPECT_EQ(extracted(objects, "$.a"), "none");
}

// Each text joins 0 to 15 pieces, a quarter of them raw random bytes. deserialize_text may fail,
// but only with a Serialization error; json_extract results are ignored, even with the text used
// as its own path, because the case only checks that nothing crashes.
TEST(Json, RandomTextNeverCrashesTheReaders) {
    std::mt19937_64 rng(17);
    static const char* pieces[] = {"{", "}", "[", "]", "\"", ":", ",", "\\", "\"Integer\"", "\"Vector\"", "1",
                                   "-", "e", ".", "null", "true", "\xC3", "\xA9", "\"a\"", " ", "0", "9"};
    for (int i = 0; i < 20000; ++i) {
        std::string text;
        size_t n = rng() % 16;
        for (size_t k = 0; k < n; ++k) {
            if (rng() % 4 == 0) {
                text += static_cast<char>(rng());
            } else {
                text += pieces[rng() % std::size(pieces)];
            }
        }
        auto v = Value::deserialize_text(text);
        if (!v.ok()) {
            ASSERT_EQ(v.error().kind(), EngineError::Kind::Serialization);
        }
        (void)json_extract(text, "$.a.0");
        (void)json_extract(text, text);
    }
}

}  // namespace
}  // namespace quorvel
