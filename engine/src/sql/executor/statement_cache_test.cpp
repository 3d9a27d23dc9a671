#include "sql/executor/statement_cache.h"

#include <string>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

Statement parsed(StatementCache& cache, const std::string& text) {
    Result<std::optional<Statement>> r = cached_parse(cache, text);
    EXPECT_TRUE(r.ok()) << text << ": " << r.error().message();
    EXPECT_TRUE(r.ok() && r->has_value()) << text;
    return r.ok() && r->has_value() ? std::move(**r) : Statement();
}

TEST(StatementCacheTest, TextsWithoutTokensGiveNothingAndAreNotCached) {
    StatementCache cache;
    for (const char* text : {"", "-- a comment", "/* block */", "  -- x\n  /* y */ "}) {
        Result<std::optional<Statement>> r = cached_parse(cache, text);
        ASSERT_TRUE(r.ok()) << text;
        EXPECT_FALSE(r->has_value()) << text;
    }
    EXPECT_EQ(cache.size(), 0u);
}

TEST(StatementCacheTest, KeysAreExactTextsAndParseErrorsAreNeverKept) {
    StatementCache cache;
    for (const char* text : {"SELECT 1", "select 1", "SELECT  1", "SELECT 1"}) parsed(cache, text);
    EXPECT_EQ(cache.insertion_order(), (std::deque<std::string>{"SELECT 1", "select 1", "SELECT  1"}));
    for (int i = 0; i < 2; ++i) {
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
    std::get<Statement::Select>(first.node).table = "changed";
    Statement second = parsed(cache, "SELECT a FROM t");
    EXPECT_EQ(std::get<Statement::Select>(second.node).table, "t");
}

TEST(StatementCacheTest, TheOldestInsertionIsEvictedFirstWhateverWasUsedSince) {
    StatementCache cache;
    auto text = [](int i) { return "SELECT " + std::to_string(i); };
    for (int i = 0; i < 256; ++i) parsed(cache, text(i));
    parsed(cache, text(0));  // a hit refreshes nothing
    EXPECT_EQ(cache.size(), 256u);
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

TEST(StatementCacheTest, TextsOver64KiBAreParsedEveryTimeAndNeverCached) {
    StatementCache cache;
    const std::string head = "SELECT 1 -- ";
    const std::string at_limit = head + std::string(StatementCache::kMaxCachedTextBytes - head.size(), 'x');
    const std::string over = at_limit + "x";
    parsed(cache, at_limit);
    parsed(cache, over);
    EXPECT_TRUE(cache.contains(at_limit));
    EXPECT_FALSE(cache.contains(over));
    EXPECT_EQ(cache.size(), 1u);
}

}  // namespace
}  // namespace quorvel
