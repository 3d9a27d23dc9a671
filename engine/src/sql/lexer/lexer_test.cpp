/*
 * Tests the lexer and the renderer together: case files drive tokenize against expected debug
 * forms, errors and rendered texts, and other tests cover keyword case, the ASCII keyword lookup,
 * number reading, buffer reuse and literal rendering. Every successful tokenization in the case
 * files and in the random tests must also survive a round trip through tokens_to_sql and tokenize.
 * The random generators use fixed seeds, so each run draws the same inputs and a failure repeats.
 * Inputs that probe reads past the end are first copied into exact-size heap vectors.
 */
#include "sql/lexer/lexer.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sql/lexer/keywords.h"
#include "sql/lexer/render.h"
#include "unicode/unicode.h"

namespace quorvel {
namespace {

// Escapes of the sqlx lines: \\ \n \t \r \xHH \u{HEX}.
std::string unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // A backslash that is the last character is kept as written rather than read as an escape.
        if (s[i] != '\\' || i + 1 == s.size()) {
            out.push_back(s[i]);
            continue;
        }
        const char e = s[++i];
        switch (e) {
            case 'n': out.push_back('\n'); break;
            case 't': out.push_back('\t'); break;
            case 'r': out.push_back('\r'); break;
            case '\\': out.push_back('\\'); break;
            case 'x':
                // Exactly two hex digits follow x: "\x41" gives "A". i moves onto the second
                // digit, and the loop's ++i then steps past it.
                out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
                i += 2;
                break;
            case 'u': {
                const size_t close = s.find('}', i);
                unicode::append_utf8(out, static_cast<char32_t>(std::stoul(s.substr(i + 2, close - i - 2), nullptr, 16)));
                i = close;
                break;
            }
            // An unknown escape adds a failure and writes nothing for its two characters.
            default: ADD_FAILURE() << "bad escape in " << s; break;
        }
    }
    return out;
}

// The property the stored view bodies rely on.
void expect_round_trip(const std::vector<Token>& tokens, const std::string& where) {
    const std::string sql = tokens_to_sql(tokens);
    auto again = tokenize(sql);
    // An ASSERT here only returns from this helper and the calling test keeps running, which is
    // why the random tests check HasFailure themselves.
    ASSERT_TRUE(again.ok()) << where << ": " << sql << " -> " << again.error().message();
    // The debug forms are compared first so that a mismatch prints both token lists readably.
    EXPECT_EQ(tokens_debug(*again), tokens_debug(tokens)) << where << ": " << sql;
    EXPECT_TRUE(*again == tokens) << where << ": " << sql;
}

