#include "sql/lexer/render.h"

#include <cmath>

#include <fmt/format.h>

#include "sql/lexer/keywords.h"
#include "traits/number_format.h"

namespace quorvel {
namespace {

bool no_space_before(TokenKind k) {
    return k == TokenKind::CloseParen || k == TokenKind::CloseBracket || k == TokenKind::Comma ||
           k == TokenKind::Semicolon || k == TokenKind::Dot;
}

bool no_space_after(TokenKind k) {
    return k == TokenKind::OpenParen || k == TokenKind::OpenBracket || k == TokenKind::Dot;
}

bool is_number(TokenKind k) { return k == TokenKind::IntLit || k == TokenKind::FloatLit; }

std::string_view punctuation_text(TokenKind k) {
    switch (k) {
        case TokenKind::OpenParen: return "(";
        case TokenKind::CloseParen: return ")";
        case TokenKind::OpenBracket: return "[";
        case TokenKind::CloseBracket: return "]";
        case TokenKind::Comma: return ",";
        case TokenKind::Semicolon: return ";";
        case TokenKind::Equals: return "=";
        case TokenKind::NotEquals: return "!=";
        case TokenKind::GreaterThan: return ">";
        case TokenKind::LessThan: return "<";
        case TokenKind::GreaterOrEqual: return ">=";
        case TokenKind::LessOrEqual: return "<=";
        case TokenKind::QuestionMark: return "?";
        case TokenKind::Asterisk: return "*";
        case TokenKind::Dot: return ".";
        case TokenKind::Colon: return ":";
        case TokenKind::Dash: return "-";
        case TokenKind::Arrow: return "->";
        default: return "";
    }
}

// Single quotes doubled and backslashes doubled, so that the lexer reads back the same text.
void append_string_literal(std::string& out, const std::string& s) {
    out.push_back('\'');
    for (char c : s) {
        if (c == '\'' || c == '\\') out.push_back(c);
        out.push_back(c);
    }
    out.push_back('\'');
}

// Shortest digits that read back as the same value, never an exponent, and ".0" on whole values
// so that the text reads back as a float (2.0, -0.0). An infinity, which the lexer reads from a
// decimal beyond the double range, is written as such a decimal; NaN has no literal at all.
void append_float_literal(std::string& out, double v) {
    if (std::isnan(v)) {
        out.append("NaN");
        return;
    }
    if (std::isinf(v)) {
        if (v < 0) out.push_back('-');
        out.push_back('1');
        out.append(309, '0');
        out.append(".0");
        return;
    }
    const size_t start = out.size();
    append_display_f64(out, v);
    if (out.find('.', start) == std::string::npos) out.append(".0");
}

void append_token(std::string& out, const Token& t) {
    const TokenKind k = t.kind();
    if (is_keyword(k)) {
        out.append(keyword_text(k));
        return;
    }
    switch (k) {
        case TokenKind::Ident: out.append(t.text()); break;
        case TokenKind::StringLit: append_string_literal(out, t.text()); break;
        case TokenKind::IntLit: fmt::format_to(std::back_inserter(out), "{}", t.int_value()); break;
        case TokenKind::FloatLit: append_float_literal(out, t.float_value()); break;
        case TokenKind::BlobLit: {
            out.append("X'[");
            const auto& b = t.bytes();
            for (size_t i = 0; i < b.size(); ++i) {
                if (i > 0) out.append(", ");
                fmt::format_to(std::back_inserter(out), "{:02X}", b[i]);
            }
            out.append("]'");
            break;
        }
        case TokenKind::VectorLit: append_float_list_debug(out, t.floats()); break;
        default: out.append(punctuation_text(k)); break;
    }
}

}  // namespace

std::string tokens_to_sql(const Token* tokens, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        const TokenKind k = tokens[i].kind();
        if (i > 0) {
            const TokenKind prev = tokens[i - 1].kind();
            // A point right after a number would join it ("1 ." must not become the float 1.).
            const bool space = (!no_space_before(k) && !no_space_after(prev)) ||
                               (k == TokenKind::Dot && is_number(prev));
            if (space) out.push_back(' ');
        }
        append_token(out, tokens[i]);
    }
    return out;
}

}  // namespace quorvel
