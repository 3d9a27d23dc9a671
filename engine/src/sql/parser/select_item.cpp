// Select items and window specifications, rendered as the canonical texts the executor scans.
#include <cmath>

#include <fmt/format.h>

#include "sql/parser/readers.h"
#include "traits/number_format.h"
#include "traits/text.h"

namespace quorvel {

namespace {

// Writes the decimal digits from std::to_string, with a leading '-' for negatives, e.g. -12
// becomes "-12".
void append_int(std::string& out, int64_t n) { out += std::to_string(n); }

// Shortest digits that read back, positional, no fraction for whole values (2.5, 2, 0.0000001).
void append_float_text(std::string& out, double x) { append_display_f64(out, x); }

// A float literal of an item: its float text, and ".0" after a whole value when the item's
// literals keep their kind.
void append_literal_float(std::string& out, const Parser& p, double x) {
    // The search for '.' starts at this offset so that a dot already in `out`, such as one in an
    // earlier "t.x", can't suppress the suffix.
    const size_t start = out.size();
    append_float_text(out, x);
    // With keep_real_literals set, x = 2 gives "2" and then "2.0", while x = 2.5 stays "2.5"; with
    // the flag clear, 2 stays "2". Non-finite values never get the suffix.
    if (p.keep_real_literals && std::isfinite(x) && out.find('.', start) == std::string::npos) out += ".0";
}

// " OVER (...)" after a function's closing parenthesis.
Status append_window(std::string& out, Parser& p) {
    // parse_window_spec consumes the OVER keyword itself, so callers must leave the position on
    // OVER; the result reads, for example, "SUM(x) OVER (PARTITION BY a)".
    QV_ASSIGN_OR_RETURN(std::string window, parse_window_spec(p));
    out += ' ';
    out += window;
    return ok_status();
}

// The vector functions, recognised by the identifier's text alone; nullptr for other names.
const char* vector_function_name(std::string_view word) {
    // The match ignores case, and the returned name is always the upper-case form, so "Vector_L2"
    // and "vector_l2" give the same text.
    if (ascii_iequals(word, "vector_l2")) return "VECTOR_L2";
    if (ascii_iequals(word, "vector_cosine")) return "VECTOR_COSINE";
    if (ascii_iequals(word, "vector_distance")) return "VECTOR_DISTANCE";
    return nullptr;
}

// COUNT/SUM/AVG/MIN/MAX(arg) [OVER (...)]; the position is on the keyword, OpenParen follows.
Result<std::string> parse_aggregate(Parser& p, const char* name) {
    // Skips the keyword and the parenthesis without checking the second one; parse_item_form only
    // calls this after seeing OpenParen at the next position.
    p.pos += 2;
    std::string text = name;
    text += '(';
    // Three argument forms: "*", an integer literal ("count(1)" becomes "COUNT(1)") or a column
    // reference. Any other token is passed to parse_column_ref.
    if (p.accept(TokenKind::Asterisk)) {
        text += '*';
    } else if (p.peek_is(TokenKind::IntLit)) {
        append_int(text, p.tokens[p.pos++].int_value());
    } else {
        QV_ASSIGN_OR_RETURN(std::string col, parse_column_ref(p));
        text += col;
    }
    QV_TRY(expect_token(p, TokenKind::CloseParen));
    text += ')';
    // For aggregates the window is optional, so "SUM(x)" with no OVER keeps its plain form.
    if (p.peek_is(TokenKind::Over)) {
        QV_TRY(append_window(text, p));
    }
    return text;
}

// ROW_NUMBER() / RANK() / DENSE_RANK() OVER (...).
Result<std::string> parse_ranking(Parser& p, const char* name) {
    // The empty parentheses are required, and the window is mandatory: without OVER, expect_token
    // inside parse_window_spec returns the error.
    p.pos += 2;
    QV_TRY(expect_token(p, TokenKind::CloseParen));
    std::string text = name;
    text += "()";
    QV_TRY(append_window(text, p));
    return text;
}

// NTILE(n) OVER (...).
Result<std::string> parse_ntile(Parser& p) {
    // Only the keyword is skipped here, because the opening parenthesis is checked by the next
    // line.
    ++p.pos;
    QV_TRY(expect_token(p, TokenKind::OpenParen));
    QV_ASSIGN_OR_RETURN(const Token* n, next_token(p));
    // The count must be a plain integer token; a column or a negative number fails here.
    if (!n->is(TokenKind::IntLit)) return syntax_error(fmt::format("Expected integer in NTILE, got {}", *n));
    QV_TRY(expect_token(p, TokenKind::CloseParen));
    std::string text = "NTILE(";
    append_int(text, n->int_value());
    text += ')';
    QV_TRY(append_window(text, p));
    return text;
}

// LAG/LEAD(column[, offset]) OVER (...); the offset is always written.
Result<std::string> parse_offset_function(Parser& p, const char* name) {
    p.pos += 2;
    QV_ASSIGN_OR_RETURN(std::string col, parse_column_ref(p));
    // Defaults to 1, so "lag(x)" is written "LAG(x, 1)" and means the same as "LAG(x, 1)" written
    // out.
    int64_t offset = 1;
    if (p.accept(TokenKind::Comma)) {
        QV_ASSIGN_OR_RETURN(const Token* t, next_token(p));
        if (!t->is(TokenKind::IntLit)) {
            return syntax_error(fmt::format("Expected integer offset in {}, got {}", name, *t));
        }
        offset = t->int_value();
    }
    QV_TRY(expect_token(p, TokenKind::CloseParen));
    std::string text = fmt::format("{}({}, {})", name, col, offset);
    QV_TRY(append_window(text, p));
    return text;
}

// [e, -e, ...] of a vector function: elements as float texts joined with "," and no space.
Result<std::string> parse_vector_argument(Parser& p) {
    // Precondition: the caller has seen OpenBracket at the current position.
    ++p.pos;  // the opening bracket
    std::string text = "[";
    bool first = true;
    // The loop ends at the first element that has no comma after it. An empty "[]" fails, because
    // its first token must be a number.
    while (!p.at_end()) {
        // A dash before an element negates that element alone, e.g. "[1, -2.5]" gives
        // "[1.0,-2.5]".
        bool negate = p.accept(TokenKind::Dash);
        QV_ASSIGN_OR_RETURN(const Token* t, next_token(p));
        if (!first) text += ',';
        first = false;
        if (t->is(TokenKind::IntLit)) {
            double x = static_cast<double>(t->int_value());
            append_float_text(text, negate ? -x : x);
            // Integer elements are written as floats, so 3 becomes "3.0".
            text += ".0";
        } else if (t->is(TokenKind::FloatLit)) {
            double x = t->float_value();
            append_float_text(text, negate ? -x : x);
        } else {
            return syntax_error(fmt::format("Expected float in vector literal, got {}", *t));
        }
        if (!p.accept(TokenKind::Comma)) break;
    }
    QV_TRY(expect_token(p, TokenKind::CloseBracket));
    text += ']';
    return text;
}

// VECTOR_L2 / VECTOR_COSINE / VECTOR_DISTANCE(column, second).
Result<std::string> parse_vector_function(Parser& p, const char* name) {
    // Skips the name token, whose canonical spelling the caller passed in `name`.
    ++p.pos;
    QV_TRY(expect_token(p, TokenKind::OpenParen));
    QV_ASSIGN_OR_RETURN(std::string col, parse_column_ref(p));
    QV_TRY(expect_token(p, TokenKind::Comma));
    std::string second;
    // The second argument may be a bracketed vector, a string literal whose text is placed between
    // single quotes without changes, or a column reference.
    if (p.peek_is(TokenKind::OpenBracket)) {
        QV_ASSIGN_OR_RETURN(second, parse_vector_argument(p));
    } else if (p.peek_is(TokenKind::StringLit)) {
        second = "'" + p.tokens[p.pos++].text() + "'";
    } else {
        QV_ASSIGN_OR_RETURN(second, parse_column_ref(p));
    }
    QV_TRY(expect_token(p, TokenKind::CloseParen));
    return fmt::format("{}({}, {})", name, col, second);
}

// JSON_EXTRACT(column, 'path'), the path unchanged.
Result<std::string> parse_json_extract(Parser& p) {
    ++p.pos;
    QV_TRY(expect_token(p, TokenKind::OpenParen));
    QV_ASSIGN_OR_RETURN(std::string col, parse_column_ref(p));
    QV_TRY(expect_token(p, TokenKind::Comma));
    // next_token fails at end of input, so "JSON_EXTRACT(c," with nothing after it returns that
    // error rather than reading past the end.
    QV_ASSIGN_OR_RETURN(const Token* path, next_token(p));
    if (!path->is(TokenKind::StringLit)) {
        return syntax_error(fmt::format("Expected string path in JSON_EXTRACT, got {}", *path));
    }
    QV_TRY(expect_token(p, TokenKind::CloseParen));
    // The path's text goes between the quotes exactly as the token holds it.
    return fmt::format("JSON_EXTRACT({}, '{}')", col, path->text());
}

// name(arg, ...): the position is on the name, OpenParen follows. Nested calls recurse here.
Result<std::string> parse_function_call(Parser& p) {
    // The guard is created before any token is consumed, so a failing check leaves the position on
    // the name.
    NestingGuard nest(p);
    QV_TRY(nest.check());
    // The name keeps the spelling it was written in, and arguments are joined with ", ", so
    // "coalesce(a,1)" becomes "coalesce(a, 1)".
    std::string text = p.tokens[p.pos].text();
    p.pos += 2;
    text += '(';
    // An immediately closing parenthesis yields an empty list: "f()" stays "f()".
    if (!p.at_end() && !p.peek_is(TokenKind::CloseParen)) {
        for (bool first = true;; first = false) {
            QV_ASSIGN_OR_RETURN(std::string arg, parse_function_arg(p));
            if (!first) text += ", ";
            text += arg;
            // Only a comma that is the very last token ends the list.
            if (!p.accept(TokenKind::Comma) || p.at_end()) break;
        }
    }
    QV_TRY(expect_token(p, TokenKind::CloseParen));
    text += ')';
    return text;
}

// nullptr for any other kind, so parse_item_form falls through to the other keyword checks.
const char* aggregate_name(TokenKind k) {
    switch (k) {
        case TokenKind::Count: return "COUNT";
        case TokenKind::Sum: return "SUM";
        case TokenKind::Avg: return "AVG";
        case TokenKind::Min: return "MIN";
        case TokenKind::Max: return "MAX";
        default: return nullptr;
    }
}

const char* ranking_name(TokenKind k) {
    switch (k) {
        case TokenKind::RowNumber: return "ROW_NUMBER";
        case TokenKind::Rank: return "RANK";
        case TokenKind::DenseRank: return "DENSE_RANK";
        default: return nullptr;
    }
}

// The item without its alias.
Result<std::string> parse_item_form(Parser& p) {
    // Precondition: the position is in range, which parse_select_item checks before calling.
    const Token& t = p.tokens[p.pos];
    const TokenKind k = t.kind();
    // Keyword forms are only taken when '(' follows; otherwise the token is read as a column
    // reference.
    const bool call = p.peek_is(TokenKind::OpenParen, 1);
    switch (k) {
        case TokenKind::Null:
        case TokenKind::StringLit:
        case TokenKind::IntLit:
        case TokenKind::FloatLit:
        // Literals and negative numbers are handed to parse_function_arg, so they render the same
        // as they do inside a call.
        case TokenKind::Dash: return parse_function_arg(p);
        case TokenKind::Ident: {
            // The vector names and JSON_EXTRACT are checked before `call`, so these names always
            // take their dedicated parsers.
            if (const char* name = vector_function_name(t.text())) return parse_vector_function(p, name);
            if (ascii_iequals(t.text(), "json_extract")) return parse_json_extract(p);
            if (call) return parse_function_call(p);
            break;
        }
        default:
            // For example, COUNT with no parenthesis after it falls through to parse_column_ref.
            if (!call) break;
            if (const char* name = aggregate_name(k)) return parse_aggregate(p, name);
            if (const char* name = ranking_name(k)) return parse_ranking(p, name);
            if (k == TokenKind::Ntile) return parse_ntile(p);
            if (k == TokenKind::Lag) return parse_offset_function(p, "LAG");
            if (k == TokenKind::Lead) return parse_offset_function(p, "LEAD");
            break;
    }
    // Any form not matched above, and any identifier not followed by '(', ends here.
    return parse_column_ref(p);
}

}  // namespace

Result<std::string> parse_select_item(Parser& p) {
    if (p.at_end()) return syntax_error("Unexpected end of tokens in column list");
    QV_ASSIGN_OR_RETURN(std::string text, parse_item_form(p));
    // An alias is only taken after AS, and is written as " AS name", e.g. "SUM(x) AS total".
    if (p.accept(TokenKind::As)) {
        QV_ASSIGN_OR_RETURN(std::string alias, expect_identifier(p));
        text += " AS ";
        text += alias;
    }
    return text;
}

Result<std::string> parse_output_item(Parser& p) {
    // Saves the caller's setting and restores it after parsing, on success and on error alike,
    // because the result is held until the flag has been reset. Float literals in the item
    // therefore keep ".0" only for this call.
    const bool outer = p.keep_real_literals;
    p.keep_real_literals = true;
    Result<std::string> item = parse_select_item(p);
    p.keep_real_literals = outer;
    return item;
}

Result<std::string> parse_function_arg(Parser& p) {
    if (p.at_end()) return syntax_error("Unexpected end of function arguments");
    const Token& t = p.tokens[p.pos];
    std::string text;
    switch (t.kind()) {
        case TokenKind::Ident:
            // An identifier followed by '(' is a nested call, which recurses through
            // parse_function_call.
            if (p.peek_is(TokenKind::OpenParen, 1)) return parse_function_call(p);
            return parse_column_ref(p);
        case TokenKind::StringLit:
            // Embedded single quotes are doubled, so the text it's is written 'it''s'.
            text += '\'';
            for (char c : t.text()) {
                if (c == '\'') text += '\'';
                text += c;
            }
            text += '\'';
            break;
        case TokenKind::IntLit: append_int(text, t.int_value()); break;
        case TokenKind::FloatLit: append_literal_float(text, p, t.float_value()); break;
        case TokenKind::Asterisk: text = "*"; break;
        case TokenKind::Null: text = "NULL"; break;
        case TokenKind::Dash: {
            // The dash case consumes both tokens itself and returns early, skipping the shared
            // advance at the end.
            ++p.pos;
            QV_ASSIGN_OR_RETURN(const Token* n, next_token(p));
            text = "-";
            if (n->is(TokenKind::IntLit)) {
                append_int(text, n->int_value());
            } else if (n->is(TokenKind::FloatLit)) {
                append_literal_float(text, p, n->float_value());
            } else {
                return syntax_error(fmt::format("Expected number after '-', got {}", *n));
            }
            return text;
        }
        // Any other token is handed to parse_column_ref, which also does the advancing.
        default: return parse_column_ref(p);
    }
    // One advance covers every single-token literal case above.
    ++p.pos;
    return text;
}

Result<std::string> parse_window_spec(Parser& p) {
    QV_TRY(expect_token(p, TokenKind::Over));
    QV_TRY(expect_token(p, TokenKind::OpenParen));
    std::vector<std::string> parts;
    // The clauses are accepted only in the order PARTITION, ORDER, ROWS. A clause out of order is
    // left unread and fails at the closing-parenthesis check.
    if (p.accept(TokenKind::Partition)) {
        QV_TRY(expect_token(p, TokenKind::By));
        std::string part = "PARTITION BY ";
        // Several partition columns are joined with ", ", e.g. "PARTITION BY a, b".
        for (bool first = true; !p.at_end(); first = false) {
            QV_ASSIGN_OR_RETURN(std::string col, parse_column_ref(p));
            if (!first) part += ", ";
            part += col;
            if (!p.accept(TokenKind::Comma)) break;
        }
        parts.push_back(std::move(part));
    }
    // A single ORDER BY column is read. The direction is always written, so "ORDER BY t" becomes
    // "ORDER BY t ASC".
    if (p.accept(TokenKind::Order)) {
        QV_TRY(expect_token(p, TokenKind::By));
        QV_ASSIGN_OR_RETURN(std::string col, parse_column_ref(p));
        const char* dir = "ASC";
        if (p.accept(TokenKind::Desc)) {
            dir = "DESC";
        } else {
            p.accept(TokenKind::Asc);
        }
        parts.push_back(fmt::format("ORDER BY {} {}", col, dir));
    }
    if (p.accept(TokenKind::Rows)) {
        // The frame's words are taken as they come; their form is not tested.
        std::string part = "ROWS ";
        // Consumes tokens up to ')' or the end of input, separating the words with single spaces,
        // e.g. "ROWS BETWEEN 1 PRECEDING AND CURRENT ROW".
        for (bool first = true; !p.at_end() && !p.peek_is(TokenKind::CloseParen); first = false) {
            const Token& t = p.tokens[p.pos++];
            if (!first) part += ' ';
            switch (t.kind()) {
                case TokenKind::Between: part += "BETWEEN"; break;
                case TokenKind::And: part += "AND"; break;
                case TokenKind::Unbounded: part += "UNBOUNDED"; break;
                case TokenKind::Preceding: part += "PRECEDING"; break;
                case TokenKind::Following: part += "FOLLOWING"; break;
                case TokenKind::Current: part += "CURRENT"; break;
                case TokenKind::Row: part += "ROW"; break;
                case TokenKind::IntLit: append_int(part, t.int_value()); break;
                // Frame tokens other than those listed use their debug text.
                default: t.append_debug(part); break;
            }
        }
        parts.push_back(std::move(part));
    }
    QV_TRY(expect_token(p, TokenKind::CloseParen));
    // The parts are joined with single spaces; with no clauses the result is "OVER ()".
    std::string text = "OVER (";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) text += ' ';
        text += parts[i];
    }
    text += ')';
    return text;
}

}  // namespace quorvel
