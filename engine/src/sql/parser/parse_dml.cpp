// INSERT (and REPLACE), UPDATE and DELETE. Values are literals only: no expressions, no
// placeholders, no INSERT ... SELECT.
#include <fmt/format.h>

#include "sql/parser/readers.h"
#include "sql/parser/statement_readers.h"

namespace quorvel {

namespace {

using Assignments = std::vector<std::pair<std::string, Value>>;

// col = literal {, col = literal}, as UPDATE ... SET and ON CONFLICT DO UPDATE SET write them.
// A comma as the last token ends the list; the list may be empty when nothing follows SET.
Result<Assignments> parse_assignments(Parser& p) {
    Assignments out;
    while (!p.at_end()) {
        QV_ASSIGN_OR_RETURN(std::string column, expect_identifier(p));
        QV_TRY(expect_token(p, TokenKind::Equals));
        QV_ASSIGN_OR_RETURN(Value value, parse_literal_value(p));
        out.emplace_back(std::move(column), std::move(value));
        if (!p.accept(TokenKind::Comma)) break;
    }
    return out;
}

// (a, b, ...) after the table name; the commas may be left out.
Result<std::vector<std::string>> parse_insert_columns(Parser& p) {
    std::vector<std::string> names;
    while (!p.at_end()) {
        QV_ASSIGN_OR_RETURN(std::string name, expect_identifier(p));
        names.push_back(std::move(name));
        if (p.accept(TokenKind::CloseParen)) break;
        p.accept(TokenKind::Comma);
    }
    return names;
}

// How many values the row from the position holds, judged by its commas before the first ")"
// outside brackets; only a hint for reserving room.
size_t row_length_hint(const Parser& p) {
    size_t values = 1;
    size_t brackets = 0;
    for (size_t i = p.pos; i < p.len; ++i) {
        switch (p.tokens[i].kind()) {
            case TokenKind::OpenBracket: ++brackets; break;
            case TokenKind::CloseBracket:
                if (brackets > 0) --brackets;
                break;
            case TokenKind::Comma:
                if (brackets == 0) ++values;
                break;
            case TokenKind::CloseParen:
                if (brackets == 0) return values;
                break;
            default: break;
        }
    }
    return values;
}

// The first row of VALUES, after its opening parenthesis.
Status parse_first_row(Parser& p, std::vector<Value>& row) {
    row.reserve(row_length_hint(p));
    while (!p.at_end()) {
        QV_TRY(read_literal_value(p, row.emplace_back()));
        if (p.accept(TokenKind::Comma)) continue;
        if (!p.accept(TokenKind::CloseParen)) return syntax_error("Expected ',' or ')' in VALUES clause");
        break;
    }
    return ok_status();
}

// A later row of VALUES, after its opening parenthesis: the closing parenthesis is always required.
// `expected`: the first row's length, which the later ones mostly share.
Status parse_later_row(Parser& p, size_t expected, std::vector<Value>& row) {
    row.reserve(expected);
    do {
        QV_TRY(read_literal_value(p, row.emplace_back()));
    } while (p.accept(TokenKind::Comma));
    QV_TRY(expect_token(p, TokenKind::CloseParen));
    return ok_status();
}

// ON CONFLICT [(column)] {REPLACE | DO NOTHING | DO UPDATE SET ...}; `action` keeps its value when
// the clause names none.
Status parse_on_conflict(Parser& p, ConflictAction& action) {
    if (!p.peek_is(TokenKind::On) || !p.peek_is(TokenKind::Conflict, 1)) return ok_status();
    p.pos += 2;
    if (p.accept(TokenKind::OpenParen)) {
        QV_TRY(expect_identifier(p));  // the conflict target is not stored
        QV_TRY(expect_token(p, TokenKind::CloseParen));
    }
    if (p.accept(TokenKind::Replace)) {
        action = ConflictAction::replace();
    } else if (p.accept(TokenKind::Do)) {
        if (p.accept(TokenKind::Nothing)) {
            action = ConflictAction::ignore();
        } else if (p.accept(TokenKind::Update)) {
            QV_TRY(expect_token(p, TokenKind::Set));
            QV_ASSIGN_OR_RETURN(Assignments pairs, parse_assignments(p));
            action = ConflictAction::do_update(std::move(pairs));
        }
    }
    return ok_status();
}

}  // namespace

Result<Statement> parse_insert(Parser& p) {
    ConflictAction action;
    if (p.tokens[p.pos++].is(TokenKind::Replace)) {
        action = ConflictAction::replace();
    } else if (p.accept(TokenKind::Or)) {
        if (p.accept(TokenKind::Replace)) {
            action = ConflictAction::replace();
        } else if (p.accept(TokenKind::Ignore)) {
            action = ConflictAction::ignore();
        } else {
            return syntax_error("Expected REPLACE or IGNORE after INSERT OR");
        }
    }
    QV_TRY(expect_token(p, TokenKind::Into));
    QV_ASSIGN_OR_RETURN(const Token* table, next_token_of_kind(p, TokenKind::Ident, "Expected table name, got {}"));

    std::optional<std::vector<std::string>> columns;
    if (p.accept(TokenKind::OpenParen)) {
        QV_ASSIGN_OR_RETURN(columns, parse_insert_columns(p));
    }

    QV_TRY(expect_token(p, TokenKind::Values));
    QV_TRY(expect_token(p, TokenKind::OpenParen));
    const size_t first_start = p.pos;
    std::vector<Value> first;
    QV_TRY(parse_first_row(p, first));
    std::vector<std::vector<Value>> rows;
    if (p.peek_is(TokenKind::Comma)) {
        // Later rows mostly take as many tokens as the first one (with its comma and parenthesis).
        rows.reserve(1 + (p.len - p.pos) / (p.pos - first_start + 2));
        rows.push_back(std::move(first));
        while (p.accept(TokenKind::Comma)) {
            QV_TRY(expect_token(p, TokenKind::OpenParen));
            QV_TRY(parse_later_row(p, rows.front().size(), rows.emplace_back()));
        }
    }

    QV_TRY(parse_on_conflict(p, action));
    QV_ASSIGN_OR_RETURN(std::optional<std::vector<std::string>> returning, parse_returning(p));

    if (rows.empty()) {
        return Statement(Statement::Insert{table->text(), std::move(columns), std::move(first), std::move(action),
                                           std::move(returning)});
    }
    return Statement(Statement::InsertMany{table->text(), std::move(columns), std::move(rows), std::move(action),
                                           std::move(returning)});
}

Result<Statement> parse_update(Parser& p) {
    ++p.pos;  // UPDATE
    Statement::Update s;
    QV_ASSIGN_OR_RETURN(const Token* table, next_token_of_kind(p, TokenKind::Ident, "Expected table name, got {}"));
    s.table = table->text();
    QV_TRY(expect_token(p, TokenKind::Set));
    QV_ASSIGN_OR_RETURN(s.assignments, parse_assignments(p));
    if (s.assignments.empty()) return syntax_error("UPDATE statement missing SET assignments");
    QV_ASSIGN_OR_RETURN(s.where_clause, parse_optional_where(p));
    QV_ASSIGN_OR_RETURN(s.returning, parse_returning(p));
    return Statement(std::move(s));
}

Result<Statement> parse_delete(Parser& p) {
    ++p.pos;  // DELETE
    QV_TRY(expect_token(p, TokenKind::From));
    Statement::Delete s;
    QV_ASSIGN_OR_RETURN(const Token* table,
                        next_token_of_kind(p, TokenKind::Ident, "Expected table name in DELETE FROM, got {}"));
    s.table = table->text();
    if (p.accept(TokenKind::Where)) {
        QV_ASSIGN_OR_RETURN(s.where_clause, parse_or_condition(p));
    }
    QV_ASSIGN_OR_RETURN(s.returning, parse_returning(p));
    return Statement(std::move(s));
}

}  // namespace quorvel
