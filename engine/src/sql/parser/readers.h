// The shared readers of the statement parsers. Each follows the frame's convention (parser.h):
// it reads from the position on, leaves the position on the first token it did not take, and
// returns its result or an EngineError::SqlSyntax.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sql/parser/parser.h"
#include "sql/parser/statement.h"
#include "traits/number_format.h"
#include "traits/value.h"

namespace quorvel {

// ---- Literals, column references, RETURNING ----

// One literal: numbers, texts, NULL, true/false (Integer 1/0), a bracketed vector.
Result<Value> parse_literal_value(Parser& p);
// The same into `out`, for readers that fill rows in place (`out` is left unspecified on failure).
Status read_literal_value(Parser& p, Value& out);
// A name qualified with dots, joined into one text (c, t.c, s.t.c).
Result<std::string> parse_column_ref(Parser& p);
// Absent unless the token at the position is RETURNING; ["*"] for RETURNING *; otherwise the
// select-item texts.
Result<std::optional<std::vector<std::string>>> parse_returning(Parser& p);

// ---- Select items ----

// One select item rendered as its canonical text (COUNT(*), LAG(p, 1) OVER (ORDER BY t ASC),
// VECTOR_L2(e, [1.0,2.0]), price AS p ...). The executor reads these texts again.
Result<std::string> parse_select_item(Parser& p);
// An item of a select list or RETURNING list: as parse_select_item, with whole float literals
// written with ".0" so that they stay Real (the executor names the column without it).
Result<std::string> parse_output_item(Parser& p);
// OVER (...) rendered as text; the position must stand on OVER.
Result<std::string> parse_window_spec(Parser& p);
// One argument of a plain function call rendered as text.
Result<std::string> parse_function_arg(Parser& p);

// ---- Conditions ----

// WHERE followed by a condition, or nothing (the position stays).
Result<std::optional<Condition>> parse_optional_where(Parser& p);
// condition := and-condition { OR and-condition }
Result<Condition> parse_or_condition(Parser& p);
// and-condition := atom { AND atom }
Result<Condition> parse_and_condition(Parser& p);
// atom := ( condition ) | [NOT] EXISTS ( select ) | left-side predicate
Result<Condition> parse_condition_atom(Parser& p);

// ---- SELECT ----

// A SELECT (or vector search) from its first token on; that token is taken as the SELECT
// keyword without being tested. Clauses are read in their fixed order; whatever follows is
// left to the caller.
Result<Statement> parse_select(Parser& p);
// A parenthesised subquery: one nesting level, and the first token must be SELECT
// ("Expected Select, found {}"). Leaves the closing parenthesis to the caller.
Result<Statement> parse_subquery(Parser& p);
// parse_subquery with the statement placed in heap memory, for readers that nested statements
// pass through (they keep statements off the stack).
Result<Box<Statement>> parse_boxed_subquery(Parser& p);

}  // namespace quorvel
