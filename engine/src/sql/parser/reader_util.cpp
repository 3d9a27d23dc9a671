/*
 * Takes the next token, refusing it with message formatted around that token unless it has kind.
 */
#include <fmt/format.h>

#include "sql/parser/statement_readers.h"

namespace quorvel {

Result<const Token*> next_token_of_kind(Parser& p, TokenKind kind, const char* message) {
    QV_ASSIGN_OR_RETURN(const Token* t, next_token(p));
    if (!t->is(kind)) return syntax_error(fmt::format(fmt::runtime(message), *t));
    return t;
}

}  // namespace quorvel
