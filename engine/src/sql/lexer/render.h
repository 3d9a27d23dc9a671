// Tokens back to one canonical SQL text (the stored body of a view).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "sql/lexer/token.h"

namespace quorvel {

// Keywords in upper case, literals in canonical form, one space between tokens except around
// a few punctuation marks. tokenize(tokens_to_sql(t)) gives t back for any t the lexer produced.
std::string tokens_to_sql(const Token* tokens, size_t count);
inline std::string tokens_to_sql(const std::vector<Token>& tokens) {
    return tokens_to_sql(tokens.data(), tokens.size());
}

}  // namespace quorvel
