// SELECT and the two vector-search forms. Clauses are read in one fixed order, each at most once;
// the reader stops at the first token that begins no further clause.
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "sql/parser/readers.h"
#include "sql/parser/statement_readers.h"
#include "traits/text.h"

namespace quorvel {

namespace {

// The integer literal that must follow LIMIT, OFFSET, TOP or AS OF TIMESTAMP.
[[gnu::noinline]] Result<uint64_t> expect_int_literal(Parser& p, const char* message) {
    QV_ASSIGN_OR_RETURN(const Token* t, next_token(p));
    if (!t->is(TokenKind::IntLit)) return syntax_error(fmt::format(fmt::runtime(message), *t));
    return literal_bits(*t);
}

// The query after <->: a bracketed vector, or a text holding one ('[1, 2.5]'). Every piece of
// the text must read as a number: a malformed vector is refused, never read as zeros.
[[gnu::noinline]] Result<std::vector<float>> parse_distance_query(Parser& p) {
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
[[gnu::noinline]] Result<std::optional<JoinClause>> parse_join(Parser& p) {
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

// VECTOR NEAR column = [..] TOP k [WHERE ...]: the position is on VECTOR. The search is built
// on the heap, since its WHERE may nest further statements below this frame.
[[gnu::noinline]] Result<std::unique_ptr<Statement::VectorSearch>> parse_vector_near(Parser& p,
                                                                                    Statement::Select& s) {
    ++p.pos;
    QV_TRY(expect_token(p, TokenKind::Near));
    auto vs = std::make_unique<Statement::VectorSearch>();
    QV_ASSIGN_OR_RETURN(const Token* col, next_token(p));
    if (!col->is(TokenKind::Ident)) return syntax_error(fmt::format("Expected vector column, got {}", *col));
    vs->vector_col = col->text();
    QV_TRY(expect_token(p, TokenKind::Equals));
    QV_ASSIGN_OR_RETURN(Value query, parse_literal_value(p));
    if (!query.is_vector()) return syntax_error(fmt::format("Expected vector literal, got {}", debug_value_ref(query)));
    vs->query_vector = std::move(query.vector_value());
    QV_TRY(expect_token(p, TokenKind::Top));
    QV_ASSIGN_OR_RETURN(vs->top_k, expect_int_literal(p, "Expected integer TOP k, got {}"));
    QV_ASSIGN_OR_RETURN(vs->where_clause, parse_optional_where(p));
    vs->columns = std::move(s.columns);
    vs->table = std::move(s.table);
    return vs;
}

// ORDER BY column <-> query [LIMIT k]: the position is after the arrow.
[[gnu::noinline]] Result<std::unique_ptr<Statement::VectorSearch>> parse_order_by_distance(Parser& p, Statement::Select& s,
                                                                         std::string col) {
    auto vs = std::make_unique<Statement::VectorSearch>();
    QV_ASSIGN_OR_RETURN(vs->query_vector, parse_distance_query(p));
    vs->top_k = 10;
    if (p.accept(TokenKind::Limit)) {
        QV_ASSIGN_OR_RETURN(vs->top_k, expect_int_literal(p, "Expected integer for LIMIT, got {}"));
    }
    vs->columns = std::move(s.columns);
    vs->table = std::move(s.table);
    vs->vector_col = std::move(col);
    vs->where_clause = std::move(s.where_clause);
    return vs;
}

// Nested statements (FROM and WHERE subqueries, EXISTS, IN) pass through the readers of a SELECT
// once per level, so those readers keep statements off their own frames: each level is built in
// heap memory, and only pointers stay on the stack until the nest is read.
Status read_select(Parser& p, Statement::Select& s, std::unique_ptr<Statement::VectorSearch>& search);

// The finished statement, built outside the nest's frames.
[[gnu::noinline]] Result<Statement> finish_select(std::unique_ptr<Statement::Select> s,
                                                  std::unique_ptr<Statement::VectorSearch> search) {
    if (search) return Statement(std::move(*search));
    return Statement(std::move(*s));
}

}  // namespace

Result<Box<Statement>> parse_boxed_subquery(Parser& p) {
    // `new` takes the returned result in place: no statement-sized temporary on this frame.
    std::unique_ptr<Result<Statement>> sub(new Result<Statement>(parse_subquery(p)));
    if (!sub->ok()) return std::move(*sub).error();
    return Box<Statement>(std::make_unique<Statement>(std::move(**sub)));
}

Result<Statement> parse_subquery(Parser& p) {
    NestingGuard nest(p);
    QV_TRY(nest.check());
    QV_TRY(expect_token(p, TokenKind::Select));
    --p.pos;  // parse_select takes the keyword itself
    return parse_select(p);
}

Result<Statement> parse_select(Parser& p) {
    auto s = std::make_unique<Statement::Select>();
    std::unique_ptr<Statement::VectorSearch> search;
    QV_TRY(read_select(p, *s, search));
    return finish_select(std::move(s), std::move(search));
}

namespace {

// Select items, or * (which ends the list). Items nest function calls, never statements.
[[gnu::noinline]] Status read_select_items(Parser& p, Statement::Select& s) {
    if (p.accept(TokenKind::Asterisk)) return ok_status();
    while (!p.at_end()) {
        QV_ASSIGN_OR_RETURN(std::string item, parse_output_item(p));
        s.columns.push_back(std::move(item));
        if (!p.accept(TokenKind::Comma)) break;
    }
    return ok_status();
}

// FROM ( select ) [AS] alias, after the opening parenthesis.
[[gnu::noinline]] Status read_from_subquery(Parser& p, Statement::Select& s) {
    QV_ASSIGN_OR_RETURN(Box<Statement> sub, parse_boxed_subquery(p));
    QV_TRY(expect_token(p, TokenKind::CloseParen));
    p.accept(TokenKind::As);
    QV_ASSIGN_OR_RETURN(std::string alias, expect_identifier(p));
    s.table = alias;
    s.from_subquery = SubquerySource(std::move(sub), std::move(alias));
    return ok_status();
}

// FROM table [AS alias], then the join; a table alias is read and dropped, and AS OF is left for
// the time-travel clause.
[[gnu::noinline]] Status read_from_table(Parser& p, Statement::Select& s) {
    const Token& table = p.tokens[p.pos];
    if (!table.is(TokenKind::Ident)) return syntax_error(fmt::format("Expected table name, got {}", table));
    s.table = table.text();
    ++p.pos;
    if (p.peek_is(TokenKind::As) && !p.peek_is(TokenKind::Of, 1)) {
        ++p.pos;
        QV_TRY(expect_identifier(p));
    }
    return ok_status();
}

[[gnu::noinline]] Status read_join(Parser& p, Statement::Select& s) {
    QV_ASSIGN_OR_RETURN(s.join, parse_join(p));
    return ok_status();
}

// AS OF TIMESTAMP n, or nothing.
[[gnu::noinline]] Status read_as_of(Parser& p, Statement::Select& s) {
    if (p.peek_is(TokenKind::As) && p.peek_is(TokenKind::Of, 1) && p.peek_is(TokenKind::Timestamp, 2)) {
        p.pos += 3;
        QV_ASSIGN_OR_RETURN(s.as_of_timestamp,
                            expect_int_literal(p, "Expected integer timestamp for AS OF TIMESTAMP, got {}"));
    }
    return ok_status();
}

// A WHERE or HAVING condition into its clause; the condition is read into heap memory.
Status read_condition_into(Parser& p, std::optional<Condition>& clause) {
    std::unique_ptr<Result<Condition>> c(new Result<Condition>(parse_or_condition(p)));
    if (!c->ok()) return std::move(*c).error();
    clause.emplace(std::move(**c));
    return ok_status();
}

[[gnu::noinline]] Status read_group_by(Parser& p, Statement::Select& s) {
    QV_TRY(expect_token(p, TokenKind::By));
    std::vector<std::string> cols;
    do {
        QV_ASSIGN_OR_RETURN(std::string col, parse_column_ref(p));
        cols.push_back(std::move(col));
    } while (p.accept(TokenKind::Comma));
    s.group_by = std::move(cols);
    return ok_status();
}

// ORDER BY column [ASC|DESC], or ORDER BY column <-> query [LIMIT k] (a vector search), then
// LIMIT and OFFSET.
[[gnu::noinline]] Status read_select_tail(Parser& p, Statement::Select& s,
                                          std::unique_ptr<Statement::VectorSearch>& search) {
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
            QV_ASSIGN_OR_RETURN(search, parse_order_by_distance(p, s, std::move(col)));
            return ok_status();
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
    return ok_status();
}

// Clauses in their fixed order. Only the FROM subquery, WHERE and HAVING (and the vector search's
// WHERE) can nest statements; everything else is read in helpers whose frames are gone by then.
Status read_select(Parser& p, Statement::Select& s, std::unique_ptr<Statement::VectorSearch>& search) {
    if (!p.at_end()) ++p.pos;  // the SELECT keyword
    s.distinct = p.accept(TokenKind::Distinct);
    QV_TRY(read_select_items(p, s));

    if (!p.peek_is(TokenKind::From)) {
        if (s.columns.empty()) return syntax_error("SELECT * requires FROM");
        return ok_status();
    }
    ++p.pos;
    if (p.at_end()) return syntax_error("Unexpected end of input");
    if (p.accept(TokenKind::OpenParen)) {
        QV_TRY(read_from_subquery(p, s));
    } else {
        QV_TRY(read_from_table(p, s));
    }
    QV_TRY(read_join(p, s));
    if (p.peek_is(TokenKind::Vector)) {
        QV_ASSIGN_OR_RETURN(search, parse_vector_near(p, s));
        return ok_status();
    }
    QV_TRY(read_as_of(p, s));
    if (p.accept(TokenKind::Where)) QV_TRY(read_condition_into(p, s.where_clause));
    if (p.accept(TokenKind::Group)) QV_TRY(read_group_by(p, s));
    if (p.accept(TokenKind::Having)) QV_TRY(read_condition_into(p, s.having));
    return read_select_tail(p, s, search);
}

}  // namespace

}  // namespace quorvel
