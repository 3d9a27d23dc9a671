// Readers of whole statements other than SELECT, and the small token tests they share.
//
// Each reader follows the parser's calling convention (parser.h): it starts with the position on
// the statement's first token and leaves it on the first token it did not take; what follows is
// tested by parse_statement.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sql/lexer/token.h"
#include "sql/parser/column_def.h"
#include "sql/parser/parser.h"
#include "sql/parser/statement.h"
#include "traits/error.h"

namespace quorvel {

// CREATE TABLE / INDEX / VIEW, and one column definition (also read by ALTER TABLE ... ADD).
Result<Statement> parse_create_table(Parser& p);
Result<ColumnDef> parse_column_def(Parser& p);
Result<Statement> parse_create_index(Parser& p);
Result<Statement> parse_create_view(Parser& p);

// INSERT / REPLACE, UPDATE and DELETE.
Result<Statement> parse_insert(Parser& p);
Result<Statement> parse_update(Parser& p);
Result<Statement> parse_delete(Parser& p);

// GRAPH ... (GRAPH MATCH included) and MATCH ...
Result<Statement> parse_graph_statement(Parser& p);
Result<Statement> parse_match(Parser& p);
// The relationship name that MATCH returns when the pattern names none: "edge".
std::string default_match_edge_name();

// ---- shared token tests ------------------------------------------------------------------------

// Takes the next token, which must be of `kind`: "Unexpected end of input" at the end, otherwise
// `message` with the token's debug form in its one {} placeholder.
Result<const Token*> next_token_of_kind(Parser& p, TokenKind kind, const char* message);

// Integer fields of statements keep a literal's 64-bit pattern as it is (-1 gives 2^64 - 1).
inline uint64_t literal_bits(const Token& t) { return static_cast<uint64_t>(t.int_value()); }

}  // namespace quorvel