// Reads a case file line by line as "directive: arg", skipping blank and "#" lines. An "sql" or
// "sqlx" line lexes a new case, and the "tokens", "error" and "render" lines after it check that
// case's result. Each case needs at least one of them. In an sqlx case the error and render
// expectations are unescaped like the input, but the tokens expectation is not.
void run_case_file(const std::string& name) {
    const std::string path = std::string(QUORVEL_TEST_DATA_DIR) + "/lexer/" + name;
    std::ifstream in(path);
    ASSERT_TRUE(in) << "cannot open " << path;
    std::string line;
    int line_no = 0;
    // checked starts true and have_case false, so finish() before the first case reports nothing.
    bool have_case = false, escaped = false, checked = true;
    std::string case_line;
    // Holds the latest case's result; it starts as an empty token list only because a Result needs
    // a value.
    Result<std::vector<Token>> result = std::vector<Token>();
    int cases = 0;
    auto finish = [&] {
        if (have_case) {
            EXPECT_TRUE(checked) << name << ":" << case_line << " has no expectation";
        }
    };
    while (std::getline(in, line)) {
        ++line_no;
        if (line.empty() || line[0] == '#') continue;
        const size_t colon = line.find(':');
        // A line with no colon stops reading the whole file.
        ASSERT_NE(colon, std::string::npos) << name << ":" << line_no;
        const std::string directive = line.substr(0, colon);
        std::string arg = line.substr(colon + 1);
        // Only one space after the colon is dropped, so an expected text may itself begin with
        // spaces.
        if (!arg.empty() && arg[0] == ' ') arg.erase(0, 1);
        const std::string where = name + ":" + std::to_string(line_no);
        if (directive == "sql" || directive == "sqlx") {
            // Closes the previous case before this one replaces the result.
            finish();
            escaped = directive == "sqlx";
            const std::string sql = escaped ? unescape(arg) : arg;
            // An exact-size heap copy lets the address sanitizer see any read past the end.
            const std::vector<char> exact(sql.begin(), sql.end());
            result = tokenize(std::string_view(exact.data(), exact.size()));
            have_case = true;
            checked = false;
            case_line = std::to_string(line_no);
            ++cases;
            // Every case that lexes must also round-trip, whatever its expectations say.
            if (result.ok()) expect_round_trip(*result, where);
            continue;
        }
        // An expectation line counts as checked even when its comparison fails or is skipped.
        ASSERT_TRUE(have_case) << where << ": expectation before any input";
        checked = true;
        if (directive == "tokens") {
            if (!result.ok()) {
                ADD_FAILURE() << where << ": failed with " << result.error().message();
                continue;
            }
            EXPECT_EQ(tokens_debug(*result), arg) << where;
        } else if (directive == "error") {
            if (result.ok()) {
                ADD_FAILURE() << where << ": expected an error, got " << tokens_debug(*result);
                continue;
            }
            EXPECT_EQ(result.error().kind(), EngineError::Kind::SqlSyntax) << where;
            EXPECT_EQ(result.error().text(), escaped ? unescape(arg) : arg) << where;
        } else if (directive == "render") {
            if (!result.ok()) {
                ADD_FAILURE() << where << ": failed with " << result.error().message();
                continue;
            }
            EXPECT_EQ(tokens_to_sql(*result), escaped ? unescape(arg) : arg) << where;
        } else {
            ADD_FAILURE() << where << ": unknown directive " << directive;
        }
    }
    // The last case in the file has no following sql line to close it.
    finish();
    // An empty or comment-only file fails instead of passing with nothing tested.
    EXPECT_GT(cases, 0) << name;
}

TEST(LexerCases, Tokens) { run_case_file("tokens.txt"); }
TEST(LexerCases, Render) { run_case_file("render.txt"); }

TEST(LexerTest, ErrorsDisplayAsSqlSyntaxErrors) {
    auto r = tokenize("1.2.3");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "SQL syntax error: Invalid float literal: 1.2.3");
}

TEST(LexerTest, EveryKeywordFormInAnyCase) {
    // Kinds 0 to 99 are the keywords.
    for (int k = 0; k < 100; ++k) {
        const auto kind = static_cast<TokenKind>(k);
        const std::string upper(keyword_text(kind));
        std::string lower = unicode::to_lower(upper);
        std::string mixed = upper;
        // Even positions take the lower-case letter, so SELECT becomes sElEcT.
        for (size_t i = 0; i < mixed.size(); i += 2) mixed[i] = lower[i];
        for (const std::string& w : {upper, lower, mixed}) {
            auto r = tokenize(w);
            ASSERT_TRUE(r.ok()) << w;
            ASSERT_EQ(r->size(), 1u) << w;
            // Each spelling must lex to exactly one token of that keyword kind, never to an
            // identifier.
            EXPECT_EQ((*r)[0], Token(kind)) << w;
        }
        // Rendering writes the same word the lexer recognises.
        EXPECT_EQ(tokens_to_sql({Token(kind)}), upper);
    }
}

