// WHERE and HAVING conditions: OR over AND over atoms, AND binding tighter; chains nest to the
// left and are built in a loop, so their length costs no native stack.
#include <memory>

#include <fmt/format.h>

#include "sql/parser/readers.h"

namespace quorvel {

namespace {

// [NOT] EXISTS ( select ): the position is on the opening parenthesis.
[[gnu::noinline]] Result<Condition> parse_exists(Parser& p, bool negated) {
    QV_TRY(expect_token(p, TokenKind::OpenParen));
    QV_ASSIGN_OR_RETURN(Box<Statement> sub, parse_boxed_subquery(p));
    QV_TRY(expect_token(p, TokenKind::CloseParen));
    return Condition(Condition::Exists{std::move(sub), negated});
}

// column [NOT] IN ( select | value, ... ): the position is after IN.
[[gnu::noinline]] Result<Condition> parse_in(Parser& p, std::string column, bool negated) {
    QV_TRY(expect_token(p, TokenKind::OpenParen));
    if (p.peek_is(TokenKind::Select)) {
        QV_ASSIGN_OR_RETURN(Box<Statement> sub, parse_boxed_subquery(p));
        QV_TRY(expect_token(p, TokenKind::CloseParen));
        return Condition(Condition::InSubquery{std::move(column), std::move(sub), negated});
    }
    std::vector<Value> values;
    while (!p.at_end()) {
        QV_ASSIGN_OR_RETURN(Value v, parse_literal_value(p));
        values.push_back(std::move(v));
        if (!p.accept(TokenKind::Comma)) break;
    }
    QV_TRY(expect_token(p, TokenKind::CloseParen));
    return Condition(Condition::InList{std::move(column), std::move(values), negated});
}

// The operator written with or without NOT before it; nullopt when the token is no operator.
std::optional<CompareOp> comparison_op(TokenKind k, bool negated) {
    switch (k) {
        case TokenKind::Equals: return negated ? CompareOp::NotEquals : CompareOp::Equals;
        case TokenKind::NotEquals: return negated ? CompareOp::Equals : CompareOp::NotEquals;
        case TokenKind::GreaterThan: return negated ? CompareOp::LessOrEqual : CompareOp::GreaterThan;
        case TokenKind::LessThan: return negated ? CompareOp::GreaterOrEqual : CompareOp::LessThan;
        case TokenKind::GreaterOrEqual: return negated ? CompareOp::LessThan : CompareOp::GreaterOrEqual;
        case TokenKind::LessOrEqual: return negated ? CompareOp::GreaterThan : CompareOp::LessOrEqual;
        case TokenKind::Like: return negated ? CompareOp::NotLike : CompareOp::Like;
        case TokenKind::Match: return CompareOp::Match;  // NOT MATCH is refused by the caller
        default: return std::nullopt;
    }
}

// column IS [NOT] NULL, after IS.
[[gnu::noinline]] Result<Condition> parse_is_null(Parser& p, std::string& column) {
    CompareOp op = p.accept(TokenKind::Not) ? CompareOp::IsNotNull : CompareOp::IsNull;
    QV_TRY(expect_token(p, TokenKind::Null));
    return Condition::compare(std::move(column), op, Value());
}

// column BETWEEN low AND high, after BETWEEN. No node of its own: column >= low AND column <= high.
[[gnu::noinline]] Result<Condition> parse_between(Parser& p, std::string& column) {
    QV_ASSIGN_OR_RETURN(Value low, parse_literal_value(p));
    QV_TRY(expect_token(p, TokenKind::And));
    QV_ASSIGN_OR_RETURN(Value high, parse_literal_value(p));
    Condition lower = Condition::compare(column, CompareOp::GreaterOrEqual, std::move(low));
    return Condition::and_of(std::move(lower),
                             Condition::compare(std::move(column), CompareOp::LessOrEqual, std::move(high)));
}

// column [NOT] op literal, after the operator token.
[[gnu::noinline]] Result<Condition> parse_comparison(Parser& p, std::string& column, const Token& op_token,
                                                     bool negated) {
    std::optional<CompareOp> op = comparison_op(op_token.kind(), negated);
    if (!op) return syntax_error(fmt::format("Expected comparison operator in WHERE, got {}", op_token));
    if (negated && *op == CompareOp::Match) return syntax_error("NOT MATCH is not supported");
    QV_ASSIGN_OR_RETURN(Value value, parse_literal_value(p));
    return Condition::compare(std::move(column), *op, std::move(value));
}

// left-side predicate: the left side is one select-item text, the right side a literal. IN may
// nest a statement, so the other forms are read in helpers of their own.
[[gnu::noinline]] Result<Condition> parse_predicate(Parser& p) {
    QV_ASSIGN_OR_RETURN(std::string column, parse_select_item(p));
    if (p.at_end()) return syntax_error("Unexpected end of input");
    if (p.accept(TokenKind::Is)) return parse_is_null(p, column);
    if (p.accept(TokenKind::Between)) return parse_between(p, column);
    bool negated = p.accept(TokenKind::Not);
    if (p.at_end()) return syntax_error("Unexpected end of input");
    const Token& op_token = p.tokens[p.pos++];
    if (op_token.is(TokenKind::In)) return parse_in(p, std::move(column), negated);
    return parse_comparison(p, column, op_token, negated);
}

// Joins `right` onto a chain; kept out of the readers' frames, which a nest passes through on
// every level.
[[gnu::noinline]] void join_condition(Result<Condition>& left, Result<Condition>& right, bool is_or) {
    Condition joined = is_or ? Condition::or_of(std::move(*left), std::move(*right))
                             : Condition::and_of(std::move(*left), std::move(*right));
    *left = std::move(joined);
}

// ( condition ), after the opening parenthesis. Parentheses leave no node.
Result<Condition> parse_parenthesised(Parser& p) {
    NestingGuard nest(p);
    Status deep = nest.check();
    // One result object, returned in place.
    Result<Condition> inner = deep.ok() ? parse_or_condition(p) : Result<Condition>(std::move(deep).error());
    if (inner.ok()) {
        auto closed = expect_token(p, TokenKind::CloseParen);
        if (!closed.ok()) inner = std::move(closed).error();
    }
    return inner;
}

[[gnu::noinline]] Result<std::optional<Condition>> present(Condition&& c) { return std::optional<Condition>(std::move(c)); }

// operand { op operand }, joined to the left in a loop. One result object, returned in place, and
// inlined into each reader so a nest pays no extra frame.
[[gnu::always_inline]] inline Result<Condition> parse_chain(Parser& p, TokenKind op,
                                                            Result<Condition> (*operand)(Parser&)) {
    Result<Condition> left = operand(p);
    while (left.ok() && p.accept(op)) {
        Result<Condition> right = operand(p);
        if (!right.ok()) {
            left = std::move(right).error();
            break;
        }
        join_condition(left, right, op == TokenKind::Or);
    }
    return left;
}

}  // namespace

Result<std::optional<Condition>> parse_optional_where(Parser& p) {
    if (!p.accept(TokenKind::Where)) return std::optional<Condition>();
    // Read into heap memory: a nest passes through here on every level.
    std::unique_ptr<Result<Condition>> c(new Result<Condition>(parse_or_condition(p)));
    if (!c->ok()) return std::move(*c).error();
    return present(std::move(**c));
}

Result<Condition> parse_or_condition(Parser& p) { return parse_chain(p, TokenKind::Or, parse_and_condition); }

Result<Condition> parse_and_condition(Parser& p) { return parse_chain(p, TokenKind::And, parse_condition_atom); }

Result<Condition> parse_condition_atom(Parser& p) {
    if (p.accept(TokenKind::OpenParen)) return parse_parenthesised(p);
    if (p.accept(TokenKind::Exists)) return parse_exists(p, false);
    if (p.peek_is(TokenKind::Not) && p.peek_is(TokenKind::Exists, 1)) {
        p.pos += 2;
        return parse_exists(p, true);
    }
    return parse_predicate(p);
}

}  // namespace quorvel
