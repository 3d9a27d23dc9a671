// The keyword table: written forms of the 100 keyword kinds and their synonyms.
#pragma once

#include <string_view>

#include "sql/lexer/token.h"

namespace quorvel {

// The written form of a keyword kind (kinds 0-99): the upper-case word the lexer recognises and
// the renderer writes ("CREATE", "ROW_NUMBER").
std::string_view keyword_text(TokenKind kind);

// Longest written form ("TRANSACTION"); longer words are never keywords.
inline constexpr size_t kMaxKeywordLength = 11;

// Looks up an upper-cased word among the 105 written forms.
bool lookup_keyword(std::string_view upper, TokenKind& kind);
// The same for a word of ASCII bytes in any case: only a-z are upper-cased, the way full
// upper-casing treats ASCII.
bool lookup_ascii_keyword(std::string_view word, TokenKind& kind);

}  // namespace quorvel
