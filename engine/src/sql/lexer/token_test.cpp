/*
 * Pins the token layer's outward behaviour: the numeric values and names of chosen token kinds,
 * the debug text of each token form, and equality between tokens. The debug cases fix how string
 * texts are escaped and how floats print in their shortest form. The equality cases fix that
 * floats compare by value, not by bits.
 */
#include "sql/lexer/token.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(TokenTest, KindNumbersAndNames) {
    // The enumerator values are fixed, so inserting or reordering kinds before these fails here.
    EXPECT_EQ(static_cast<int>(TokenKind::Algorithm), 99);
    EXPECT_EQ(static_cast<int>(TokenKind::VectorLit), 105);
    EXPECT_EQ(static_cast<int>(TokenKind::Colon), 121);
    EXPECT_EQ(static_cast<int>(TokenKind::Arrow), 123);
    EXPECT_EQ(token_kind_name(TokenKind::RowNumber), "RowNumber");
    EXPECT_EQ(token_kind_name(TokenKind::Exists), "Exists");
    EXPECT_EQ(token_kind_name(TokenKind::Timestamp), "Timestamp");
    EXPECT_EQ(token_kind_name(TokenKind::GreaterOrEqual), "GreaterOrEqual");
    EXPECT_EQ(token_kind_name(TokenKind::Arrow), "Arrow");
}

TEST(TokenTest, DebugFormEscapesTextsAndPrintsShortestFloats) {
    // A bare kind converts to Token implicitly, so a keyword case is written as just its kind.
    struct Case {
        Token token;
        const char* debug;
    } cases[] = {
        {TokenKind::Comma, "Comma"},
        {TokenKind::DenseRank, "DenseRank"},
        {Token::ident("price"), "Ident(\"price\")"},
        {Token::string_lit("it's \"q\" \\ \t\r\n"), "StringLit(\"it's \\\"q\\\" \\\\ \\t\\r\\n\")"},
        {Token::string_lit(std::string("a\0b\x01\x7f\xc2\x85\xc2\xa0", 9)),
         "StringLit(\"a\\0b\\u{1}\\u{7f}\\u{85}\xc2\xa0\")"},
        {Token::string_lit("caf\xc3\xa9"), "StringLit(\"caf\xc3\xa9\")"},
        {Token::int_lit(-3), "IntLit(-3)"},
        {Token::int_lit(std::numeric_limits<int64_t>::min()), "IntLit(-9223372036854775808)"},
        {Token::float_lit(2.0), "FloatLit(2.0)"},
        {Token::float_lit(0.25), "FloatLit(0.25)"},
        {Token::float_lit(-0.0), "FloatLit(-0.0)"},
        {Token::float_lit(1e16), "FloatLit(1e16)"},
        {Token::float_lit(9999999999999998.0), "FloatLit(9999999999999998.0)"},
        {Token::float_lit(1.5e-5), "FloatLit(1.5e-5)"},
        {Token::float_lit(0.0001), "FloatLit(0.0001)"},
        {Token::float_lit(0.1 + 0.2), "FloatLit(0.30000000000000004)"},
        {Token::float_lit(1.7976931348623157e308), "FloatLit(1.7976931348623157e308)"},
        {Token::float_lit(5e-324), "FloatLit(5e-324)"},
        {Token::float_lit(std::numeric_limits<double>::infinity()), "FloatLit(inf)"},
        {Token::blob_lit({10, 255}), "BlobLit([10, 255])"},
        {Token::vector_lit({1.0f, 0.1f, 2.5e20f}), "VectorLit([1.0, 0.1, 2.5e20])"},
        {Token::vector_lit({}), "VectorLit([])"},
    };
    // Integral floats keep a trailing .0 and switch to exponent form at 1e16, while
    // 9999999999999998.0 stays plain. Small values switch at 1.5e-5 but not at 0.0001. Vector
    // elements print at float precision, so 0.1f reads as 0.1.
    for (const auto& c : cases) EXPECT_EQ(c.token.debug(), c.debug);
    // The fmt formatter yields the same text as debug().
    EXPECT_EQ(fmt::format("{}", Token::ident("x")), "Ident(\"x\")");
    // A token list prints its debug forms comma-separated inside brackets.
    EXPECT_EQ(tokens_debug({TokenKind::Select, Token::int_lit(1)}), "[Select, IntLit(1)]");
}

TEST(TokenTest, EqualityComparesKindAndValueWithFloatRules) {
    const double nan = std::nan("");
    EXPECT_EQ(Token(TokenKind::Select), TokenKind::Select);
    EXPECT_NE(Token(TokenKind::Select), TokenKind::From);
    EXPECT_EQ(Token::ident("a"), Token::ident("a"));
    EXPECT_NE(Token::ident("a"), Token::ident("A"));
    EXPECT_NE(Token::ident("a"), Token::string_lit("a"));
    // Floats compare as numbers: zeros of either sign are equal and NaN equals nothing, itself
    // included. Vectors follow the same rule element by element.
    EXPECT_EQ(Token::float_lit(0.0), Token::float_lit(-0.0));
    EXPECT_NE(Token::float_lit(nan), Token::float_lit(nan));
    // Tokens of different kinds differ even when the value matches, as 1 and 1.0 show.
    EXPECT_NE(Token::int_lit(1), Token::float_lit(1.0));
    EXPECT_EQ(Token::vector_lit({0.0f, 1.0f}), Token::vector_lit({-0.0f, 1.0f}));
    EXPECT_NE(Token::vector_lit({1.0f}), Token::vector_lit({1.0f, 2.0f}));
    EXPECT_NE(Token::vector_lit({static_cast<float>(nan)}), Token::vector_lit({static_cast<float>(nan)}));
    EXPECT_EQ(Token::blob_lit({1, 2}), Token::blob_lit({1, 2}));
    EXPECT_NE(Token::blob_lit({1, 2}), Token::blob_lit({1}));
}

}  // namespace
}  // namespace quorvel
