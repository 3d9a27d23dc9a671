/*
 * Unit tests pin down how Value behaves: kind queries and typed accessors, deep copies, the
 * ordering, partial equality, key normalisation and hashing, display and debug text, and the
 * parsing of vector components. Small helpers build each kind of Value and expose the raw bits of
 * doubles and floats, so tests can assert exact NaN and signed-zero encodings. The table-driven
 * tests run each case in both argument orders where the relation must be symmetric or
 * antisymmetric. On failure they print both operands through debug_value_ref.
 */
#include "traits/value.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "traits/locale_testutil.h"

namespace quorvel {
namespace {

// Reinterprets 64 bits as a double through memcpy rather than a pointer cast, which keeps the
// conversion well defined; it is used to build NaNs with chosen bit patterns.
double bits_to_f64(uint64_t b) {
    double d;
    std::memcpy(&d, &b, 8);
    return d;
}
// These inverse views return the raw bits, so a test can assert an exact encoding, such as the
// single NaN pattern or +0 after normalisation.
uint64_t f64_bits(double d) {
    uint64_t b;
    std::memcpy(&b, &d, 8);
    return b;
}
uint32_t f32_bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

const double kInf = std::numeric_limits<double>::infinity();
// These are two NaNs with different bit patterns, positive and negative as named. The ordering
// cases expect them at opposite ends, and the key tests expect normalisation to merge them.
const double kPosNaN = bits_to_f64(0x7FF8000000000001ULL);
const double kNegNaN = bits_to_f64(0xFFF8000000000000ULL);

// One-letter factories keep the case tables short; B and V move their argument into the Value.
Value I(int64_t v) { return Value::integer(v); }
Value R(double v) { return Value::real(v); }
Value T(const char* s) { return Value::text(s); }
Value B(Value::Blob b) { return Value::blob(std::move(b)); }
Value V(Value::Vector v) { return Value::vector(std::move(v)); }

// Collapses a std::weak_ordering to -1, 0 or 1 so it can be compared with the int each case
// expects.
int sign(std::weak_ordering o) { return o < 0 ? -1 : o > 0 ? 1 : 0; }

TEST(Value, KindsAndAccessors) {
    EXPECT_EQ(Value().kind(), ValueKind::Null);
    // The Vector kind's numeric value is pinned at 5, the same index the key hash writes for a
    // vector below.
    EXPECT_EQ(static_cast<int>(V({}).kind()), 5);
    EXPECT_EQ(value_kind_name(ValueKind::Blob), "Blob");
    Value t = T("abc");
    ASSERT_NE(t.if_text(), nullptr);
    EXPECT_EQ(t.if_integer(), nullptr);
    EXPECT_EQ(*t.as_text(), "abc");
    // Reading a Value as the wrong kind yields an error result rather than a value, and the
    // message names the expected kind.
    auto err = I(1).as_text();
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.error().message(), "Database corrupted: Type mismatch: expected Text");
}

TEST(Value, CopiesAreDeep) {
    Value a = V({1, 2});
    // Copy construction must duplicate the vector storage, so writing through b leaves a
    // unchanged.
    Value b = a;
    b.vector_value()[0] = 9;
    EXPECT_EQ(a.vector_value()[0], 1);
    std::vector<Value> src = {T("x"), B({1})};
    std::vector<Value> dst = {I(5)};
    // dst held one Integer and ends with exactly src's two values, so the earlier contents are
    // replaced, not appended to.
    clone_values_into(src, dst);
    ASSERT_EQ(dst.size(), 2u);
    dst[0].text_value() += "y";
    EXPECT_EQ(src[0].text_value(), "x");
    // values_from_elem gives n separate copies of one Value; here n is 3.
    auto many = values_from_elem(T("z"), 3);
    ASSERT_EQ(many.size(), 3u);
    EXPECT_EQ(many[2].text_value(), "z");
    EXPECT_EQ(zeroed_buffer(4), (std::vector<uint8_t>{0, 0, 0, 0}));
}

// Taken together, the table shows that Null sorts below every other kind and that Integer and Real
// compare by exact numeric value. Text and Blob compare bytewise as unsigned, with a prefix first.
// Vectors compare here by length only. Integer against Text, Text against Blob and Vector against
// Real count as equivalent.
TEST(Value, Ordering) {
    struct Case {
        Value a, b;
        int want;  // sign of compare_values(a, b)
    };
    // Worked example: 2^53+1 converted to a double rounds to 2^53 and would tie, but the exact
    // comparison sees that the integer is one larger and gives 1. Likewise INT64_MAX rounds to
    // 2^63 as a double, yet it compares below the real 2^63.
    const Case cases[] = {
        {Value(), Value(), 0},
        {Value(), I(-5), -1},
        {Value(), T(""), -1},
        {Value(), V({}), -1},
        {I(-2), I(1), -1},
        {I(INT64_MIN), I(INT64_MAX), -1},
        {I(3), R(3.0), 0},
        // Integer against Real by exact value, never through a rounded double.
        {I((1LL << 53) + 1), R(9007199254740992.0), 1},
        {I(INT64_MAX), R(9223372036854775808.0), -1},
        {I(INT64_MIN), R(-9223372036854775808.0), 0},
        {I(INT64_MIN), R(-9223372036854777856.0), 1},
        {I(-3), R(-2.5), -1},
        {I(-2), R(-2.5), 1},
        {I(INT64_MAX), R(kInf), -1},
        {I(INT64_MIN), R(-kInf), 1},
        {I(INT64_MAX), R(kPosNaN), -1},
        {I(INT64_MIN), R(kNegNaN), 1},
        {I(0), R(0.0), 0},
        {R(2.5), I(2), 1},
        {R(kPosNaN), R(kInf), 1},
        {R(kNegNaN), R(-kInf), -1},
        {R(-0.0), R(0.0), -1},
        {R(kPosNaN), R(kPosNaN), 0},
        {I(0), R(-0.0), 1},
        {T("ab"), T("abc"), -1},
        {T("ab"), T("a"), 1},
        {T("\xC3\xA9"), T("zzz"), 1},  // bytes compare unsigned
        {T(""), T(""), 0},
        {B({1, 2}), B({1, 2, 0}), -1},
        {B({0x80}), B({0x7F, 0xFF}), 1},
        {V({1, 2}), V({9, 9}), 0},
        {V({0, 0, 0}), V({9, 9}), 1},
        {I(1), T("1"), 0},
        {T("a"), B({0x61}), 0},
        {V({1}), R(1.0), 0},
    };
    // Every case is checked both ways, and the swapped comparison must give the negated sign, so
    // each pair also tests antisymmetry.
    for (const Case& c : cases) {
        EXPECT_EQ(sign(compare_values(c.a, c.b)), c.want) << debug_value_ref(c.a) << " vs " << debug_value_ref(c.b);
        EXPECT_EQ(sign(compare_values(c.b, c.a)), -c.want) << debug_value_ref(c.b) << " vs " << debug_value_ref(c.a);
    }
}

// partial_eq differs from the ordering. Integer and Real are never equal even with the same value,
// and a NaN does not equal itself, while -0.0 equals 0.0, also inside vectors.
TEST(Value, Equality) {
    struct Case {
        Value a, b;
        bool eq;
    };
    const Case cases[] = {
        {Value(), Value(), true},
        {I(3), R(3.0), false},
        {I(1), T("1"), false},
        {R(kPosNaN), R(kPosNaN), false},
        {R(-0.0), R(0.0), true},
        {T("ab"), T("ab"), true},
        {T("ab"), T("abc"), false},
        {B({}), B({}), true},
        {V({1, -0.0f}), V({1, 0.0f}), true},
        {V({1, 2}), V({1, 2, 3}), false},
        {V({std::nanf("")}), V({std::nanf("")}), false},
        {Value(), I(0), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.a.partial_eq(c.b), c.eq) << debug_value_ref(c.a) << " vs " << debug_value_ref(c.b);
        // The reverse order is checked too, to hold the relation symmetric.
        EXPECT_EQ(c.b.partial_eq(c.a), c.eq);
    }
}

// Applies the ValueKeysHash functor to a key list so that tests can compare the hashes of whole
// lists.
uint64_t key_hash(const std::vector<Value>& keys) { return ValueKeysHash()(keys); }

// Normalised keys merge both NaNs into one bit pattern and -0 into +0, so values that partial_eq
// keeps apart become equal keys with equal hashes.
TEST(Value, KeysMakeAllNaNsAndZerosOne) {
    Value nan_a = normalize_value_key(R(kPosNaN));
    Value nan_b = normalize_value_key(R(kNegNaN));
    // Both NaN inputs end up with this one pattern, which differs from the bits of either input.
    EXPECT_EQ(f64_bits(nan_a.real_value()), 0x7FF8000000000000ULL);
    EXPECT_TRUE(value_key_eq(nan_a, nan_b));
    EXPECT_EQ(f64_bits(normalize_value_key(R(-0.0)).real_value()), 0u);
    EXPECT_TRUE(value_key_eq(normalize_value_key(R(-0.0)), normalize_value_key(R(0.0))));
    // Unnormalised keys compare bit patterns.
    EXPECT_FALSE(value_key_eq(R(-0.0), R(0.0)));

    // A negative float NaN with a payload. Normalising the vector rewrites it to one float NaN
    // pattern and -0.0f to +0, and leaves the other components as they are.
    float neg_nan = -std::nanf("7");
    Value vec = normalize_value_key(V({neg_nan, -0.0f, 1.5f}));
    EXPECT_EQ(f32_bits(vec.vector_value()[0]), 0x7FC00000u);
    EXPECT_EQ(f32_bits(vec.vector_value()[1]), 0u);
    EXPECT_EQ(vec.vector_value()[2], 1.5f);
    EXPECT_TRUE(value_key_eq(vec, normalize_value_key(V({std::nanf(""), 0.0f, 1.5f}))));

    // Key equality keeps kinds apart, unlike compare_values: Integer 1 is not Real 1.0, and Text
    // is not a Blob holding the same bytes.
    EXPECT_FALSE(value_key_eq(I(1), R(1.0)));
    EXPECT_FALSE(value_key_eq(T("a"), B({'a'})));
    EXPECT_TRUE(value_key_eq(Value(), Value()));
    EXPECT_EQ(normalize_value_key(T("x")).text_value(), "x");

    std::vector<Value> k1 = {normalize_value_key(R(kPosNaN)), T("a"), Value()};
    std::vector<Value> k2 = {normalize_value_key(R(kNegNaN)), T("a"), Value()};
    EXPECT_TRUE(value_keys_eq(k1, k2));
    EXPECT_EQ(key_hash(k1), key_hash(k2));
    // A list is not equal to its own prefix.
    EXPECT_FALSE(value_keys_eq(k1, std::vector<Value>(k1.begin(), k1.end() - 1)));
    // The text terminator keeps split points apart.
    EXPECT_NE(key_hash({T("ab"), T("c")}), key_hash({T("a"), T("bc")}));
    // Each value's kind index goes into the hash first, which separates Integer 1 from Real 1.0.
    EXPECT_NE(key_hash({I(1)}), key_hash({R(1.0)}));
}

// Records the byte stream a key list feeds.
struct RecordingHasher {
    // Collects every byte passed to write, in order. Because this type works as the hasher for
    // hash_value_keys, write is the only member that function calls.
    std::vector<uint8_t> bytes;
    void write(const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        bytes.insert(bytes.end(), b, b + n);
    }
};

// Spells out the exact byte stream. Each integer is written as 8 little-endian bytes, the list
// length comes first, and each value then contributes its kind index followed by its payload.
TEST(Value, KeyHashFeedsTheDocumentedBytes) {
    std::vector<Value> keys = {Value(), I(-2), T("a"), B({7}), V({1.0f})};
    RecordingHasher h;
    hash_value_keys(keys, h);
    std::vector<uint8_t> want;
    // Appends x as eight bytes, least significant first.
    auto u64 = [&want](uint64_t x) {
        for (int i = 0; i < 8; ++i) want.push_back(static_cast<uint8_t>(x >> (8 * i)));
    };
    u64(5);                       // list length
    u64(0);                       // Null: index only
    // Integer: index 1, then the two's-complement bits of -2.
    u64(1), u64(static_cast<uint64_t>(-2));
    // Text: index 3, then the raw bytes, then a 0xFF terminator instead of a length prefix.
    u64(3), want.push_back('a'), want.push_back(0xFF);
    // Blob: index 4, then a length of 1, then the byte.
    u64(4), u64(1), want.push_back(7);
    // Vector: index 5, then an element count of 1, then the four little-endian bytes of 1.0f.
    u64(5), u64(1);
    for (uint8_t b : {0x00, 0x00, 0x80, 0x3F}) want.push_back(b);
    EXPECT_EQ(h.bytes, want);
}

// Reals are shown in plain decimal without an exponent, even 1e23, with no trailing ".0" and with
// NaN and inf spelled out. Vectors of up to four components list every value in shortest form. The
// five- and 384-component ones show only the first two components, at four decimals, followed by
// the count.
TEST(Value, DisplayText) {
    struct Case {
        Value v;
        std::string want;
    };
    // 384 components, all zero except the first two, to exercise the abbreviated form.
    Value::Vector big(384, 0.0f);
    big[0] = 0.5f;
    big[1] = 0.25f;
    const Case cases[] = {
        {Value(), "NULL"},
        {I(-42), "-42"},
        {I(INT64_MIN), "-9223372036854775808"},
        {R(0.1), "0.1"},
        {R(2.0), "2"},
        {R(-0.0), "-0"},
        {R(1.5), "1.5"},
        {R(1e21), "1000000000000000000000"},
        {R(1e23), "100000000000000000000000"},
        {R(1.5e-7), "0.00000015"},
        {R(123456.789), "123456.789"},
        {R(kPosNaN), "NaN"},
        {R(kInf), "inf"},
        {R(-kInf), "-inf"},
        {T("plain \"text\""), "plain \"text\""},
        {B(Value::Blob(10)), "<BLOB 10 B>"},
        {V({}), "[]"},
        {V({1, 1, 1}), "[1.0, 1.0, 1.0]"},
        {V({0.1f, -2.5f, 1e20f, 1e-5f}), "[0.1, -2.5, 1e20, 1e-5]"},
        {V(big), "[0.5000, 0.2500, ... (384 dims)]"},
        {V({0.1f, 0.03125f, 0, 0, 0}), "[0.1000, 0.0312, ... (5 dims)]"},
        {V({-0.00004f, 12345.67f, 0, 0, 0}), "[-0.0000, 12345.6699, ... (5 dims)]"},
        {V({std::nanf(""), -std::numeric_limits<float>::infinity(), 0, 0, 0}), "[NaN, -inf, ... (5 dims)]"},
    };
    for (const Case& c : cases) EXPECT_EQ(display_value(c.v), c.want) << debug_value_ref(c.v);
}

TEST(Value, DebugText) {
    struct Case {
        Value v;
        std::string want;
    };
    const Case cases[] = {
        {Value(), "Null"},
        {I(5), "Integer(5)"},
        {I(-7), "Integer(-7)"},
        {R(1.5), "Real(1.5)"},
        {R(2.0), "Real(2.0)"},
        {R(0.0), "Real(0.0)"},
        {R(-0.0), "Real(-0.0)"},
        {R(0.0001), "Real(0.0001)"},
        {R(0.00001), "Real(1e-5)"},
        {R(1e16), "Real(1e16)"},
        {R(9999999999999998.0), "Real(9999999999999998.0)"},
        {R(1.5e300), "Real(1.5e300)"},
        {R(kPosNaN), "Real(NaN)"},
        {R(-kInf), "Real(-inf)"},
        {T("abc"), "Text(\"abc\")"},
        {T("q\"b\\s\tt\rr\nn"), "Text(\"q\\\"b\\\\s\\tt\\rr\\nn\")"},
        {Value::text(std::string("z\0e", 3)), "Text(\"z\\0e\")"},
        {T("\x1b\x7f"), "Text(\"\\u{1b}\\u{7f}\")"},
        {T("\xC2\x85 \xC3\xA9 '"), "Text(\"\\u{85} \xC3\xA9 '\")"},
        {B({1, 2, 255}), "Blob([1, 2, 255])"},
        {B({}), "Blob([])"},
        {V({0.5f, 1.0f}), "Vector([0.5, 1.0])"},
        {V({0.1f, 16777216.0f, 1e-7f}), "Vector([0.1, 16777216.0, 1e-7])"},
    };
    for (const Case& c : cases) EXPECT_EQ(debug_value_ref(c.v), c.want);

    // debug_values joins the debug forms with ", " inside brackets, and debug_pair quotes the
    // name.
    std::vector<Value> list = {I(1), Value(), T("x")};
    EXPECT_EQ(debug_values(list), "[Integer(1), Null, Text(\"x\")]");
    EXPECT_EQ(debug_values({}), "[]");
    EXPECT_EQ(debug_pair("id", I(3)), "(\"id\", Integer(3))");
}

// Each piece is trimmed of Unicode white space, not just ASCII. A piece may have a leading sign, a
// dot with digits on only one side, and an exponent in either case.
TEST(Value, VectorComponents) {
    auto parse = [](std::vector<std::string_view> pieces) { return collect_vector_components(pieces); };
    // The last piece is wrapped in a no-break space and an ideographic space, both of which are
    // trimmed.
    auto ok = parse({" 1", "2.5 ", "-3e2", "+.5", "5.", "1E-3", "\xC2\xA0" "7\xE3\x80\x80"});
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, (std::vector<float>{1, 2.5f, -300, 0.5f, 5, 0.001f, 7}));

