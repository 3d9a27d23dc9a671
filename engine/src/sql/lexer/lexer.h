// SQL text to tokens.
#pragma once

#include <string_view>
#include <vector>

#include "sql/lexer/token.h"
#include "traits/error.h"

namespace quorvel {

// Splits one SQL text (UTF-8) into tokens, in text order, with no end marker. Fails with
// EngineError::SqlSyntax on the first lexical error (and on input that is not valid UTF-8).
Result<std::vector<Token>> tokenize(std::string_view sql);

}  // namespace quorvel
