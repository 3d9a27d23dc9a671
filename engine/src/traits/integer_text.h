// Integers written as plain decimal text, read without overflow.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvel {

// [+-] digits within the signed 64-bit range.
std::optional<int64_t> parse_integer_form(std::string_view text);
// [+] digits within the unsigned 64-bit range.
std::optional<uint64_t> parse_u64_text(std::string_view text);

}  // namespace quorvel