// The case-folding lookup of ASCII words must agree with upper-casing the word first, also for
// the bytes next to the letters ("@" "[" "`" "{") that folding must leave alone.
TEST(LexerTest, AsciiKeywordLookupFoldsOnlyLetters) {
    // The fixed words cover empty input, near misses one letter short or long, and words with a
    // byte next to a letter range put in.
    std::vector<std::string> words = {"", "a", "IN", "in", "iN", "row_number", "ROW_NUMBER", "Row_Numbe",
                                      "transaction", "TRANSACTIONS", "transactio", "varchar", "VarChar1",
                                      "sel`ct", "sel@ct", "SEL[CT", "sel{ct", "`", "@", "{", "[", "_", "0",
                                      "select0", "_select", "seLEct_", "dense_rank", "dense`rank", "algorithm"};
    for (int k = 0; k < 100; ++k) words.emplace_back(keyword_text(static_cast<TokenKind>(k)));
    std::mt19937_64 rng(3);
    const std::string bytes = "aAzZ_09@[`{mMqQ";
    for (int i = 0; i < 20000; ++i) {
        // Each random word starts from a keyword text. Each upper-case letter is lowered when r is
        // below 6 (6 in 16), and any byte is replaced from the list above when r is 6 (1 in 16).
        std::string w(keyword_text(static_cast<TokenKind>(rng() % 100)));
        for (char& c : w) {
            const uint64_t r = rng() % 16;
            if (r < 6 && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
            if (r == 6) c = bytes[rng() % bytes.size()];
        }
        words.push_back(w);
    }
    for (const std::string& w : words) {
        std::string upper = w;
        // The reference upper-cases only a to z by subtracting 32, leaving every other byte as it
        // is.
        for (char& c : upper) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        }
        // Both outputs start equal and are compared only when the lookups report a keyword.
        TokenKind folded = TokenKind::Create, looked = TokenKind::Create;
        const bool f = lookup_ascii_keyword(w, folded);
        const bool l = lookup_keyword(upper, looked);
        ASSERT_EQ(f, l) << w;
        if (f) EXPECT_EQ(folded, looked) << w;
    }
}

// One buffer serves text after text: each result is the text's own tokens, as tokenize gives them.
// Numbers of every length, in a vector literal and alone at the end of the text: a float is the
// double nearest its text (the C library's reading), an integer its exact value, and a run of digits
// past 2^63 is refused. Lengths cross the eight-digit steps the reader takes.
TEST(LexerTest, NumbersOfEveryLengthReadExactly) {
    std::mt19937_64 rng(36);
    auto digits = [&](size_t n, bool zeros_first) {
        std::string d;
        for (size_t i = 0; i < n; ++i) d += static_cast<char>('0' + (zeros_first && i < n / 2 ? 0 : rng() % 10));
        return d;
    };
    for (size_t whole = 1; whole <= 20; ++whole) {
        for (size_t fraction = 0; fraction <= 25; ++fraction) {
            for (int variant = 0; variant < 4; ++variant) {
                // Bit 0 of variant adds a minus. Variants 2 and 3 use a whole part of 0 (unless
                // whole is 1) and zeros for the first half of the fraction. For example, whole 3,
                // fraction 4 and variant 3 give "-0.00" plus two random digits.
                const bool negative = variant & 1;
                const std::string w = whole == 1 || variant < 2 ? digits(whole, false) : "0";
                // With fraction 0 the text ends in the point, such as "12.", and must still read
                // as a float.
                const std::string text = (negative ? "-" : "") + w + "." + digits(fraction, variant >= 2);
                const double want = std::strtod(text.c_str(), nullptr);
                for (const std::string& sql : {"[" + text + ", 1]", "[" + text + "]", text}) {
                    Result<std::vector<Token>> tokens = tokenize(sql);
                    ASSERT_TRUE(tokens.ok()) << sql;
                    // Inside brackets the number is the second token, and its sign must belong to
                    // the literal rather than become a Dash.
                    const Token& t = (*tokens)[sql[0] == '[' ? 1 : 0];
                    ASSERT_TRUE(t.is(TokenKind::FloatLit)) << sql;
                    const double got = t.float_value();
                    // memcmp compares bits, so -0.0 read for 0.0, or the reverse, fails here
                    // although == would pass it.
                    EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << sql << " read as " << got;
                }
            }
        }
        const std::string w = digits(whole, false);
        for (const std::string& text : {w, "-" + w}) {
            Result<std::vector<Token>> tokens = tokenize("[" + text + "]");
            // errno is cleared first so that ERANGE from strtoll means the text is outside int64.
            // For example, 98765432109876543210 overflows, while a negative text down to
            // -9223372036854775808 fits and must lex.
            errno = 0;
            const long long want = std::strtoll(text.c_str(), nullptr, 10);
            if (errno == ERANGE) {
                ASSERT_FALSE(tokens.ok()) << text;
                EXPECT_EQ(tokens.error().message(), "SQL syntax error: Invalid integer literal: " + text);
                continue;
            }
            ASSERT_TRUE(tokens.ok()) << text;
            // Index 1 is the literal after "[", and the minus must be part of it.
            ASSERT_TRUE((*tokens)[1].is(TokenKind::IntLit)) << text;
            EXPECT_EQ((*tokens)[1].int_value(), want) << text;
        }
    }
}

