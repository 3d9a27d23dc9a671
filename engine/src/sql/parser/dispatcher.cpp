// parse_statement: picks the reader by the first token, reads transaction control, savepoints,
// EXPLAIN, VACUUM, DROP, ALTER TABLE, ANALYZE, PRAGMA and WITH itself, then demands that only
// semicolons follow.
#include <fmt/format.h>

#include "sql/lexer/lexer.h"
#include "sql/parser/parser.h"
#include "sql/parser/readers.h"
#include "sql/parser/statement_readers.h"
#include "traits/text.h"

namespace quorvel {

namespace {

// ROLLBACK [TRANSACTION] | ROLLBACK TO [SAVEPOINT] name, after ROLLBACK.
Result<Statement> parse_rollback(Parser& p) {
    if (p.accept(TokenKind::To)) {
        p.accept(TokenKind::Savepoint);
        QV_ASSIGN_OR_RETURN(std::string name, expect_identifier(p));
        return Statement(Statement::RollbackToSavepoint{std::move(name)});
    }
    p.accept(TokenKind::Transaction);
    return Statement(Statement::RollbackTransaction{});
}

// EXPLAIN [QUERY] [PLAN] statement, after EXPLAIN. QUERY is an identifier, PLAN a keyword.
Result<Statement> parse_explain(Parser& p) {
    if (const Token* t = p.peek(); t != nullptr && t->is(TokenKind::Ident) && ascii_iequals(t->text(), "query")) {
        ++p.pos;
    }
    const bool query_plan = p.accept(TokenKind::Plan);
    QV_ASSIGN_OR_RETURN(const Token* first, token_at(p, p.pos));
    Result<Statement> (*reader)(Parser&) = nullptr;
    switch (first->kind()) {
        case TokenKind::Select: reader = parse_select; break;
        case TokenKind::Insert: reader = parse_insert; break;
        case TokenKind::Update: reader = parse_update; break;
        case TokenKind::Delete: reader = parse_delete; break;
        default: return syntax_error(fmt::format("EXPLAIN does not support {}", *first));
    }
    QV_ASSIGN_OR_RETURN(Statement inner, reader(p));
    return Statement(Statement::Explain{Box<Statement>(std::move(inner)), query_plan});
}

// VACUUM [INTO 'path'], after VACUUM.
Result<Statement> parse_vacuum(Parser& p) {
    Statement::Vacuum s;
    if (p.accept(TokenKind::Into)) {
        QV_ASSIGN_OR_RETURN(const Token* path,
                            next_token_of_kind(p, TokenKind::StringLit,
                                               "Expected destination file path string after VACUUM INTO, got {}"));
        s.into = path->text();
    }
    return Statement(std::move(s));
}

// DROP {TABLE | VIEW | INDEX} [IF EXISTS] name, after DROP.
Result<Statement> parse_drop(Parser& p) {
    const Token* what = p.peek();
    if (what == nullptr || !(what->is(TokenKind::View) || what->is(TokenKind::Index))) {
        QV_TRY(expect_token(p, TokenKind::Table));  // TABLE, or the message that asks for it
    } else {
        ++p.pos;
    }
    bool if_exists = false;
    if (p.accept(TokenKind::If)) {
        QV_TRY(expect_token(p, TokenKind::Exists));
        if_exists = true;
    }
    QV_ASSIGN_OR_RETURN(std::string name, expect_identifier(p));
    switch (what->kind()) {
        case TokenKind::View: return Statement(Statement::DropView{std::move(name), if_exists});
        case TokenKind::Index: return Statement(Statement::DropIndex{std::move(name), if_exists});
        default: return Statement(Statement::DropTable{std::move(name), if_exists});
    }
}

// ALTER TABLE name {ADD [COLUMN] def | RENAME TO new | RENAME [COLUMN] old TO new |
// DROP [COLUMN] name}, after ALTER.
Result<Statement> parse_alter_table(Parser& p) {
    QV_TRY(expect_token(p, TokenKind::Table));
    QV_ASSIGN_OR_RETURN(std::string table, expect_identifier(p));
    const Token* action = p.peek();
    if (action == nullptr) return syntax_error("Expected ADD, RENAME, or DROP in ALTER TABLE statement");
    switch (action->kind()) {
        case TokenKind::Add: {
            ++p.pos;
            p.accept(TokenKind::Column);
            QV_ASSIGN_OR_RETURN(ColumnDef column, parse_column_def(p));
            return Statement(Statement::AlterTableAddColumn{std::move(table), std::move(column)});
        }
        case TokenKind::Rename: {
            ++p.pos;
            if (!p.accept(TokenKind::Column) && p.accept(TokenKind::To)) {
                QV_ASSIGN_OR_RETURN(std::string new_name, expect_identifier(p));
                return Statement(Statement::AlterTableRenameTable{std::move(table), std::move(new_name)});
            }
            QV_ASSIGN_OR_RETURN(std::string old_name, expect_identifier(p));
            QV_TRY(expect_token(p, TokenKind::To));
            QV_ASSIGN_OR_RETURN(std::string new_name, expect_identifier(p));
            return Statement(
                Statement::AlterTableRenameColumn{std::move(table), std::move(old_name), std::move(new_name)});
        }
        case TokenKind::Drop: {
            ++p.pos;
            p.accept(TokenKind::Column);
            QV_ASSIGN_OR_RETURN(std::string column, expect_identifier(p));
            return Statement(Statement::AlterTableDropColumn{std::move(table), std::move(column)});
        }
        default: return syntax_error("Expected ADD, RENAME, or DROP in ALTER TABLE statement");
    }
}

// ANALYZE [table], after ANALYZE.
Result<Statement> parse_analyze(Parser& p) {
    Statement::Analyze s;
    if (!p.at_end() && !p.peek_is(TokenKind::Semicolon)) {
        QV_ASSIGN_OR_RETURN(s.table, expect_identifier(p));
    }
    return Statement(std::move(s));
}

// PRAGMA key [= value], after PRAGMA. The value is one token of any kind, kept as text.
Result<Statement> parse_pragma(Parser& p) {
    Statement::Pragma s;
    QV_ASSIGN_OR_RETURN(s.key, expect_identifier(p));
    if (p.accept(TokenKind::Equals)) {
        QV_ASSIGN_OR_RETURN(const Token* v, next_token(p));
        switch (v->kind()) {
            case TokenKind::Ident:
            case TokenKind::StringLit: s.value = v->text(); break;
            case TokenKind::IntLit: s.value = std::to_string(v->int_value()); break;
            default: s.value = v->debug(); break;
        }
    }
    return Statement(std::move(s));
}

// The index of the parenthesis that closes the one before `begin`, or `len` when there is none.
size_t matching_close_paren(const Parser& p, size_t begin) {
    size_t depth = 1;
    for (size_t i = begin; i < p.len; ++i) {
        if (p.tokens[i].is(TokenKind::OpenParen)) {
            ++depth;
        } else if (p.tokens[i].is(TokenKind::CloseParen) && --depth == 0) {
            return i;
        }
    }
    return p.len;
}

// WITH name [(columns)] AS (statement) {, ...} statement, after WITH. Each body and the main
// query are parsed on their own, as whole statements.
Result<Statement> parse_with(Parser& p) {
    NestingGuard nest(p);
    QV_TRY(nest.check());
    Statement::WithCte s;
    do {
        QV_ASSIGN_OR_RETURN(const Token* name, next_token_of_kind(p, TokenKind::Ident, "Expected CTE name, got {}"));
        CteClause cte;
        cte.name = name->text();
        if (p.accept(TokenKind::OpenParen)) {
            std::vector<std::string> columns;
            while (!p.at_end()) {
                QV_ASSIGN_OR_RETURN(std::string column, expect_identifier(p));
                columns.push_back(std::move(column));
                if (!p.accept(TokenKind::Comma)) break;
            }
            QV_TRY(expect_token(p, TokenKind::CloseParen));
            cte.columns = std::move(columns);
        }
        QV_TRY(expect_token(p, TokenKind::As));
        QV_TRY(expect_token(p, TokenKind::OpenParen));
        const size_t close = matching_close_paren(p, p.pos);
        if (close == p.len) return syntax_error("Unclosed parenthesis in CTE query");
        Parser body = p.slice(p.pos, close);
        QV_ASSIGN_OR_RETURN(Statement query, parse_statement(body));
        cte.query = Box<Statement>(std::move(query));
        s.ctes.push_back(std::move(cte));
        p.pos = close + 1;
    } while (p.accept(TokenKind::Comma));
    Parser main = p.slice(p.pos, p.len);
    QV_ASSIGN_OR_RETURN(Statement main_query, parse_statement(main));
    s.main_query = Box<Statement>(std::move(main_query));
    p.pos = p.len;
    return Statement(std::move(s));
}

Result<Statement> dispatch(Parser& p) {
    const Token& first = p.tokens[0];
    // Readers of whole statements start on the first token.
    switch (first.kind()) {
        case TokenKind::Create:
            if (p.peek_is(TokenKind::Index, 1)) return parse_create_index(p);
            if (p.peek_is(TokenKind::View, 1)) return parse_create_view(p);
            return parse_create_table(p);
        case TokenKind::Insert:
        case TokenKind::Replace: return parse_insert(p);
        case TokenKind::Select: return parse_select(p);
        case TokenKind::Update: return parse_update(p);
        case TokenKind::Delete: return parse_delete(p);
        case TokenKind::Graph: return parse_graph_statement(p);
        case TokenKind::Match: return parse_match(p);
        default: break;
    }
    // The statements read here start on the second token.
    p.pos = 1;
    switch (first.kind()) {
        case TokenKind::Begin: p.accept(TokenKind::Transaction); return Statement(Statement::BeginTransaction{});
        case TokenKind::Commit: p.accept(TokenKind::Transaction); return Statement(Statement::CommitTransaction{});
        case TokenKind::Rollback: return parse_rollback(p);
        case TokenKind::Savepoint: {
            QV_ASSIGN_OR_RETURN(std::string name, expect_identifier(p));
            return Statement(Statement::Savepoint{std::move(name)});
        }
        case TokenKind::Release: {
            p.accept(TokenKind::Savepoint);
            QV_ASSIGN_OR_RETURN(std::string name, expect_identifier(p));
            return Statement(Statement::ReleaseSavepoint{std::move(name)});
        }
        case TokenKind::Explain: return parse_explain(p);
        case TokenKind::Vacuum: return parse_vacuum(p);
        case TokenKind::Drop: return parse_drop(p);
        case TokenKind::Alter: return parse_alter_table(p);
        case TokenKind::Analyze: return parse_analyze(p);
        case TokenKind::Pragma: return parse_pragma(p);
        case TokenKind::With: return parse_with(p);
        default: return syntax_error(fmt::format("Unexpected statement starting with {}", first));
    }
}

// A statement whose tokens end inside an open parenthesis or bracket was cut off. Several readers
// stop quietly at the end of the tokens (the first row of VALUES, the column list of CREATE
// TABLE and its options, a bracketed vector), which would store a partial row or create a table
// without columns; such a statement is refused here, naming the innermost open one.
Status check_nothing_left_open(const Parser& p) {
    std::string open;  // kinds of the open parentheses and brackets, innermost last
    for (size_t i = 0; i < p.len; ++i) {
        switch (p.tokens[i].kind()) {
            case TokenKind::OpenParen: open.push_back('('); break;
            case TokenKind::OpenBracket: open.push_back('['); break;
            case TokenKind::CloseParen:
            case TokenKind::CloseBracket:
                if (!open.empty()) open.pop_back();
                break;
            default: break;
        }
    }
    if (open.empty()) return ok_status();
    const Token closer(open.back() == '(' ? TokenKind::CloseParen : TokenKind::CloseBracket);
    return syntax_error(fmt::format("Unexpected end of input, expected {}", closer));
}

}  // namespace

Result<Statement> parse_statement(Parser& p) {
    p.pos = 0;
    if (p.len == 0) return syntax_error("Empty SQL statement");
    // The statement stays where the reader built it and is returned from there.
    Result<Statement> s = dispatch(p);
    if (!s.ok()) return s;
    for (; p.pos < p.len; ++p.pos) {
        const Token& t = p.tokens[p.pos];
        if (!t.is(TokenKind::Semicolon)) return syntax_error(fmt::format("Unexpected trailing SQL token {}", t));
    }
    QV_TRY(check_nothing_left_open(p));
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
