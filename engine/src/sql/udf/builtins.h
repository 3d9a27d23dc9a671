// The built-in scalar functions. Each takes any number of arguments and ignores those it does
// not use; Text functions work on the display text of other kinds.
#pragma once

#include <span>

#include "traits/error.h"
#include "traits/value.h"

namespace quorvel {

Result<Value> builtin_upper(std::span<const Value> args);
Result<Value> builtin_lower(std::span<const Value> args);
Result<Value> builtin_length(std::span<const Value> args);
Result<Value> builtin_abs(std::span<const Value> args);
Result<Value> builtin_round(std::span<const Value> args);
Result<Value> builtin_coalesce(std::span<const Value> args);
Result<Value> builtin_concat(std::span<const Value> args);
Result<Value> builtin_substr(std::span<const Value> args);
Result<Value> builtin_trim(std::span<const Value> args);
Result<Value> builtin_reverse(std::span<const Value> args);

}  // namespace quorvel
