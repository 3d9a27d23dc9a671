/*
 * Unit tests for the parser frame and the shared readers. Most tests lex a short text with
 * tokenize, build a Parser over the tokens and call one reader directly. They then check both the
 * result (or its SqlSyntax text) and where p.pos was left. The nesting tests give parse_sql texts
 * built with repeat and check three things: every nesting construct fails with one error past the
 * bound, texts at the bound parse on a small stack, and long OR/AND chains need no nesting at all.
 */
#include "sql/parser/parser.h"

#include <gtest/gtest.h>

#include "platform/small_stack.h"
#include "sql/lexer/lexer.h"
#include "sql/parser/readers.h"

namespace quorvel {
namespace {

// The SqlSyntax text of a failed result.
template <typename T>
std::string syntax_text(const Result<T>& r) {
    // A success yields the marker "<ok>", so a case that expected an error fails with a readable
    // mismatch instead of reading error() from a good result.
    if (r.ok()) return "<ok>";
    EXPECT_EQ(r.error().kind(), EngineError::Kind::SqlSyntax);
    return r.error().text();
}

// If the lexer fails, the failure is reported here and an empty list comes back, so the test goes
// on and fails at its own checks.
std::vector<Token> lex(std::string_view sql) {
    auto r = tokenize(sql);
    EXPECT_TRUE(r.ok()) << sql;
    return r.ok() ? std::move(r).value() : std::vector<Token>();
}

// token_at looks ahead from p.pos without moving it. In the two tokens of "SELECT 1", offset 1 is
// the literal and offset 2 is past the end. next_token takes one token and advances, so two calls
// reach p.len and a third fails.
TEST(ParserFrameTest, NextTokenAndTokenAt) {
    std::vector<Token> toks = lex("SELECT 1");
    Parser p(toks);
    auto t = token_at(p, 1);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ((*t)->debug(), "IntLit(1)");
    EXPECT_EQ(p.pos, 0u);
    EXPECT_EQ(syntax_text(token_at(p, 2)), "Unexpected end of input");

    ASSERT_TRUE(next_token(p).ok());
    auto last = next_token(p);
    ASSERT_TRUE(last.ok());
    EXPECT_TRUE((*last)->is(TokenKind::IntLit));
    EXPECT_EQ(p.pos, p.len);
    EXPECT_EQ(syntax_text(next_token(p)), "Unexpected end of input");
}

// expect_token leaves the position alone when the kind differs and advances only on a match. At
// the end of input its message also names the kind it wanted.
TEST(ParserFrameTest, ExpectTokenMessagesAndPosition) {
    std::vector<Token> toks = lex(", )");
    Parser p(toks);
    EXPECT_EQ(syntax_text(expect_token(p, TokenKind::CloseParen)), "Expected CloseParen, found Comma");
    EXPECT_EQ(p.pos, 0u);
    ASSERT_TRUE(expect_token(p, TokenKind::Comma).ok());
    ASSERT_TRUE(expect_token(p, TokenKind::CloseParen).ok());
    EXPECT_EQ(syntax_text(expect_token(p, TokenKind::CloseParen)), "Unexpected end of input, expected CloseParen");

    // Payload tokens compare by payload too, and show it in the message.
    std::vector<Token> idents = lex("b a");
    Parser q(idents);
    // idents[1] is the token for a. Checking against a whole Token compares payloads, so the Ident
    // b at position 0 is refused even though the kinds agree.
    const Token a = idents[1];
    EXPECT_EQ(syntax_text(expect_token(q, a)), "Expected Ident(\"a\"), found Ident(\"b\")");
}

// Ordinary names keep their written case. Keywords that may serve as names come back in lower
// case, and type keywords take one spelling each: INT becomes integer, varchar becomes text,
// double becomes real. Reserved keywords and literals are refused.
TEST(ParserFrameTest, IdentifiersKeepTheirSpellingAndKeywordsLowerCase) {
    struct Case {
        const char* sql;     // one token
        const char* result;  // the name, or the error text
    };
    const Case cases[] = {
        {"Price", "Price"},
        {"COUNT", "count"},
        {"row_number", "row_number"},
        {"Dense_Rank", "dense_rank"},
        {"INT", "integer"},
        {"varchar", "text"},
        {"double", "real"},
        {"SELECT", "Expected identifier or column name, got Select"},
        {"primary", "Expected identifier or column name, got Primary"},
        {"'x'", "Expected identifier or column name, got StringLit(\"x\")"},
        {"5", "Expected identifier or column name, got IntLit(5)"},
    };
    for (const Case& c : cases) {
        std::vector<Token> toks = lex(c.sql);
        ASSERT_EQ(toks.size(), 1u) << c.sql;
        Parser p(toks);
        auto r = expect_identifier(p);
        EXPECT_EQ(r.ok() ? *r : syntax_text(r), c.result) << c.sql;
        EXPECT_EQ(p.pos, 1u) << "the token is taken even when refused: " << c.sql;
    }
    // With no tokens the end check fails first, so nothing is taken and the position stays at 0.
    Parser empty(nullptr, 0);
    EXPECT_EQ(syntax_text(expect_identifier(empty)), "Unexpected end of input");
    EXPECT_EQ(empty.pos, 0u);
}

// Exactly 38 keywords serve as names, and each name lexes back to its own keyword.
TEST(ParserFrameTest, NonReservedKeywordNamesLexBackToTheirKeyword) {
    int accepted = 0;
    // Kinds 0 to 99 are tried; a kind whose non_reserved_keyword_name is empty cannot serve as a
    // name and is skipped.
    for (int k = 0; k < 100; ++k) {
        auto kind = static_cast<TokenKind>(k);
        std::string_view name = non_reserved_keyword_name(kind);
        if (name.empty()) continue;
        ++accepted;
        // Lexing the name must give one token of the same kind, so the name table and the lexer's
        // keyword table agree.
        std::vector<Token> toks = lex(name);
        ASSERT_EQ(toks.size(), 1u) << name;
        EXPECT_EQ(toks[0].kind(), kind) << name;
    }
    EXPECT_EQ(accepted, 38);
}

TEST(ParserFrameTest, NestingGuardRefusesPastTheBound) {
    Parser p(nullptr, 0);
    // The guards sit in a vector so that kMaxNestingDepth of them are alive at once, each counting
    // one level. Clearing them must bring p.depth back to 0.
    std::vector<std::unique_ptr<NestingGuard>> guards;
    for (uint32_t i = 1; i <= kMaxNestingDepth; ++i) {
        guards.push_back(std::make_unique<NestingGuard>(p));
        ASSERT_TRUE(guards.back()->check().ok()) << i;
    }
    {
        // This refused guard is destroyed with its scope before clear(). The later check of
        // p.depth == 0 therefore covers a refused guard giving back its level too.
        NestingGuard one_more(p);
        EXPECT_EQ(syntax_text(one_more.check()), "Statement nested too deeply");
    }
    guards.clear();
    EXPECT_EQ(p.depth, 0u);
}

// Whitespace and comments lex to no tokens, so this text gives the same error as the empty text
// and as a null token list.
TEST(ParserFrameTest, EmptyTextsAreEmptyStatements) {
    EXPECT_EQ(syntax_text(parse_sql("")), "Empty SQL statement");
    EXPECT_EQ(syntax_text(parse_sql("  -- only a comment\n /* and this */")), "Empty SQL statement");
    EXPECT_EQ(syntax_text(parse_statement(nullptr, 0)), "Empty SQL statement");
}

std::string repeat(std::string_view s, int n) {
    std::string out;
    // One allocation for the whole result, which for kDeep runs to hundreds of kilobytes.
    out.reserve(s.size() * static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Every construct that nests is bounded: a deep nest fails with a syntax error, not a crash.
TEST(ParserNestingTest, DeepNestsFailWithTheNestingError) {
    // This is far past the bound of 200 that the next test pins down. The six texts cover
    // parentheses, FROM subqueries, calls, calls nested inside argument lists, EXISTS and IN.
    constexpr int kDeep = 100'000;
    const std::string cases[] = {
        "SELECT * FROM t WHERE " + repeat("(", kDeep) + "a = 1" + repeat(")", kDeep),
        repeat("SELECT * FROM (", kDeep) + "SELECT 1" + repeat(") s", kDeep),
        "SELECT " + repeat("f(", kDeep) + "1" + repeat(")", kDeep),
        "SELECT " + repeat("f(1, g(", kDeep) + "1" + repeat("))", kDeep),
        repeat("SELECT * FROM t WHERE EXISTS (", kDeep) + "SELECT 1" + repeat(")", kDeep),
        repeat("SELECT * FROM t WHERE a IN (", kDeep) + "SELECT 1" + repeat(")", kDeep),
    };
    for (const std::string& sql : cases) {
        EXPECT_EQ(syntax_text(parse_sql(sql)), "Statement nested too deeply") << sql.substr(0, 40);
    }
}

// Each form parses at 200 levels and fails at 201, which fixes the bound at exactly 200. The mixed
// form alternates NOT EXISTS and IN levels, so both count toward one shared depth.
void parse_each_nest_at_the_bound() {
    auto parens = [](int n) { return "SELECT * FROM t WHERE " + repeat("(", n) + "a = 1" + repeat(")", n); };
    auto calls = [](int n) { return "SELECT " + repeat("f(", n) + "1" + repeat(")", n); };
    auto subqueries = [](int n) { return repeat("SELECT * FROM (", n) + "SELECT 1" + repeat(") s", n); };
    auto exists = [](int n) { return repeat("SELECT * FROM t WHERE EXISTS (", n) + "SELECT 1" + repeat(")", n); };
    auto in = [](int n) { return repeat("SELECT * FROM t WHERE a IN (", n) + "SELECT 1" + repeat(")", n); };
    auto mixed = [](int n) {
        std::string sql;
        for (int i = 0; i < n; ++i) sql += i % 2 ? "SELECT x FROM u WHERE b IN (" : "SELECT * FROM t WHERE NOT EXISTS (";
        return sql + "SELECT 1" + repeat(")", n);
    };
    // The unary + turns each captureless lambda into a plain function pointer, so all six builders
    // share one type in the initializer list.
    for (const auto& build : {+parens, +calls, +subqueries, +exists, +in, +mixed}) {
        EXPECT_TRUE(parse_sql(build(200)).ok()) << build(1);
        EXPECT_EQ(syntax_text(parse_sql(build(201))), "Statement nested too deeply") << build(1);
    }
}

TEST(ParserNestingTest, BoundIsTwoHundredLevelsAndFitsAOneMebibyteStack) {
    // A statement at the nesting bound parses on a 1 MiB stack (a release build needs at most half
    // of that).
    platform::run_on_small_stack(1 << 20, parse_each_nest_at_the_bound);
}

// OR/AND chains are read in a loop; a long one parses, copies, prints and releases.
TEST(ParserNestingTest, LongChainsParseWithoutNesting) {
    std::string sql = "SELECT * FROM t WHERE a = 0";
    // The loop adds 199,999 links that alternate OR and AND. Comparing the debug sizes checks that
    // the clone prints to the same length as the original.
    for (int i = 1; i < 200'000; ++i) sql += (i % 2) ? " OR a = 1" : " AND b = 2";
    auto r = parse_sql(sql);
    ASSERT_TRUE(r.ok()) << r.error().message();
    Statement copy = r->clone();
    EXPECT_EQ(copy, *r);
    EXPECT_EQ(copy.debug().size(), r->debug().size());
}

// The reader stops after the last name: on "key.rank x" it takes three tokens and leaves x. On
// "t." both tokens are taken before the end-of-input error.
TEST(ParserReadersTest, ColumnReferences) {
    struct Case {
        const char* sql;
        const char* result;
        size_t pos;  // where the reader stops
    };
    const Case cases[] = {
        {"a.b.c", "a.b.c", 5},
        {"T.Col", "T.Col", 3},
        {"COUNT", "count", 1},
        {"key.rank x", "key.rank", 3},
        {"t.", "Unexpected end of input", 2},
        {"t.5", "Expected identifier or column name, got IntLit(5)", 3},
        {"*", "Expected identifier or column name, got Asterisk", 1},
    };
    for (const Case& c : cases) {
        std::vector<Token> toks = lex(c.sql);
        Parser p(toks);
        auto r = parse_column_ref(p);
        EXPECT_EQ(r.ok() ? *r : syntax_text(r), c.result) << c.sql;
        EXPECT_EQ(p.pos, c.pos) << c.sql;
    }
}

// The position stays at 0 unless the first token is RETURNING. * ends the list, so "*, a" stops at
// 2, before the comma. A trailing comma is taken (3) and also ends the list, and * after a column
// is refused as an item.
TEST(ParserReadersTest, ReturningLists) {
    struct Case {
        const char* sql;
        const char* result;  // items joined with '|', "absent", or the error
        size_t pos;
    };
    const Case cases[] = {
        {"", "absent", 0},
        {"WHERE a = 1", "absent", 0},
        {"RETURNING *", "*", 2},
        {"RETURNING *, a", "*", 2},
        {"RETURNING a, b", "a|b", 4},
        {"RETURNING a,", "a", 3},
        {"RETURNING COUNT(*), id AS k, t.c", "COUNT(*)|id AS k|t.c", 13},
        {"RETURNING", "RETURNING clause requires at least one column or *", 1},
        {"RETURNING a, *", "Expected identifier or column name, got Asterisk", 4},
    };
    for (const Case& c : cases) {
        std::vector<Token> toks = lex(c.sql);
        Parser p(toks);
        auto r = parse_returning(p);
        std::string got;
        if (!r.ok()) {
            got = syntax_text(r);
        } else if (!*r) {
            got = "absent";
        } else {
            for (const std::string& item : **r) got += (got.empty() ? "" : "|") + item;
        }
        EXPECT_EQ(got, c.result) << c.sql;
        EXPECT_EQ(p.pos, c.pos) << c.sql;
    }
}

TEST(ParserReadersTest, LiteralVectorsRoundToFloat) {
    std::vector<Token> toks = lex("[0.1, 16777217, -1e0]");
    Parser p(toks);
    // 1e0 lexes as IntLit 1 then the name e0, which is not a number.
    EXPECT_EQ(syntax_text(parse_literal_value(p)), "Expected float in vector, got Ident(\"e0\")");

    toks = lex("[0.1, 16777217]");
    Parser q(toks);
    auto v = parse_literal_value(q);
    ASSERT_TRUE(v.ok());
    ASSERT_TRUE(v->is_vector());
    // 16777217 is 2^24 + 1, which a 32-bit float cannot hold, so it rounds to 16777216; 0.1 is
    // likewise kept at float precision.
    EXPECT_EQ(v->vector_value(), (std::vector<float>{0.1f, 16777216.0f}));
    EXPECT_EQ(q.pos, q.len);
}

}  // namespace
}  // namespace quorvel