TEST(LexerTest, ABufferReusedAcrossTextsHoldsOnlyTheLastText) {
    std::vector<Token> buffer;
    // The long literal comes first so that any leftovers would show in the shorter texts after it.
    // The list also holds an empty text, a comment alone and an unclosed quote that fails.
    for (const char* sql : {"SELECT 'a long literal that is stored outside the token', x FROM t WHERE y = 1.5",
                            "1", "", "INSERT INTO t VALUES ('a''b', -3)", "-- only a comment", "'open"}) {
        Status s = tokenize_into(sql, buffer);
        Result<std::vector<Token>> once = tokenize(sql);
        ASSERT_EQ(s.ok(), once.ok()) << sql;
        if (s.ok()) {
            EXPECT_EQ(tokens_debug(buffer), tokens_debug(*once)) << sql;
        } else {
            // On failure only the messages are compared, not what the buffer holds.
            EXPECT_EQ(s.error().message(), once.error().message()) << sql;
        }
    }
}

TEST(RenderTest, LiteralsTheLexerNeverProduces) {
    // Blob bytes render as two upper-case hex digits each, and an empty blob as X'[]'.
    EXPECT_EQ(tokens_to_sql({Token::blob_lit({10, 255}), Token::blob_lit({})}), "X'[0A, FF]' X'[]'");
    EXPECT_EQ(tokens_to_sql({Token::vector_lit({1.0f, 2.5f}), TokenKind::Comma}), "[1.0, 2.5],");
    // 10^309 is above the largest double, so this 310-digit text reads back as an infinity.
    EXPECT_EQ(tokens_to_sql({Token::float_lit(-std::numeric_limits<double>::infinity())}),
              "-1" + std::string(309, '0') + ".0");
    // The smallest positive subnormal is written out in full, without an exponent.
    EXPECT_EQ(tokens_to_sql({Token::float_lit(5e-324)}), "0." + std::string(323, '0') + "5");
    EXPECT_EQ(tokens_to_sql({Token::float_lit(1e21)}), "1000000000000000000000.0");
}

