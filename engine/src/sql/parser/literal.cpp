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
    // Integer elements are converted to float directly and float elements through nearest_f32. Any
    // other token is refused, including a closing bracket in first place, so [] is an error here.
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
        // If the tokens end without a closing bracket, the elements read so far are returned;
        // parse_statement later refuses the statement for the open bracket.
        if (p.at_end()) break;
        if (p.accept(TokenKind::Comma)) continue;
        // When neither a comma nor a bracket follows, the loop reads the next element, so [1 2.5]
        // gives {1.0, 2.5}.
        if (p.accept(TokenKind::CloseBracket)) break;
    }
    return Value::vector(std::move(out));
}

}  // namespace

Status read_literal_value(Parser& p, Value& out) {
    if (p.at_end()) return syntax_error("Unexpected end of input");
    // The token is consumed before the switch, so a refused token leaves the position after it.
    const Token& t = p.tokens[p.pos++];
    switch (t.kind()) {
        case TokenKind::IntLit: out = Value::integer(t.int_value()); return ok_status();
        case TokenKind::FloatLit: out = Value::real(t.float_value()); return ok_status();
        case TokenKind::StringLit: out = Value::text(std::string_view(t.text())); return ok_status();
        case TokenKind::BlobLit: out = Value::blob(t.bytes()); return ok_status();
        case TokenKind::VectorLit: out = Value::vector(t.floats()); return ok_status();
        case TokenKind::Null: out = Value(); return ok_status();
        case TokenKind::OpenBracket: {
            QV_ASSIGN_OR_RETURN(out, parse_bracketed_vector(p));
            return ok_status();
        }
        // The identifiers true and false, in any case, become integers 1 and 0; any other
        // identifier is refused.
        case TokenKind::Ident:
            if (ascii_iequals(t.text(), "true")) {
                out = Value::integer(1);
                return ok_status();
            }
            if (ascii_iequals(t.text(), "false")) {
                out = Value::integer(0);
                return ok_status();
            }
            break;
        default: break;
    }
    return syntax_error(fmt::format("Unexpected value token {}", t));
}

Result<Value> parse_literal_value(Parser& p) {
    Value v;
    QV_TRY(read_literal_value(p, v));
    return v;
}

Result<std::string> parse_column_ref(Parser& p) {
    QV_ASSIGN_OR_RETURN(std::string text, expect_identifier(p));
    // Dotted parts are joined as written, so t . price gives "t.price"; a dot with no identifier
    // after it is an error.
    while (p.accept(TokenKind::Dot)) {
        QV_ASSIGN_OR_RETURN(std::string part, expect_identifier(p));
        text += '.';
        text += part;
    }
    return text;
}

// Returns nullopt when there is no RETURNING, so callers can tell an absent clause from a list.
Result<std::optional<std::vector<std::string>>> parse_returning(Parser& p) {
    if (!p.accept(TokenKind::Returning)) return std::optional<std::vector<std::string>>();
    // A star right after RETURNING is stored as the single item "*" and ends the list.
    if (p.accept(TokenKind::Asterisk)) return std::optional<std::vector<std::string>>(std::vector<std::string>{"*"});
    if (p.at_end()) return syntax_error("RETURNING clause requires at least one column or *");
    std::vector<std::string> items;
    for (;;) {
        QV_ASSIGN_OR_RETURN(std::string item, parse_output_item(p));
        items.push_back(std::move(item));
        // A comma that is the last token ends the list.
        if (!p.accept(TokenKind::Comma) || p.at_end()) break;
    }
    return std::optional<std::vector<std::string>>(std::move(items));
}

}  // namespace quorvel
