// The parser frame: a recursive descent over the token list of one statement.
//
// Every reader takes a `Parser&` (the token list, read only, its length and the shared position)
// and returns its result or an EngineError::SqlSyntax; a reader returns the error of a reader it
// called unchanged, so the first error ends the parse. On success a reader leaves the position on
// the first token it did not take; after a failure the position has no meaning.
//
// The statement readers live beside this file; `parse_statement` (dispatcher.cpp) is the entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/lexer/token.h"
#include "sql/parser/statement.h"
#include "traits/error.h"

namespace quorvel {

// Parentheses, subqueries, CTE bodies and nested function calls deeper than this are refused
// with "Statement nested too deeply" rather than risking the native stack.
inline constexpr uint32_t kMaxNestingDepth = 200;

struct Parser {
    const Token* tokens = nullptr;
    size_t len = 0;
    size_t pos = 0;
    uint32_t depth = 0;  // nesting levels entered so far (see NestingGuard)
    // Whole float literals written with ".0" (2.0, not 2), so that the text reads back as a Real:
    // set while the items of a select list or RETURNING list are read.
    bool keep_real_literals = false;

    Parser(const Token* t, size_t n, uint32_t d = 0) : tokens(t), len(n), depth(d) {}
    explicit Parser(const std::vector<Token>& t) : tokens(t.data()), len(t.size()) {}

    bool at_end() const { return pos >= len; }
    // The token `offset` places after the position, or nullptr past the end.
    const Token* peek(size_t offset = 0) const { return pos + offset < len ? &tokens[pos + offset] : nullptr; }
    // Whether a token of kind k stands `offset` places after the position.
    bool peek_is(TokenKind k, size_t offset = 0) const { return pos + offset < len && tokens[pos + offset].is(k); }
    // The optional-token test: takes the token at the position when it is of kind k.
    bool accept(TokenKind k) {
        if (!peek_is(k)) return false;
        ++pos;
        return true;
    }
    // A parser over tokens [begin, end) of this one, starting at its position 0, at the same depth.
    Parser slice(size_t begin, size_t end) const { return Parser(tokens + begin, end - begin, depth); }
};

// Counts one nesting level for as long as it lives:
//     NestingGuard nest(p);
//     QV_TRY(nest.check());
class NestingGuard {
public:
    explicit NestingGuard(Parser& p) : p_(p) { ++p_.depth; }
    ~NestingGuard() { --p_.depth; }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;

    Status check() const;

private:
    Parser& p_;
};

// "Statement nested too deeply".
EngineError nesting_error();

// The token at the position, moving one ahead; "Unexpected end of input" at the end.
Result<const Token*> next_token(Parser& p);
// The token at `pos`, never moving; "Unexpected end of input" past the end.
Result<const Token*> token_at(const Parser& p, size_t pos);
// The token at the position when it equals `wanted` (moving one ahead); otherwise
// "Unexpected end of input, expected {}" or "Expected {}, found {}" and the position stays.
Result<const Token*> expect_token(Parser& p, const Token& wanted);
// The same for a kind without payload (keywords, punctuation): compares the kind alone.
Result<const Token*> expect_token(Parser& p, TokenKind wanted);
// A name: an Ident's text as written, or a non-reserved keyword's written form in lower case.
// Moves one ahead whenever a token is there, also when it is refused with
// "Expected identifier or column name, got {}".
Result<std::string> expect_identifier(Parser& p);

// The lower-case written form of a keyword that may serve as a name ("count", "row_number"), or
// an empty view for every other token kind.
std::string_view non_reserved_keyword_name(TokenKind kind);

// EngineError::SqlSyntax with the given text.
EngineError syntax_error(std::string text);

// The entry of the parser: one statement read from the whole token list, followed by nothing
// but semicolons.
Result<Statement> parse_statement(const Token* tokens, size_t len);
inline Result<Statement> parse_statement(const std::vector<Token>& tokens) {
    return parse_statement(tokens.data(), tokens.size());
}
// The same over all of `p`'s tokens from position 0, keeping `p`'s nesting depth (bodies that
// are parsed on their own, such as those of WITH).
Result<Statement> parse_statement(Parser& p);

// Tokenizes and parses one SQL text.
Result<Statement> parse_sql(std::string_view sql);

// A plain INSERT read straight from its text, without tokens: INSERT INTO name [(names)] VALUES
// rows of numbers, quoted texts, NULL, TRUE and FALSE, then nothing but semicolons, written with
// ASCII words and ASCII white space. Nothing for any other text, which the tokens then decide;
// for every text read here they give the same statement.
std::optional<Statement> read_plain_insert(std::string_view sql);

}  // namespace quorvel
