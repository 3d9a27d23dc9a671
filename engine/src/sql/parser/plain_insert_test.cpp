// The direct reading of plain INSERT texts must give exactly the token parser's statement, and
// leave every other text (and every error) to the token parser.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sql/parser/parser.h"
#include "traits/case_file_testutil.h"

namespace quorvel {
namespace {

// Whether the text was read directly; when it was, the token parser must agree to the last
// byte of the debug form (which tells -0.0 from 0.0, unlike ==).
bool read_alike(const std::string& sql) {
    // read_plain_insert gives nullopt for every text it leaves to the token parser. Only the texts
    // it takes are compared with parse_sql.
    std::optional<Statement> direct = read_plain_insert(sql);
    if (!direct) return false;
    Result<Statement> parsed = parse_sql(sql);
    // A text the direct reader takes must also be accepted by the parser, since the direct reader
    // produces no errors of its own.
    EXPECT_TRUE(parsed.ok()) << sql << " was read directly but the parser says: " << parsed.error().message();
    if (parsed.ok()) {
        // Both checks run, so a difference in either the printed form or the equality operator
        // fails the case.
        EXPECT_EQ(direct->debug(), parsed->debug()) << sql;
        EXPECT_TRUE(*direct == *parsed) << sql;
    }
    return true;
}

// Each case states only whether the direct reader takes the text; read_alike also compares every
// taken text with the parser. The taken texts cover spacing, letter case, integer limits, leading
// zeros, negative zero, long fractions, quote escapes, UTF-8 inside quotes, NULL, booleans and
// rows of differing widths.
TEST(PlainInsertTest, TakesPlainInsertsAndLeavesEverythingElse) {
    const struct {
        const char* sql;
        bool taken;
    } cases[] = {
        {"INSERT INTO t VALUES (1, 'name1', 0.5)", true},
        {"insert Into t values(1,'a'),(2,'b');;  ", true},
        {"\tINSERT\nINTO\r\nt\vVALUES\f(1)", true},
        {"INSERT INTO _t1 (a, b_2) VALUES (-9223372036854775808, 9223372036854775807)", true},
        {"INSERT INTO t VALUES (000000000000000000000007, -0, -0.0, 1., 00.500)", true},
        {"INSERT INTO t VALUES (0.1000000000000000055511151231257827, 123456789012345678901234567890.5)", true},
        {"INSERT INTO t VALUES ('it''s', \"d\"\"q\", 'a\\nb\\t\\0\\\\', 'x\\qy', '\\'', '')", true},
        {"INSERT INTO t VALUES ('caf\xc3\xa9 \xe2\x82\xac', \"'\", '\"')", true},
        {"INSERT INTO t VALUES (NULL, null, TRUE, false, tRuE)", true},
        {"INSERT INTO t VALUES (1), (2, 3), ('x')", true},
        // Left to the tokens: other forms and clauses, comments, non-ASCII outside literals,
        // names the parser spells itself, and every error.
        {"INSERT INTO t VALUES (1) -- done", false},
        {"/* c */ INSERT INTO t VALUES (1)", false},
        {"INSERT OR REPLACE INTO t VALUES (1)", false},
        {"REPLACE INTO t VALUES (1)", false},
        {"INSERT INTO t VALUES ([1, 2])", false},
        {"INSERT INTO t VALUES (1) RETURNING *", false},
        {"INSERT INTO t VALUES (1) ON CONFLICT DO NOTHING", false},
        {"INSERT INTO t (key, count) VALUES (1, 2)", false},
        {"INSERT INTO t (a b) VALUES (1, 2)", false},
        {"INSERT INTO caf\xc3\xa9 VALUES (1)", false},
        {"INSERT INTO t\xc2\xa0VALUES (1)", false},
        {"INSERT INTO t VALUES (9223372036854775808)", false},
        {"INSERT INTO t VALUES (184467440737095516160)", false},
        {"INSERT INTO t VALUES (1.2.3)", false},
        {"INSERT INTO t VALUES ('open)", false},
        {"INSERT INTO t VALUES ('\xff')", false},
        {"INSERT INTO t VALUES (1,)", false},
        {"INSERT INTO t VALUES ()", false},
        {"INSERT INTO t VALUES (1) (2)", false},
        {"INSERT INTO t VALUES (1),", false},
        {"INSERT INTO t VALUES (1", false},
        {"INSERT INTO t VALUES (1abc)", false},
        {"INSERT INTO t VALUES (- 1)", false},
        {"INSERT INTO t VALUES (.5)", false},
        {"INSERT INTO t VALUES (yes)", false},
        {"INSERT INTO select VALUES (1)", false},
        {"INSERT INTO t VALUES (1) x", false},
        {"INSERT INTO t VALUES (1);SELECT 1", false},
        {"INSERT INTO t", false},
        {"", false},
    };
    // read_alike returns whether the text was taken, so a mismatch means a text listed as left was
    // taken, or one listed as taken was left.
    for (const auto& c : cases) EXPECT_EQ(read_alike(c.sql), c.taken) << c.sql;
}

// Every input line of the parser case files goes through read_alike. any records that at least one
// was taken, so this check is not empty over texts the direct reader always declines.
TEST(PlainInsertTest, EveryParserCaseFileTextReadDirectlyMatchesTheParser) {
    const std::filesystem::path dir = std::filesystem::path(QUORVEL_TEST_DATA_DIR) / "parser";
    bool any = false;
    for (const auto& path : case_files(dir)) {
        for (const CaseLine& c : read_case_file(path)) any |= read_alike(c.input);
    }
    EXPECT_TRUE(any);
}

// Random INSERT texts built from the pieces where the two readings could part: spacing, case,
// number forms and limits, quotes and escapes, names that are keywords, and some damage.
TEST(PlainInsertTest, RandomInsertTextsReadAlikeBothWays) {
    // A fixed seed gives the same 20,000 texts on every run, so a failure reproduces.
    std::mt19937_64 rng(7);
    auto pick = [&](const std::vector<std::string>& v) -> const std::string& { return v[rng() % v.size()]; };
    auto mixed_case = [&](std::string w) {
        for (char& c : w) {
            if (rng() % 2 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        }
        return w;
    };
    // Plain spaces are the most common piece. The others include a non-breaking space, a line
    // comment and a block comment, which the direct reader leaves to the tokens.
    const std::vector<std::string> spaces = {" ", " ", " ", "", "\t", "\n", "\r\n", "  ", "\v", "\f", "\xc2\xa0",
                                             " -- c\n", "/**/"};
    // The names mix plain ones with a keyword usable as a name, a reserved keyword and a non-ASCII
    // name, all of which the direct reader declines.
    const std::vector<std::string> names = {"t", "T", "tbl_1", "_x", "a1", "key", "select", "caf\xc3\xa9", "xxxxxxxxxxxx"};
    const std::vector<std::string> literals = {
        "0", "7", "-12", "9223372036854775807", "-9223372036854775808", "9223372036854775808", "000000000000000000001",
        "184467440737095516160", "1.5", "-0.0", "1.", "00.500", "0.1000000000000000055511151231257827",
        "123456789012345678901234567890.5", "99999.5", "1.2.3", "'a'", "''", "'it''s'", "\"q\"\"q\"", "'\\n\\t\\0\\\\'",
        "'\\q'", "'\\''", "\"\\\"\"", "'caf\xc3\xa9'", "'--'", "'/*'", "'open", "NULL", "null", "true", "FALSE", "tRue",
        "[1, 2]", "x", "- 1", ".5", "1abc", "?"};
    int taken = 0;
    for (int iter = 0; iter < 20000; ++iter) {
        // A single space comes seven times in eight; otherwise one random piece of spacing is
        // used.
        auto sp = [&] { return rng() % 8 ? std::string(" ") : pick(spaces); };
        // One text in ten starts with spacing, and one in twelve uses INSERT OR REPLACE, which the
        // direct reader leaves to the tokens.
        std::string s = (rng() % 10 ? "" : pick(spaces)) + mixed_case(rng() % 12 ? "insert" : "insert or replace") +
                        " " + mixed_case("into") + " " + pick(names);
        if (rng() % 4 == 0) {
            s += sp() + "(";
            for (size_t k = 0, n = 1 + rng() % 3; k < n; ++k) s += (k ? "," + sp() : "") + pick(names);
            s += ")";
        }
        s += sp() + mixed_case("values") + sp();
        for (size_t r = 0, rows = 1 + rng() % 4; r < rows; ++r) {
            s += (r ? "," + sp() : "") + "(" + sp();
            for (size_t k = 0, n = 1 + rng() % 4; k < n; ++k) s += (k ? "," + sp() : "") + pick(literals);
            s += sp() + ")";
        }
        // One text in five gets a tail: a semicolon two times in three, otherwise RETURNING, a
        // stray comma, a word or a line comment.
        if (rng() % 5 == 0) s += sp() + (rng() % 3 ? std::string(";") : pick({"RETURNING *", ",", "x", "-- end"}));
        if (read_alike(s)) ++taken;
        // Stopping at the first failure keeps the log to one bad text instead of thousands.
        if (HasFailure()) return;
    }
    EXPECT_GT(taken, 0);
}

}  // namespace
}  // namespace quorvel
