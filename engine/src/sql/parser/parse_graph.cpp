// GRAPH INSERT NODE / INSERT EDGE / TRAVERSE / SHORTEST_PATH / ALGORITHM / MATCH, and MATCH.
//
// TRAVERSE, SHORTEST_PATH, PATH, LABEL, PROPERTIES, WEIGHT, OUTGOING, INCOMING, BOTH, DEPTH and
// MAX_DEPTH are no keywords of the lexer: they arrive as identifiers and are compared folding
// ASCII letters only.
#include <fmt/format.h>

#include "sql/parser/readers.h"
#include "sql/parser/statement_readers.h"
#include "traits/text.h"
#include "unicode/unicode.h"

namespace quorvel {

namespace {

// Takes a null token so callers can pass `p.peek()` straight through at the end of input. Only
// Ident tokens match, so a quoted 'label' string never counts as the word.
bool is_word(const Token* t, std::string_view word) {
    return t != nullptr && t->is(TokenKind::Ident) && ascii_iequals(t->text(), word);
}

// An Ident's or StringLit's text, as LABEL takes it; `message` otherwise.
Result<std::string> parse_label(Parser& p, const char* message) {
    QV_ASSIGN_OR_RETURN(const Token* t, next_token(p));
    if (t->is(TokenKind::Ident) || t->is(TokenKind::StringLit)) return t->text();
    // The caller's message serves as a runtime format string with the token as its one argument,
    // so every message passed here must hold exactly one "{}". The refused token has already been
    // taken by `next_token`.
    return syntax_error(fmt::format(fmt::runtime(message), *t));
}

// The properties text is returned as written; nothing here checks that it is JSON.
Result<std::string> parse_properties(Parser& p) {
    QV_ASSIGN_OR_RETURN(const Token* t, next_token_of_kind(p, TokenKind::StringLit, "Expected properties string, got {}"));
    return t->text();
}

// INSERT NODE id [LABEL name] [PROPERTIES 'json'], after NODE.
Result<Statement> parse_insert_node(Parser& p) {
    // Defaults are id 0, label "Default" and empty properties. The two clauses are read once each
    // and only in this order, so PROPERTIES followed by LABEL leaves LABEL for the caller to
    // refuse.
    Statement::GraphInsertNode s{0, "Default", ""};
    QV_ASSIGN_OR_RETURN(const Token* id, next_token_of_kind(p, TokenKind::IntLit, "Expected node ID integer, got {}"));
    s.id = literal_bits(*id);
    if (is_word(p.peek(), "label")) {
        ++p.pos;
        QV_ASSIGN_OR_RETURN(s.label, parse_label(p, "Expected label name, got {}"));
    }
    if (is_word(p.peek(), "properties")) {
        ++p.pos;
        QV_ASSIGN_OR_RETURN(s.properties, parse_properties(p));
    }
    return Statement(std::move(s));
}

// INSERT EDGE from [-> | - > | TO] to {LABEL name | WEIGHT number | PROPERTIES 'json'}, after EDGE.
Result<Statement> parse_insert_edge(Parser& p) {
    // Defaults are label "CONNECTS" and weight 1.0. Unlike INSERT NODE, the loop below takes its
    // clauses in any order and any number of times, and the last one wins: WEIGHT 2 WEIGHT 3
    // leaves 3.
    Statement::GraphInsertEdge s{0, 0, "CONNECTS", 1.0f, ""};
    QV_ASSIGN_OR_RETURN(const Token* from, next_token_of_kind(p, TokenKind::IntLit, "Expected from_id integer, got {}"));
    s.from_id = literal_bits(*from);
    // A dash followed by a greater-than sign counts as an arrow. The connector is optional as a
    // whole, so "INSERT EDGE 1 2" also reads.
    if (p.peek_is(TokenKind::Dash) && p.peek_is(TokenKind::GreaterThan, 1)) {
        p.pos += 2;
    } else if (!p.accept(TokenKind::Arrow)) {
        p.accept(TokenKind::To);
    }
    QV_ASSIGN_OR_RETURN(const Token* to, next_token_of_kind(p, TokenKind::IntLit, "Expected to_id integer, got {}"));
    s.to_id = literal_bits(*to);
    for (;;) {
        const Token* t = p.peek();
        if (is_word(t, "label")) {
            ++p.pos;
            QV_ASSIGN_OR_RETURN(s.label, parse_label(p, "Expected edge label, got {}"));
        } else if (is_word(t, "weight")) {
            ++p.pos;
            QV_ASSIGN_OR_RETURN(const Token* w, next_token(p));
            if (w->is(TokenKind::IntLit)) {
                // An integer weight is converted to float, so very large integers lose precision.
                s.weight = static_cast<float>(w->int_value());
            } else if (w->is(TokenKind::FloatLit)) {
                s.weight = nearest_f32(w->float_value());
            } else {
                return syntax_error(fmt::format("Expected weight number, got {}", *w));
            }
        } else if (is_word(t, "properties")) {
            ++p.pos;
            QV_ASSIGN_OR_RETURN(s.properties, parse_properties(p));
        } else {
            // Any other token, or the end of input, ends the clause list; that token stays at the
            // position for the caller.
            return Statement(std::move(s));
        }
    }
}

// TRAVERSE FROM start {OUTGOING | INCOMING | BOTH | DEPTH n | MAX_DEPTH n | LABEL x | 'x'}
// [WHERE condition], after TRAVERSE.
Result<Statement> parse_traverse(Parser& p) {
    QV_TRY(expect_token(p, TokenKind::From));
    // Defaults: both directions, no label, max depth 1, no WHERE clause.
    Statement::GraphTraverse s{0, Direction::Both, std::nullopt, 1, std::nullopt};
    QV_ASSIGN_OR_RETURN(const Token* start, next_token_of_kind(p, TokenKind::IntLit,
                                                               "Expected integer start_id for GRAPH TRAVERSE, got {}"));
    s.start_id = literal_bits(*start);
    for (;;) {
        const Token* t = p.peek();
        if (t == nullptr) break;
        // A bare string literal sets the label just as LABEL does. Options may repeat, and each
        // overwrites the one before, so OUTGOING INCOMING ends as Incoming.
        if (t->is(TokenKind::StringLit)) {
            s.label = t->text();
            ++p.pos;
        } else if (is_word(t, "outgoing")) {
            s.direction = Direction::Outgoing;
            ++p.pos;
        } else if (is_word(t, "incoming")) {
            s.direction = Direction::Incoming;
            ++p.pos;
        } else if (is_word(t, "both")) {
            s.direction = Direction::Both;
            ++p.pos;
        } else if (is_word(t, "depth") || is_word(t, "max_depth")) {
            ++p.pos;
            QV_ASSIGN_OR_RETURN(const Token* n, next_token_of_kind(p, TokenKind::IntLit, "Expected integer depth, got {}"));
            // DEPTH and MAX_DEPTH are the same option. Values below 1 are raised to 1, so DEPTH 0
            // gives a max depth of 1.
            s.max_depth = n->int_value() < 1 ? 1 : static_cast<uint64_t>(n->int_value());
        } else if (is_word(t, "label")) {
            ++p.pos;
            QV_ASSIGN_OR_RETURN(s.label, parse_label(p, "Expected label name in GRAPH TRAVERSE, got {}"));
        } else {
            // The first token that is no option stops the loop and is left for the WHERE test.
            break;
        }
    }
    if (p.accept(TokenKind::Where)) {
        QV_ASSIGN_OR_RETURN(s.where_clause, parse_or_condition(p));
    }
    return Statement(std::move(s));
}

// SHORTEST_PATH FROM start [TO | INTO] end, after SHORTEST_PATH or PATH.
Result<Statement> parse_shortest_path(Parser& p) {
    QV_TRY(expect_token(p, TokenKind::From));
    QV_ASSIGN_OR_RETURN(const Token* start, next_token_of_kind(p, TokenKind::IntLit,
                                                               "Expected integer start_id for GRAPH SHORTEST_PATH, got {}"));
    // The word between the two ids is optional, so "FROM 1 5" reads the same as "FROM 1 TO 5".
    if (!p.accept(TokenKind::To)) p.accept(TokenKind::Into);
    QV_ASSIGN_OR_RETURN(const Token* end, next_token_of_kind(p, TokenKind::IntLit,
                                                             "Expected integer end_id for GRAPH SHORTEST_PATH, got {}"));
    return Statement(Statement::GraphShortestPath{literal_bits(*start), literal_bits(*end)});
}

// ALGORITHM name {key [=] value}, after ALGORITHM. Pairs take no commas; a semicolon ends them.
Result<Statement> parse_algorithm(Parser& p) {
    Statement::GraphAlgorithm s;
    QV_ASSIGN_OR_RETURN(std::string name, expect_identifier(p));
    // The algorithm name is upper-cased and each key lower-cased. Keys differing only in case are
    // therefore one key, and `insert_or_assign` keeps the last value: k=1 K=2 stores "2".
    s.algorithm = unicode::to_upper(name);
    while (!p.at_end() && !p.peek_is(TokenKind::Semicolon)) {
        QV_ASSIGN_OR_RETURN(std::string key_as_written, expect_identifier(p));
        std::string key = unicode::to_lower(key_as_written);
        p.accept(TokenKind::Equals);
        QV_ASSIGN_OR_RETURN(const Token* v, next_token(p));
        std::string value;
        switch (v->kind()) {
            case TokenKind::Ident:
            case TokenKind::StringLit: value = v->text(); break;
            // Every option value is stored as a string: an integer through `std::to_string`, and a
            // float in its displayed Real form.
            case TokenKind::IntLit: value = std::to_string(v->int_value()); break;
            case TokenKind::FloatLit: value = display_value(Value::real(v->float_value())); break;
            default: return syntax_error(fmt::format("Unexpected value for option {}: {}", key, *v));
        }
        s.options.insert_or_assign(std::move(key), std::move(value));
    }
    return Statement(std::move(s));
}

// ( var [: label] ) of a MATCH pattern.
Status parse_node_pattern(Parser& p, std::string& var, std::optional<std::string>& label) {
    // The variable is required and the label is optional, so "(a)" and "(a:Person)" both read, but
    // "()" is refused.
    QV_TRY(expect_token(p, TokenKind::OpenParen));
    QV_ASSIGN_OR_RETURN(var, expect_identifier(p));
    if (p.accept(TokenKind::Colon)) {
        QV_ASSIGN_OR_RETURN(label, expect_identifier(p));
    }
    QV_TRY(expect_token(p, TokenKind::CloseParen));
    return ok_status();
}

// The connector between the two nodes: ->, - >, -, -[var:label]-> and the like, or nothing. No
// direction is recorded.
Status parse_connector(Parser& p, Statement::GraphMatch& s) {
    // The checks run in order: "->", then a dash alone, "- >", or a bracketed relationship. If no
    // bracket follows a dash, the dash is taken and the target node pattern comes next.
    if (p.accept(TokenKind::Arrow)) return ok_status();
    if (!p.accept(TokenKind::Dash)) return ok_status();  // no connector at all
    if (p.accept(TokenKind::GreaterThan)) return ok_status();
    if (!p.accept(TokenKind::OpenBracket)) return ok_status();  // a lone dash
    // A variable is read only when the bracket does not open with a colon or close at once, so
    // "[]" and "[:KNOWS]" leave `rel_var` unset.
    if (!p.peek_is(TokenKind::Colon) && !p.peek_is(TokenKind::CloseBracket)) {
        QV_ASSIGN_OR_RETURN(s.rel_var, expect_identifier(p));
    }
    if (p.accept(TokenKind::Colon)) {
        QV_ASSIGN_OR_RETURN(s.rel_label, expect_identifier(p));
    }
    QV_TRY(expect_token(p, TokenKind::CloseBracket));
    // After the bracket the tail may be "- >", "->", a single dash, or nothing at all.
    if (p.peek_is(TokenKind::Dash) && p.peek_is(TokenKind::GreaterThan, 1)) {
        p.pos += 2;
    } else if (!p.accept(TokenKind::Arrow)) {
        p.accept(TokenKind::Dash);
    }
    return ok_status();
}

// RETURN item {, item}: *, name or name.name.
Result<std::vector<std::string>> parse_return_items(Parser& p) {
    std::vector<std::string> items;
    do {
        if (p.accept(TokenKind::Asterisk)) {
            items.emplace_back("*");
            // `continue` in a do-while jumps to the comma test, so "*, a" goes on to read `a`.
            continue;
        }
        QV_ASSIGN_OR_RETURN(std::string item, expect_identifier(p));
        if (p.accept(TokenKind::Dot)) {
            QV_ASSIGN_OR_RETURN(std::string property, expect_identifier(p));
            item += '.';
            item += property;
        }
        items.push_back(std::move(item));
    } while (p.accept(TokenKind::Comma));
    return items;
}

}  // namespace

// This name stands in the default RETURN list when the relationship has no variable of its own.
std::string default_match_edge_name() { return "edge"; }

Result<Statement> parse_match(Parser& p) {
    ++p.pos;  // MATCH
    Statement::GraphMatch s;
    QV_TRY(parse_node_pattern(p, s.source_var, s.source_label));
    QV_TRY(parse_connector(p, s));
    QV_TRY(parse_node_pattern(p, s.target_var, s.target_label));
    if (p.accept(TokenKind::Where)) {
        QV_ASSIGN_OR_RETURN(s.where_clause, parse_or_condition(p));
    }
    if (p.accept(TokenKind::Return)) {
        QV_ASSIGN_OR_RETURN(s.return_items, parse_return_items(p));
    } else {
        // Without RETURN the items default to source, relationship and target. For example, "MATCH
        // (a)->(b)" returns a, edge, b, while "(a)-[r]->(b)" returns a, r, b.
        s.return_items = {s.source_var, s.rel_var ? *s.rel_var : default_match_edge_name(), s.target_var};
    }
    return Statement(std::move(s));
}

Result<Statement> parse_graph_statement(Parser& p) {
    static constexpr const char* kExpected = "Expected INSERT, TRAVERSE, SHORTEST_PATH, or MATCH after GRAPH";
    ++p.pos;  // GRAPH
    const Token* t = p.peek();
    // Input that ends right after GRAPH gets the generic message.
    if (t == nullptr) return syntax_error(kExpected);
    switch (t->kind()) {
        // MATCH is not taken here, because `parse_match` skips its own keyword.
        case TokenKind::Match: return parse_match(p);
        // ALGORITHM is taken before its reader runs, unlike MATCH.
        case TokenKind::Algorithm: ++p.pos; return parse_algorithm(p);
        case TokenKind::Insert:
            ++p.pos;
            if (p.accept(TokenKind::Node)) return parse_insert_node(p);
            if (p.accept(TokenKind::Edge)) return parse_insert_edge(p);
            return syntax_error("Expected NODE or EDGE after GRAPH INSERT");
        case TokenKind::Ident:
            // The identifier is taken before it is tested. `t` still points at it, so the error
            // message can name the word. PATH is accepted as a synonym for SHORTEST_PATH.
            ++p.pos;
            if (is_word(t, "traverse")) return parse_traverse(p);
            if (is_word(t, "shortest_path") || is_word(t, "path")) return parse_shortest_path(p);
            return syntax_error(fmt::format("{}, got {}", kExpected, t->text()));
        default: return syntax_error(kExpected);
    }
}

}  // namespace quorvel
