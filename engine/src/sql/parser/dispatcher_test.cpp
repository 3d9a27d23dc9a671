#include <string>

#include <gtest/gtest.h>

#include "sql/parser/parser.h"

namespace quorvel {
namespace {

std::string repeat_text(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

std::string syntax_text(const Result<Statement>& r) {
    if (r.ok()) return "<ok>";
    EXPECT_EQ(r.error().kind(), EngineError::Kind::SqlSyntax);
    return r.error().text();
}

// WITH parses its bodies and its main query as statements of their own, which may be WITH again;
// the nesting is bounded like every other nest of the parser.
TEST(DispatcherNestingTest, WithChainsAndBodiesAreBounded) {
    auto in_bodies = [](int n) { return repeat_text("WITH a AS (", n) + "COMMIT" + repeat_text(") COMMIT", n); };
    auto in_main_queries = [](int n) { return repeat_text("WITH a AS (COMMIT) ", n) + "COMMIT"; };
    for (const auto& build : {+in_bodies, +in_main_queries}) {
        EXPECT_TRUE(parse_sql(build(200)).ok()) << build(1);
        EXPECT_EQ(syntax_text(parse_sql(build(201))), "Statement nested too deeply") << build(1);
        EXPECT_EQ(syntax_text(parse_sql(build(10'000))), "Statement nested too deeply") << build(1);
    }
}

}  // namespace
}  // namespace quorvel
