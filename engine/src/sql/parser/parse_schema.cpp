// CREATE TABLE, CREATE INDEX and CREATE VIEW, and the column definition of CREATE TABLE and
// ALTER TABLE ... ADD.
#include <fmt/format.h>

#include "sql/lexer/render.h"
#include "sql/parser/readers.h"
#include "sql/parser/statement_readers.h"
#include "traits/text.h"

namespace quorvel {

namespace {

// Optional IF NOT EXISTS after TABLE, INDEX or VIEW.
Result<bool> parse_if_not_exists(Parser& p) {
    if (!p.accept(TokenKind::If)) return false;
    QV_TRY(expect_token(p, TokenKind::Not));
    QV_TRY(expect_token(p, TokenKind::Exists));
    return true;
}

// A WITH option value: an integer literal, the keyword ON, or a name. The name reader refuses the
// rest (a string literal too) and reports the end of the tokens.
Result<std::string> parse_option_value(Parser& p) {
    const Token* t = p.peek();
    if (t != nullptr && t->is(TokenKind::IntLit)) {
        ++p.pos;
        return std::to_string(t->int_value());
    }
    if (t != nullptr && t->is(TokenKind::On)) {
        ++p.pos;
        return std::string("ON");
    }
    return expect_identifier(p);
}

// Whether an option turns system versioning on. The values are compared after upper-casing; no
// code point outside ASCII upper-cases to exactly these letters, so folding ASCII is the same.
bool turns_versioning_on(std::string_view key, std::string_view value) {
    if (!ascii_iequals(key, "system_versioning") && !ascii_iequals(key, "temporal")) return false;
    return value == "1" || ascii_iequals(value, "on") || ascii_iequals(value, "true");
}

// WITH (name [=] value, ...) after the column list; only system_versioning survives of it.
Result<bool> parse_table_options(Parser& p) {
    bool versioning = false;
    if (!p.accept(TokenKind::With) || !p.accept(TokenKind::OpenParen)) return versioning;
    while (!p.at_end()) {
        QV_ASSIGN_OR_RETURN(std::string key, expect_identifier(p));
        p.accept(TokenKind::Equals);
        QV_ASSIGN_OR_RETURN(std::string value, parse_option_value(p));
        if (turns_versioning_on(key, value)) versioning = true;
        if (p.accept(TokenKind::Comma)) continue;
        // A closing parenthesis ends the list; any other token is left for the trailing test.
        p.accept(TokenKind::CloseParen);
        break;
    }
    return versioning;
}

Result<DataType> parse_data_type(Parser& p) {
    QV_ASSIGN_OR_RETURN(const Token* t, next_token(p));
    switch (t->kind()) {
        case TokenKind::Integer: return DataType::integer();
        case TokenKind::Real: return DataType::real();
        case TokenKind::Text:
        case TokenKind::Timestamp: return DataType::text();
        case TokenKind::Blob: return DataType::blob();
        case TokenKind::Vector: {
            QV_TRY(expect_token(p, TokenKind::OpenParen));
            QV_ASSIGN_OR_RETURN(const Token* n, next_token(p));
            // A negative size would reach the catalog as an enormous count; zero stays allowed.
            if (!n->is(TokenKind::IntLit) || n->int_value() < 0) {
                return syntax_error(fmt::format("Expected vector dimensions, got {}", *n));
            }
            QV_TRY(expect_token(p, TokenKind::CloseParen));
            return DataType::vector(static_cast<uint64_t>(n->int_value()));
        }
        case TokenKind::Ident:
            if (ascii_iequals(t->text(), "bool") || ascii_iequals(t->text(), "boolean")) return DataType::integer();
            if (ascii_iequals(t->text(), "datetime")) return DataType::text();
            break;
        default: break;
    }
    return syntax_error(fmt::format("Expected data type, got {}", *t));
}

}  // namespace

Result<ColumnDef> parse_column_def(Parser& p) {
    ColumnDef def;
    QV_ASSIGN_OR_RETURN(def.name, expect_identifier(p));
    QV_ASSIGN_OR_RETURN(def.data_type, parse_data_type(p));
    for (;;) {
        if (p.accept(TokenKind::Primary)) {
            QV_TRY(expect_token(p, TokenKind::Key));
            def.primary_key = true;
        } else if (p.accept(TokenKind::Not)) {
            QV_TRY(expect_token(p, TokenKind::Null));
            def.not_null = true;
        } else {
            return def;  // any other constraint word is the caller's to refuse
        }
    }
}

Result<Statement> parse_create_table(Parser& p) {
    ++p.pos;  // CREATE
    QV_TRY(expect_token(p, TokenKind::Table));
    Statement::CreateTable s;
    QV_ASSIGN_OR_RETURN(s.if_not_exists, parse_if_not_exists(p));
    QV_ASSIGN_OR_RETURN(const Token* name, next_token_of_kind(p, TokenKind::Ident, "Expected table name, got {}"));
    s.name = name->text();
    QV_TRY(expect_token(p, TokenKind::OpenParen));
    while (!p.at_end()) {
        QV_ASSIGN_OR_RETURN(ColumnDef def, parse_column_def(p));
        s.columns.push_back(std::move(def));
        if (p.accept(TokenKind::Comma)) continue;
        if (!p.accept(TokenKind::CloseParen)) return syntax_error("Expected ',' or ')' in CREATE TABLE");
        break;
    }
    QV_ASSIGN_OR_RETURN(s.system_versioning, parse_table_options(p));
    return Statement(std::move(s));
}

Result<Statement> parse_create_index(Parser& p) {
    ++p.pos;  // CREATE
    QV_TRY(expect_token(p, TokenKind::Index));
    Statement::CreateIndex s;
    QV_ASSIGN_OR_RETURN(s.if_not_exists, parse_if_not_exists(p));
    QV_ASSIGN_OR_RETURN(const Token* name, next_token_of_kind(p, TokenKind::Ident, "Expected index name, got {}"));
    s.name = name->text();
    QV_TRY(expect_token(p, TokenKind::On));
    QV_ASSIGN_OR_RETURN(const Token* table,
                        next_token_of_kind(p, TokenKind::Ident, "Expected table name in CREATE INDEX ON, got {}"));
    s.table = table->text();
    QV_TRY(expect_token(p, TokenKind::OpenParen));
    QV_ASSIGN_OR_RETURN(s.column, parse_column_ref(p));
    QV_TRY(expect_token(p, TokenKind::CloseParen));
    return Statement(std::move(s));
}

Result<Statement> parse_create_view(Parser& p) {
    ++p.pos;  // CREATE
    QV_TRY(expect_token(p, TokenKind::View));
    Statement::CreateView s;
    QV_ASSIGN_OR_RETURN(s.if_not_exists, parse_if_not_exists(p));
    QV_ASSIGN_OR_RETURN(s.name, expect_identifier(p));
    QV_TRY(expect_token(p, TokenKind::As));
    // The SELECT reader takes the body's first token as its keyword without looking at it; a body
    // that is no SELECT is refused here. An empty body is left to the SELECT reader's message.
    if (!p.at_end() && !p.peek_is(TokenKind::Select)) return expect_token(p, TokenKind::Select).error();
    const size_t body_begin = p.pos;
    QV_ASSIGN_OR_RETURN(Statement query, parse_select(p));
    s.query_sql = tokens_to_sql(p.tokens + body_begin, p.pos - body_begin);
    s.query = Box<Statement>(std::move(query));
    return Statement(std::move(s));
}

}  // namespace quorvel
