/*
 * Tests the bound-parameter path two ways. The first feeds hand-written, malformed, random and
 * generated arrays to both JSON readers and requires equal results bit for bit, or equal error
 * messages. The others build a reference statement by tokenizing the SQL, putting
 * bound_value_token in place of each marker and parsing. Each cache.bind result must match that
 * reference through debug(). They also check what the cache keeps: a parse, tokens, or nothing for
 * failed or over-long texts.
 */
#include "sql/executor/bound_statement.h"

#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "sql/lexer/lexer.h"
#include "sql/parser/parser.h"

namespace quorvel {
namespace {

// Reals are compared by their bytes so that -0.0 and 0.0 count as different, and vectors by their
// float bytes; two nulls match without going through ==.
bool same_bits(const Value& a, const Value& b) {
    if (a.kind() != b.kind()) return false;
    if (a.is_real()) {
        const double x = a.real_value(), y = b.real_value();
        return std::memcmp(&x, &y, sizeof x) == 0;
    }
    if (a.is_vector()) {
        const auto &x = a.vector_value(), &y = b.vector_value();
        return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(float)) == 0;
    }
    return a.is_null() || a == b;
}

// The short reader and the document reader agree on every array, values and errors alike.
TEST(BoundValuesTest, TheShortRoadReadsWhatTheDocumentReaderReads) {
    // Malformed arrays, trailing text, a bare number and an object sit among the valid arrays, so
    // both the error paths and the value paths must agree.
    std::vector<std::string> texts = {
        "[]", " [ 1 , -2 ,0,-0 ] ", "[9223372036854775807, -9223372036854775808]", "[9223372036854775808]",
        "[1.5, -0.0, 1e3, 1E-2, 0.1, 2.5e+300, 1e-320]", "[1e400]", "[true, false, null]",
        "[\"plain\", \"\", \"with \\\"escape\\\"\", \"caf\xc3\xa9\"]", "[[0.1, 1, -2, 7.038531e-26, 3.4028235e38]]",
        "[[1e39]]", "[[]]", "[[1, [2]]]", "[{\"Blob\": [1, 2]}]", "[01]", "[1.]", "[.5]", "[+1]", "[-]", "[1,]",
        "[1 2]", "[1] x", "[\"\\u0001\"]", "[[18446744073709551615]]", "[tru]", "{\"a\": 1}", "7",
    };
    // A fixed seed makes every run produce the same random cases.
    std::mt19937_64 rng(36);
    for (int i = 0; i < 200; ++i) {
        double d;
        // Random 64-bit patterns are read as doubles; isfinite drops infinities and NaN because
        // JSON cannot write them.
        const uint64_t bits = rng();
        std::memcpy(&d, &bits, sizeof d);
        if (!std::isfinite(d)) continue;
        char buf[64];
        // Odd rounds print 17 significant digits and even rounds print 9. Each number appears
        // alone and inside a vector, so both the Real and the float-vector conversions are
        // checked.
        std::snprintf(buf, sizeof buf, i % 2 ? "%.17g" : "%.9g", d);
        texts.push_back(std::string("[") + buf + ", [" + buf + "]]");
    }
    // Plain decimals of every length up to 20 + 25 digits (the reader takes digits eight at a
    // time), with leading zeros, a minus sign, in a vector and alone; also ties between floats.
    for (size_t whole = 1; whole <= 20; ++whole) {
        for (size_t fraction = 1; fraction <= 25; ++fraction) {
            std::string w, f;
            for (size_t i = 0; i < whole; ++i) w += static_cast<char>('0' + (i == 0 ? 1 + rng() % 9 : rng() % 10));
            // The first third of the fraction digits are zeros, so fraction 9 gives, say, "000"
            // followed by six random digits.
            for (size_t i = 0; i < fraction; ++i) f += static_cast<char>('0' + (i < fraction / 3 ? 0 : rng() % 10));
            // b repeats the fraction as a negative value below one; for f = "0012" it is
            // "-0.0012".
            const std::string a = w + "." + f, b = "-0." + f;
            texts.push_back("[" + a + ", [" + a + ", " + b + ", 0.5], " + b + "]");
        }
    }
    texts.push_back("[[0.0, -0.0, 1.00000005960464477539062, 0.100000001490116119384765625, -16777217.0, 1e-45]]");
    for (const std::string& text : texts) {
        Result<std::optional<std::vector<Value>>> fast = read_bound_values(text);
        Result<std::vector<Value>> slow = read_bound_values_from_document(text);
        // Both readers must fail together, and a failure must carry the same message.
        ASSERT_EQ(fast.ok(), slow.ok()) << text;
        if (!fast.ok()) {
            EXPECT_EQ(fast.error().message(), slow.error().message()) << text;
            continue;
        }
        // The text is never blank here, so the short reader must give values and not none.
        ASSERT_TRUE(fast->has_value()) << text;
        ASSERT_EQ((*fast)->size(), slow->size()) << text;
        for (size_t k = 0; k < slow->size(); ++k) EXPECT_TRUE(same_bits((**fast)[k], (*slow)[k])) << text << " #" << k;
    }
}

// Every bound call gives the statement that parsing its tokens with the values in place gives,
// whether the cache keeps the parse or the tokens.
TEST(BoundStatementTest, EachCallGivesTheStatementOfItsOwnValues) {
    struct Case {
        const char* sql;
        std::vector<const char*> params;  // successive calls
        // Read once after all calls, it tells whether any entry ended up holding a parsed
        // statement.
        bool kept_parsed;
    };
    // The first case changes the value's kind and sign between calls. Since the cache keys its
    // entries on those letters, several entries of one text are used, and "[7]" comes back to the
    // kind of the first call.
    const std::vector<Case> cases = {
        {"SELECT * FROM q WHERE id = ?", {"[5]", "[-5]", "[2.5]", "[\"x\"]", "[null]", "[7]"}, true},
        {"UPDATE q SET score = ?, tag = ? WHERE id = ? AND grp IN (?, ?)", {"[1.5, \"a\", 3, 4, 5]", "[-0.0, \"b\", 9, 1, 2]"}, true},
        {"INSERT INTO q VALUES (?, ?), (?, ?)", {"[1, 2, 3, 4]", "[5, 6, 7, 8]"}, true},
        {"SELECT id FROM vec ORDER BY v <-> ? LIMIT 10", {"[[1, 2, 3]]", "[[0.5, -1, 2, 4]]"}, true},
        {"SELECT id FROM q WHERE id IN (SELECT qid FROM r WHERE amount > ?)", {"[3]", "[4]"}, true},
        {"DELETE FROM q WHERE id BETWEEN ? AND ?", {"[1, 10]", "[20, 30]"}, true},
        {"SELECT id FROM q LIMIT ?", {"[3]", "[4]"}, false},
        {"SELECT ?, id FROM q WHERE id = ?", {"[1, 2]", "[\"a\", 3]"}, false},
        {"SELECT id FROM q WHERE n = 8461507321946000000 OR id = ?", {"[1]", "[2]"}, false},
        {"SELECT id FROM q WHERE tag = 'qv.bound.param#0#' OR tag = ?", {"[\"a\"]", "[\"b\"]"}, false},
        {"SELECT id FROM q WHERE r = -7340001234568.125 OR r = ? OR r = ?", {"[1.5, -2.5]", "[-3.5, 4.5]"}, false},
        {"INSERT INTO q VALUES (?)", {"[{\"Blob\": [1, 2]}]"}, false},
    };
    for (const Case& c : cases) {
        BoundStatementCache cache;
        for (const char* params : c.params) {
            Result<std::optional<std::vector<Value>>> values = read_bound_values(params);
            ASSERT_TRUE(values.ok() && values->has_value()) << params;
            // The reference re-lexes and re-parses on every call, which is what the cache must
            // reproduce.
            std::vector<Token> tokens = *tokenize(c.sql);
            size_t next = 0;
            for (Token& t : tokens)
                if (t.is(TokenKind::QuestionMark)) t = bound_value_token((**values)[next++]);
            Result<Statement> want = parse_statement(tokens);
            ASSERT_TRUE(want.ok()) << c.sql << " " << params << ": " << want.error().message();
            Result<Statement> got = cache.bind(c.sql, **values);
            ASSERT_TRUE(got.ok()) << c.sql << " " << params << ": " << got.error().message();
            EXPECT_EQ(got->debug(), want->debug()) << c.sql << " " << params;
        }
        // It is checked after the last call, so the expectation covers every entry the case
        // created.
        EXPECT_EQ(cache.parsed_count() > 0, c.kept_parsed) << c.sql;
    }
}

// A wide statement of every kind of value is kept parsed, and binds each call's own values.
TEST(BoundStatementTest, ThousandsOfMarkersOfEveryKindAreKept) {
    // The values rotate through five kinds, and both seeds give the same kind and sign at each
    // position. The second call therefore reuses the first call's entry, and exactly one parsed
    // entry is expected.
    constexpr size_t kMarkers = 3000;
    std::string sql = "INSERT INTO q VALUES (?";
    for (size_t i = 1; i < kMarkers; ++i) sql += ", ?";
    sql += ")";
    auto params = [&](int64_t seed) {
        std::string json = "[";
        for (size_t i = 0; i < kMarkers; ++i) {
            const int64_t n = seed + static_cast<int64_t>(i);
            if (i > 0) json += ",";
            switch (i % 5) {
                case 0: json += std::to_string(n); break;
                case 1: json += std::to_string(-n); break;
                case 2: json += std::to_string(n) + ".25"; break;
                case 3: json += "\"t" + std::to_string(n) + "\""; break;
                default: json += "null"; break;
            }
        }
        return json + "]";
    };
    BoundStatementCache cache;
    for (int64_t seed : {1, 100}) {
        Result<std::optional<std::vector<Value>>> values = read_bound_values(params(seed));
        ASSERT_TRUE(values.ok() && values->has_value());
        std::vector<Token> tokens = *tokenize(sql);
        size_t next = 0;
        for (Token& t : tokens)
            if (t.is(TokenKind::QuestionMark)) t = bound_value_token((**values)[next++]);
        Result<Statement> want = parse_statement(tokens);
        ASSERT_TRUE(want.ok());
        Result<Statement> got = cache.bind(sql, **values);
        ASSERT_TRUE(got.ok()) << got.error().message();
        EXPECT_EQ(got->debug(), want->debug());
    }
    EXPECT_EQ(cache.parsed_count(), 1u);
}

// A count mismatch must give this exact message, and an unterminated quote must fail the lexer.
// Neither failure may leave an entry behind.
TEST(BoundStatementTest, MarkerCountsAndLexErrorsAreReportedAndNotKept) {
    BoundStatementCache cache;
    std::vector<Value> one{Value::integer(1)};
    Result<Statement> r = cache.bind("SELECT * FROM q WHERE id = ? AND grp = ?", one);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "SQL syntax error: Statement has 2 parameter markers but 1 values were bound");
    EXPECT_FALSE(cache.bind("SELECT 'open FROM q WHERE id = ?", one).ok());
    EXPECT_EQ(cache.size(), 0u);
}

TEST(BoundStatementTest, TextsOver64KiBAreBoundButNotKept) {
    BoundStatementCache cache;
    const std::string head = "SELECT * FROM q WHERE id = ? -- ";
    // The trailing comment pads the text to one byte over kMaxKeptTextBytes, while its single
    // marker stays in the WHERE clause.
    const std::string over = head + std::string(BoundStatementCache::kMaxKeptTextBytes + 1 - head.size(), 'x');
    for (int64_t id : {3, 4}) {
        std::vector<Value> values{Value::integer(id)};
        Result<Statement> r = cache.bind(over, values);
        ASSERT_TRUE(r.ok()) << r.error().message();
        // Each call's own id must reach the WHERE condition, even though nothing is kept between
        // the calls.
        const auto& where = std::get<Statement::Select>(r->node).where_clause;
        ASSERT_TRUE(where.has_value());
        EXPECT_EQ(std::get<WhereCondition>(where->node).value, Value::integer(id));
    }
    // The per-call uncached_ entry is not in entries_, so size() stays zero.
    EXPECT_EQ(cache.size(), 0u);
}

}  // namespace
}  // namespace quorvel
