// SELECT and the two vector-search forms. Clauses are read in one fixed order, each at most once;
// the reader stops at the first token that begins no further clause.
#include <string_view>

#include <fmt/format.h>

#include "sql/parser/readers.h"
#include "sql/parser/statement_readers.h"
#include "traits/text.h"

namespace quorvel {

namespace {

// The integer literal that must follow LIMIT, OFFSET, TOP or AS OF TIMESTAMP.
Result<uint64_t> expect_int_literal(Parser& p, const char* message) {
    QV_ASSIGN_OR_RETURN(const Token* t, next_token(p));
    if (!t->is(TokenKind::IntLit)) return syntax_error(fmt::format(fmt::runtime(message), *t));
    return literal_bits(*t);
}

// The query after <->: a bracketed vector, or a text holding one ('[1, 2.5]'). Every piece of
// the text must read as a number: a malformed vector is refused, never read as zeros.
Result<std::vector<float>> parse_distance_query(Parser& p) {
    QV_ASSIGN_OR_RETURN(Value v, parse_literal_value(p));
    if (v.is_vector()) return std::move(v.vector_value());
    if (!v.is_text()) return syntax_error(fmt::format("Expected vector literal after <->, got {}", debug_value_ref(v)));
    std::string_view text = trim_white_space(v.text_value());
    if (text.size() < 2 || text.front() != '[' || text.back() != ']') {
        return syntax_error("Expected vector literal after <->");
    }
    std::string_view inner = text.substr(1, text.size() - 2);
    std::vector<std::string_view> pieces;
    for (size_t start = 0;;) {
        size_t comma = inner.find(',', start);
        pieces.push_back(inner.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    std::optional<std::vector<float>> floats = collect_vector_components(pieces);
    if (!floats) return syntax_error("Expected vector literal after <->");
    return std::move(*floats);
}

// [INNER|LEFT|RIGHT|FULL [OUTER]] JOIN table ON a = b, or nothing.
Result<std::optional<JoinClause>> parse_join(Parser& p) {
    JoinType type;
    if (p.accept(TokenKind::Left)) {
        type = JoinType::Left;
    } else if (p.accept(TokenKind::Right)) {
        type = JoinType::Right;
    } else if (p.accept(TokenKind::Full)) {
        type = JoinType::Full;
    } else if (p.accept(TokenKind::Inner)) {
        type = JoinType::Inner;
    } else if (p.peek_is(TokenKind::Join)) {
        type = JoinType::Inner;
    } else {
        return std::optional<JoinClause>();
    }
    p.accept(TokenKind::Outer);
    QV_TRY(expect_token(p, TokenKind::Join));
    QV_ASSIGN_OR_RETURN(const Token* table, next_token(p));
    if (!table->is(TokenKind::Ident)) return syntax_error(fmt::format("Expected table name after JOIN, got {}", *table));
    JoinClause join;
    join.table = table->text();
    join.is_left = type == JoinType::Left;
    join.join_type = type;
    QV_TRY(expect_token(p, TokenKind::On));
    QV_ASSIGN_OR_RETURN(join.left_col, parse_column_ref(p));
    QV_TRY(expect_token(p, TokenKind::Equals));
    QV_ASSIGN_OR_RETURN(join.right_col, parse_column_ref(p));
    return std::optional<JoinClause>(std::move(join));
}

// VECTOR NEAR column = [..] TOP k [WHERE ...]: the position is on VECTOR.
Result<Statement> parse_vector_near(Parser& p, Statement::Select& s) {
    ++p.pos;
    QV_TRY(expect_token(p, TokenKind::Near));
    Statement::VectorSearch vs;
    QV_ASSIGN_OR_RETURN(const Token* col, next_token(p));
    if (!col->is(TokenKind::Ident)) return syntax_error(fmt::format("Expected vector column, got {}", *col));
    vs.vector_col = col->text();
    QV_TRY(expect_token(p, TokenKind::Equals));
    QV_ASSIGN_OR_RETURN(Value query, parse_literal_value(p));
    if (!query.is_vector()) return syntax_error(fmt::format("Expected vector literal, got {}", debug_value_ref(query)));
    vs.query_vector = std::move(query.vector_value());
    QV_TRY(expect_token(p, TokenKind::Top));
    QV_ASSIGN_OR_RETURN(vs.top_k, expect_int_literal(p, "Expected integer TOP k, got {}"));
    QV_ASSIGN_OR_RETURN(vs.where_clause, parse_optional_where(p));
    vs.columns = std::move(s.columns);
    vs.table = std::move(s.table);
    return Statement(std::move(vs));
}

}  // namespace

Result<Statement> parse_subquery(Parser& p) {
    NestingGuard nest(p);
    QV_TRY(nest.check());
    QV_TRY(expect_token(p, TokenKind::Select));
    --p.pos;  // parse_select takes the keyword itself
    return parse_select(p);
}

Result<Statement> parse_select(Parser& p) {
    if (!p.at_end()) ++p.pos;  // the SELECT keyword
    Statement::Select s;
    s.distinct = p.accept(TokenKind::Distinct);

    // Items, or * (which ends the list).
    if (!p.accept(TokenKind::Asterisk)) {
        while (!p.at_end()) {
            QV_ASSIGN_OR_RETURN(std::string item, parse_select_item(p));
            s.columns.push_back(std::move(item));
            if (!p.accept(TokenKind::Comma)) break;
        }
    }

    if (!p.peek_is(TokenKind::From)) {
        if (s.columns.empty()) return syntax_error("SELECT * requires FROM");
        return Statement(std::move(s));
    }
    ++p.pos;
    if (p.at_end()) return syntax_error("Unexpected end of input");
    if (p.accept(TokenKind::OpenParen)) {
        QV_ASSIGN_OR_RETURN(Statement sub, parse_subquery(p));
        QV_TRY(expect_token(p, TokenKind::CloseParen));
        p.accept(TokenKind::As);
        QV_ASSIGN_OR_RETURN(std::string alias, expect_identifier(p));
        s.table = alias;
        s.from_subquery = SubquerySource(Box<Statement>(std::move(sub)), std::move(alias));
    } else {
        const Token& table = p.tokens[p.pos];
        if (!table.is(TokenKind::Ident)) return syntax_error(fmt::format("Expected table name, got {}", table));
        s.table = table.text();
        ++p.pos;
        // A table alias is read and dropped; AS OF is left for the time-travel clause.
        if (p.peek_is(TokenKind::As) && !p.peek_is(TokenKind::Of, 1)) {
            ++p.pos;
            QV_TRY(expect_identifier(p));
        }
    }

    QV_ASSIGN_OR_RETURN(s.join, parse_join(p));

    if (p.peek_is(TokenKind::Vector)) return parse_vector_near(p, s);

    if (p.peek_is(TokenKind::As) && p.peek_is(TokenKind::Of, 1) && p.peek_is(TokenKind::Timestamp, 2)) {
        p.pos += 3;
        QV_ASSIGN_OR_RETURN(s.as_of_timestamp,
                            expect_int_literal(p, "Expected integer timestamp for AS OF TIMESTAMP, got {}"));
    }

    QV_ASSIGN_OR_RETURN(s.where_clause, parse_optional_where(p));

    if (p.accept(TokenKind::Group)) {
        QV_TRY(expect_token(p, TokenKind::By));
        std::vector<std::string> cols;
        do {
            QV_ASSIGN_OR_RETURN(std::string col, parse_column_ref(p));
            cols.push_back(std::move(col));
        } while (p.accept(TokenKind::Comma));
        s.group_by = std::move(cols);
    }

    if (p.accept(TokenKind::Having)) {
        QV_ASSIGN_OR_RETURN(s.having, parse_or_condition(p));
    }

    if (p.accept(TokenKind::Order)) {
        QV_TRY(expect_token(p, TokenKind::By));
        QV_ASSIGN_OR_RETURN(std::string col, parse_column_ref(p));
        // <-> reaches the parser as LessThan Arrow, or as LessThan Dash GreaterThan when spaced.
        size_t arrow = 0;
        if (p.peek_is(TokenKind::LessThan) && p.peek_is(TokenKind::Arrow, 1)) {
            arrow = 2;
        } else if (p.peek_is(TokenKind::LessThan) && p.peek_is(TokenKind::Dash, 1) &&
                   p.peek_is(TokenKind::GreaterThan, 2)) {
            arrow = 3;
        }
        if (arrow != 0) {
            p.pos += arrow;
            Statement::VectorSearch vs;
            QV_ASSIGN_OR_RETURN(vs.query_vector, parse_distance_query(p));
            vs.top_k = 10;
            if (p.accept(TokenKind::Limit)) {
                QV_ASSIGN_OR_RETURN(vs.top_k, expect_int_literal(p, "Expected integer for LIMIT, got {}"));
            }
            vs.columns = std::move(s.columns);
            vs.table = std::move(s.table);
            vs.vector_col = std::move(col);
            vs.where_clause = std::move(s.where_clause);
            return Statement(std::move(vs));
        }
        bool ascending = true;
        if (p.accept(TokenKind::Desc)) {
            ascending = false;
        } else {
            p.accept(TokenKind::Asc);
        }
        s.order_by = OrderByClause{std::move(col), ascending};
    }

    if (p.accept(TokenKind::Limit)) {
        QV_ASSIGN_OR_RETURN(s.limit, expect_int_literal(p, "Expected integer for LIMIT, got {}"));
    }
    if (p.accept(TokenKind::Offset)) {
        QV_ASSIGN_OR_RETURN(s.offset, expect_int_literal(p, "Expected integer for OFFSET, got {}"));
    }
    return Statement(std::move(s));
}

}  // namespace quorvel
