// Literal values, column references and RETURNING lists.
#include <cfloat>
#include <cmath>

#include <fmt/format.h>

#include "sql/parser/readers.h"
#include "traits/text.h"

namespace quorvel {

namespace {

// The elements after an opening bracket; the closing bracket may be missing at the end of the
// tokens, and commas between elements are optional.
Result<Value> parse_bracketed_vector(Parser& p) {
    std::vector<float> out;
    while (!p.at_end()) {
        const Token& t = p.tokens[p.pos++];
        if (t.is(TokenKind::IntLit)) {
            out.push_back(static_cast<float>(t.int_value()));
        } else if (t.is(TokenKind::FloatLit)) {
            out.push_back(nearest_f32(t.float_value()));
        } else {
            return syntax_error(fmt::format("Expected float in vector, got {}", t));
        }
        if (p.at_end()) break;
        if (p.accept(TokenKind::Comma)) continue;
        if (p.accept(TokenKind::CloseBracket)) break;
    }
    return Value::vector(std::move(out));
}

}  // namespace

Result<Value> parse_literal_value(Parser& p) {
    if (p.at_end()) return syntax_error("Unexpected end of input");
    const Token& t = p.tokens[p.pos++];
    switch (t.kind()) {
        case TokenKind::IntLit: return Value::integer(t.int_value());
        case TokenKind::FloatLit: return Value::real(t.float_value());
        case TokenKind::StringLit: return Value::text(t.text());
        case TokenKind::BlobLit: return Value::blob(t.bytes());
        case TokenKind::VectorLit: return Value::vector(t.floats());
        case TokenKind::Null: return Value();
        case TokenKind::OpenBracket: return parse_bracketed_vector(p);
        case TokenKind::Ident:
            if (ascii_iequals(t.text(), "true")) return Value::integer(1);
            if (ascii_iequals(t.text(), "false")) return Value::integer(0);
            break;
        default: break;
    }
    return syntax_error(fmt::format("Unexpected value token {}", t));
}

Result<std::string> parse_column_ref(Parser& p) {
    QV_ASSIGN_OR_RETURN(std::string text, expect_identifier(p));
    while (p.accept(TokenKind::Dot)) {
        QV_ASSIGN_OR_RETURN(std::string part, expect_identifier(p));
        text += '.';
        text += part;
    }
    return text;
}

Result<std::optional<std::vector<std::string>>> parse_returning(Parser& p) {
    if (!p.accept(TokenKind::Returning)) return std::optional<std::vector<std::string>>();
    if (p.accept(TokenKind::Asterisk)) return std::optional<std::vector<std::string>>(std::vector<std::string>{"*"});
    if (p.at_end()) return syntax_error("RETURNING clause requires at least one column or *");
    std::vector<std::string> items;
    for (;;) {
        QV_ASSIGN_OR_RETURN(std::string item, parse_select_item(p));
        items.push_back(std::move(item));
        // A comma that is the last token ends the list.
        if (!p.accept(TokenKind::Comma) || p.at_end()) break;
    }
    return std::optional<std::vector<std::string>>(std::move(items));
}

}  // namespace quorvel
