/*
 * Provides the shared token readers that every statement reader builds on: syntax and nesting
 * errors, end-checked fetches of the next token or of a token at a given position, matching of an
 * expected token, and reading of names. A name may be an identifier or one of the keywords listed
 * in `non_reserved_keyword_name`. Each fetch returns a pointer into the parser's token array, so
 * it stays valid only as long as that array does.
 */
#include "sql/parser/parser.h"

#include <fmt/format.h>

namespace quorvel {

EngineError syntax_error(std::string text) { return EngineError::sql_syntax(std::move(text)); }

EngineError nesting_error() { return syntax_error("Statement nested too deeply"); }

Status NestingGuard::check() const {
    // The guard has already added its level by the time `check` runs, so depth 200 passes and the
    // 201st level is refused.
    if (p_.depth > kMaxNestingDepth) return nesting_error();
    return ok_status();
}

Result<const Token*> next_token(Parser& p) {
    if (p.at_end()) return syntax_error("Unexpected end of input");
    // The returned pointer points into the parser's token array rather than to a copy.
    return &p.tokens[p.pos++];
}

Result<const Token*> token_at(const Parser& p, size_t pos) {
    if (pos >= p.len) return syntax_error("Unexpected end of input");
    return &p.tokens[pos];
}

Result<const Token*> expect_token(Parser& p, const Token& wanted) {
    if (p.at_end()) return syntax_error(fmt::format("Unexpected end of input, expected {}", wanted));
    const Token& t = p.tokens[p.pos];
    // `eq` compares the whole token, payload included. On a mismatch the position does not move.
    if (!t.eq(wanted)) return syntax_error(fmt::format("Expected {}, found {}", wanted, t));
    ++p.pos;
    return &t;
}

Result<const Token*> expect_token(Parser& p, TokenKind wanted) {
    // For kinds without a payload a match is taken by kind alone, without building a Token.
    // Mismatches and payload kinds go through the general overload, which builds the error text.
    if (!has_payload(wanted) && p.peek_is(wanted)) return &p.tokens[p.pos++];
    return expect_token(p, Token(wanted));
}

// Only keywords listed here may serve as table, column or option names. Any other keyword falls to
// the default case, and its empty result makes `expect_identifier` refuse the token.
std::string_view non_reserved_keyword_name(TokenKind kind) {
    switch (kind) {
        case TokenKind::Key: return "key";
        case TokenKind::Integer: return "integer";
        case TokenKind::Real: return "real";
        case TokenKind::Text: return "text";
        case TokenKind::Blob: return "blob";
        case TokenKind::Vector: return "vector";
        case TokenKind::Graph: return "graph";
        case TokenKind::Node: return "node";
        case TokenKind::Edge: return "edge";
        case TokenKind::Match: return "match";
        case TokenKind::Column: return "column";
        case TokenKind::View: return "view";
        case TokenKind::Order: return "order";
        case TokenKind::Count: return "count";
        case TokenKind::Sum: return "sum";
        case TokenKind::Avg: return "avg";
        case TokenKind::Min: return "min";
        case TokenKind::Max: return "max";
        case TokenKind::Plan: return "plan";
        case TokenKind::Vacuum: return "vacuum";
        case TokenKind::Like: return "like";
        case TokenKind::Timestamp: return "timestamp";
        case TokenKind::Analyze: return "analyze";
        case TokenKind::Over: return "over";
        case TokenKind::Partition: return "partition";
        case TokenKind::RowNumber: return "row_number";
        case TokenKind::Rank: return "rank";
        case TokenKind::DenseRank: return "dense_rank";
        case TokenKind::Ntile: return "ntile";
        case TokenKind::Lag: return "lag";
        case TokenKind::Lead: return "lead";
        case TokenKind::Rows: return "rows";
        case TokenKind::Unbounded: return "unbounded";
        case TokenKind::Preceding: return "preceding";
        case TokenKind::Following: return "following";
        case TokenKind::Current: return "current";
        case TokenKind::Row: return "row";
        case TokenKind::Algorithm: return "algorithm";
        default: return {};
    }
}

Result<std::string> expect_identifier(Parser& p) {
    if (p.at_end()) return syntax_error("Unexpected end of input");
    const Token& t = p.tokens[p.pos++];
    // An identifier keeps its case as written. A keyword returns its fixed lower-case spelling
    // whatever its case, so COUNT yields "count".
    if (t.is(TokenKind::Ident)) return t.text();
    std::string_view name = non_reserved_keyword_name(t.kind());
    if (!name.empty()) return std::string(name);
    return syntax_error(fmt::format("Expected identifier or column name, got {}", t));
}

}  // namespace quorvel
