/*
 * Checks the cache and cached_parse through their public views (size, contains, find and
 * insertion_order) after sequences of parses and inserts. It covers what is kept and under which
 * key, when entries leave, and what the caller gets back. The parsed helper runs cached_parse and
 * expects a statement, so a test goes on after a failed expectation. Results are compared with a
 * direct parse_sql of the same text, both for statements and for error messages.
 */
#include "sql/executor/statement_cache.h"

#include <string>

#include <gtest/gtest.h>

#include "sql/parser/parser.h"

namespace quorvel {
namespace {

// On failure the EXPECTs report it and a default Statement is returned, so the test continues to
// its later checks.
Statement parsed(StatementCache& cache, const std::string& text) {
    Result<std::optional<Statement>> r = cached_parse(cache, text);
    EXPECT_TRUE(r.ok()) << text << ": " << r.error().message();
    EXPECT_TRUE(r.ok() && r->has_value()) << text;
    return r.ok() && r->has_value() ? std::move(**r) : Statement();
}

TEST(StatementCacheTest, TextsWithoutTokensGiveNothingAndAreNotCached) {
    StatementCache cache;
    // Whitespace and comments alone lex to no tokens, so cached_parse returns an empty optional
    // and never reaches insert.
    for (const char* text : {"", "-- a comment", "/* block */", "  -- x\n  /* y */ "}) {
        Result<std::optional<Statement>> r = cached_parse(cache, text);
        ASSERT_TRUE(r.ok()) << text;
        EXPECT_FALSE(r->has_value()) << text;
    }
    EXPECT_EQ(cache.size(), 0u);
}

TEST(StatementCacheTest, KeysAreExactTextsAndParseErrorsAreNeverKept) {
    StatementCache cache;
    // Case and spacing make distinct keys, while the fourth text repeats the first and is a hit
    // that adds nothing.
    for (const char* text : {"SELECT 1", "select 1", "SELECT  1", "SELECT 1"}) parsed(cache, text);
    EXPECT_EQ(cache.insertion_order(), (std::deque<std::string>{"SELECT 1", "select 1", "SELECT  1"}));
    for (int i = 0; i < 2; ++i) {
        // The same erroneous text fails the same way twice, because a failed parse is never
        // inserted.
        Result<std::optional<Statement>> r = cached_parse(cache, "SELECT FROM");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), EngineError::Kind::SqlSyntax);
    }
    EXPECT_FALSE(cache.contains("SELECT FROM"));
    EXPECT_EQ(cache.size(), 3u);
}

TEST(StatementCacheTest, EachRunGetsItsOwnCopy) {
    StatementCache cache;
    Statement first = parsed(cache, "SELECT a FROM t");
    // Changing the returned copy must leave the cached statement untouched.
    std::get<Statement::Select>(first.node).table = "changed";
    Statement second = parsed(cache, "SELECT a FROM t");
    EXPECT_EQ(std::get<Statement::Select>(second.node).table, "t");
}

TEST(StatementCacheTest, TheOldestInsertionIsEvictedFirstWhateverWasUsedSince) {
    StatementCache cache;
    auto text = [](int i) { return "SELECT " + std::to_string(i); };
    // Fills all 256 places, with text 0 as the oldest insertion.
    for (int i = 0; i < 256; ++i) parsed(cache, text(i));
    parsed(cache, text(0));  // a hit refreshes nothing
    EXPECT_EQ(cache.size(), 256u);
    // The 257th insertion reuses the oldest place and evicts text 0, even though text 0 was just
    // hit.
    parsed(cache, text(256));
    EXPECT_EQ(cache.size(), 256u);
    EXPECT_FALSE(cache.contains(text(0)));
    EXPECT_TRUE(cache.contains(text(1)));
    // The evicted text is parsed anew and evicts the next oldest.
    parsed(cache, text(0));
    EXPECT_FALSE(cache.contains(text(1)));
    EXPECT_TRUE(cache.contains(text(0)));
    EXPECT_EQ(cache.insertion_order().back(), text(0));
}

