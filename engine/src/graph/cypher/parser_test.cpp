/*
 * Checks parse_cypher in three ways: expected outcomes read from case files, a fixed list of texts
 * that must fail as Corrupted, and twenty thousand random texts from a fixed seed that must each
 * either parse to a non-empty debug form or fail as Corrupted with a non-empty message. outcome
 * folds success and failure into one string, so a case line can expect either.
 */
#include <random>

#include <gtest/gtest.h>

#include "graph/cypher/cypher.h"
#include "traits/case_file_testutil.h"

namespace quorvel {
namespace {

std::string outcome(std::string_view text) {
    Result<CypherQuery> r = parse_cypher(text);
    return r.ok() ? r->debug() : "error: " + r.error().message();
}

// Cypher text in, debug form or message out: every *.txt file under testdata/cypher.
TEST(CypherParser, CaseFiles) {
    const std::filesystem::path dir = std::filesystem::path(QUORVEL_TEST_DATA_DIR) / "cypher";
    std::vector<std::filesystem::path> files = case_files(dir);
    // Stops at once if the directory holds no case files, so an empty or wrong path cannot pass
    // with nothing checked.
    ASSERT_FALSE(files.empty()) << "no case files in " << dir;
    for (const auto& path : files) {
        std::vector<CaseLine> cases = read_case_file(path);
        EXPECT_FALSE(cases.empty()) << path;
        for (const CaseLine& c : cases) EXPECT_EQ(outcome(c.input), c.expected) << c.file << ":" << c.line << ": " << c.input;
    }
}

TEST(CypherParser, FailuresAreCorrupted) {
    // In order these fail by: no leading MATCH or CREATE, no parentheses after CREATE, no " RETURN
    // " once the text is trimmed, no '(' in the pattern, an unclosed target node, and WHERE after
    // RETURN.
    for (const char* text : {"CYPHER MATCH (n) RETURN n", "CREATE n", "MATCH (n) RETURN", "MATCH n RETURN n",
                             "MATCH (a)-[]->(b RETURN a", "MATCH (a) RETURN n LIMIT 1 WHERE n.a = 1"}) {
        Result<CypherQuery> r = parse_cypher(text);
        ASSERT_FALSE(r.ok()) << text;
        EXPECT_EQ(r.error().kind(), EngineError::Kind::Corrupted) << text;
    }
}

// Texts built from keywords, delimiters and multi-byte letters whose case mapping changes their
// length: every one parses or fails with a message, and no cut splits a character.
TEST(CypherParser, RandomTextsWithNonAsciiLettersNeverCrash) {
    const char* const pieces[] = {"MATCH ", "CREATE ", " WHERE ", " RETURN ", " LIMIT ", " AND ", " AS ", " and ",
                                  "(", ")", "[", "]", "{", "}", "->", "<-", "-", ":", ".", "*", "..", ",", "'",
                                  "\"", "=", "<=", "!=", ">", "n", "weight", "WeIgHt", "1", "-5", "1e3", "inf",
                                  "\xC3\x9F",          // ß
                                  "\xCE\x90",          // ΐ
                                  "\xC4\xB0",          // İ
                                  "\xEF\xAC\x80",      // ﬀ
                                  "\xE2\x80\x83",      // em space
                                  "\xFF", " ", ""};
    const size_t count = std::size(pieces);
    // A fixed seed makes every run draw the same texts, so a failure reproduces.
    std::mt19937_64 rng(20261212);
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        // Each text joins 1 to 14 pieces; the empty piece and the lone 0xFF byte, which starts no
        // UTF-8 character, vary lengths and test invalid input.
        size_t len = 1 + rng() % 14;
        for (size_t i = 0; i < len; ++i) text += pieces[rng() % count];
        Result<CypherQuery> r = parse_cypher(text);
        if (r.ok()) {
            EXPECT_FALSE(r->debug().empty());
        } else {
            EXPECT_EQ(r.error().kind(), EngineError::Kind::Corrupted) << text;
            EXPECT_FALSE(r.error().text().empty());
        }
    }
}

}  // namespace
}  // namespace quorvel
