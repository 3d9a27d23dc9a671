// parse_statement: picks the reader by the first token, then demands that only semicolons follow.
#include <fmt/format.h>

#include "sql/lexer/lexer.h"
#include "sql/parser/parser.h"
#include "sql/parser/readers.h"

namespace quorvel {

namespace {

Result<Statement> dispatch(Parser& p) {
    const Token& first = p.tokens[0];
    switch (first.kind()) {
        case TokenKind::Select: return parse_select(p);
        default: return syntax_error(fmt::format("Unexpected statement starting with {}", first));
    }
}

}  // namespace

Result<Statement> parse_statement(Parser& p) {
    p.pos = 0;
    if (p.len == 0) return syntax_error("Empty SQL statement");
    QV_ASSIGN_OR_RETURN(Statement s, dispatch(p));
    for (; p.pos < p.len; ++p.pos) {
        const Token& t = p.tokens[p.pos];
        if (!t.is(TokenKind::Semicolon)) return syntax_error(fmt::format("Unexpected trailing SQL token {}", t));
    }
    return s;
}

Result<Statement> parse_statement(const Token* tokens, size_t len) {
    Parser p(tokens, len);
    return parse_statement(p);
}

Result<Statement> parse_sql(std::string_view sql) {
    QV_ASSIGN_OR_RETURN(std::vector<Token> tokens, tokenize(sql));
    return parse_statement(tokens);
}

}  // namespace quorvel