TEST(StatementCacheTest, TextsOverTheLimitAreParsedEveryTimeAndNeverCached) {
    StatementCache cache;
    const std::string head = "SELECT 1 -- ";
    // at_limit is exactly kMaxCachedTextBytes long and still cacheable; one more byte puts over
    // beyond the limit.
    const std::string at_limit = head + std::string(StatementCache::kMaxCachedTextBytes - head.size(), 'x');
    const std::string over = at_limit + "x";
    parsed(cache, at_limit);
    parsed(cache, over);
    EXPECT_TRUE(cache.contains(at_limit));
    EXPECT_FALSE(cache.contains(over));
    EXPECT_EQ(cache.size(), 1u);
}

TEST(StatementCacheTest, AlwaysHoldsExactlyTheNewestInsertions) {
    // Many more texts than places, so every place is reused and index slots are freed and
    // refilled again and again; after each insertion the newest ones are all found.
    StatementCache cache;
    std::deque<std::string> expected;
    // The expected window assumes that each of the 3000 texts differs from all the others.
    auto text = [](int i) { return "SELECT " + std::to_string(i * 7919 % 100003); };
    for (int i = 0; i < 3000; ++i) {
        parsed(cache, text(i));
        expected.push_back(text(i));
        // expected mirrors the cache: the newest kCapacity texts, oldest first.
        if (expected.size() > StatementCache::kCapacity) expected.pop_front();
        // Full checks run on every 97th insertion and on each of the last 99.
        if (i % 97 == 0 || i > 2900) {
            ASSERT_EQ(cache.insertion_order(), expected) << i;
            for (const std::string& t : expected) ASSERT_TRUE(cache.contains(t)) << i << " " << t;
            if (i >= static_cast<int>(StatementCache::kCapacity)) {
                // The text inserted exactly kCapacity insertions ago has just been evicted.
                ASSERT_FALSE(cache.contains(text(i - static_cast<int>(StatementCache::kCapacity)))) << i;
            }
        }
    }
    // A hit gives the statement of its own text.
    Statement s = parsed(cache, text(2999));
    EXPECT_EQ(s.debug(), parse_sql(text(2999))->debug());
}

TEST(StatementCacheTest, AStatementCachedAgainReplacesTheOldOneInPlace) {
    StatementCache cache;
    // insert keys by text alone; the key need not be the SQL of its statement.
    cache.insert("a", parse_sql("SELECT 1").value());
    cache.insert("b", parse_sql("SELECT 2").value());
    // Inserting "a" again replaces its statement without moving it behind "b".
    cache.insert("a", parse_sql("SELECT 3").value());
    EXPECT_EQ(cache.insertion_order(), (std::deque<std::string>{"a", "b"}));
    EXPECT_EQ(cache.find("a")->debug(), parse_sql("SELECT 3")->debug());
}