    // Names of infinity and NaN match without regard to case, and "Infinity" may be spelled out.
    auto special = parse({"inf", "-Infinity", "NaN", "+INF"});
    ASSERT_TRUE(special.has_value());
    EXPECT_TRUE(std::isinf((*special)[0]) && (*special)[0] > 0);
    EXPECT_TRUE(std::isinf((*special)[1]) && (*special)[1] < 0);
    EXPECT_TRUE(std::isnan((*special)[2]));

    // The decimal is rounded straight to a float: through a double it would land on the
    // midpoint between 1 and the next float and then round to even (1.0).
    auto exact = parse({"1.0000000596046447753906251"});
    ASSERT_TRUE(exact.has_value());
    EXPECT_EQ(f32_bits((*exact)[0]), 0x3F800001u);

    // Rejected, in order: empty or blank, a non-number, hex, an exponent without digits, a lone
    // dot, two numbers in one piece, a doubled sign, a NaN payload, a decimal comma and a
    // truncated infinity name. A single bad piece fails the whole list.
    const std::vector<std::vector<std::string_view>> bad = {
        {""}, {" "}, {"1", "x"}, {"0x10"}, {"1e"}, {"."}, {"1 2"}, {"--1"}, {"nan(1)"}, {"1,5"}, {"infin"},
    };
    for (const auto& pieces : bad) EXPECT_FALSE(parse(pieces).has_value()) << ::testing::PrintToString(pieces);
    // No pieces gives an empty vector, not a failure.
    EXPECT_TRUE(parse({}).has_value());
}

// Switches the process locale to one with a decimal comma; parsing must still read only the dot,
// round exactly, and reject "2,5".
TEST(Value, VectorComponentsIgnoreTheHostsNumericLocale) {
    CommaDecimalLocale comma;
    // Hosts without such a locale skip the test rather than fail it.
    if (!comma.active()) GTEST_SKIP() << "no locale with a decimal comma";
    std::vector<std::string_view> pieces = {"2.5", "-1e-3", "1.0000000596046447753906251"};
    auto got = collect_vector_components(pieces);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ((*got)[0], 2.5f);
    EXPECT_EQ((*got)[1], -0.001f);
    EXPECT_EQ(f32_bits((*got)[2]), 0x3F800001u);
    std::vector<std::string_view> local = {"2,5"};
    EXPECT_FALSE(collect_vector_components(local).has_value());
}

}  // namespace
}  // namespace quorvel