// Random token lists built from what the lexer can produce: the rendered text reads back as the
// same tokens.
TEST(RenderTest, RoundTripOfRandomTokenLists) {
    std::mt19937_64 rng(12345);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    const std::vector<std::string> word_starts = {"a", "Z", "_", "é", "ß", "ſ", "ı", "中", "Ω", "ǅ", "ﬁ", "𝔸"};
    const std::vector<std::string> word_rest = {"a", "Q", "_", "0", "9", "½", "٣", "é", "ſ", "ı", "ﬃ", "²"};
    const std::vector<std::string> text_pieces = {"a", "'", "''", "\\", "\"", "\\'", "\n", "\t", std::string(1, '\0'),
                                                  "é", "\xc2\xa0", "--", "/*", "*/", " ", "\\0", "\U0001f600"};
    for (int iter = 0; iter < 20000; ++iter) {
        std::vector<Token> tokens;
        const size_t count = pick(12);
        for (size_t t = 0; t < count; ++t) {
            switch (pick(6)) {
                case 0: {  // keyword or punctuation
                    int k = static_cast<int>(pick(100 + 18));
                    // Draws 0 to 117. Below 100 it is a keyword; otherwise it is shifted by 6 to
                    // 106-123, skipping the payload kinds 100-105.
                    tokens.emplace_back(static_cast<TokenKind>(k < 100 ? k : k + 6));
                    break;
                }
                case 1: {  // identifier that is no keyword
                    std::string w = word_starts[pick(word_starts.size())];
                    for (size_t n = pick(6); n > 0; --n) w += word_rest[pick(word_rest.size())];
                    auto r = tokenize(w);
                    // A word is kept only if it lexes back, with no error, as one identifier.
                    // Words that are keywords, or that the lexer splits or rejects, are dropped.
                    if (r.ok() && r->size() == 1 && r->front().is(TokenKind::Ident)) tokens.push_back(Token::ident(w));
                    break;
                }
                case 2: {
                    std::string s;
                    // Pieces with quotes, backslashes, control bytes, a NUL byte and comment
                    // markers must all survive rendering as a quoted literal.
                    for (size_t n = pick(6); n > 0; --n) s += text_pieces[pick(text_pieces.size())];
                    tokens.push_back(Token::string_lit(s));
                    break;
                }
                case 3: {
                    // Half are full-range 64-bit values, negative ones included, and half are
                    // small values from -10 to 10.
                    const int64_t v = pick(2) ? static_cast<int64_t>(rng()) : static_cast<int64_t>(pick(21)) - 10;
                    tokens.push_back(Token::int_lit(v));
                    break;
                }
                default: {  // any double but NaN, which no decimal text reads as
                    double d;
                    if (pick(2)) {
                        const uint64_t bits = rng();
                        // Random bit patterns reach infinities, subnormals and huge values.
                        std::memcpy(&d, &bits, sizeof d);
                    } else {
                        // Multiples of 1/8 from -125 to 125 are exact in binary and include whole
                        // values, which render with ".0".
                        d = static_cast<double>(static_cast<int64_t>(pick(2001)) - 1000) / 8;
                    }
                    if (!std::isnan(d)) tokens.push_back(Token::float_lit(d));
                    break;
                }
            }
        }
        expect_round_trip(tokens, "iteration " + std::to_string(iter));
        // Stops at the first failing list instead of reporting thousands.
        if (HasFailure()) return;
    }
}

// Random bytes, biased towards the lexer's special characters, must give tokens or an error and
// never a crash or a read past the end; whatever tokenizes renders back to the same tokens.
TEST(LexerFuzz, RandomBytes) {
    std::mt19937_64 rng(99);
    const std::string alphabet = "aZ_09.-'\"\\/*<>=!;,()[] \n\t?:+x";
    const std::vector<std::string> pieces = {"\xc3\xa9", "\xc2\xa0", "\xe2\x80\xa8", "\xc5\xbf", "\xf0\x9f\x98\x80",
                                             "--", "/*", "*/", "''", "\\'", "select", "ROW_NUMBER",
                                             "9223372036854775808", "1.5", "-0.0", "<->"};
    const std::vector<std::string> damaged = {"\xff", "\xc3", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x80"};
    for (int iter = 0; iter < 200000; ++iter) {
        // One input in four may hold bytes that are not UTF-8.
        const bool raw = iter % 4 == 0;
        std::string s;
        // Up to 23 draws. Each picks an alphabet byte with chance 10/16 and otherwise a piece.
        // Only raw inputs turn 1 in 16 of the draws into a damaged sequence and another 1 in 16
        // into an arbitrary byte.
        for (size_t n = rng() % 24; n > 0; --n) {
            const uint64_t r = rng() % 16;
            if (r < 10) {
                s.push_back(alphabet[rng() % alphabet.size()]);
            } else if (r < 14 || !raw) {
                s += pieces[rng() % pieces.size()];
            } else if (r == 14) {
                s += damaged[rng() % damaged.size()];
            } else {
                s.push_back(static_cast<char>(rng() & 0xff));
            }
        }
        // As in the case files, an exact-size copy lets the address sanitizer catch a read past
        // the end.
        const std::vector<char> exact(s.begin(), s.end());
        auto r = tokenize(std::string_view(exact.data(), exact.size()));
        if (!r.ok()) {
            ASSERT_EQ(r.error().kind(), EngineError::Kind::SqlSyntax);
            continue;
        }
        // The lexer refuses input that is not valid UTF-8, so any input that lexes must be valid
        // UTF-8.
        ASSERT_TRUE(unicode::is_valid_utf8(s));
        expect_round_trip(*r, testing::PrintToString(s));
        if (HasFailure()) return;
    }
}

}  // namespace
}  // namespace quorvel