// The result of a text, run twice (a miss, then a hit when it was cached), is what the parser
// gives: the same statement or the same error text.
TEST(StatementCacheTest, CachedParseGivesExactlyTheParsersResultOrError) {
    // Each case pairs a text with the message parse_sql must give, or with nullptr when the text
    // parses.
    const struct {
        const char* sql;
        const char* error;  // nullptr: parses
    } cases[] = {
        {"INSERT INTO t VALUES (1, 'name1', 0.5)", nullptr},
        {"INSERT INTO t VALUES (1, 'a'), (2, 'it''s'), (3, NULL)", nullptr},
        {"insert into t (a, b) values (-0.0, \"q\\\"\");", nullptr},
        {"INSERT INTO t (key) VALUES (1) RETURNING *", nullptr},
        {"INSERT OR IGNORE INTO t VALUES ([1, 2])", nullptr},
        {"SELECT a FROM t WHERE b = 'x'", nullptr},
        {"INSERT INTO t VALUES (9223372036854775808)", "SQL syntax error: Invalid integer literal: 9223372036854775808"},
        {"INSERT INTO t VALUES (1.2.3)", "SQL syntax error: Invalid float literal: 1.2.3"},
        {"INSERT INTO t VALUES ('open)", "SQL syntax error: Unterminated string literal"},
        {"INSERT INTO t VALUES ('\xff')", "SQL syntax error: Invalid UTF-8 in SQL input"},
        {"INSERT INTO t VALUES (1,)", "SQL syntax error: Unexpected value token CloseParen"},
        {"INSERT INTO t VALUES (1", "SQL syntax error: Expected ',' or ')' in VALUES clause"},
        {"INSERT INTO t VALUES (1), (2", "SQL syntax error: Unexpected end of input, expected CloseParen"},
        {"INSERT INTO t VALUES (1),", "SQL syntax error: Unexpected end of input, expected OpenParen"},
        {"INSERT INTO t VALUES (1) x", "SQL syntax error: Unexpected trailing SQL token Ident(\"x\")"},
        {"INSERT INTO select VALUES (1)", "SQL syntax error: Expected table name, got Select"},
        {"INSERT INTO t VALUES (1abc)", "SQL syntax error: Expected ',' or ')' in VALUES clause"},
        {"INSERT INTO t VALUES (\xc3\xa9)", "SQL syntax error: Unexpected value token Ident(\"\xc3\xa9\")"},
        {"INSERT INTO t VALUES (1) \xff", "SQL syntax error: Invalid UTF-8 in SQL input"},
    };
    StatementCache cache;
    for (const auto& c : cases) {
        // The parser's own answer is the reference for both runs.
        Result<Statement> expected = parse_sql(c.sql);
        if (c.error != nullptr) {
            ASSERT_FALSE(expected.ok()) << c.sql;
            EXPECT_EQ(expected.error().message(), c.error) << c.sql;
        }
        // Run 0 misses; run 1 hits when the text was cached and parses again otherwise, and both
        // must match the reference.
        for (int run = 0; run < 2; ++run) {
            Result<std::optional<Statement>> got = cached_parse(cache, c.sql);
            ASSERT_EQ(got.ok(), expected.ok()) << c.sql;
            if (got.ok()) {
                ASSERT_TRUE(got->has_value()) << c.sql;
                EXPECT_EQ((*got)->debug(), expected->debug()) << c.sql;
            } else {
                EXPECT_EQ(got.error().message(), expected.error().message()) << c.sql;
                EXPECT_EQ(got.error().kind(), EngineError::Kind::SqlSyntax) << c.sql;
            }
        }
    }
}


TEST(StatementCacheTest, LargeStatementsAreCachedOnTheSecondSightOfTheirText) {
    StatementCache cache;
    auto insert_text = [](int rows, int first) {
        std::string text = "INSERT INTO t VALUES ";
        for (int i = 0; i < rows; ++i) text += (i ? ", (" : "(") + std::to_string(first + i) + ")";
        return text;
    };
    // small has 64 values, exactly the limit, so it is cached on first sight; large and other have
    // 65 each and differ in text, and so in hash.
    const std::string small = insert_text(64, 0), large = insert_text(65, 0), other = insert_text(65, 100);
    parsed(cache, small);
    EXPECT_TRUE(cache.contains(small));
    for (const std::string* text : {&large, &other}) {
        const Statement first = parsed(cache, *text);
        // On first sight a large text is parsed and only noted.
        EXPECT_FALSE(cache.contains(*text));
        EXPECT_EQ(parsed(cache, *text), first);
        // The second sight finds the noted hash and caches the statement; the third run is a hit.
        EXPECT_TRUE(cache.contains(*text));
        EXPECT_EQ(parsed(cache, *text), first);
    }
    // The three cached texts are small, large and other.
    EXPECT_EQ(cache.size(), 3u);
}

}  // namespace
}  // namespace quorvel
