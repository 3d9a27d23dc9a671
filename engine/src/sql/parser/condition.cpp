// WHERE and HAVING conditions: OR over AND over atoms, AND binding tighter; chains nest to the
// left and are built in a loop, so their length costs no native stack.
#include <fmt/format.h>

#include "sql/parser/readers.h"

namespace quorvel {

namespace {

// [NOT] EXISTS ( select ): the position is on the opening parenthesis.
Result<Condition> parse_exists(Parser& p, bool negated) {
    QV_TRY(expect_token(p, TokenKind::OpenParen));
    QV_ASSIGN_OR_RETURN(Statement sub, parse_subquery(p));
    QV_TRY(expect_token(p, TokenKind::CloseParen));
    return Condition(Condition::Exists{Box<Statement>(std::move(sub)), negated});
}

// column [NOT] IN ( select | value, ... ): the position is after IN.
Result<Condition> parse_in(Parser& p, std::string column, bool negated) {
    QV_TRY(expect_token(p, TokenKind::OpenParen));
    if (p.peek_is(TokenKind::Select)) {
        QV_ASSIGN_OR_RETURN(Statement sub, parse_subquery(p));
        QV_TRY(expect_token(p, TokenKind::CloseParen));
        return Condition(Condition::InSubquery{std::move(column), Box<Statement>(std::move(sub)), negated});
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

// left-side predicate: the left side is one select-item text, the right side a literal.
Result<Condition> parse_predicate(Parser& p) {
    QV_ASSIGN_OR_RETURN(std::string column, parse_select_item(p));
    if (p.at_end()) return syntax_error("Unexpected end of input");
    if (p.accept(TokenKind::Is)) {
        CompareOp op = p.accept(TokenKind::Not) ? CompareOp::IsNotNull : CompareOp::IsNull;
        QV_TRY(expect_token(p, TokenKind::Null));
        return Condition::compare(std::move(column), op, Value());
    }
    if (p.accept(TokenKind::Between)) {
        // No node of its own: column >= low AND column <= high.
        QV_ASSIGN_OR_RETURN(Value low, parse_literal_value(p));
        QV_TRY(expect_token(p, TokenKind::And));
        QV_ASSIGN_OR_RETURN(Value high, parse_literal_value(p));
        Condition lower = Condition::compare(column, CompareOp::GreaterOrEqual, std::move(low));
        return Condition::and_of(std::move(lower),
                                 Condition::compare(std::move(column), CompareOp::LessOrEqual, std::move(high)));
    }
    bool negated = p.accept(TokenKind::Not);
    if (p.at_end()) return syntax_error("Unexpected end of input");
    const Token& op_token = p.tokens[p.pos++];
    if (op_token.is(TokenKind::In)) return parse_in(p, std::move(column), negated);
    std::optional<CompareOp> op = comparison_op(op_token.kind(), negated);
    if (!op) return syntax_error(fmt::format("Expected comparison operator in WHERE, got {}", op_token));
    if (negated && *op == CompareOp::Match) return syntax_error("NOT MATCH is not supported");
    QV_ASSIGN_OR_RETURN(Value value, parse_literal_value(p));
    return Condition::compare(std::move(column), *op, std::move(value));
}

}  // namespace

Result<std::optional<Condition>> parse_optional_where(Parser& p) {
    if (!p.accept(TokenKind::Where)) return std::optional<Condition>();
    QV_ASSIGN_OR_RETURN(Condition c, parse_or_condition(p));
    return std::optional<Condition>(std::move(c));
}

Result<Condition> parse_or_condition(Parser& p) {
    QV_ASSIGN_OR_RETURN(Condition left, parse_and_condition(p));
    while (p.accept(TokenKind::Or)) {
        QV_ASSIGN_OR_RETURN(Condition right, parse_and_condition(p));
        left = Condition::or_of(std::move(left), std::move(right));
    }
    return left;
}

Result<Condition> parse_and_condition(Parser& p) {
    QV_ASSIGN_OR_RETURN(Condition left, parse_condition_atom(p));
    while (p.accept(TokenKind::And)) {
        QV_ASSIGN_OR_RETURN(Condition right, parse_condition_atom(p));
        left = Condition::and_of(std::move(left), std::move(right));
    }
    return left;
}

Result<Condition> parse_condition_atom(Parser& p) {
    if (p.accept(TokenKind::OpenParen)) {
        // Parentheses leave no node.
        NestingGuard nest(p);
        QV_TRY(nest.check());
        QV_ASSIGN_OR_RETURN(Condition inner, parse_or_condition(p));
        QV_TRY(expect_token(p, TokenKind::CloseParen));
        return inner;
    }
    if (p.accept(TokenKind::Exists)) return parse_exists(p, false);
    if (p.peek_is(TokenKind::Not) && p.peek_is(TokenKind::Exists, 1)) {
        p.pos += 2;
        return parse_exists(p, true);
    }
    return parse_predicate(p);
}

}  // namespace quorvel
