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
// The same into `out`, which is cleared first; a caller that lexes many texts keeps one buffer.
// After a failure `out` holds the tokens read before the error.
Status tokenize_into(std::string_view sql, std::vector<Token>& out);

}  // namespace quorvel
